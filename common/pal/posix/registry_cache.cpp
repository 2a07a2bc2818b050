// Reads without SQLite: the process's connection keeps what it has read (which keys exist, the
// children found under a key, values and values known to be missing) and serves a read from
// that while the store's change stamp is the one it was read at. The stamp ("<store>-stamp", a
// 64-bit counter every process maps) is made odd by a writer under SQLite's write lock before
// it changes anything and even, and larger, after its commit or rollback; a reader keeps what
// it read only when the stamp was even and the same before and after its read. So a read from
// the cache gives exactly what SQLite would give at that moment, at the cost of one load from
// shared memory instead of a read transaction's file locks. A writer that died mid-way leaves
// the stamp odd, and reads go to SQLite until the next writer.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pal/posix/posix_error.h"
#include "common/pal/posix/private_files.h"
#include "common/pal/posix/registry_internal.h"

namespace pal::posix::registry {

std::unique_ptr<ChangeStamp> ChangeStamp::Map(const std::string& storePath, bool writable) {
    const std::string path = storePath + "-stamp";
    int fd = -1;
    if (writable) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fchmod(fd, 0600);
            pal::posix::AdoptFolderOwner(fd, pal::posix::FolderOf(path));
        } else if (errno == EEXIST) {
            fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) Throw(pal::posix::Win32ErrorFromErrno(errno, ERROR_REGISTRY_IO_FAILED));
    } else {
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return nullptr;
    }
    struct stat st;
    bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (usable && st.st_size < static_cast<off_t>(sizeof(uint64_t)))
        usable = writable && ftruncate(fd, sizeof(uint64_t)) == 0;
    void* word = usable
                     ? mmap(nullptr, sizeof(uint64_t), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
    const int error = errno;
    close(fd);  // nobody locks the stamp: closing drops no lock of SQLite's
    if (word == MAP_FAILED) {
        if (writable) Throw(pal::posix::Win32ErrorFromErrno(usable ? error : EINVAL, ERROR_REGISTRY_IO_FAILED));
        return nullptr;
    }
    return std::unique_ptr<ChangeStamp>(new ChangeStamp(static_cast<uint64_t*>(word)));
}

ChangeStamp::~ChangeStamp() { munmap(m_word, sizeof(uint64_t)); }

}  // namespace pal::posix::registry
