// Errors, synchronisation, time, process and thread ids, and dynamic loading: the core of
// the Win32 subset, as implemented by libvxpal on POSIX. Semantics follow the documented
// Win32 behaviour; where a call can fail, it sets the thread's last error.
#pragma once

#include "common/pal/posix/win32_types.h"

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

extern "C" {

// Per-thread last error.
PALAPI DWORD WINAPI GetLastError(void);
PALAPI void WINAPI SetLastError(DWORD dwErrCode);

// Critical sections: re-entrant for the owning thread. Initialize before use, delete once.
PALAPI void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
PALAPI void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
PALAPI BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
PALAPI void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
PALAPI void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Events. Names and security attributes are accepted and not used (no cross-process events).
// An unknown or closed handle fails with ERROR_INVALID_HANDLE, never crashes.
PALAPI HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                                  LPCWSTR lpName);
PALAPI BOOL WINAPI SetEvent(HANDLE hEvent);
PALAPI BOOL WINAPI ResetEvent(HANDLE hEvent);
PALAPI DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
PALAPI BOOL WINAPI CloseHandle(HANDLE hObject);
PALAPI void WINAPI Sleep(DWORD dwMilliseconds);

// Time and identity.
PALAPI void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime);
PALAPI void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime);
PALAPI DWORD WINAPI GetTickCount(void);
PALAPI DWORD WINAPI GetCurrentProcessId(void);
PALAPI DWORD WINAPI GetCurrentThreadId(void);

// Dynamic loading over dlopen. A path's '\' becomes '/', and a trailing ".dll" (any case)
// becomes ".so", so callers build the Windows names on both builds. Loading the same library
// twice returns the same handle; each load needs its own FreeLibrary. GetProcAddress finds
// only what the library itself exports, as on Windows.
PALAPI HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
PALAPI FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
PALAPI BOOL WINAPI FreeLibrary(HMODULE hLibModule);
PALAPI DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
PALAPI BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule);

// Used by PAL_DLL_ENTRY_POINT (common/pal/dll_entry.h) to give a shared object its DllMain.
PALAPI HMODULE PalAttachModule(const void* addressInModule);
PALAPI void PalDetachModule(HMODULE hModule);

}  // extern "C"
