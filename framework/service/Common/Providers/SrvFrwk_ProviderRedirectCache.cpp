#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectCache.h"

#include "common/VxCommon/VxComn_ErrorOut.h"
#include "common/pal/protected_setting.h"
#include "common/pal/wide.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/Common/Frwk_Utility.h"

namespace SrvFrwk::Provider {

namespace {

// The cipher key setting as it is now, unparsed: equal bytes decipher equally. Nothing is
// logged here; a fresh read that meets an unreadable setting says so.
KeySettingBytes ReadKeySetting() {
    KeySettingBytes cBytes;
    if (pal::ReadProtectedSetting(Frwk::Cryptograph::CipherKeySetting::Location(),
                                  Frwk::Cryptograph::CipherKeySetting::kMaxBytes, cBytes.vBytes) != ERROR_SUCCESS)
        cBytes.vBytes.clear();
    return cBytes;
}

// Subkeys added or removed and values set or removed anywhere below the key.
constexpr DWORD kNotifyFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET;

}  // namespace

KeySettingBytes::~KeySettingBytes() {
    if (!vBytes.empty()) VxCommon::SecureZero(vBytes.data(), vBytes.size());
}

RedirectCache::RedirectCache() : m_hEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

RedirectCache::~RedirectCache() {
    if (m_hKey) RegCloseKey(m_hKey);
    if (m_hEvent) CloseHandle(m_hEvent);
}

RedirectCache& RedirectCache::BlockPage() {
    static RedirectCache cache;
    return cache;
}

bool RedirectCache::Changed() { return !m_hEvent || WaitForSingleObject(m_hEvent, 0) != WAIT_TIMEOUT; }

bool RedirectCache::Lookup(RedirectSettings* _pSettings) {
    if (Changed()) return false;
    const KeySettingBytes cKeySetting = ReadKeySetting();
    if (cKeySetting.vBytes.empty()) return false;
    std::lock_guard<std::mutex> lock(m_cLock);
    if (!m_oKept || m_oKept->cKeySetting.vBytes != cKeySetting.vBytes) return false;
    *_pSettings = m_oKept->settings;
    return true;
}

RedirectCache::Ticket RedirectCache::BeginRead() {
    Ticket cTicket;
    {
        std::lock_guard<std::mutex> lock(m_cLock);
        if (!m_bArmed || Changed()) {
            m_oKept.reset();
            m_bArmed = false;
            ++m_ullEpoch;
            if (m_hKey) RegCloseKey(m_hKey);
            m_hKey = nullptr;
            // Reset before arming: a change after this point sets the event again.
            if (m_hEvent && ResetEvent(m_hEvent) &&
                RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(Frwk::Utility::kProductKeyPath), 0, KEY_NOTIFY, &m_hKey) ==
                    ERROR_SUCCESS) {
                LSTATUS rc =
                    RegNotifyChangeKeyValue(m_hKey, TRUE, kNotifyFilter | REG_NOTIFY_THREAD_AGNOSTIC, m_hEvent, TRUE);
                // Before Windows 8 the registration ends with the thread that made it, setting
                // the event: one needless fresh read, nothing worse.
                if (rc == ERROR_INVALID_PARAMETER)
                    rc = RegNotifyChangeKeyValue(m_hKey, TRUE, kNotifyFilter, m_hEvent, TRUE);
                m_bArmed = rc == ERROR_SUCCESS;
                if (!m_bArmed) {
                    RegCloseKey(m_hKey);
                    m_hKey = nullptr;
                }
            } else {
                m_hKey = nullptr;
            }
        }
        cTicket.ullEpoch = m_ullEpoch;
        cTicket.bArmed = m_bArmed;
    }
    if (cTicket.bArmed) cTicket.cKeySetting = ReadKeySetting();
    return cTicket;
}

void RedirectCache::Keep(const Ticket& _cTicket, const RedirectSettings& _rSettings) {
    if (!_cTicket.bArmed || _cTicket.cKeySetting.vBytes.empty()) return;
    // The setting the URL was deciphered with: the same before and after the read.
    KeySettingBytes cKeySetting = ReadKeySetting();
    if (cKeySetting.vBytes != _cTicket.cKeySetting.vBytes) return;
    std::lock_guard<std::mutex> lock(m_cLock);
    if (!m_bArmed || _cTicket.ullEpoch != m_ullEpoch || Changed()) return;
    m_oKept = Kept{_rSettings, std::move(cKeySetting)};
}

}  // namespace SrvFrwk::Provider
