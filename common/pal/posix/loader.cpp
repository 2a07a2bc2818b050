// Dynamic loading over dlopen, and the module records behind HMODULE.
#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/pal/win32api.h"

namespace {

// One record per loaded shared object. HMODULE is the record's address; loading the same
// object again finds the same record, as Windows returns the same module handle.
struct Module {
    void* dl = nullptr;     // dlopen handle
    std::string path;       // absolute path of the object
    unsigned loads = 0;     // LoadLibraryW calls not yet matched by FreeLibrary
    bool attached = false;  // the object's own DllMain hook holds this record
};

struct ModuleTable {
    std::recursive_mutex lock;                                // DllMain may load libraries while a load is in progress
    std::unordered_map<void*, std::unique_ptr<Module>> byDl;  // owns every record
};

ModuleTable& Modules() {
    static ModuleTable* table = new ModuleTable;  // outlives every module's unload
    return *table;
}

Module* Find(HMODULE h) {
    auto& table = Modules();
    for (auto& [dl, module] : table.byDl)
        if (reinterpret_cast<HMODULE>(module.get()) == h) return module.get();
    return nullptr;
}

// The system libraries this layer stands for. Loading one by its bare name loads the layer
// itself, so their functions can be resolved at run time by name as on Windows.
bool IsSystemLibrary(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* system : {"kernel32.dll", "advapi32.dll", "shell32.dll", "ole32.dll"})
        if (lower == system) return true;
    return false;
}

std::string LayerPath() {
    Dl_info info;
    if (!dladdr(reinterpret_cast<const void*>(&LoadLibraryW), &info) || !info.dli_fname) return "";
    return info.dli_fname;
}

std::string TranslatePath(LPCWSTR name) {
    std::string path = pal::ToUtf8(pal::U(name));
    if (IsSystemLibrary(path)) return LayerPath();
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.size() >= 4) {
        std::string tail = path.substr(path.size() - 4);
        std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
        if (tail == ".dll") path.replace(path.size() - 4, 4, ".so");
    }
    return path;
}

std::string Absolute(const std::string& path) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved)) return resolved;
    return path;
}

Module* RecordFor(void* dl, const std::string& path) {
    auto& table = Modules();
    auto it = table.byDl.find(dl);
    if (it != table.byDl.end()) return it->second.get();
    auto module = std::make_unique<Module>();
    module->dl = dl;
    module->path = Absolute(path);
    return table.byDl.emplace(dl, std::move(module)).first->second.get();
}

void DropIfUnused(Module* module) {
    if (module->loads != 0 || module->attached) return;
    void* const dl = module->dl;  // the key outlives the record it is copied from
    Modules().byDl.erase(dl);
}

DWORD CopyOut(const std::u16string& text, LPWSTR buffer, DWORD size) {
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (text.size() < size) {
        std::copy(text.begin(), text.end(), buffer);
        buffer[text.size()] = 0;
        SetLastError(ERROR_SUCCESS);
        return static_cast<DWORD>(text.size());
    }
    std::copy(text.begin(), text.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

}  // namespace

extern "C" {

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
    if (!lpLibFileName || !*lpLibFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string path = TranslatePath(lpLibFileName);
    auto& table = Modules();
    std::lock_guard<std::recursive_mutex> guard(table.lock);
    void* dl = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    Module* module = RecordFor(dl, path);
    ++module->loads;
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HMODULE>(module);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
    void* dl = nullptr;
    {
        auto& table = Modules();
        std::lock_guard<std::recursive_mutex> guard(table.lock);
        Module* module = Find(hModule);
        if (!module) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        dl = module->dl;
    }
    if (!lpProcName) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    void* symbol = dlsym(dl, lpProcName);
    // dlsym also searches the object's dependencies; Windows looks at the module's own exports.
    struct link_map* own = nullptr;
    struct link_map* definer = nullptr;
    Dl_info info;
    if (symbol && (dlinfo(dl, RTLD_DI_LINKMAP, &own) != 0 ||
                   !dladdr1(symbol, &info, reinterpret_cast<void**>(&definer), RTLD_DL_LINKMAP) || definer != own)) {
        symbol = nullptr;
    }
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
    auto& table = Modules();
    std::lock_guard<std::recursive_mutex> guard(table.lock);
    Module* module = Find(hLibModule);
    if (!module || module->loads == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    --module->loads;
    void* dl = module->dl;
    DropIfUnused(module);
    dlclose(dl);  // may run the object's DllMain(DLL_PROCESS_DETACH)
    return TRUE;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    std::string path;
    if (!hModule) {
        char exe[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return 0;
        }
        path.assign(exe, static_cast<size_t>(n));
    } else {
        auto& table = Modules();
        std::lock_guard<std::recursive_mutex> guard(table.lock);
        Module* module = Find(hModule);
        if (!module) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = module->path;
    }
    if (!lpFilename) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return CopyOut(pal::FromUtf8(path), lpFilename, nSize);
}

BOOL WINAPI DisableThreadLibraryCalls(HMODULE hLibModule) {
    // The POSIX layer never sends thread notifications; accept any module we know.
    auto& table = Modules();
    std::lock_guard<std::recursive_mutex> guard(table.lock);
    if (!Find(hLibModule)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HMODULE PalAttachModule(const void* addressInModule) {
    Dl_info info;
    if (!dladdr(addressInModule, &info) || !info.dli_fname) return nullptr;
    auto& table = Modules();
    std::lock_guard<std::recursive_mutex> guard(table.lock);
    // The object is mapped (its constructors are running), so RTLD_NOLOAD finds it.
    void* dl = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!dl) return nullptr;
    Module* module = RecordFor(dl, info.dli_fname);
    module->attached = true;
    dlclose(dl);  // only needed the handle; the loader's own reference keeps it mapped
    return reinterpret_cast<HMODULE>(module);
}

void PalDetachModule(HMODULE hModule) {
    auto& table = Modules();
    std::lock_guard<std::recursive_mutex> guard(table.lock);
    if (Module* module = Find(hModule)) {
        module->attached = false;
        module->loads = 0;  // the object is going away whatever the count says
        DropIfUnused(module);
    }
}

}  // extern "C"

extern "C" {

BOOL WINAPI GetModuleHandleExW(DWORD dwFlags, LPCWSTR lpModuleName, HMODULE* phModule) {
    if (phModule) *phModule = nullptr;
    const DWORD kFromAddress = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT;
    if (!phModule || dwFlags != kFromAddress || !lpModuleName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dl_info info;
    struct link_map* map = nullptr;
    if (!dladdr1(reinterpret_cast<const void*>(lpModuleName), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ||
        !map) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // The program itself has an empty name in the link map.
    const bool program = !map->l_name || !map->l_name[0];
    std::string path;
    if (program) {
        char exe[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        path.assign(exe, static_cast<size_t>(n));
    } else {
        path = map->l_name;
    }
    auto& table = Modules();
    std::lock_guard<std::recursive_mutex> guard(table.lock);
    void* dl = program ? dlopen(nullptr, RTLD_NOW) : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!dl) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // Without a count of its own the record stays until the object's loads and DllMain end.
    Module* module = RecordFor(dl, path);
    dlclose(dl);
    *phModule = reinterpret_cast<HMODULE>(module);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

}  // extern "C"
