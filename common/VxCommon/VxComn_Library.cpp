/*
 * Binds companion libraries at run time and answers platform questions through functions resolved
 * by name. Wrapper::Load maps a module, stores the handle in the Base member, then hands control
 * to the specialisation's OnLoad, which resolves entry points through GetProc; Unload frees the
 * module and calls OnLoad(false), and Base's destructor frees any handle still held. The
 * operating-system version is read once into a function-local static and matched against kinds by
 * MatchOsVersion. The processor architecture is cached in an atomic, but only after a query
 * succeeds. Library folders are resolved against the folder of the module that holds this code.
 */
#include "common/VxCommon/VxComn_Library.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace VxCommon::Library {

// The one place a held module is freed when its owner goes.
Base::~Base() {
    if (m_hModule) FreeLibrary(m_hModule);
}

Wrapper::~Wrapper() {
    // Specialisations are already destroyed here, so their entry points are cleared by their own
    // destructors; the flag is ours. Base frees the module.
    m_bLoaded = false;
}

bool Wrapper::Load(const std::u16string& _szPath, DWORD* _pdwError) {
    // Either field counts as held. After a Load whose OnLoad failed, m_hModule is set while
    // m_bLoaded is false, so a second Load is refused until Unload runs.
    if (m_bLoaded || m_hModule) {
        if (_pdwError) *_pdwError = ERROR_OBJECT_ALREADY_EXISTS;
        return false;
    }
    // The path is passed as given, so a bare name goes through the platform's library search; a
    // fixed folder comes from ResolveLibraryFolder and JoinPath.
    HMODULE module = LoadLibraryW(pal::W(_szPath));
    if (!module) {
        if (_pdwError) *_pdwError = GetLastError();
        return false;
    }
    // The handle is stored before OnLoad so that GetProc, which requires m_hModule, can resolve
    // exports during it; if OnLoad fails the module stays held.
    m_hModule = module;
    return OnLoad(true, _pdwError);
}

bool Wrapper::Unload(DWORD* _pdwError) {
    // Checks the handle, not m_bLoaded, so a module left mapped by a partial load can still be
    // freed.
    if (!m_hModule) {
        if (_pdwError) *_pdwError = ERROR_INVALID_HANDLE;
        return false;
    }
    if (!FreeLibrary(m_hModule)) {
        if (_pdwError) *_pdwError = GetLastError();
        return false;
    }
    // Cleared only after FreeLibrary succeeds; on failure the handle is kept and OnLoad(false) is
    // not called.
    m_hModule = nullptr;
    return OnLoad(false, _pdwError);
}

bool Wrapper::GetProc(FARPROC* _ppfn, const char16_t* _pszName, DWORD* _pdwError) {
    // Arguments are checked before the module, so a null output reports ERROR_BAD_ARGUMENTS even
    // when nothing is loaded.
    if (!_ppfn || !_pszName) {
        if (_pdwError) *_pdwError = ERROR_BAD_ARGUMENTS;
        return false;
    }
    if (!m_hModule) {
        if (_pdwError) *_pdwError = ERROR_INVALID_HANDLE;
        return false;
    }
    // Export names are ASCII; GetProcAddress takes them narrow.
    std::string name;
    // Each UTF-16 unit is cast to one char, so u"VxDbgTrace" becomes "VxDbgTrace" byte for byte.
    for (const char16_t* p = _pszName; *p; ++p) name += static_cast<char>(*p);
    *_ppfn = GetProcAddress(m_hModule, name.c_str());
    // For a missing export the output stays null and the platform's error (127 in the test) is
    // passed on.
    if (!*_ppfn) {
        if (_pdwError) *_pdwError = GetLastError();
        return false;
    }
    return true;
}

std::u16string JoinPath(const std::u16string& _szFolder, const std::u16string& _szFile) {
    // Example: "C:\\Dir" and "a.dll" give "C:\\Dir\\a.dll", and "C:\\Dir\\" gives the same without
    // a doubled separator. An empty folder yields the file name alone. Only a backslash counts as
    // trailing, so "/opt/x" gains a backslash.
    if (_szFolder.empty() || _szFolder.back() == u'\\') return _szFolder + _szFile;
    return _szFolder + u"\\" + _szFile;
}

namespace {

// Snapshot of one version read. When bRead is false, dwError holds the platform's failure and
// version stays all zero.
struct CachedVersion {
    bool bRead = false;
    DWORD dwError = ERROR_SUCCESS;
    OsVersion version;
};

const CachedVersion& ReadVersion() {
    // The lambda runs once per process as a function-local static initialisation, so a failed read
    // is cached too and never retried.
    static const CachedVersion s_version = [] {
        CachedVersion cached;
        OSVERSIONINFOEXW info{};
        info.dwOSVersionInfoSize = sizeof info;
        if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) {
            // Systems before the extended record answer the basic one only.
            OSVERSIONINFOW basic{};
            basic.dwOSVersionInfoSize = sizeof basic;
            if (!GetVersionExW(&basic)) {
                cached.dwError = GetLastError();
                return cached;
            }
            // Only the leading fields shared with the basic record are copied over. The extended
            // fields keep their zero initialisation, so service pack and product type read as 0 on
            // this path.
            std::copy(reinterpret_cast<const BYTE*>(&basic), reinterpret_cast<const BYTE*>(&basic + 1),
                      reinterpret_cast<BYTE*>(&info));
        }
        cached.bRead = true;
        cached.version.dwPlatformId = info.dwPlatformId;
        cached.version.dwMajor = info.dwMajorVersion;
        cached.version.dwMinor = info.dwMinorVersion;
        cached.version.wServicePackMajor = info.wServicePackMajor;
        cached.version.bProductType = info.wProductType;
        return cached;
    }();
    return s_version;
}

