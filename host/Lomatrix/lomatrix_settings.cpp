/*
 * Writes the registry values that the utility library reads back: WriteExemptUrls stores the
 * exempt URL patterns as one REG_MULTI_SZ, and WriteProfile creates or updates one subkey under
 * Profiles with its Id and Policy. CreatedKey creates or opens a key under HKEY_LOCAL_MACHINE and
 * closes it on destruction, and callers check Status before writing.
 */
#include "host/Lomatrix/lomatrix_settings.h"

namespace lomatrix {

namespace {

class CreatedKey {
public:
    explicit CreatedKey(const std::u16string& _szPath) {
        m_status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(_szPath), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                                   &m_hKey, nullptr);
    }
    ~CreatedKey() {
        if (m_hKey) RegCloseKey(m_hKey);
    }
    CreatedKey(const CreatedKey&) = delete;
    CreatedKey& operator=(const CreatedKey&) = delete;

    LSTATUS Status() const { return m_status; }
    LSTATUS Set(const char16_t* _pszName, DWORD _dwType, const void* _pvData, size_t _cb) {
        return RegSetValueExW(m_hKey, pal::W(_pszName), 0, _dwType, static_cast<const BYTE*>(_pvData),
                              static_cast<DWORD>(_cb));
    }
    LSTATUS Delete(const char16_t* _pszName) { return RegDeleteValueW(m_hKey, pal::W(_pszName)); }

private:
    HKEY m_hKey = nullptr;
    // Result of RegCreateKeyExW; Set and Delete are only used after it is ERROR_SUCCESS.
    LSTATUS m_status;
};

// Low byte first, the layout the reader's WideOf expects; u"A" gives 0x41, 0x00.
std::vector<BYTE> LittleEndian(const std::u16string& _sz) {
    std::vector<BYTE> bytes;
    for (char16_t c : _sz) bytes.insert(bytes.end(), {static_cast<BYTE>(c & 0xFF), static_cast<BYTE>(c >> 8)});
    return bytes;
}

}  // namespace

DWORD WriteExemptUrls(const std::vector<std::u16string>& _patterns) {
    std::u16string multi;
    for (const auto& pattern : _patterns) {
        // The reader stops at the first empty string, so an empty pattern would hide every later
        // one.
        if (pattern.empty() || pattern.find(u'\0') != std::u16string::npos) return ERROR_INVALID_PARAMETER;
        multi += pattern;
        multi += u'\0';
    }
    // The extra zero ends the list: {"a", "b"} becomes a\0b\0\0.
    multi += u'\0';
    CreatedKey key(kSettingsKey);
    if (key.Status() != ERROR_SUCCESS) return static_cast<DWORD>(key.Status());
    if (_patterns.empty()) {
        const LSTATUS status = key.Delete(kExemptValue);
        // Deleting a value that is already absent counts as success.
        return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(status);
    }
    const std::vector<BYTE> bytes = LittleEndian(multi);
    return static_cast<DWORD>(key.Set(kExemptValue, REG_MULTI_SZ, bytes.data(), bytes.size()));
}

DWORD WriteProfile(const std::u16string& _szName, ULONGLONG _ullId, const std::u16string& _szPolicy) {
    // A backslash would create nested subkeys instead of one profile.
    if (_szName.empty() || _szName.find_first_of(u"\\", 0) != std::u16string::npos) return ERROR_INVALID_PARAMETER;
    CreatedKey key(std::u16string(kSettingsKey) + u"\\" + kProfilesKey + u"\\" + _szName);
    if (key.Status() != ERROR_SUCCESS) return static_cast<DWORD>(key.Status());
    BYTE id[8];
    // Lowest byte first, as REG_QWORD is stored: 0x0102 gives 02 01 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) id[i] = static_cast<BYTE>(_ullId >> (8 * i));
    LSTATUS status = key.Set(kProfileIdValue, REG_QWORD, id, sizeof id);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    const std::vector<BYTE> policy = LittleEndian(_szPolicy + u'\0');
    return static_cast<DWORD>(key.Set(kProfilePolicyValue, REG_SZ, policy.data(), policy.size()));
}

}  // namespace lomatrix
