// The seven 16-byte cipher keys (key types 1 to 7) and the protected setting that holds them.
//
// The keys are configuration, not code: an installation creates them once with random bytes
// (host tool keysetup) or installs known ones, and the converter reads them from the setting
// each time it needs one. There are no built-in keys to fall back on.
//
// The setting is protected by the platform (common/pal/protected_setting.h): on POSIX a file
// readable and writable by its owner only (mode 0600), on Windows a registry key under
// HKEY_LOCAL_MACHINE whose DACL admits SYSTEM and Administrators only. Its content is text, one
// key per line:
//     # comment
//     1=000102030405060708090a0b0c0d0e0f
//     ...
//     7=...
// Its location is the environment variable ORVEXDAL_KEYS when set, otherwise
// "/etc/orvexdal/CipherKeys" (POSIX) or "SOFTWARE\Velmora\Kindara\Orvexdal\CipherKeys" (Windows).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/pal/win32api.h"

namespace Frwk::Cryptograph {

class CipherKeys {
public:
    static constexpr DWORD kFirstType = 1;
    static constexpr DWORD kLastType = 7;
    static constexpr size_t kCount = kLastType - kFirstType + 1;
    static constexpr size_t kKeySize = 16;

    CipherKeys() = default;
    ~CipherKeys();  // wipes the keys
    CipherKeys(const CipherKeys&) = delete;
    CipherKeys& operator=(const CipherKeys&) = delete;

    static bool IsValidType(DWORD _dwKeyType) { return _dwKeyType >= kFirstType && _dwKeyType <= kLastType; }
    // The 16 bytes of a key type; requires IsValidType.
    const BYTE* Key(DWORD _dwKeyType) const { return m_abyKeys.data() + (_dwKeyType - kFirstType) * kKeySize; }
    bool operator==(const CipherKeys& _other) const;

    // Fills all seven keys from the system's cryptographic random number generator.
    bool Generate(DWORD* _pdwError);
    // The setting's text form (the caller wipes it when done).
    std::string ToText() const;
    // Parses the text form: every key type exactly once, 32 hex digits each, no two keys the
    // same, blank lines and lines starting with '#' ignored. Error 13 on anything else; the
    // keys are then unchanged.
    bool FromText(std::string_view _szText, DWORD* _pdwError);

private:
    std::array<BYTE, kCount * kKeySize> m_abyKeys{};
};

class CipherKeySetting {
public:
    static constexpr char16_t kLocationVariable[] = u"ORVEXDAL_KEYS";
    static constexpr size_t kMaxBytes = 4096;

    // ORVEXDAL_KEYS when set and not empty, otherwise DefaultLocation().
    static std::u16string Location();
    static std::u16string DefaultLocation();

    // Reads and parses the setting at _szPath, writing a failure line for each refusal.
    // Errors: 2/3 missing, 1338 readable by others or otherwise open to them (see
    // pal::ReadProtectedSetting), 13 malformed, too large or not a regular file, or the
    // platform's error.
    static bool Read(const std::u16string& _szPath, CipherKeys& _cKeys, DWORD* _pdwError);
    // Creates the setting at _szPath holding _cKeys. Never replaces an existing setting
    // (error 80). Missing parent folders or keys are created.
    static bool Create(const std::u16string& _szPath, const CipherKeys& _cKeys, DWORD* _pdwError);
};

}  // namespace Frwk::Cryptograph