bool IsAbsoluteFolder(const std::u16string& _szFolder) {
    if (_szFolder.empty()) return false;
    // A leading separator counts as absolute, which covers "\\\\server\\share" and "/opt/velmora";
    // otherwise a letter must be followed by ':', as in "C:".
    if (_szFolder[0] == u'\\' || _szFolder[0] == u'/') return true;
    return _szFolder.size() >= 2 && _szFolder[1] == u':' &&
           ((_szFolder[0] >= u'A' && _szFolder[0] <= u'Z') || (_szFolder[0] >= u'a' && _szFolder[0] <= u'z'));
}

constexpr WORD kArchitectureUnread = 0xFFFF;
// Holds kArchitectureUnread until a query succeeds; the testing functions reset it and redirect
// the library name.
std::atomic<WORD> g_wNativeArchitecture{kArchitectureUnread};
constexpr char16_t kSystemInfoLibrary[] = u"kernel32.dll";
std::atomic<const char16_t*> g_pszSystemInfoLibrary{kSystemInfoLibrary};

}  // namespace

std::u16string GetOwnModuleFolder() {
    HMODULE module = nullptr;
    // FROM_ADDRESS finds the module that contains this function's code, and UNCHANGED_REFCOUNT
    // means the handle needs no FreeLibrary.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&GetOwnModuleFolder), &module))
        return {};
    // Starts at MAX_PATH characters and doubles while the name fills the buffer, because a result
    // equal to the size means truncation: 260, then 520, then 1040.
    std::vector<char16_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, pal::W(path.data()), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            std::u16string folder(path.data(), n);
            // Either separator is accepted. A name with neither gives an empty folder, which
            // ResolveLibraryFolder treats as failure.
            const auto separator = folder.find_last_of(u"\\/");
            return separator == std::u16string::npos ? std::u16string{} : folder.substr(0, separator);
        }
        path.resize(path.size() * 2);
    }
}

std::u16string ResolveLibraryFolder(const std::u16string& _szFolder) {
    if (IsAbsoluteFolder(_szFolder)) return _szFolder;
    std::u16string rest = _szFolder;
    while (rest.size() >= 2 && rest[0] == u'.' && (rest[1] == u'\\' || rest[1] == u'/')) rest.erase(0, 2);
    if (rest == u".") rest.clear();
    const std::u16string base = GetOwnModuleFolder();
    if (base.empty()) return {};  // no folder to stand for: nothing is loaded from the search path
    // Example: own folder "C:\\App" and "recorder\\" give "C:\\App\\recorder\\"; the trailing
    // separator is kept.
    return rest.empty() ? base : JoinPath(base, rest);
}

bool MatchOsVersion(const OsVersion& _version, const DWORD& _dwKind, bool _bAmd64) {
    const bool nt = _version.dwPlatformId == VER_PLATFORM_WIN32_NT;
    const DWORD major = _version.dwMajor;
    const DWORD minor = _version.dwMinor;
    const bool workstation = _version.bProductType == VER_NT_WORKSTATION;
    // NT major.minor with at least the given service pack, or any later version.
    const auto atLeast = [&](DWORD wantMajor, DWORD wantMinor, WORD servicePack) {
        if (!nt) return false;
        if (major != wantMajor) return major > wantMajor;
        if (minor != wantMinor) return minor > wantMinor;
        return _version.wServicePackMajor >= servicePack;
    };
    // Only major 6 counts here, so 10.0 matches none of the Win7Plus kinds.
    const bool win7Plus = nt && major == 6 && minor >= 1;
    switch (_dwKind) {
        case kOsWinMe: return _version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS && major == 4 && minor == 90;
        case kOsWin9x: return _version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
        case kOsWin2000: return nt && major == 5 && minor == 0;
        case kOsServer2003: return nt && major == 5 && minor == 2 && _version.bProductType == VER_NT_SERVER;
        case kOsWinXp: return nt && major == 5 && minor == 1 && workstation;
        case kOsWinXp64: return nt && major == 5 && minor == 2 && workstation;
        case kOsWinXpAny: return nt && major == 5 && (minor == 1 || minor == 2) && workstation;
        case kOsVista32: return nt && major == 6 && minor == 0 && !_bAmd64;
        case kOsVista64: return nt && major == 6 && minor == 0 && _bAmd64;
        case kOsVista: return nt && major == 6 && minor == 0;
        case kOsWin7Plus32: return win7Plus && !_bAmd64;
        case kOsWin7Plus64: return win7Plus && _bAmd64;
        case kOsWin7Plus: return win7Plus;
        case kOsNt: return nt;
        case kOsNt5OrLater: return atLeast(5, 0, 0);
        case kOsNt51OrLater: return atLeast(5, 1, 0);
        case kOsXpSp1OrLater: return atLeast(5, 1, 1);
        case kOsXpSp2OrLater: return atLeast(5, 1, 2);
        case kOsXpSp3OrLater: return atLeast(5, 1, 3);
        case kOsVistaOrLater: return atLeast(6, 0, 0);
        case kOsVistaSp1OrLater: return atLeast(6, 0, 1);
        case kOsVistaSp2OrLater: return atLeast(6, 0, 2);
        // Minor must be at least 1 on its own, so 6.1 matches but 10.0 does not.
        case kOsMajor6Minor1OrMore: return nt && major >= 6 && minor >= 1;
        default: return false;
    }
}

