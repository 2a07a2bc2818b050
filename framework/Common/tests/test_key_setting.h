// A cipher key setting of known keys for tests, on both builds.
#pragma once

#include <string>

#include "common/pal/protected_setting.h"
#include "common/pal/tests/protected_setting_support.h"
#include "framework/Common/Frwk_CipherKeys.h"

namespace vxtest {

// Key type 2 is the SP 800-38A example key, so expected cipher text can come from any AES tool.
inline constexpr char kTestKeysText[] =
    "# test keys\n"
    "1=000102030405060708090a0b0c0d0e0f\n"
    "2=2b7e151628aed2a6abf7158809cf4f3c\n"
    "3=303132333435363738393a3b3c3d3e3f\n"
    "4=404142434445464748494a4b4c4d4e4f\n"
    "5=505152535455565758595a5b5c5d5e5f\n"
    "6=606162636465666768696a6b6c6d6e6f\n"
    "7=707172737475767778797a7b7c7d7e7f\n";

// Holds kTestKeysText in a fresh setting location and makes it the process's key setting
// (ORVEXDAL_KEYS) until Remove or destruction.
class TestKeySetting {
public:
    TestKeySetting() = default;
    ~TestKeySetting() { Remove(); }
    TestKeySetting(const TestKeySetting&) = delete;
    TestKeySetting& operator=(const TestKeySetting&) = delete;

    // False when the setting cannot be created or installed.
    bool Install(const std::string& _tag) {
        m_location = MakeSettingLocation(_tag);
        return m_keys.FromText(kTestKeysText, nullptr) &&
               Frwk::Cryptograph::CipherKeySetting::Create(m_location, m_keys, nullptr) &&
               pal::SetEnvironmentValue(Frwk::Cryptograph::CipherKeySetting::kLocationVariable, m_location) == 0;
    }
    void Remove() {
        if (m_location.empty()) return;
        pal::SetEnvironmentValue(Frwk::Cryptograph::CipherKeySetting::kLocationVariable, u"");
        RemoveSettingLocation(m_location);
        m_location.clear();
    }

    const std::u16string& Location() const { return m_location; }
    const Frwk::Cryptograph::CipherKeys& Keys() const { return m_keys; }

private:
    std::u16string m_location;
    Frwk::Cryptograph::CipherKeys m_keys;
};

}  // namespace vxtest
