// Run-time binding of companion libraries: the module handle and the table of entry points.
#pragma once

#include <string>

#include "common/pal/win32api.h"

namespace VxCommon::Library {

// Owns a module handle; the destructor frees a module still loaded (failures ignored).
class Base {
public:
    Base() = default;
    virtual ~Base();
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;

    HMODULE GetModule() const { return m_hModule; }

protected:
    HMODULE m_hModule = nullptr;
};

// A library whose named entry points must all resolve. Specialisations implement OnLoad:
// with true it resolves every entry point and reports whether all did, with false it clears them.
class Wrapper : public Base {
public:
    ~Wrapper() override;

    // Loads _szPath and resolves the entry points. Refused (error 5010) while a module is held.
    // A library that loads but lacks an entry point stays mapped with IsLoaded() false.
    bool Load(const std::u16string& _szPath, DWORD* _pdwError = nullptr);
    // Frees the module and clears the entry points.
    bool Unload(DWORD* _pdwError = nullptr);
    bool IsLoaded() const { return m_bLoaded; }

protected:
    virtual bool OnLoad(bool _bLoaded, DWORD* _pdwError) = 0;

    // Resolves one export by name. Errors: 160 without name or output, 6 without a module,
    // otherwise the platform's last error.
    bool GetProc(FARPROC* _ppfn, const char16_t* _pszName, DWORD* _pdwError);

    template <class Function>
    bool GetProcAs(Function* _ppfn, const char16_t* _pszName, DWORD* _pdwError) {
        FARPROC proc = nullptr;
        const bool ok = GetProc(&proc, _pszName, _pdwError);
        *_ppfn = ok ? pal::ProcAs<Function>(proc) : nullptr;
        return ok;
    }

    bool m_bLoaded = false;
};

// Joins a folder and a file name with one backslash.
std::u16string JoinPath(const std::u16string& _szFolder, const std::u16string& _szFile);

// Folder (without a trailing separator) of the module that holds this code: the DLL, shared
// object or program this library is linked into. Empty when the platform cannot tell.
std::u16string GetOwnModuleFolder();
// Where companion libraries are loaded from: an absolute folder as it stands; ".\", "." or
// an empty or relative folder below the module's own folder, never the current directory or
// the search path (a writable current directory must not be able to plant a library).
std::u16string ResolveLibraryFolder(const std::u16string& _szFolder);

// One platform function resolved by name from a system library for one query; the library
// is freed again when the query ends.
template <class Function>
class SystemFunction {
public:
    SystemFunction(const char16_t* _pszLibrary, const char* _pszName) : m_hModule(LoadLibraryW(pal::W(_pszLibrary))) {
        if (m_hModule) m_pfn = pal::ProcAs<Function>(GetProcAddress(m_hModule, _pszName));
    }
    ~SystemFunction() {
        if (m_hModule) FreeLibrary(m_hModule);
    }
    SystemFunction(const SystemFunction&) = delete;
    SystemFunction& operator=(const SystemFunction&) = delete;

    Function Get() const { return m_pfn; }

private:
    HMODULE m_hModule;
    Function m_pfn = nullptr;
};

// Operating-system version, read once per process with GetVersionExW (extended record).
struct OsVersion {
    DWORD dwPlatformId = 0;  // 1 Windows 9x, 2 NT
    DWORD dwMajor = 0;
    DWORD dwMinor = 0;
    WORD wServicePackMajor = 0;
    BYTE bProductType = 0;  // 1 workstation, 3 server
};
// Version kinds of IsOsVersion.
enum OsVersionKind : DWORD {
    kOsWinMe = 0,                // platform 1, version 4.90
    kOsWin9x = 1,                // platform 1
    kOsWin2000 = 2,              // NT 5.0
    kOsServer2003 = 3,           // NT 5.2, server
    kOsWinXp = 4,                // NT 5.1, workstation
    kOsWinXp64 = 5,              // NT 5.2, workstation
    kOsWinXpAny = 6,             // NT 5.1 or 5.2, workstation
    kOsVista32 = 7,              // NT 6.0, not AMD64
    kOsVista64 = 8,              // NT 6.0, AMD64
    kOsVista = 9,                // NT 6.0
    kOsWin7Plus32 = 10,          // NT 6.x, minor >= 1, not AMD64
    kOsWin7Plus64 = 11,          // NT 6.x, minor >= 1, AMD64
    kOsWin7Plus = 12,            // NT 6.x, minor >= 1
    kOsNt = 13,                  // NT
    kOsNt5OrLater = 14,          // NT 5.0 or later
    kOsNt51OrLater = 15,         // NT 5.1 or later
    kOsXpSp1OrLater = 16,        // NT 5.1 SP1 or any later version
    kOsXpSp2OrLater = 17,        // NT 5.1 SP2 or any later version
    kOsXpSp3OrLater = 18,        // NT 5.1 SP3 or any later version
    kOsVistaOrLater = 19,        // NT 6.0 or later
    kOsVistaSp1OrLater = 20,     // NT 6.0 SP1 or any later version
    kOsVistaSp2OrLater = 21,     // NT 6.0 SP2 or any later version
    kOsMajor6Minor1OrMore = 22,  // NT, major >= 6 and minor >= 1
};
// Whether _version is of the kind _dwKind (_bAmd64: the native processor is AMD64). Unknown
// kinds are false.
bool MatchOsVersion(const OsVersion& _version, const DWORD& _dwKind, bool _bAmd64);
// The running system against a kind; false for every kind when the version cannot be read
// (GetOsVersionError then gives the platform's error).
bool IsOsVersion(const DWORD& _dwKind);
DWORD GetOsVersionError();
// The native processor architecture is AMD64 (GetNativeSystemInfo, resolved at run time and
// cached once read). False when the function cannot be resolved.
bool IsNativeAmd64();
// Tests only: the library IsNativeAmd64 resolves GetNativeSystemInfo from (null: kernel32.dll),
// and forgetting the answer it cached.
namespace testing {
void SetNativeSystemInfoLibrary(const char16_t* _pszLibrary);
void ForgetNativeArchitecture();
}  // namespace testing
// Session of the current process (ProcessIdToSessionId, resolved at run time; NT 5 or later).
// False, with 0xFFFFFFFF as the id, when the session cannot be had.
bool GetCurrentSessionId(DWORD& _dwSessionId);
// Whether the caller's effective token is a member of the well-known SID of the given type
// (CreateWellKnownSid and CheckTokenMembership, resolved at run time; NT 5 or later). False
// when the question cannot be answered.
bool IsTokenMemberOfWellKnownSid(bool& _bMember, DWORD _dwWellKnownSidType);

}  // namespace VxCommon::Library
