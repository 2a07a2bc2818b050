// The framework's provider factory: checks the provider GUID the host asks for, creates the
// provider through CreateInterface and remembers the one interface handed out, which is the
// only one FreeProvider accepts. One provider at a time: a second CreateProvider forgets the
// first (the host is expected to free a provider before creating the next).
#pragma once

#include "framework/service/Common/Interfaces/SrvFrwk_Interfaces.h"

namespace SrvFrwk::Provider {

class FactoryBase {
public:
    // _pProviderGuid: the GUID this factory serves (a constant; not owned).
    explicit FactoryBase(const GUID* _pProviderGuid) : m_pProviderGuid(_pProviderGuid) {}
    virtual ~FactoryBase() = default;
    FactoryBase(const FactoryBase&) = delete;
    FactoryBase& operator=(const FactoryBase&) = delete;

    // Defaults answer kNotHandled.
    virtual HRESULT Initialize(const ULONG& _ulParamA, const ULONG& _ulParamB, PVOID _pvParamC);
    virtual HRESULT Uninitialize(const ULONG& _ulParamA, const ULONG& _ulParamB, PVOID _pvParamC);
    // Stores the new provider's interface in *_ppProviderContext (untouched on failure).
    virtual HRESULT CreateProvider(Interface::IEnforceProvider** _ppProviderContext, const GUID* pProviderGuid,
                                   Interface::IProviderManager* pIProviderManager, const ULONG& _ulParamD,
                                   const ULONG& _ulParamE, PVOID _pvParamF);
    // Destroys the provider; only the interface last handed out is accepted.
    virtual HRESULT FreeProvider(Interface::IEnforceProvider* pIEnforceProvider, const GUID* pProviderGuid,
                                 const ULONG& _ulParamC, const ULONG& _ulParamD, PVOID _pvParamE);
    virtual HRESULT CreateInterface(Interface::IEnforceProvider** _ppIEnforceProvider,
                                    Interface::IProviderManager* pIProviderManager) = 0;
    virtual HRESULT FreeInterface() = 0;

protected:
    Interface::IEnforceProvider* m_pIEnforceProvider = nullptr;  // not owned
    const GUID* m_pProviderGuid;
};

}  // namespace SrvFrwk::Provider
