// The block page's redirect settings kept with the process: the URL of a kind with its locale
// filled (GetRedirectUrl) and the header limit (GetMaxRedirectHeaderSize), as the last
// complete, successful read gave them, handed out again while nothing they come from has
// changed. So a blocked request costs no registry read and no deciphering, and an edit of the
// block page, the locale or the limit (by any process) still takes effect for the next one.
//
// What they come from, and how a change is seen:
//   - the registry below the product key (block page, locale, limit; on Windows also the
//     cipher key setting): a change notification on that key (RegNotifyChangeKeyValue),
//     checked without waiting on each lookup and armed again after it fired;
//   - the cipher key setting the URL was deciphered with: its bytes, read again on each lookup
//     (on POSIX a file, kept by the platform layer while its identity is unchanged) and
//     compared with the ones read before and after the kept read.
// Where the notification cannot be armed (the product key is missing, or the store cannot
// notify, as a read-only POSIX store without a change stamp), nothing is kept and every caller
// reads afresh. Failures are never kept, nor a read that wrote a failure line (a missing locale,
// an unreadable limit): their reads and failure lines happen each time.
//
// Threads: any number at once. A lookup holds the lock only to copy the kept values out.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/pal/win32api.h"

namespace SrvFrwk::Provider {

// Bytes of the cipher key setting, wiped when they go.
struct KeySettingBytes {
    std::vector<uint8_t> vBytes;  // empty: unreadable
    KeySettingBytes() = default;
    KeySettingBytes(KeySettingBytes&&) = default;
    KeySettingBytes& operator=(KeySettingBytes&&) = default;
    ~KeySettingBytes();
};

struct RedirectSettings {
    std::string aszUrl;     // GetRedirectUrl's URL (locale filled)
    DWORD dwMaxHeaderSize;  // GetMaxRedirectHeaderSize's limit
};

class RedirectCache {
public:
    // What a fresh read began with; hand it to Keep.
    struct Ticket {
        uint64_t ullEpoch = 0;
        bool bArmed = false;
        KeySettingBytes cKeySetting;
    };

    RedirectCache();
    ~RedirectCache();  // closes the key and the event
    RedirectCache(const RedirectCache&) = delete;
    RedirectCache& operator=(const RedirectCache&) = delete;

    // The one the block page's redirect uses.
    static RedirectCache& BlockPage();

    // True, and *_pSettings, when settings are kept and a fresh read now would give exactly
    // them; false (nothing written) otherwise: the caller reads afresh, between BeginRead and
    // Keep.
    bool Lookup(RedirectSettings* _pSettings);
    // Before a fresh read: arms the change notification when it is not armed (or has fired,
    // which empties the cache).
    Ticket BeginRead();
    // After a fresh read begun with _cTicket that succeeded completely: keeps _rSettings unless
    // something it comes from changed since BeginRead.
    void Keep(const Ticket& _cTicket, const RedirectSettings& _rSettings);

private:
    struct Kept {
        RedirectSettings settings;
        KeySettingBytes cKeySetting;
    };
    bool Changed();  // the notification has fired (or could not be armed)

    std::mutex m_cLock;
    HANDLE m_hEvent = nullptr;  // manual reset; set by the notification
    HKEY m_hKey = nullptr;      // the product key the notification is armed on
    bool m_bArmed = false;
    uint64_t m_ullEpoch = 0;  // advanced on each arming: reads begun before it are not kept
    std::optional<Kept> m_oKept;
};

}  // namespace SrvFrwk::Provider
