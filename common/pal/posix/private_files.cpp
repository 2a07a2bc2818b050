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

int MakePrivateFolder(const std::string& folder, bool adoptOwner) {
    if (mkdir(folder.c_str(), 0700) != 0) return errno;
    // The umask may have taken bits away, never added any; the mode must be exact all the same.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = fchmod(fd, 0700) == 0 ? 0 : errno;
    if (adoptOwner) AdoptFolderOwner(fd, FolderOf(folder));
    close(fd);
    return error;
}

DWORD CreatePrivateFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const int error = MakePrivateFolder(path.substr(0, slash), true);
        if (error != 0 && error != EEXIST) return Win32ErrorFromErrno(error, ERROR_PATH_NOT_FOUND);
    }
    return ERROR_SUCCESS;
}

}  // namespace pal::posix
