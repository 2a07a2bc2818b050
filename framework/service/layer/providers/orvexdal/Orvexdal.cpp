#include "framework/service/layer/providers/orvexdal/Orvexdal.h"

#include <new>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/VxCommon/VxComn_Storage.h"
#include "framework/service/Common/Interfaces/SrvFrwk_Results.h"
#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"
#include "framework/service/layer/providers/orvexdal/ServiceFactory.h"

using namespace SrvFrwk;
using VxCommon::kLogDetail;
using VxCommon::kLogError;

namespace {
constexpr const char16_t* kModuleFileName = u"Orvexdal.dll";

// The log's settings live in the registry; the trace library beside the module.
void OpenDebugLog() {
    const DWORD storageType = VxCommon::Storage::kStorageRegistry;
    const VxCommon::Storage::Key key(storageType, HKEY_LOCAL_MACHINE, u"Software\\Velmora\\Kindara\\1\\DebugLog");
    try {
        VxCommon::DebugLog::Instance().Initialize(u"Orvexdal", key, u".\\");
    } catch (...) {
        // No memory while opening: the module runs without its log.
    }
}
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE _hModule, DWORD _dwReason, LPVOID) {
    switch (_dwReason) {
        case DLL_PROCESS_ATTACH:
            DisableThreadLibraryCalls(_hModule);
            OpenDebugLog();
            VXLOG(kLogDetail, u"*** %s was loaded as process attach.", kModuleFileName);
            g_pServiceFactory = new (std::nothrow) CServiceFactory(&GUID_PrivacyDataProtectionProvider);
            if (!g_pServiceFactory)
                VXLOG(kLogError, u"*** %s::DllMain() - ::g_pServiceFactory was invalid.", kModuleFileName);
            break;
        case DLL_PROCESS_DETACH:
            delete g_pServiceFactory;
            g_pServiceFactory = nullptr;
            VXLOG(kLogDetail, u"*** %s was unloaded as process detach.", kModuleFileName);
            VxCommon::DebugLog::Instance().Uninitialize();
            break;
        default: break;
    }
    return TRUE;
}

extern "C" HRESULT SfPv_Initialize(ULONG _ulParamA, ULONG _ulParamB, PVOID _pvParamC) {
    if (!g_pServiceFactory) {
        VXLOG(kLogError, u"*** SfPv_Initialize() - ::g_pServiceFactory was invalid.");
        return Result::kObjectState;
    }
    return g_pServiceFactory->Initialize(_ulParamA, _ulParamB, _pvParamC);
}

extern "C" HRESULT SfPv_Uninitialize(ULONG _ulParamA, ULONG _ulParamB, PVOID _pvParamC) {
    if (!g_pServiceFactory) {
        VXLOG(kLogError, u"*** SfPv_Uninitialize() - ::g_pServiceFactory was invalid.");
        return Result::kObjectState;
    }
    return g_pServiceFactory->Uninitialize(_ulParamA, _ulParamB, _pvParamC);
}

extern "C" HRESULT SfPv_CreateProvider(Interface::IEnforceProvider** _ppProviderContext, const GUID* pProviderGuid,
                                       Interface::IProviderManager* pIProviderManager, ULONG _ulParamD, ULONG _ulParamE,
                                       PVOID _pvParamF) {
    if (!g_pServiceFactory) {
        VXLOG(kLogError, u"*** SfPv_CreateProvider() - ::g_pServiceFactory was invalid.");
        return Result::kObjectState;
    }
    return g_pServiceFactory->CreateProvider(_ppProviderContext, pProviderGuid, pIProviderManager, _ulParamD, _ulParamE,
                                             _pvParamF);
}

extern "C" HRESULT SfPv_FreeProvider(Interface::IEnforceProvider* pIEnforceProvider, const GUID* pProviderGuid,
                                     ULONG _ulParamC, ULONG _ulParamD, PVOID _pvParamE) {
    if (!g_pServiceFactory) {
        VXLOG(kLogError, u"*** SfPv_FreeProvider() - ::g_pServiceFactory was invalid.");
        return Result::kObjectState;
    }
    return g_pServiceFactory->FreeProvider(pIEnforceProvider, pProviderGuid, _ulParamC, _ulParamD, _pvParamE);
}
