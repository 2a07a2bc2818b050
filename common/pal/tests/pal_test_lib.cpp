// A real library for the loader conformance tests.
#include "common/pal/dll_entry.h"
#include "common/pal/export.h"
#include "common/pal/win32api.h"

namespace {
using Observer = void (*)(DWORD reason);
Observer g_observer = nullptr;
int g_attachCount = 0;
}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        ++g_attachCount;
        // Windows refuses this for a DLL with static TLS (ours links winpthread statically),
        // so the result is not checked, as in the module.
        DisableThreadLibraryCalls(module);
    }
    if (g_observer) g_observer(reason);
    return TRUE;
}
PAL_DLL_ENTRY_POINT(DllMain)

extern "C" VX_EXPORT int PalTestAdd(int a, int b) { return a + b; }
extern "C" VX_EXPORT int PalTestAttachCount() { return g_attachCount; }
extern "C" VX_EXPORT void PalTestSetObserver(Observer observer) { g_observer = observer; }
