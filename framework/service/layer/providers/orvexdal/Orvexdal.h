// The module's entry points: DllMain and the four exports the host resolves by name.
#pragma once

#include "common/pal/export.h"
#include "framework/service/Common/Interfaces/SrvFrwk_Interfaces.h"

extern "C" {

BOOL WINAPI DllMain(HINSTANCE _hModule, DWORD _dwReason, LPVOID _pvReserved);

// Each forwards to the factory (32-bit values by address) and returns its result unchanged, or
// kObjectState with a failure line when there is no factory.
VX_EXPORT HRESULT SfPv_Initialize(ULONG _ulParamA, ULONG _ulParamB, PVOID _pvParamC);
VX_EXPORT HRESULT SfPv_Uninitialize(ULONG _ulParamA, ULONG _ulParamB, PVOID _pvParamC);
VX_EXPORT HRESULT SfPv_CreateProvider(SrvFrwk::Interface::IEnforceProvider** _ppProviderContext,
                                      const GUID* pProviderGuid,
                                      SrvFrwk::Interface::IProviderManager* pIProviderManager, ULONG _ulParamD,
                                      ULONG _ulParamE, PVOID _pvParamF);
VX_EXPORT HRESULT SfPv_FreeProvider(SrvFrwk::Interface::IEnforceProvider* pIEnforceProvider, const GUID* pProviderGuid,
                                    ULONG _ulParamC, ULONG _ulParamD, PVOID _pvParamE);

}  // extern "C"
