/*
 * Serves one provider GUID to a host. CreateProvider validates the arguments and the GUID,
 * delegates creation to the derived class's CreateInterface, and records the interface it returns.
 * FreeProvider accepts only that recorded interface and delegates to FreeInterface.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderFactoryBase.h"

#include "common/VxCommon/VxComn_DebugLog.h"
#include "framework/Common/Frwk_Results.h"

namespace SrvFrwk::Provider {
namespace {
using VxCommon::kLogError;
using namespace SrvFrwk::Result;
}  // namespace

// The arguments are ignored; kNotHandled is the answer unless a derived class overrides these.
HRESULT FactoryBase::Initialize(const ULONG&, const ULONG&, PVOID) { return kNotHandled; }
HRESULT FactoryBase::Uninitialize(const ULONG&, const ULONG&, PVOID) { return kNotHandled; }

HRESULT FactoryBase::CreateProvider(Interface::IEnforceProvider** _ppProviderContext, const GUID* pProviderGuid,
                                    Interface::IProviderManager* pIProviderManager, const ULONG&, const ULONG&, PVOID) {
    VXLOG_SCOPE(u"FactoryBase::CreateProvider()");
    if (!_ppProviderContext || !pIProviderManager || !pProviderGuid) {
        VXLOG(kLogError,
              u"*** FactoryBase::CreateProvider() - _ppProviderContext, pIProviderManager, or pProviderGuid were "
              u"invalid.");
        return kInvalidArgument;
    }
    // Compared by value; m_pProviderGuid is dereferenced, so the GUID given to the constructor
    // must not be null.
    if (*pProviderGuid != *m_pProviderGuid) {
        VXLOG(kLogError, u"*** FactoryBase::CreateProvider() - pProviderGuid was invalid.");
        return kInvalidArgument;
    }
    Interface::IEnforceProvider* pIEnforceProvider = nullptr;
    const HRESULT hResult = CreateInterface(&pIEnforceProvider, pIProviderManager);
    if (Failed(hResult)) {
        VXLOG(kLogError, u"*** FactoryBase::CreateProvider() - this->CreateInterface() failed. [0x%08x]", hResult);
        return hResult;
    }
    // A success with no interface is still treated as failure: nothing is stored and
    // *_ppProviderContext stays untouched.
    if (!pIEnforceProvider) {
        VXLOG(kLogError, u"*** FactoryBase::CreateProvider() - pIEnforceProvider was invalid.");
        return kObjectState;
    }
    *_ppProviderContext = pIEnforceProvider;
    // Overwrites any earlier provider without freeing it.
    m_pIEnforceProvider = pIEnforceProvider;
    return kSuccess;
}

HRESULT FactoryBase::FreeProvider(Interface::IEnforceProvider* pIEnforceProvider, const GUID* pProviderGuid,
                                  const ULONG&, const ULONG&, PVOID) {
    VXLOG_SCOPE(u"FactoryBase::FreeProvider()");
    if (!pIEnforceProvider || !pProviderGuid) {
        VXLOG(kLogError, u"*** FactoryBase::FreeProvider() - pIEnforceProvider or pProviderGuid were invalid.");
        return kInvalidArgument;
    }
    if (*pProviderGuid != *m_pProviderGuid) {
        VXLOG(kLogError, u"*** FactoryBase::FreeProvider() - pProviderGuid was invalid.");
        return kInvalidArgument;
    }
    if (pIEnforceProvider != m_pIEnforceProvider) {
        VXLOG(kLogError, u"*** FactoryBase::FreeProvider() - pIEnforceProvider was invalid.");
        return kInvalidArgument;
    }
    // Cleared before FreeInterface runs, so even a failed free forgets the provider, and a
    // repeated FreeProvider with it is refused.
    m_pIEnforceProvider = nullptr;
    const HRESULT hResult = FreeInterface();
    if (Failed(hResult))
        VXLOG(kLogError, u"*** FactoryBase::FreeProvider() - this->FreeInterface() failed. [0x%08x]", hResult);
    return hResult;
}

}  // namespace SrvFrwk::Provider