bool IsOsVersion(const DWORD& _dwKind) {
    const CachedVersion& cached = ReadVersion();
    // An unread version makes every kind false, unknown kinds included.
    if (!cached.bRead) return false;
    // Only the kinds that name the processor ask for it.
    const bool needsArchitecture =
        _dwKind == kOsVista32 || _dwKind == kOsVista64 || _dwKind == kOsWin7Plus32 || _dwKind == kOsWin7Plus64;
    // The architecture query runs only for the four processor kinds, so other kinds never load the
    // system library.
    return MatchOsVersion(cached.version, _dwKind, needsArchitecture && IsNativeAmd64());
}

DWORD GetOsVersionError() { return ReadVersion().dwError; }

bool IsNativeAmd64() {
    // Acquire pairs with the release store below. Two threads may both query before either stores;
    // each then writes the same answer.
    WORD architecture = g_wNativeArchitecture.load(std::memory_order_acquire);
    if (architecture == kArchitectureUnread) {
        SystemFunction<decltype(&::GetNativeSystemInfo)> getInfo(g_pszSystemInfoLibrary.load(), "GetNativeSystemInfo");
        // A failed resolve returns false without storing anything, so a later call queries again.
        if (!getInfo.Get()) return false;
        SYSTEM_INFO info{};
        getInfo.Get()(&info);
        architecture = info.wProcessorArchitecture;
        g_wNativeArchitecture.store(architecture, std::memory_order_release);
    }
    return architecture == PROCESSOR_ARCHITECTURE_AMD64;
}

namespace testing {
void SetNativeSystemInfoLibrary(const char16_t* _pszLibrary) {
    // Null restores kernel32.dll. Only the pointer is stored, so the string must outlive later
    // queries.
    g_pszSystemInfoLibrary = _pszLibrary ? _pszLibrary : kSystemInfoLibrary;
}
void ForgetNativeArchitecture() { g_wNativeArchitecture = kArchitectureUnread; }
}  // namespace testing

bool GetCurrentSessionId(DWORD& _dwSessionId) {
    // Preset so that every failure path leaves 0xFFFFFFFF.
    _dwSessionId = 0xFFFFFFFF;
    if (!IsOsVersion(kOsNt5OrLater)) return false;
    SystemFunction<decltype(&::ProcessIdToSessionId)> toSession(u"kernel32.dll", "ProcessIdToSessionId");
    if (!toSession.Get()) return false;
    DWORD id = 0;
    if (!toSession.Get()(GetCurrentProcessId(), &id)) return false;
    _dwSessionId = id;
    return true;
}

bool IsTokenMemberOfWellKnownSid(bool& _bMember, DWORD _dwWellKnownSidType) {
    _bMember = false;
    if (!IsOsVersion(kOsNt5OrLater)) return false;
    SystemFunction<decltype(&::CreateWellKnownSid)> createSid(u"advapi32.dll", "CreateWellKnownSid");
    SystemFunction<decltype(&::CheckTokenMembership)> checkMembership(u"advapi32.dll", "CheckTokenMembership");
    if (!createSid.Get() || !checkMembership.Get()) return false;
    // Fixed buffer handed to CreateWellKnownSid together with its size. CheckTokenMembership with
    // a null token checks the caller's effective token.
    constexpr DWORD kSidBytes = 68;
    PSID sid = LocalAlloc(LPTR, kSidBytes);
    if (!sid) return false;
    DWORD size = kSidBytes;
    BOOL member = FALSE;
    // The && skips the membership check when the SID cannot be created, for example for an invalid
    // type such as 0xFFFF.
    const bool answered = createSid.Get()(static_cast<WELL_KNOWN_SID_TYPE>(_dwWellKnownSidType), nullptr, sid, &size) &&
                          checkMembership.Get()(nullptr, sid, &member);
    // Freed on every path after the allocation; _bMember changes only when both calls succeeded.
    LocalFree(sid);
    if (answered) _bMember = member != FALSE;
    return answered;
}

}  // namespace VxCommon::Library
