// Version, session and token queries, shell folders, directories and appending files, for the
// POSIX build. The answers are fixed and documented, so product code that chooses a path by
// version or session behaves the same on every Linux machine:
//   - the version is Windows NT 6.1.7601, Service Pack 1, a workstation;
//   - a process runs in session 0 (the service session) when its effective user is root,
//     otherwise in session 1;
//   - token membership (CheckTokenMembership) is answered in win32_security.h;
//   - the local application-data folders (known folder LocalAppData and LocalAppDataLow,
//     CSIDL_LOCAL_APPDATA) are the XDG data folder: $XDG_DATA_HOME when it is absolute, else
//     $HOME/.local/share (the home folder of the password database when HOME is unset).
// The system libraries "kernel32.dll", "advapi32.dll", "shell32.dll" and "ole32.dll" load as
// this layer itself, so run-time resolution of these functions by name works as on Windows.
#pragma once

#include "common/pal/posix/win32_security.h"
#include "common/pal/posix/win32_types.h"

#define VER_PLATFORM_WIN32s 0
#define VER_PLATFORM_WIN32_WINDOWS 1
#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 1
#define VER_NT_DOMAIN_CONTROLLER 2
#define VER_NT_SERVER 3

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM 5
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

#define ERROR_BAD_PATHNAME 161L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_DISK_FULL 112L

#define CSIDL_LOCAL_APPDATA 0x001c
#define SHGFP_TYPE_CURRENT 0

#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u

#define FILE_APPEND_DATA 0x00000004u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001u
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002u
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004u

#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

typedef struct HWND__* HWND;
typedef HANDLE HLOCAL;
typedef GUID KNOWNFOLDERID;
typedef const GUID& REFKNOWNFOLDERID;

// 276 bytes, as on Windows.
struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
typedef OSVERSIONINFOW* LPOSVERSIONINFOW;

// 284 bytes, as on Windows.
struct OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOW) == 276 && sizeof(OSVERSIONINFOEXW) == 284, "version record sizes");

// The processor part of the Windows record (the union's first member spelt out).
struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
typedef SYSTEM_INFO* LPSYSTEM_INFO;

struct LARGE_INTEGER {
    LONGLONG QuadPart;
};
typedef LARGE_INTEGER* PLARGE_INTEGER;

extern "C" {

// dwOSVersionInfoSize must be 276 or 284 (the extended record), else ERROR_INSUFFICIENT_BUFFER.
PALAPI BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
// The machine's processor architecture (uname).
PALAPI void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);
// Session of a running process (see above); ERROR_INVALID_PARAMETER for an unknown process
// or a null output.
PALAPI BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId);

PALAPI HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Null on success, as on Windows.
PALAPI HLOCAL WINAPI LocalFree(HLOCAL hMem);
PALAPI LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb);
PALAPI void WINAPI CoTaskMemFree(LPVOID pv);

// Known folders LocalAppData and LocalAppDataLow; *ppszPath is freed with CoTaskMemFree (and
// set to null on failure). Other folders fail with E_INVALIDARG.
PALAPI extern const GUID FOLDERID_LocalAppData;
PALAPI extern const GUID FOLDERID_LocalAppDataLow;
PALAPI HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD dwFlags, HANDLE hToken, PWSTR* ppszPath);
// CSIDL_LOCAL_APPDATA only; pszPath holds MAX_PATH units.
PALAPI HRESULT WINAPI SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath);

// Creates a folder and every missing parent, each mode 0700 whatever the umask (the folders
// this layer creates hold logs: names and paths). The path must be
// absolute ('\' separators become '/'): ERROR_BAD_PATHNAME otherwise. ERROR_ALREADY_EXISTS
// when the folder exists, ERROR_FILE_EXISTS when a file has its name, ERROR_PATH_NOT_FOUND
// when a parent is a file, ERROR_ACCESS_DENIED when the system refuses.
PALAPI int WINAPI SHCreateDirectoryExW(HWND hwnd, LPCWSTR pszPath, const SECURITY_ATTRIBUTES* psa);
// FILE_ATTRIBUTE_DIRECTORY for a folder, FILE_ATTRIBUTE_NORMAL (or READONLY) for anything
// else; INVALID_FILE_ATTRIBUTES with ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND.
PALAPI DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);

// Files opened for appending only: dwDesiredAccess FILE_APPEND_DATA (with any of the generic
// rights ignored), creation OPEN_ALWAYS or OPEN_EXISTING. Every WriteFile appends its bytes
// with one write at the end of the file, so writers in several threads and processes never
// interleave inside one call's bytes. Share modes, attributes and templates are accepted and
// not used. Close with CloseHandle. The files are private: a new one is made 0600 whatever the
// umask (an existing one of the caller's loses group and other access); a link at the name
// is not followed and only a regular file opens; a folder that another account may write
// (its owner neither the caller nor root, or group or others may write it) is refused unless
// it is sticky and the file is the caller's. All refusals fail with ERROR_ACCESS_DENIED.
PALAPI HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                 LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                 DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// A short write (disk full) fails with ERROR_DISK_FULL and reports what was written.
PALAPI BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                             LPDWORD lpNumberOfBytesWritten, LPVOID lpOverlapped);
PALAPI BOOL WINAPI FlushFileBuffers(HANDLE hFile);
PALAPI BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);

// GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS with GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT:
// the module (shared object or the program itself) that holds the address, whose file name
// GetModuleFileNameW then gives. Other flags: ERROR_INVALID_PARAMETER.
PALAPI BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule);

}  // extern "C"
