/*
 * Runs the module's load and unload and its four C exports. Process attach opens the debug log,
 * then creates the one CServiceFactory in g_pServiceFactory for the provider GUID. Process detach
 * deletes the factory and closes the log last. Each export hands its arguments to
 * ForwardToFactory, which answers kObjectState while there is no factory and turns any exception
 * into kInternalFailure, so the host only ever gets an HRESULT back. The exports depend on attach
 * having run, and after detach they take the no-factory path.
 */
#include "framework/service/layer/providers/orvexdal/Orvexdal.h"

#include <new>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/VxCommon/VxComn_Storage.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/layer/providers/orvexdal/ProviderGuid.h"
#include "framework/service/layer/providers/orvexdal/ServiceFactory.h"

using namespace SrvFrwk;
using VxCommon::kLogDetail;
using VxCommon::kLogError;

namespace {
// Used only in the load, unload and attach-failure log lines.
constexpr const char16_t* kModuleFileName = u"Orvexdal.dll";

// Calls the factory for an export: the failure line and 0x80040205 without a factory; an
// exception never leaves through the C entry point (0x80040201 and a line instead).
template <class F>
HRESULT ForwardToFactory(const char16_t* _pszExport, F&& _fnCall) {
    // Null when attach could not allocate the factory or after detach has run.
    if (!g_pServiceFactory) {
        VXLOG(kLogError, u"*** %s() - ::g_pServiceFactory was invalid.", _pszExport);
        return Result::kObjectState;
    }
    // The lambda runs synchronously inside this try, so the export's parameters it captures by
    // reference are still alive.
    try {
        return _fnCall(*g_pServiceFactory);
    } catch (...) {
        VXLOG(kLogError, u"*** %s() - Unknown exception was caused.", _pszExport);
        return Result::kInternalFailure;
    }
}

// The log's settings live in the registry; the trace library beside the module.
void OpenDebugLog() {
    // The log reads its settings from a registry key under HKEY_LOCAL_MACHINE, and the trace
    // library is looked up in the folder given as the third argument.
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
            // No thread attach or detach notifications arrive afterwards, so only the two process
            // cases do any work.
            DisableThreadLibraryCalls(_hModule);
            // The log is opened before the factory is created, so an allocation failure can still
            // write its line.
            OpenDebugLog();
            VXLOG(kLogDetail, u"*** %s was loaded as process attach.", kModuleFileName);
            // nothrow keeps an allocation failure from throwing out of DllMain. The pointer stays
            // null and every export then reports kObjectState.
            g_pServiceFactory = new (std::nothrow) CServiceFactory(&GUID_PrivacyDataProtectionProvider);
            if (!g_pServiceFactory)
                VXLOG(kLogError, u"*** %s::DllMain() - ::g_pServiceFactory was invalid.", kModuleFileName);
            break;
        case DLL_PROCESS_DETACH:
            delete g_pServiceFactory;
            // Cleared so any export called after detach takes the no-factory branch instead of
            // using a deleted object.
            g_pServiceFactory = nullptr;
            VXLOG(kLogDetail, u"*** %s was unloaded as process detach.", kModuleFileName);
            // The log is closed last, after the unload line has been written.
            VxCommon::DebugLog::Instance().Uninitialize();
            break;
        default: break;
    }
    // Load succeeds even without a factory; the failure shows through the exports' results
    // instead.
    return TRUE;
}

extern "C" HRESULT SfPv_Initialize(ULONG _ulParamA, ULONG _ulParamB, PVOID _pvParamC) {
    // Each export builds a lambda that calls the matching factory method with the same arguments,
    // and returns the factory's HRESULT unchanged.
    return ForwardToFactory(u"SfPv_Initialize", [&](CServiceFactory& _rFactory) {
        return _rFactory.Initialize(_ulParamA, _ulParamB, _pvParamC);
    });
}

extern "C" HRESULT SfPv_Uninitialize(ULONG _ulParamA, ULONG _ulParamB, PVOID _pvParamC) {
    return ForwardToFactory(u"SfPv_Uninitialize", [&](CServiceFactory& _rFactory) {
        return _rFactory.Uninitialize(_ulParamA, _ulParamB, _pvParamC);
    });
}

extern "C" HRESULT SfPv_CreateProvider(Interface::IEnforceProvider** _ppProviderContext, const GUID* pProviderGuid,
                                       Interface::IProviderManager* pIProviderManager, ULONG _ulParamD, ULONG _ulParamE,
                                       PVOID _pvParamF) {
    return ForwardToFactory(u"SfPv_CreateProvider", [&](CServiceFactory& _rFactory) {
        return _rFactory.CreateProvider(_ppProviderContext, pProviderGuid, pIProviderManager, _ulParamD, _ulParamE,
                                        _pvParamF);
    });
}

extern "C" HRESULT SfPv_FreeProvider(Interface::IEnforceProvider* pIEnforceProvider, const GUID* pProviderGuid,
                                     ULONG _ulParamC, ULONG _ulParamD, PVOID _pvParamE) {
    return ForwardToFactory(u"SfPv_FreeProvider", [&](CServiceFactory& _rFactory) {
        return _rFactory.FreeProvider(pIEnforceProvider, pProviderGuid, _ulParamC, _ulParamD, _pvParamE);
    });
}
