/*
 * Maps errno values from file-system calls onto Win32 error numbers. Several errno values share
 * one Win32 code, and any value not listed, 0 included, yields the caller's fallback.
 */
#include "common/pal/posix/posix_error.h"

#include <errno.h>

namespace pal::posix {

DWORD Win32ErrorFromErrno(int error, DWORD fallback) {
    switch (error) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENAMETOOLONG:
        case ELOOP: return ERROR_INVALID_NAME;
        default: return fallback;
    }
}

}  // namespace pal::posix
