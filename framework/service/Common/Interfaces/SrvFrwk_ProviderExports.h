// The four entry points every enforce provider module exports, as the host resolves them.
#pragma once

#include "framework/service/Common/Interfaces/SrvFrwk_Interfaces.h"

namespace SrvFrwk::Exports {

using InitializeFn = HRESULT (*)(ULONG _ulParamA, ULONG _ulParamB, PVOID _pvParamC);
using UninitializeFn = HRESULT (*)(ULONG _ulParamA, ULONG _ulParamB, PVOID _pvParamC);
using CreateProviderFn = HRESULT (*)(Interface::IEnforceProvider** _ppProviderContext, const GUID* pProviderGuid,
                                     Interface::IProviderManager* pIProviderManager, ULONG _ulParamD, ULONG _ulParamE,
                                     PVOID _pvParamF);
using FreeProviderFn = HRESULT (*)(Interface::IEnforceProvider* pIEnforceProvider, const GUID* pProviderGuid,
                                   ULONG _ulParamC, ULONG _ulParamD, PVOID _pvParamE);

// The exported symbol names a host looks up in a provider module, one per function type above and
// in the same order: kInitialize is called as InitializeFn, kCreateProvider as CreateProviderFn,
// and so on. Each string must match the module's export name exactly.
constexpr const char* kInitialize = "SfPv_Initialize";
constexpr const char* kUninitialize = "SfPv_Uninitialize";
constexpr const char* kCreateProvider = "SfPv_CreateProvider";
constexpr const char* kFreeProvider = "SfPv_FreeProvider";

}  // namespace SrvFrwk::Exports
