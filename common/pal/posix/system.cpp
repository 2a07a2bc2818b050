// Version, session and token answers, shell folders, directory creation, file attributes and
// append-only files (see win32_system.h for the fixed answers).
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/pal/posix/handles.h"
#include "common/pal/posix/private_files.h"
#include "common/pal/win32api.h"

namespace {

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

std::string NativePath(LPCWSTR path) {
    std::string native = pal::ToUtf8(pal::U(path));
    for (auto& c : native)
        if (c == '\\') c = '/';
    return native;
}

// The XDG data folder of the calling user, or "" when none can be named.
std::string LocalDataFolder() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    std::string home;
    if (const char* env = std::getenv("HOME"); env && env[0] == '/') {
        home = env;
    } else {
        struct passwd entry;
        struct passwd* found = nullptr;
        char buffer[4096];
        if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty() || home[0] != '/') return "";
    if (home.back() != '/') home += '/';
    return home + ".local/share";
}

DWORD ErrnoToWin32(int error) {
    switch (error) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case EISDIR:
        case ELOOP:                              // a link where a file was asked for
        case ENXIO: return ERROR_ACCESS_DENIED;  // a pipe or device where a file was asked for
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        default: return ERROR_WRITE_FAULT;
    }
}

// An open file for appending; the descriptor closes with the handle.
class AppendFile : public pal::posix::Object {
public:
    explicit AppendFile(int fd) : m_fd(fd) {}
    ~AppendFile() override { close(m_fd); }
    bool Wait(DWORD) override { return true; }
    int Fd() const { return m_fd; }

private:
    int m_fd;
};

// Opens path for appending into fd (creating it when create). Append files are logs, which
// hold names and paths, so they are private:
// - a new file is made 0600 whatever the umask, and a file of ours made before is closed to others;
// - a link at the file's name is never followed, and only a regular file is opened (a pipe
//   would block the writer);
// - the folder must be one that no other account may change, that is owned by us or root and
//   writable by nobody else, unless it is sticky (like /tmp) and the file is ours.
// ERROR_ACCESS_DENIED for what is refused; otherwise the error of the system call.
DWORD OpenPrivateAppendFile(const std::string& path, bool create, int& fd) {
    const std::string name = path.substr(path.rfind('/') + 1);  // all of it when there is no '/'
    const int folder = open(pal::posix::FolderOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno);
    struct stat st;
    if (fstat(folder, &st) != 0) {
        const int error = errno;
        close(folder);
        return ErrnoToWin32(error);
    }
    const uid_t me = geteuid();
    const bool othersMayWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (st.st_uid != me && st.st_uid != 0);
    if (othersMayWrite && !(st.st_mode & S_ISVTX)) {
        close(folder);
        return ERROR_ACCESS_DENIED;
    }
    const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    bool created = false;
    fd = -1;
    // A file removed between the two opens is created by the next round.
    for (int round = 0; fd < 0 && round < 8; ++round) {
        if (create) {
            fd = openat(folder, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
            created = fd >= 0;
            if (fd >= 0 || errno != EEXIST) break;
        }
        fd = openat(folder, name.c_str(), flags);
        if (fd >= 0 || errno != ENOENT || !create) break;
    }
    const int openError = errno;
    close(folder);
    if (fd < 0) return openError == ENOENT && create ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(openError);
    DWORD refused = ERROR_SUCCESS;
    const auto privateMode = [&] {
        if (created) return fchmod(fd, 0600) == 0;
        return st.st_uid != me || (st.st_mode & 077) == 0 || fchmod(fd, st.st_mode & 0700) == 0;
    };
    if (fstat(fd, &st) != 0)
        refused = ErrnoToWin32(errno);
    else if (!S_ISREG(st.st_mode) || (othersMayWrite && st.st_uid != me))
        refused = ERROR_ACCESS_DENIED;
    else if (!privateMode() || fcntl(fd, F_SETFL, O_APPEND) != 0)  // writes block again
        refused = ErrnoToWin32(errno);
    if (refused != ERROR_SUCCESS) {
        close(fd);
        fd = -1;
    }
    return refused;
}

}  // namespace

