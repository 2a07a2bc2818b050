// Typed view of a resolved entry point.
#pragma once

namespace pal {

template <class Function>
Function ProcAs(FARPROC proc) {
    // Through void(*)() so the compiler accepts the cast between function types.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc));
}

}  // namespace pal
