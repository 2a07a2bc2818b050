#include "common/pal/module_path.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

namespace pal {

std::u16string ModuleFolderOf(const void* _pvAddress) {
    Dl_info info;
    if (!dladdr(_pvAddress, &info) || !info.dli_fname || !*info.dli_fname) return {};
    // The main program may be reported by the name it was started with: resolve it.
    char resolved[PATH_MAX];
    const char* path = realpath(info.dli_fname, resolved) ? resolved : info.dli_fname;
    std::string folder(path);
    const size_t slash = folder.rfind('/');
    if (slash == std::string::npos || folder[0] != '/') return {};
    folder.resize(slash);
    std::u16string wide = FromUtf8(folder);
    for (char16_t& c : wide) {
        if (c == u'/') c = u'\\';
    }
    return wide + u"\\";
}

}  // namespace pal
