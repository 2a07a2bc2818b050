// Critical sections and events.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "common/pal/posix/events.h"
#include "common/pal/win32api.h"

namespace pal::posix {
namespace {

// The recursive_mutex is built in place inside CRITICAL_SECTION's opaque bytes; these checks make
// sure it fits and is aligned there.
static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION));

std::recursive_mutex* MutexOf(LPCRITICAL_SECTION cs) {
    // std::launder is needed because the mutex was created by placement new in byte storage.
    return std::launder(reinterpret_cast<std::recursive_mutex*>(cs->opaque));
}

// A waitable signal flag guarded by m_lock; attached watches are polled objects that can also set
// it.
class Event final : public Object {
public:
    Event(bool manualReset, bool signalled) : m_manualReset(manualReset), m_signalled(signalled) {}

    // The flag is set under the lock and waiters are notified after it is released; manual-reset
    // wakes all of them, auto-reset one, since only one can take the signal.
    void Set() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_signalled = true;
        }
        if (m_manualReset)
            m_changed.notify_all();
        else
            m_changed.notify_one();
    }

    void Reset() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_signalled = false;
    }

    void AddWatch(std::shared_ptr<Watch> watch) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_watches.push_back(std::move(watch));
    }

    // Returns true once signalled or once a watch has fired, and false at the deadline. Watches
    // cannot notify the condition variable, so while any are attached the wait is cut into
    // kWatchPollMs slices; spurious wake-ups just re-check ready.
    bool Wait(DWORD milliseconds) override {
        std::unique_lock<std::mutex> guard(m_lock);
        const auto ready = [this] { return m_signalled || PollWatches(); };
        if (milliseconds == INFINITE) {
            while (!ready()) {
                if (m_watches.empty())
                    m_changed.wait(guard);
                else
                    m_changed.wait_for(guard, std::chrono::milliseconds(kWatchPollMs));
            }
        } else {
            // The deadline is fixed once, so repeated wake-ups never lengthen the total wait.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
            while (!ready()) {
                const auto now = std::chrono::steady_clock::now();
                if (now >= deadline) return false;
                // Each sleep is the time left, capped at kWatchPollMs only while watches need
                // polling.
                auto slice = deadline - now;
                if (!m_watches.empty())
                    slice = std::min<decltype(slice)>(slice, std::chrono::milliseconds(kWatchPollMs));
                m_changed.wait_for(guard, slice);
            }
        }
        // On a manual-reset event the flag stays set, so every waiter returns until ResetEvent.
        if (!m_manualReset) m_signalled = false;  // auto-reset: one waiter takes the signal
        return true;
    }

private:
    // Under m_lock: sets the event when a watch has fired, dropping the watches that have.
    bool PollWatches() {
        // Each watch is polled at most once per call, and a fired watch is removed, so it sets the
        // event only once.
        for (auto it = m_watches.begin(); it != m_watches.end();) {
            if ((*it)->Fired()) {
                it = m_watches.erase(it);
                // A fired watch sets the event exactly as SetEvent would, so an auto-reset event
                // then releases one waiter.
                m_signalled = true;
            } else {
                ++it;
            }
        }
        return m_signalled;
    }

    const bool m_manualReset;
    bool m_signalled;
    std::vector<std::shared_ptr<Watch>> m_watches;
    std::mutex m_lock;
    std::condition_variable m_changed;
};

}  // namespace

DWORD AddEventWatch(HANDLE hEvent, std::shared_ptr<Watch> watch) {
    // A handle of any other kind casts to null and is reported as ERROR_INVALID_HANDLE.
    auto event = std::dynamic_pointer_cast<Event>(LookupHandle(hEvent));
    if (!event) return ERROR_INVALID_HANDLE;
    event->AddWatch(std::move(watch));
    return ERROR_SUCCESS;
}

}  // namespace pal::posix

using pal::posix::Event;
using pal::posix::MutexOf;

extern "C" {

// Must run before any other call on cs. The mutex is recursive, so the owning thread may enter
// again, and each Enter needs a matching Leave.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION cs) { new (cs->opaque) std::recursive_mutex; }
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION cs) { MutexOf(cs)->lock(); }
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return MutexOf(cs)->try_lock() ? TRUE : FALSE; }
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION cs) { MutexOf(cs)->unlock(); }
// Runs the destructor in place; cs must be initialised again before reuse.
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION cs) { MutexOf(cs)->~recursive_mutex(); }

// The security attributes and name are ignored, so each call makes a new unnamed event.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR) {
    try {
        HANDLE handle =
            pal::posix::RegisterHandle(std::make_shared<Event>(bManualReset != FALSE, bInitialState != FALSE));
        SetLastError(ERROR_SUCCESS);
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    auto event = pal::posix::LookupHandleAs<Event>(hEvent);
    if (!event) return FALSE;
    event->Set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    auto event = pal::posix::LookupHandleAs<Event>(hEvent);
    if (!event) return FALSE;
    event->Reset();
    return TRUE;
}

}  // extern "C"
