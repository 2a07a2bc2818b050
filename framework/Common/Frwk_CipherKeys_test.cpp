/*
 * Tests the key text format, random generation and the protected setting end to end. The
 * CipherKeys tests parse a hand-written valid text, show that ToText output parses back to equal
 * keys, and check that each malformed variant is refused with error 13 while leaving earlier keys
 * intact. The fixture gives each setting test a fresh setting path and a log recorder, so the
 * exact failure line of every Read can be compared. TearDown clears the location variable and
 * removes the setting, so tests do not see one another's state.
 */
#include "framework/Common/Frwk_CipherKeys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/VxCommon/tests/log_recorder.h"
#include "common/pal/protected_setting.h"
#include "common/pal/tests/protected_setting_support.h"

using Frwk::Cryptograph::CipherKeys;
using Frwk::Cryptograph::CipherKeySetting;
using vxtest::LogRecorder;

namespace {

// Covers a CRLF comment, a blank line, an indented upper-case line given out of order, and a last
// line without '\n'. Byte i of type t is (t - 1) * 16 + i; for example, type 7 byte 10 is 0x6A = 6
// * 16 + 10 = 106.
const std::string kValid =
    "# comment\r\n"
    "\n"
    "  7=606162636465666768696A6B6C6D6E6F  \n"
    "1=000102030405060708090a0b0c0d0e0f\n"
    "2=101112131415161718191a1b1c1d1e1f\n"
    "3=202122232425262728292a2b2c2d2e2f\n"
    "4=303132333435363738393a3b3c3d3e3f\n"
    "5=404142434445464748494a4b4c4d4e4f\n"
    "6=505152535455565758595a5b5c5d5e5f";  // no final line feed

// Requires _from to occur in _text. Otherwise find returns npos and replace throws.
std::string Replace(std::string _text, const std::string& _from, const std::string& _to) {
    return _text.replace(_text.find(_from), _from.size(), _to);
}

std::vector<BYTE> KeyOf(const CipherKeys& _keys, DWORD _type) {
    return {_keys.Key(_type), _keys.Key(_type) + CipherKeys::kKeySize};
}

TEST(CipherKeys, TextFormParsesAndRoundTrips) {
    CipherKeys keys;
    DWORD error = 99;
    ASSERT_TRUE(keys.FromText(kValid, &error));
    EXPECT_EQ(error, 0u);
    for (DWORD type = 1; type <= 7; ++type) {
        const std::vector<BYTE> key = KeyOf(keys, type);
        // Checks every byte against the (t - 1) * 16 + i pattern that kValid encodes, which
        // confirms that upper- and lower-case hex decode alike.
        for (size_t i = 0; i < 16; ++i) ASSERT_EQ(key[i], (type - 1) * 16 + i) << type;
    }
    CipherKeys again;
    ASSERT_TRUE(again.FromText(keys.ToText(), &error));
    // Tests equality rather than the text, because ToText writes lower case, omits the comments
    // and puts the keys in type order.
    EXPECT_TRUE(again == keys);
}

TEST(CipherKeys, MalformedTextIsRefusedAndChangesNothing) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::string line1 = "1=000102030405060708090a0b0c0d0e0f";
    const Case kCases[] = {
        {"empty", ""},
        {"a type missing", Replace(kValid, line1 + "\n", "")},
        {"a type twice", kValid + "\n" + line1},
        {"type 0", Replace(kValid, line1, "0=000102030405060708090a0b0c0d0e0f")},
        {"type 8", Replace(kValid, line1, "8=000102030405060708090a0b0c0d0e0f")},
        {"15 bytes", Replace(kValid, line1, "1=000102030405060708090a0b0c0d0e")},
        {"17 bytes", Replace(kValid, line1, line1 + "10")},
        {"not hex", Replace(kValid, line1, "1=00010203040506070809xa0b0c0d0e0f")},
        {"no equals sign", Replace(kValid, line1, "1:000102030405060708090a0b0c0d0e0f")},
        {"space inside", Replace(kValid, line1, "1= 000102030405060708090a0b0c0d0e0f")},
        {"binary", std::string("\0\1\2", 3)},
        {"two keys the same",
         Replace(kValid, "6=505152535455565758595a5b5c5d5e5f", "6=000102030405060708090A0B0C0D0E0F")},
        {"the last two the same",
         Replace(kValid, "  7=606162636465666768696A6B6C6D6E6F", "7=505152535455565758595a5b5c5d5e5f")},
    };
    CipherKeys keys;
    // After this parse, key 1 byte 15 is 0x0F. Each refused case below must leave it so.
    ASSERT_TRUE(keys.FromText(kValid, nullptr));
    for (const auto& c : kCases) {
        DWORD error = 0;
        EXPECT_FALSE(keys.FromText(c.text, &error)) << c.name;
        EXPECT_EQ(error, 13u) << c.name;
        // Checks one byte as a marker that FromText left the keys unchanged.
        EXPECT_EQ(KeyOf(keys, 1)[15], 0x0F) << c.name << ": keys unchanged";
    }
}

