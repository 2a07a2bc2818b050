// Kernel-object handles of the POSIX layer (handles.cpp). A HANDLE is the address of an Object that is
// registered in one process-wide table; calls look handles up there, so a stale or foreign
// handle is an ERROR_INVALID_HANDLE instead of a wild pointer.
#pragma once

#include <memory>

#include "common/pal/posix/win32_types.h"

namespace pal::posix {

class Object {
public:
    virtual ~Object() = default;
    // Blocks until signalled or until the time-out; true when signalled.
    virtual bool Wait(DWORD milliseconds) = 0;
};

void SetInvalidHandle();  // last error ERROR_INVALID_HANDLE
HANDLE RegisterHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> LookupHandle(HANDLE handle);  // null (and last error 6) if unknown
bool ReleaseHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(LookupHandle(handle));
    if (!object) SetInvalidHandle();
    return object;
}

}  // namespace pal::posix
