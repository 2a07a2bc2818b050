// A VxDbg64 that lacks VxDbgTrace: loads, but must not count as a trace library.
#include "common/pal/export.h"
#include "common/pal/win32api.h"

extern "C" {
VX_EXPORT int VxDbgInitialize(void** handle, const BYTE*) {
    static int token;
    *handle = &token;
    return 0;
}
VX_EXPORT void VxDbgUninitialize(void*) {}
}
