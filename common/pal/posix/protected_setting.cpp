// Protected settings (owner-only files) and random bytes on POSIX.
#include "common/pal/protected_setting.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace pal {
namespace {

// The one place where errno becomes a Win32 error number.
DWORD FromErrno(int error, DWORD fallback) {
    switch (error) {
        case 0: return fallback;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case ENAMETOOLONG:
        case ELOOP: return ERROR_INVALID_NAME;
        default: return fallback;
    }
}

std::string NativePath(const std::u16string& path) {
    std::string native = ToUtf8(path);
    for (char& c : native)
        if (c == '\\') c = '/';
    return native;
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void SyncFolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    Fd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
}

}  // namespace

std::u16string EnvironmentValue(const char16_t* name) {
    const char* value = getenv(ToUtf8(name).c_str());
    return value ? FromUtf8(value) : std::u16string();
}

DWORD SetEnvironmentValue(const char16_t* name, const std::u16string& value) {
    const std::string key = ToUtf8(name);
    const int rc = value.empty() ? unsetenv(key.c_str()) : setenv(key.c_str(), ToUtf8(value).c_str(), 1);
    return rc == 0 ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
}

std::u16string ProtectedSettingsRoot() { return u"/etc/orvexdal"; }

DWORD ReadProtectedSetting(const std::u16string& path, size_t maxBytes, std::vector<uint8_t>& contents) {
    // O_NONBLOCK: a FIFO planted at the path must not hang the reader.
    Fd fd(open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return FromErrno(errno, ERROR_READ_FAULT);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return FromErrno(errno, ERROR_READ_FAULT);
    if (!S_ISREG(st.st_mode)) return ERROR_ACCESS_DENIED;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return ERROR_INVALID_SECURITY_DESCR;
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return ERROR_INVALID_DATA;

    std::vector<uint8_t> data(maxBytes + 1);
    size_t total = 0;
    for (;;) {
        const ssize_t n = read(fd.get(), data.data() + total, data.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FromErrno(errno, ERROR_READ_FAULT);
        if (n == 0) break;
        total += static_cast<size_t>(n);
        if (total > maxBytes) return ERROR_INVALID_DATA;  // it grew while we read
    }
    data.resize(total);
    contents.swap(data);
    return ERROR_SUCCESS;
}

// Creates the missing folders above `target`, as the registry creates missing parent keys.
static DWORD CreateParents(const std::string& target) {
    for (size_t slash = target.find('/', 1); slash != std::string::npos; slash = target.find('/', slash + 1)) {
        const std::string folder = target.substr(0, slash);
        if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return FromErrno(errno, ERROR_PATH_NOT_FOUND);
    }
    return ERROR_SUCCESS;
}

DWORD CreateProtectedSetting(const std::u16string& path, const void* data, size_t size) {
    const std::string target = NativePath(path);
    if (const DWORD rc = CreateParents(target); rc != ERROR_SUCCESS) return rc;
    // Write a private temporary file beside the target, then link it into place: link()
    // refuses an existing name, so the file appears complete or not at all, and never
    // replaces one that is there.
    std::string temp = target + ".XXXXXX";
    Fd fd(mkstemp(temp.data()));  // mode 0600 whatever the umask
    if (fd.get() < 0) return FromErrno(errno, ERROR_WRITE_FAULT);
    DWORD result = ERROR_SUCCESS;
    if (fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !WriteAll(fd.get(), static_cast<const uint8_t*>(data), size) ||
        fsync(fd.get()) != 0) {
        result = FromErrno(errno, ERROR_WRITE_FAULT);
    } else if (link(temp.c_str(), target.c_str()) != 0) {
        result = FromErrno(errno, ERROR_WRITE_FAULT);
    }
    unlink(temp.c_str());
    if (result == ERROR_SUCCESS) SyncFolderOf(target);
    return result;
}

DWORD DeleteProtectedSetting(const std::u16string& path) {
    return unlink(NativePath(path).c_str()) == 0 ? ERROR_SUCCESS : FromErrno(errno, ERROR_ACCESS_DENIED);
}

DWORD GenerateRandom(void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        // Blocks only until the kernel's pool is first seeded, never after.
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return FromErrno(errno, ERROR_INVALID_FUNCTION);
        p += n;
        size -= static_cast<size_t>(n);
    }
    return ERROR_SUCCESS;
}

}  // namespace pal