extern "C" {

const GUID FOLDERID_LocalAppData = {0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
const GUID FOLDERID_LocalAppDataLow = {0xA520A1A4, 0x1780, 0x4FF6, {0xBD, 0x18, 0x16, 0x73, 0x43, 0xC5, 0xAF, 0x16}};

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    if (!lpVersionInformation) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD size = lpVersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) return Fail(ERROR_INSUFFICIENT_BUFFER);
    lpVersionInformation->dwMajorVersion = 6;
    lpVersionInformation->dwMinorVersion = 1;
    lpVersionInformation->dwBuildNumber = 7601;
    lpVersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(lpVersionInformation->szCSDVersion, 0, sizeof lpVersionInformation->szCSDVersion);
    const std::u16string csd = u"Service Pack 1";
    std::memcpy(lpVersionInformation->szCSDVersion, csd.data(), csd.size() * sizeof(WCHAR));
    if (size == sizeof(OSVERSIONINFOEXW)) {
        auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(lpVersionInformation);
        ex->wServicePackMajor = 1;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = 0x0100;  // VER_SUITE_SINGLEUSERTS
        ex->wProductType = VER_NT_WORKSTATION;
        ex->wReserved = 0;
    }
    return TRUE;
}

void WINAPI GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo) {
    if (!lpSystemInfo) return;
    std::memset(lpSystemInfo, 0, sizeof *lpSystemInfo);
    struct utsname name;
    WORD architecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
    if (uname(&name) == 0) {
        const std::string machine = name.machine;
        if (machine == "x86_64")
            architecture = PROCESSOR_ARCHITECTURE_AMD64;
        else if (machine == "aarch64")
            architecture = PROCESSOR_ARCHITECTURE_ARM64;
        else if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")
            architecture = PROCESSOR_ARCHITECTURE_INTEL;
        else if (machine.rfind("arm", 0) == 0)
            architecture = PROCESSOR_ARCHITECTURE_ARM;
    }
    lpSystemInfo->wProcessorArchitecture = architecture;
    const long page = sysconf(_SC_PAGESIZE);
    lpSystemInfo->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    lpSystemInfo->dwNumberOfProcessors = cpus > 0 ? static_cast<DWORD>(cpus) : 1;
    lpSystemInfo->dwAllocationGranularity = 65536;
}

BOOL WINAPI ProcessIdToSessionId(DWORD dwProcessId, DWORD* pSessionId) {
    if (!pSessionId) return Fail(ERROR_INVALID_PARAMETER);
    uid_t uid;
    if (dwProcessId == GetCurrentProcessId()) {
        uid = geteuid();
    } else {
        struct stat st;
        const std::string proc = "/proc/" + std::to_string(dwProcessId);
        if (stat(proc.c_str(), &st) != 0) return Fail(ERROR_INVALID_PARAMETER);
        uid = st.st_uid;
    }
    *pSessionId = uid == 0 ? 0 : 1;
    return TRUE;
}

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    void* p = (uFlags & LMEM_ZEROINIT) ? std::calloc(uBytes ? uBytes : 1, 1) : std::malloc(uBytes ? uBytes : 1);
    if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return p;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) { return std::malloc(cb ? cb : 1); }
void WINAPI CoTaskMemFree(LPVOID pv) { std::free(pv); }

namespace {
// The calling user's data folder in _folder, created (0700, with its missing parents) when it
// is not there yet, as the desktop-folder conventions ask: Windows' own known folders always
// exist. 0, or the Win32 error when it cannot be named or made.
DWORD ExistingLocalDataFolder(std::u16string& _folder) {
    _folder = pal::FromUtf8(LocalDataFolder());
    if (_folder.empty()) return ERROR_FILE_NOT_FOUND;
    const int made = SHCreateDirectoryExW(nullptr, pal::W(_folder), nullptr);
    return made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS ? ERROR_SUCCESS : static_cast<DWORD>(made);
}
}  // namespace

