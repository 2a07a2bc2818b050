// Events that signal themselves: a Watch lets a call such as RegNotifyChangeKeyValue set an
// event without a thread of its own (the events are in sync.cpp).
#pragma once

#include <memory>

#include "common/pal/posix/handles.h"

namespace pal::posix {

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

}  // namespace pal::posix
