// Typed view of a resolved entry point.
#pragma once

#include "common/pal/win32_base.h"

namespace pal {

template <class Function>
Function ProcAs(FARPROC proc) {
    // Through void(*)() so the compiler accepts the cast between function types.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace pal