HRESULT WINAPI SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD, HANDLE hToken, PWSTR* ppszPath) {
    if (!ppszPath) return E_INVALIDARG;
    *ppszPath = nullptr;
    if (hToken) return E_INVALIDARG;
    if (rfid != FOLDERID_LocalAppDataLow && rfid != FOLDERID_LocalAppData) return E_INVALIDARG;
    std::u16string folder;
    if (const DWORD error = ExistingLocalDataFolder(folder)) return HRESULT_FROM_WIN32(error);
    auto* out = static_cast<WCHAR*>(CoTaskMemAlloc((folder.size() + 1) * sizeof(WCHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::memcpy(out, folder.c_str(), (folder.size() + 1) * sizeof(WCHAR));
    *ppszPath = out;
    return S_OK;
}

HRESULT WINAPI SHGetFolderPathW(HWND, int csidl, HANDLE hToken, DWORD, LPWSTR pszPath) {
    if (!pszPath || hToken || (csidl & 0xFF) != CSIDL_LOCAL_APPDATA) return E_INVALIDARG;
    std::u16string folder;
    if (const DWORD error = ExistingLocalDataFolder(folder)) return HRESULT_FROM_WIN32(error);
    if (folder.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(pszPath, folder.c_str(), (folder.size() + 1) * sizeof(WCHAR));
    return S_OK;
}

int WINAPI SHCreateDirectoryExW(HWND, LPCWSTR pszPath, const SECURITY_ATTRIBUTES*) {
    const auto finish = [](int code) {
        SetLastError(static_cast<DWORD>(code));
        return code;
    };
    if (!pszPath) return finish(ERROR_BAD_PATHNAME);
    std::string path = NativePath(pszPath);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path[0] != '/') return finish(ERROR_BAD_PATHNAME);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return finish(S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS);
    // Create each missing folder from the top down, private (they hold logs: names and paths);
    // one that another process creates at the same moment counts as created.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (const int error = pal::posix::MakePrivateFolder(part, false); error != 0 && error != EEXIST) {
            return finish(error == ENOTDIR || error == ENOENT ? ERROR_PATH_NOT_FOUND
                                                              : static_cast<int>(ErrnoToWin32(error)));
        }
        if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return finish(ERROR_PATH_NOT_FOUND);
        if (slash == std::string::npos) break;
    }
    return finish(ERROR_SUCCESS);
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    if (!lpFileName || !*lpFileName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (stat(NativePath(lpFileName).c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return (st.st_mode & 0222) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD, HANDLE) {
    const DWORD generic = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | SYNCHRONIZE;
    if (!lpFileName || !*lpFileName || (dwDesiredAccess & ~generic) != FILE_APPEND_DATA ||
        (dwCreationDisposition != OPEN_ALWAYS && dwCreationDisposition != OPEN_EXISTING)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int fd = -1;
    if (const DWORD error = OpenPrivateAppendFile(NativePath(lpFileName), dwCreationDisposition == OPEN_ALWAYS, fd)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    try {
        HANDLE handle = pal::posix::RegisterHandle(std::make_shared<AppendFile>(fd));
        SetLastError(ERROR_SUCCESS);
        return handle;
    } catch (const std::bad_alloc&) {
        close(fd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPVOID lpOverlapped) {
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = 0;
    if (lpOverlapped || (!lpBuffer && nNumberOfBytesToWrite)) return Fail(ERROR_INVALID_PARAMETER);
    auto file = pal::posix::LookupHandleAs<AppendFile>(hFile);
    if (!file) return FALSE;
    ssize_t n;
    do {
        n = write(file->Fd(), lpBuffer, nNumberOfBytesToWrite);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(ErrnoToWin32(errno));
    if (lpNumberOfBytesWritten) *lpNumberOfBytesWritten = static_cast<DWORD>(n);
    if (static_cast<DWORD>(n) != nNumberOfBytesToWrite) return Fail(ERROR_DISK_FULL);
    return TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    auto file = pal::posix::LookupHandleAs<AppendFile>(hFile);
    if (!file) return FALSE;
    if (fsync(file->Fd()) != 0) return Fail(ErrnoToWin32(errno));
    return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    if (!lpFileSize) return Fail(ERROR_INVALID_PARAMETER);
    auto file = pal::posix::LookupHandleAs<AppendFile>(hFile);
    if (!file) return FALSE;
    struct stat st;
    if (fstat(file->Fd(), &st) != 0) return Fail(ErrnoToWin32(errno));
    lpFileSize->QuadPart = st.st_size;
    return TRUE;
}

}  // extern "C"
