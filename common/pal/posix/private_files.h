// Files that only the account a service runs as may use (the registry store, the protected
// settings). The rule: files mode 0600, folders this layer creates mode 0700, all owned by the
// account that owns the folder they are created in. That account is root, or the dedicated
// account a service host runs under; root's tools that create files in such an account's
// folder hand the new files to it, so the service keeps access to them.
#pragma once

#include <string>

#include "common/pal/win32api.h"

namespace pal::posix {

// The folder part of path ("." when it has none, "/" for a file in the root).
std::string FolderOf(const std::string& path);

// Creates folder (its parent must exist) with mode 0700 whatever the umask, handed on to the
// owner of its parent when adoptOwner (see above). 0 when it was created, else the errno of
// mkdir (EEXIST when it is there already) or of the mode change.
int MakePrivateFolder(const std::string& folder, bool adoptOwner);

// Creates each missing folder above `path` (its last component excluded) with mode 0700,
// whatever the umask, handed on to the owner of the folder it was created in (see above).
// Existing folders are left as they are. 0, or the Win32 error of the first folder that could
// not be created.
DWORD CreatePrivateFolders(const std::string& path);

// When this process runs as root and `folder` belongs to another account, hands the file open
// as `fd` (just created in that folder) to the folder's owner and group. Best effort: the
// store stays usable by root if the change fails.
void AdoptFolderOwner(int fd, const std::string& folder);

}  // namespace pal::posix
