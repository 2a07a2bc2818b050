/*
 * Holds seven fixed-size keys, fills them from the platform random source or from a line-per-key
 * text form, and moves that text to and from a protected setting. CipherKeys::ToText and FromText
 * are inverses: ToText writes one "type=hex" line per key, and FromText accepts only a complete
 * set of distinct keys. CipherKeySetting::Read has the platform read the setting's bytes, passes
 * them to FromText, and logs one line naming each failure. Create writes ToText's output through
 * the platform. Every temporary buffer that held key bytes or their text is wiped with SecureZero
 * before it goes out of scope.
 */
#include "framework/Common/Frwk_CipherKeys.h"

#include <cstring>
#include <vector>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/VxCommon/VxComn_ErrorOut.h"
#include "common/pal/protected_setting.h"

namespace Frwk::Cryptograph {
namespace {

using VxCommon::Fail;
using VxCommon::SecureZero;
using VxCommon::Succeed;

// Returns the digit's value 0 to 15 for either letter case, or -1 so that the caller can reject
// the line.
int HexValue(char _c) {
    if (_c >= '0' && _c <= '9') return _c - '0';
    if (_c >= 'a' && _c <= 'f') return _c - 'a' + 10;
    if (_c >= 'A' && _c <= 'F') return _c - 'A' + 10;
    return -1;
}

// Strips leading spaces and tabs, and trailing spaces, tabs and '\r', so that CRLF files and
// indented lines parse. A leading '\r' is kept and makes the line invalid.
std::string_view Trim(std::string_view _s) {
    while (!_s.empty() && (_s.front() == ' ' || _s.front() == '\t')) _s.remove_prefix(1);
    while (!_s.empty() && (_s.back() == ' ' || _s.back() == '\t' || _s.back() == '\r')) _s.remove_suffix(1);
    return _s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CipherKeys

CipherKeys::~CipherKeys() { SecureZero(m_abyKeys.data(), m_abyKeys.size()); }

// ORs the XOR of every byte pair and never exits early, so the loop always runs the full key
// length whichever byte differs.
bool CipherKeys::operator==(const CipherKeys& _other) const {
    BYTE difference = 0;
    for (size_t i = 0; i < m_abyKeys.size(); ++i) difference |= m_abyKeys[i] ^ _other.m_abyKeys[i];
    return difference == 0;
}

bool CipherKeys::Generate(DWORD* _pdwError) {
    const DWORD rc = pal::GenerateRandom(m_abyKeys.data(), m_abyKeys.size());
    if (rc != ERROR_SUCCESS) {
        // A failed call may have left partial random bytes, so they are wiped and the object keeps
        // no half-filled keys.
        SecureZero(m_abyKeys.data(), m_abyKeys.size());
        return Fail(_pdwError, rc);
    }
    return Succeed(_pdwError);
}

std::string CipherKeys::ToText() const {
    static const char kDigits[] = "0123456789abcdef";
    std::string text = "# Orvexdal cipher keys, key types 1 to 7. Readable by its owner only.\n";
    // Each key line is the type digit, '=', 32 hex digits and '\n': 16 * 2 + 3 = 35 characters,
    // 245 for all seven, on top of the header.
    text.reserve(text.size() + kCount * (kKeySize * 2 + 3));
    for (DWORD type = kFirstType; type <= kLastType; ++type) {
        text += static_cast<char>('0' + type);
        text += '=';
        const BYTE* key = Key(type);
        for (size_t i = 0; i < kKeySize; ++i) {
            text += kDigits[key[i] >> 4];
            text += kDigits[key[i] & 15];
        }
        text += '\n';
    }
    return text;
}

bool CipherKeys::FromText(std::string_view _szText, DWORD* _pdwError) {
    std::array<BYTE, kCount * kKeySize> keys{};
    bool seen[kCount] = {};
    bool ok = true;
    while (ok && !_szText.empty()) {
        const size_t end = _szText.find('\n');
        const std::string_view line = Trim(_szText.substr(0, end));
        // With no '\n' left, the rest of the text is this last line and the loop ends after it.
        _szText.remove_prefix(end == std::string_view::npos ? _szText.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;

        // A character below '0' wraps the DWORD to a huge value. IsValidType then rejects it, as
        // it does '0', '8' and '9'.
        const DWORD type = static_cast<DWORD>(line.front() - '0');
        // The length check runs first, so line[1] is in range. IsValidType runs before seen[], so
        // the index is in range.
        if (line.size() != 2 + 2 * kKeySize || line[1] != '=' || !IsValidType(type) || seen[type - kFirstType]) {
            ok = false;
            break;
        }
        seen[type - kFirstType] = true;
        BYTE* key = keys.data() + (type - kFirstType) * kKeySize;
        for (size_t i = 0; i < kKeySize && ok; ++i) {
            const int high = HexValue(line[2 + 2 * i]);
            const int low = HexValue(line[3 + 2 * i]);
            ok = high >= 0 && low >= 0;
            // When a digit is invalid, this byte holds garbage. It is harmless because ok is false
            // and keys is then discarded.
            key[i] = static_cast<BYTE>(high << 4 | low);
        }
    }
    // Fails unless all seven types appeared, so a missing line gives the same error as a bad one.
    for (bool s : seen) ok = ok && s;
    // Seven keys that are not all different are a copy-and-paste slip, not a key set: one
    // key type would decrypt what another encrypted.
    for (size_t a = 0; ok && a < kCount; ++a)
        for (size_t b = a + 1; ok && b < kCount; ++b)
            ok = std::memcmp(keys.data() + a * kKeySize, keys.data() + b * kKeySize, kKeySize) != 0;
    // The member is assigned only on full success, so any failure leaves the previous keys in
    // place.
    if (ok) m_abyKeys = keys;
    SecureZero(keys.data(), keys.size());
    return ok ? Succeed(_pdwError) : Fail(_pdwError, ERROR_INVALID_DATA);
}

// ---------------------------------------------------------------------------------------------
// CipherKeySetting

std::u16string CipherKeySetting::DefaultLocation() { return pal::ProtectedSettingsRoot() + u"\\CipherKeys"; }

std::u16string CipherKeySetting::Location() {
    std::u16string path = pal::EnvironmentValue(kLocationVariable);
    return path.empty() ? DefaultLocation() : path;
}

bool CipherKeySetting::Read(const std::u16string& _szPath, CipherKeys& _cKeys, DWORD* _pdwError) {
    std::vector<uint8_t> contents;
    DWORD rc = pal::ReadProtectedSetting(_szPath, kMaxBytes, contents);
    if (rc == ERROR_SUCCESS) {
        // FromText reports through rc, so the switch below handles parse failures
        // (ERROR_INVALID_DATA) and read failures alike.
        _cKeys.FromText(std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()), &rc);
        SecureZero(contents.data(), contents.size());
    }
    switch (rc) {
        case ERROR_SUCCESS: return Succeed(_pdwError);
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            VXLOG(VxCommon::kLogError,
                  u"*** CipherKeySetting::Read() - The key setting does not exist; run the key "
                  u"setup. [%d] %s",
                  rc, _szPath);
            break;
        case ERROR_INVALID_SECURITY_DESCR:
            VXLOG(VxCommon::kLogError,
                  u"*** CipherKeySetting::Read() - The key setting is open to other users and was "
                  u"refused. [%d] %s",
                  rc, _szPath);
            break;
        case ERROR_INVALID_DATA:
            VXLOG(VxCommon::kLogError, u"*** CipherKeySetting::Read() - The key setting is malformed. [%d] %s", rc,
                  _szPath);
            break;
        default:
            VXLOG(VxCommon::kLogError, u"*** CipherKeySetting::Read() - The key setting could not be read. [%d] %s", rc,
                  _szPath);
            break;
    }
    return Fail(_pdwError, rc);
}

bool CipherKeySetting::Create(const std::u16string& _szPath, const CipherKeys& _cKeys, DWORD* _pdwError) {
    std::string text = _cKeys.ToText();
    const DWORD rc = pal::CreateProtectedSetting(_szPath, text.data(), text.size());
    // The text copy is wiped whether or not the write succeeded.
    SecureZero(text.data(), text.size());
    return rc == ERROR_SUCCESS ? Succeed(_pdwError) : Fail(_pdwError, rc);
}

}  // namespace Frwk::Cryptograph
