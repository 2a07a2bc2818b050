// Kernel-object handles of the POSIX layer. A HANDLE is the address of an Object that is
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

// A condition an event checks for itself, so that a call such as RegNotifyChangeKeyValue can
// signal an event without a thread of its own: a wait on the event polls its watches before it
// answers (and, while it waits with watches, every kWatchPollMs). Fired must be cheap and
// thread-safe, and must not wait for a lock that a registry call holds while it waits.
class Watch {
public:
    virtual ~Watch() = default;
    // True once the condition has come true; the event is then set and the watch dropped.
    virtual bool Fired() = 0;
};
inline constexpr DWORD kWatchPollMs = 10;

// Adds watch to the event hEvent. ERROR_SUCCESS; ERROR_INVALID_HANDLE when hEvent is no event.
DWORD AddEventWatch(HANDLE hEvent, std::shared_ptr<Watch> watch);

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
