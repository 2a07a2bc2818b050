/*
 * Finds the module that contains a given address and returns its folder with a trailing backslash.
 * The buffer grows until the file name fits. Any failure returns an empty string.
 */
#include "common/pal/module_path.h"

namespace pal {

std::u16string ModuleFolderOf(const void* _pvAddress) {
    HMODULE module = nullptr;
    // UNCHANGED_REFCOUNT means no FreeLibrary is owed. With FROM_ADDRESS, the address travels in
    // the name parameter.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(_pvAddress), &module)) {
        return {};
    }
    std::u16string path(MAX_PATH, u'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, W(path.data()), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        // n equal to the buffer size means the name was truncated.
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        // The buffer doubles from MAX_PATH (260) through 520 … 33280 and gives up once a
        // 32768-or-larger buffer still truncates.
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(u"\\/");
    if (slash == std::u16string::npos) return {};
    path.resize(slash);
    return path + u"\\";
}

}  // namespace pal
