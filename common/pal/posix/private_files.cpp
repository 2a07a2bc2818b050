#include "common/pal/posix/private_files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pal/posix/posix_error.h"

namespace pal::posix {

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void AdoptFolderOwner(int fd, const std::string& folder) {
    if (geteuid() != 0) return;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || st.st_uid == 0) return;
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Left to root: readable by root's tools, and the service reports the store it cannot open.
    }
}

DWORD CreatePrivateFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return Win32ErrorFromErrno(errno, ERROR_PATH_NOT_FOUND);
        }
        // The umask may have taken bits away, never added any; the mode must be exact all the same.
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return Win32ErrorFromErrno(errno, ERROR_PATH_NOT_FOUND);
        fchmod(fd, 0700);
        AdoptFolderOwner(fd, FolderOf(folder));
        close(fd);
    }
    return ERROR_SUCCESS;
}

}  // namespace pal::posix
