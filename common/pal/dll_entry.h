// Gives a module its DllMain on both builds. On Windows the loader calls DllMain itself.
// On POSIX the shared object's static constructor calls it with DLL_PROCESS_ATTACH when the
// object is loaded, and the matching destructor with DLL_PROCESS_DETACH when it is unloaded
// (last FreeLibrary) or when the process exits.
//
// Use once per module, at namespace scope, after DllMain is declared:
//   PAL_DLL_ENTRY_POINT(DllMain)
#pragma once

#include "common/pal/win32api.h"

#if defined(_WIN32)
#define PAL_DLL_ENTRY_POINT(entry)
#else
#define PAL_DLL_ENTRY_POINT(entry)                                                            \
    namespace {                                                                               \
    struct PalDllEntryPoint {                                                                 \
        HMODULE module;                                                                       \
        PalDllEntryPoint() : module(PalAttachModule(reinterpret_cast<const void*>(&entry))) { \
            entry(module, DLL_PROCESS_ATTACH, nullptr);                                       \
        }                                                                                     \
        ~PalDllEntryPoint() {                                                                 \
            entry(module, DLL_PROCESS_DETACH, nullptr);                                       \
            PalDetachModule(module);                                                          \
        }                                                                                     \
    } g_palDllEntryPoint;                                                                     \
    }
#endif
