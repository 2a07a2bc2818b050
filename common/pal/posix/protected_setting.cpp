// Protected settings (owner-only files) and random bytes on POSIX.
#include "common/pal/protected_setting.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/pal/posix/posix_error.h"
#include "common/pal/posix/private_files.h"

namespace pal {
namespace {

using posix::Win32ErrorFromErrno;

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
    Fd dir(open(posix::FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) fsync(dir.get());
}

// True when an account other than root and this process's own stands behind st: such an
// account could have planted or could replace what it describes.
bool OwnedByAnotherAccount(const struct stat& st) { return st.st_uid != 0 && st.st_uid != geteuid(); }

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

std::u16string ProtectedSettingName(const std::u16string& location) { return FromUtf8(NativePath(location)); }

DWORD ReadProtectedSetting(const std::u16string& path, size_t maxBytes, std::vector<uint8_t>& contents) {
    // The folder first, then the file through it: what was checked is what is read. A folder
    // that others may write lets them swap the setting for their own, and a link could lead
    // anywhere; the file must belong to root or to this account.
    const std::string native = NativePath(path);
    Fd folder(open(posix::FolderOf(native).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
    struct stat st;
    if (fstat(folder.get(), &st) != 0) return Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || OwnedByAnotherAccount(st)) return ERROR_INVALID_SECURITY_DESCR;

    const size_t slash = native.rfind('/');
    const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
    // O_NONBLOCK: a FIFO planted at the path must not hang the reader.
    Fd fd(openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (fd.get() < 0)
        return errno == ELOOP ? ERROR_INVALID_SECURITY_DESCR : Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
    if (fstat(fd.get(), &st) != 0) return Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
    if (!S_ISREG(st.st_mode)) return ERROR_INVALID_DATA;
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || OwnedByAnotherAccount(st)) return ERROR_INVALID_SECURITY_DESCR;
    if (static_cast<uint64_t>(st.st_size) > maxBytes) return ERROR_INVALID_DATA;

    std::vector<uint8_t> data(maxBytes + 1);
    size_t total = 0;
    DWORD result = ERROR_SUCCESS;
    for (;;) {
        const ssize_t n = read(fd.get(), data.data() + total, data.size() - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
            break;
        }
        if (n == 0) break;
        total += static_cast<size_t>(n);
        if (total > maxBytes) {  // it grew while we read
            result = ERROR_INVALID_DATA;
            break;
        }
    }
    if (result != ERROR_SUCCESS) {
        explicit_bzero(data.data(), data.size());  // what was read may be part of a secret
        return result;
    }
    data.resize(total);
    contents.swap(data);
    return ERROR_SUCCESS;
}

DWORD CreateProtectedSetting(const std::u16string& path, const void* data, size_t size) {
    const std::string target = NativePath(path);
    if (const DWORD rc = posix::CreatePrivateFolders(target); rc != ERROR_SUCCESS) return rc;
    // Write a private temporary file beside the target, then link it into place: link()
    // refuses an existing name, so the file appears complete or not at all, and never
    // replaces one that is there.
    std::string temp = target + ".XXXXXX";
    Fd fd(mkstemp(temp.data()));  // mode 0600 whatever the umask
    if (fd.get() < 0) return Win32ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    DWORD result = ERROR_SUCCESS;
    posix::AdoptFolderOwner(fd.get(), posix::FolderOf(target));
    if (fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || !WriteAll(fd.get(), static_cast<const uint8_t*>(data), size) ||
        fsync(fd.get()) != 0) {
        result = Win32ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    } else if (link(temp.c_str(), target.c_str()) != 0) {
        result = Win32ErrorFromErrno(errno, ERROR_WRITE_FAULT);
    }
    unlink(temp.c_str());
    if (result == ERROR_SUCCESS) SyncFolderOf(target);
    return result;
}

DWORD DeleteProtectedSetting(const std::u16string& path) {
    return unlink(NativePath(path).c_str()) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno, ERROR_ACCESS_DENIED);
}

DWORD GenerateRandom(void* buffer, size_t size) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        // Blocks only until the kernel's pool is first seeded, never after.
        const ssize_t n = getrandom(p, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Win32ErrorFromErrno(errno, ERROR_INVALID_FUNCTION);
        p += n;
        size -= static_cast<size_t>(n);
    }
    return ERROR_SUCCESS;
}

}  // namespace pal
