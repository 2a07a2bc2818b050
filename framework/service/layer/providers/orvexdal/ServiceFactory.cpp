#include "framework/service/layer/providers/orvexdal/ServiceFactory.h"

#include <new>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "framework/Common/Frwk_Results.h"

using namespace SrvFrwk;
using VxCommon::kLogError;

CServiceFactory* g_pServiceFactory = nullptr;

CServiceFactory::~CServiceFactory() = default;

HRESULT CServiceFactory::CreateInterface(Interface::IEnforceProvider** _ppIEnforceProvider,
                                         Interface::IProviderManager* pIProviderManager) {
    VXLOG_SCOPE(u"CServiceFactory::CreateInterface()");
    if (!_ppIEnforceProvider) {
        VXLOG(kLogError, u"*** CServiceFactory::CreateInterface() - _ppIEnforceProvider was invalid.");
        return Result::kInvalidArgument;
    }
    // The host owns the provider through its interface until it hands it back to FreeProvider;
    // a second create forgets the first, as the host expects. nothrow covers the allocation
    // only; a constructor that throws is a failed creation too.
    CServiceManager* pServiceManager = nullptr;
    try {
        pServiceManager = new (std::nothrow) CServiceManager(pIProviderManager);
    } catch (...) {
        pServiceManager = nullptr;
    }
    if (!pServiceManager) {
        VXLOG(kLogError, u"*** CServiceFactory::CreateInterface() - pIEnforceProvider was invalid.");
        return Result::kObjectState;
    }
    *_ppIEnforceProvider = pServiceManager;
    m_pServiceManager = pServiceManager;
    return Result::kSuccess;
}

HRESULT CServiceFactory::FreeInterface() {
    VXLOG_SCOPE(u"CServiceFactory::FreeInterface()");
    if (!m_pServiceManager) {
        VXLOG(kLogError, u"*** CServiceFactory::FreeInterface() - this->m_pServiceManager was invalid.");
        return Result::kObjectState;
    }
    delete m_pServiceManager;  // through the virtual destructor
    m_pServiceManager = nullptr;
    return Result::kSuccess;
}
