// Conformance of protected settings: the same tests run on our POSIX layer (owner-only files)
// and, under Wine, on the Windows implementation (registry keys with a restricted DACL).
#include "common/pal/protected_setting.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/pal/tests/protected_setting_support.h"

namespace {

class ProtectedSettingTest : public ::testing::Test {
protected:
    void SetUp() override { m_location = vxtest::MakeSettingLocation("setting"); }
    void TearDown() override { vxtest::RemoveSettingLocation(m_location); }
    std::vector<uint8_t> Read(const std::u16string& location, DWORD& error, size_t maxBytes = 64) {
        std::vector<uint8_t> contents{0xEE};
        error = pal::ReadProtectedSetting(location, maxBytes, contents);
        return contents;
    }
    static std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }
    std::u16string m_location;
};

TEST_F(ProtectedSettingTest, CreatedForPrivilegedOwnersOnlyAndReadBack) {
    const std::string secret = "seven keys";
    ASSERT_EQ(pal::CreateProtectedSetting(m_location, secret.data(), secret.size()), 0u);
    std::string detail;
    EXPECT_TRUE(vxtest::OnlyPrivilegedMayAccess(m_location, detail)) << detail;
    DWORD error = 99;
    EXPECT_EQ(Text(Read(m_location, error)), secret);
    EXPECT_EQ(error, 0u);

    EXPECT_EQ(pal::DeleteProtectedSetting(m_location), 0u);
    Read(m_location, error);
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(pal::DeleteProtectedSetting(m_location), 2u);
}

TEST_F(ProtectedSettingTest, AnExistingSettingIsNeverReplaced) {
    ASSERT_EQ(pal::CreateProtectedSetting(m_location, "first", 5), 0u);
    EXPECT_EQ(pal::CreateProtectedSetting(m_location, "second", 6), 80u);
    DWORD error = 99;
    EXPECT_EQ(Text(Read(m_location, error)), "first");

    const std::u16string nested = m_location + u".parent\\child\\setting";
    ASSERT_EQ(pal::CreateProtectedSetting(nested, "nested", 6), 0u) << "missing parents are created";
    EXPECT_EQ(Text(Read(nested, error)), "nested");
}

TEST_F(ProtectedSettingTest, WiderAccessIsRefused) {
    ASSERT_EQ(pal::CreateProtectedSetting(m_location, "secret", 6), 0u);
    ASSERT_TRUE(vxtest::WidenSetting(m_location));
    DWORD error = 0;
    EXPECT_EQ(Read(m_location, error), std::vector<uint8_t>{0xEE}) << "nothing is handed out";
    EXPECT_EQ(error, 1338u);
}

TEST_F(ProtectedSettingTest, ReadRefusals) {
    ASSERT_EQ(pal::CreateProtectedSetting(m_location, "0123456789", 10), 0u);
    struct Case {
        const char* name;
        std::u16string location;
        size_t maxBytes;
        std::set<DWORD> errors;
    };
    const Case kCases[] = {
        {"missing", m_location + u".absent", 64, {2}},
        {"missing container", m_location + u".absent\\setting", 64, {2, 3}},
        {"larger than allowed", m_location, 9, {13}},
    };
    for (const auto& c : kCases) {
        DWORD error = 0;
        EXPECT_EQ(Read(c.location, error, c.maxBytes), std::vector<uint8_t>{0xEE}) << c.name;
        EXPECT_TRUE(c.errors.count(error)) << c.name << ": error " << error;
    }
    DWORD error = 99;
    EXPECT_EQ(Read(m_location, error, 10).size(), 10u) << "exactly the limit is fine";
    EXPECT_EQ(error, 0u);
}

TEST(SecureRandom, FillsWithFreshBytes) {
    std::vector<uint8_t> a(64), b(64);
    ASSERT_EQ(pal::GenerateRandom(a.data(), a.size()), 0u);
    ASSERT_EQ(pal::GenerateRandom(b.data(), b.size()), 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(64, 0));
    std::vector<uint8_t> large(1 << 20);
    ASSERT_EQ(pal::GenerateRandom(large.data(), large.size()), 0u);
    EXPECT_NE(std::vector<uint8_t>(large.end() - 64, large.end()), std::vector<uint8_t>(64, 0));
    EXPECT_EQ(pal::GenerateRandom(nullptr, 0), 0u);
}

TEST(Environment, SetReadAndRemove) {
    const char16_t* name = u"VXPAL_TEST_VARIABLE";
    ASSERT_EQ(pal::SetEnvironmentValue(name, u"value \u00e9"), 0u);
    EXPECT_EQ(pal::EnvironmentValue(name), u"value \u00e9");
    ASSERT_EQ(pal::SetEnvironmentValue(name, u""), 0u);
    EXPECT_EQ(pal::EnvironmentValue(name), u"");
    EXPECT_EQ(pal::SetEnvironmentValue(name, u""), 0u) << "removing an absent variable is fine";
    EXPECT_FALSE(pal::ProtectedSettingsRoot().empty());
}

}  // namespace
