// The module's one provider factory: creates and destroys the service manager.
#pragma once

#include <memory>

#include "framework/service/Common/Providers/SrvFrwk_ProviderFactoryBase.h"
#include "framework/service/layer/providers/orvexdal/ServiceManager.h"

class CServiceFactory : public SrvFrwk::Provider::FactoryBase {
public:
    explicit CServiceFactory(const GUID* _pProviderGuid) : FactoryBase(_pProviderGuid) {}
    // A provider the host did not free is not destroyed here: the host still holds it.
    ~CServiceFactory() override;

    HRESULT CreateInterface(SrvFrwk::Interface::IEnforceProvider** _ppIEnforceProvider,
                            SrvFrwk::Interface::IProviderManager* pIProviderManager) override;
    HRESULT FreeInterface() override;

private:
    CServiceManager* m_pServiceManager = nullptr;  // the provider last created; owned until freed
};

// The process-wide factory: set at process attach, null before it, after detach, and when its
// creation failed.
extern CServiceFactory* g_pServiceFactory;
