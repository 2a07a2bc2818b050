// Change notifications (RegNotifyChangeKeyValue) watch the same stamp: a registration remembers
// the stamp it was armed at and is polled by the waits on its event (handles.h, Watch), so a
// change by any process sets the event at the next wait, without a thread of ours.
#include "common/pal/posix/registry_internal.h"

namespace {

using namespace pal::posix::registry;

// A change notification: fires once the store's stamp differs from the one it was armed at,
// or once the store named now is another than the one it was armed on, or the process has
// opened a store anew since (its key handle is then invalid, as a deleted key's is on
// Windows, and the stamp it watched may no longer be the one writers mark).
class ChangeWatch final : public pal::posix::Watch {
public:
    // Under g_lock, with the process's connection on the store of stamp.
    ChangeWatch(std::shared_ptr<ChangeStamp> stamp, std::string storePath)
        : m_stamp(std::move(stamp)),
          m_armed(m_stamp->Load()),
          m_generation(g_generation.load()),
          m_storePath(std::move(storePath)) {}
    bool Fired() override {
        return m_stamp->Load() != m_armed || g_generation.load() != m_generation || StorePath() != m_storePath;
    }

private:
    const std::shared_ptr<ChangeStamp> m_stamp;
    const uint64_t m_armed;
    const uint64_t m_generation;
    const std::string m_storePath;
};

constexpr DWORD kLegalNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                     REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY |
                                     REG_NOTIFY_THREAD_AGNOSTIC;

}  // namespace

extern "C" {

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL, DWORD dwNotifyFilter, HANDLE hEvent, BOOL fAsynchronous) {
    if (dwNotifyFilter & ~kLegalNotifyFilter) return ERROR_INVALID_PARAMETER;
    if (!fAsynchronous) return ERROR_NOT_SUPPORTED;
    if (!hEvent) return ERROR_INVALID_PARAMETER;
    return Guarded(hKey, nullptr, [&](Store& store, const std::shared_ptr<Transaction>&) {
        if (!store.Stamp()) Throw(ERROR_NOT_SUPPORTED);
        // Armed before the key is looked at: a change from here on fires it.
        auto watch = std::make_shared<ChangeWatch>(store.Stamp(), store.Path());
        const KeyRef key = Resolve(store, hKey);
        Require(key, KEY_NOTIFY);
        RequireExists(store, key.id);
        if (const DWORD rc = pal::posix::AddEventWatch(hEvent, std::move(watch)); rc != ERROR_SUCCESS)
            Throw(static_cast<LONG>(rc));
    });
}

}  // extern "C"
