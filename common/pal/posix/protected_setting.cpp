// Protected settings (owner-only files) and random bytes on POSIX.
#include "common/pal/protected_setting.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <algorithm>
#include <memory>
#include <string>
#include <time.h>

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

// The setting read last, served again while its folder and file are the very ones it was read
// from: a read then costs two stat calls instead of two opens, two stats and a read. Identity
// is device, inode, mode, owner, size and both times of each. A file changed less than
// kSettledNs before it was read is not kept: a second change within the same tick of the
// file-system clock would leave every one of those the same.
constexpr long long kSettledNs = 100'000'000;

struct KeptSetting {
    std::string path;
    struct stat folder;
    struct stat file;
    std::vector<uint8_t> contents;
    ~KeptSetting() { explicit_bzero(contents.data(), contents.size()); }
};
std::mutex g_keptLock;
std::unique_ptr<KeptSetting> g_kept;

bool SameNode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

long long Nanoseconds(const struct timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// True when the setting at native is the one kept; contents then holds it.
bool ReadKept(const std::string& native, size_t maxBytes, std::vector<uint8_t>& contents) {
    struct stat folder, file;
    if (stat(posix::FolderOf(native).c_str(), &folder) != 0 ||
        fstatat(AT_FDCWD, native.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    std::lock_guard<std::mutex> lock(g_keptLock);
    if (!g_kept || g_kept->path != native || !SameNode(g_kept->folder, folder) || !SameNode(g_kept->file, file) ||
        g_kept->contents.size() > maxBytes)
        return false;
    contents = g_kept->contents;
    return true;
}

void Keep(const std::string& native, const struct stat& folder, const struct stat& file,
          const std::vector<uint8_t>& contents) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long long changed = std::max(Nanoseconds(file.st_mtim), Nanoseconds(file.st_ctim));
    if (Nanoseconds(now) - changed < kSettledNs ||
        Nanoseconds(now) - std::max(Nanoseconds(folder.st_mtim), Nanoseconds(folder.st_ctim)) < kSettledNs)
        return;
    auto kept = std::make_unique<KeptSetting>();
    kept->path = native;
    kept->folder = folder;
    kept->file = file;
    kept->contents = contents;
    std::lock_guard<std::mutex> lock(g_keptLock);
    g_kept = std::move(kept);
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

std::u16string ProtectedSettingName(const std::u16string& location) { return FromUtf8(NativePath(location)); }

DWORD ReadProtectedSetting(const std::u16string& path, size_t maxBytes, std::vector<uint8_t>& contents) {
    // The folder first, then the file through it: what was checked is what is read. A folder
    // that others may write lets them swap the setting for their own, and a link could lead
    // anywhere; the file must belong to root or to this account.
    // The setting kept from an earlier read passed these checks, and neither the folder nor the
    // file has changed since.
    const std::string native = NativePath(path);
    if (ReadKept(native, maxBytes, contents)) return ERROR_SUCCESS;
    Fd folder(open(posix::FolderOf(native).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
    struct stat st;
    if (fstat(folder.get(), &st) != 0) return Win32ErrorFromErrno(errno, ERROR_READ_FAULT);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || OwnedByAnotherAccount(st)) return ERROR_INVALID_SECURITY_DESCR;
    const struct stat folderStat = st;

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
    if (static_cast<uint64_t>(st.st_size) == total) Keep(native, folderStat, st, data);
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