TEST(CipherKeys, GeneratedKeysAreRandomAndDistinct) {
    CipherKeys a, b;
    ASSERT_TRUE(a.Generate(nullptr));
    ASSERT_TRUE(b.Generate(nullptr));
    // Two separate generations are expected to differ. Equal results would point to a random
    // source that returns fixed output.
    EXPECT_FALSE(a == b);
    std::set<std::vector<BYTE>> distinct;
    for (DWORD type = 1; type <= 7; ++type) distinct.insert(KeyOf(a, type));
    // All seven keys from one generation are expected to be different from one another.
    EXPECT_EQ(distinct.size(), 7u);
}

class CipherKeySettingTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = vxtest::MakeSettingLocation("keys");
        ASSERT_TRUE(LogRecorder::OpenLog(0x100));
    }
    void TearDown() override {
        LogRecorder::CloseLog();
        // Clears the location variable so that LocationComesFromTheEnvironment cannot change where
        // other tests look.
        pal::SetEnvironmentValue(CipherKeySetting::kLocationVariable, u"");
        vxtest::RemoveSettingLocation(m_path);
    }
    std::u16string m_path;
    LogRecorder m_recorder;
};

TEST_F(CipherKeySettingTest, CreatedOnceAndNeverOverwritten) {
    CipherKeys first, second, read;
    ASSERT_TRUE(first.Generate(nullptr));
    ASSERT_TRUE(second.Generate(nullptr));
    DWORD error = 99;
    ASSERT_TRUE(CipherKeySetting::Create(m_path, first, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(CipherKeySetting::Create(m_path, second, &error));
    // The second Create is refused with error 80, and the Read below shows that the first keys are
    // still stored.
    EXPECT_EQ(error, 80u);
    ASSERT_TRUE(CipherKeySetting::Read(m_path, read, &error));
    EXPECT_TRUE(read == first);
    // A successful Create and Read must write no log lines.
    EXPECT_TRUE(m_recorder.Lines().empty());
}

TEST_F(CipherKeySettingTest, LocationComesFromTheEnvironment) {
    pal::SetEnvironmentValue(CipherKeySetting::kLocationVariable, u"");
    EXPECT_EQ(CipherKeySetting::Location(), CipherKeySetting::DefaultLocation());
    EXPECT_EQ(CipherKeySetting::DefaultLocation(), pal::ProtectedSettingsRoot() + u"\\CipherKeys");
    pal::SetEnvironmentValue(CipherKeySetting::kLocationVariable, m_path);
    EXPECT_EQ(CipherKeySetting::Location(), m_path);
}

TEST_F(CipherKeySettingTest, ReadFailuresAreExplained) {
    // One byte more than kMaxBytes, so the read is refused as malformed even though every
    // character is a comment.
    const std::string tooLarge(CipherKeySetting::kMaxBytes + 1, '#');
    ASSERT_EQ(pal::CreateProtectedSetting(m_path + u".large", tooLarge.data(), tooLarge.size()), 0u);
    // "1=00" is only 4 characters, so FromText's length check fails and Read reports 13.
    ASSERT_EQ(pal::CreateProtectedSetting(m_path + u".bad", "1=00", 4), 0u);
    struct Case {
        std::u16string path;
        DWORD error;
        std::u16string line;
    };
    const Case kCases[] = {
        {m_path, 2, u"*** CipherKeySetting::Read() - The key setting does not exist; run the key setup. [2] "},
        {m_path + u".large", 13, u"*** CipherKeySetting::Read() - The key setting is malformed. [13] "},
        {m_path + u".bad", 13, u"*** CipherKeySetting::Read() - The key setting is malformed. [13] "},
    };
    for (const auto& c : kCases) {
        m_recorder.Clear();
        CipherKeys keys;
        DWORD error = 0;
        EXPECT_FALSE(CipherKeySetting::Read(c.path, keys, &error));
        EXPECT_EQ(error, c.error);
        // Each expected message ends with the path, because Read's log format finishes with the
        // path argument.
        EXPECT_EQ(m_recorder.Messages(), std::vector<std::u16string>{c.line + c.path});
    }
}

TEST_F(CipherKeySettingTest, SettingOthersMayReadIsRefused) {
    CipherKeys keys;
    ASSERT_TRUE(keys.Generate(nullptr));
    ASSERT_TRUE(CipherKeySetting::Create(m_path, keys, nullptr));
    // Makes the setting accessible to other users, which ReadProtectedSetting refuses with 1338
    // before any parsing.
    ASSERT_TRUE(vxtest::WidenSetting(m_path));

    CipherKeys read;
    DWORD error = 0;
    EXPECT_FALSE(CipherKeySetting::Read(m_path, read, &error));
    EXPECT_EQ(error, 1338u);
    // read is still all zeros, so it cannot equal the generated keys. The refused setting did not
    // fill it.
    EXPECT_FALSE(read == keys);
    EXPECT_EQ(m_recorder.Messages(),
              std::vector<std::u16string>{u"*** CipherKeySetting::Read() - The key setting is open "
                                          u"to other users and was refused. [1338] " +
                                          m_path});
}

}  // namespace
