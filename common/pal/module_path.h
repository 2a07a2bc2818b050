// Where a loaded module lies on disk.
#pragma once

#include <string>

#include "common/pal/win32api.h"

namespace pal {

// The absolute folder of the module (executable or shared library) whose code or data holds
// _pvAddress, with a trailing "\" (the loader turns "\" into a path separator on POSIX).
// Empty when the address belongs to no module.
PALAPI std::u16string ModuleFolderOf(const void* _pvAddress);

}  // namespace pal
