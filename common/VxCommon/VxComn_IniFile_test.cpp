/*
 * Drives IniFile against a real file: before each test the fixture writes a two-section INI file
 * into a fresh temporary folder, and it removes the folder after. The tests read through defaults,
 * write a long text and the largest DWORD and inspect the bytes, delete entries and sections, and
 * check which calls throw 160 and which unsupported kinds return false.
 */
#include "common/VxCommon/VxComn_IniFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "common/pal/tests/registry_test_support.h"
#include "common/pal/tests/test_support.h"

namespace {

using VxCommon::ByteArray;
using VxCommon::Storage::Exception;
using VxCommon::Storage::IniFile;
using VxCommon::Storage::Key;

// Returns the Storage::Exception code that a call throws, or 0 when it returns normally; other
// exception types pass through.
DWORD CodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const Exception& e) {
        return e.GetCode();
    }
    return 0;
}

class IniStorage : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = vxtest::MakeTempFolder("ini");
        m_folderW = pal::FromUtf8(m_folder);
        m_file = m_folderW + u"\\log.ini";
        vxtest::WriteFileBytes(m_file, "[InteractiveSession]\r\nEnable=1\r\nLogPrefix=vx\r\n[Other]\r\nA=1\r\n");
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }
    // The fixture's key: the folder without a trailing backslash, and the file log.ini.
    Key IniKey() const { return Key(1, m_folderW.c_str(), u"log.ini"); }

    std::string m_folder;
    std::u16string m_folderW, m_file;
};

TEST_F(IniStorage, MissingEntriesGiveTheDefaultWhereTheRegistryWouldThrow) {
    IniFile ini;
    ASSERT_TRUE(ini.Open(IniKey(), u"InteractiveSession"));
    EXPECT_EQ(ini.GetFile(), m_folderW + u"\\log.ini");
    EXPECT_EQ(ini.QueryValue(u"Enable", DWORD{0}), 1u);
    EXPECT_EQ(ini.QueryValue(u"Level", DWORD{256}), 256u);
    EXPECT_EQ(ini.QueryValue(u"LogPrefix", std::u16string(u"qlb")), u"vx");
    EXPECT_EQ(ini.QueryValue(u"LogExtension", std::u16string(u"log")), u"log");
    // Starts at a value that no call would store, so still seeing 12345 afterwards shows that both
    // three-argument reads left the out-variable alone.
    DWORD error = 12345;  // the twins read too, and a missing entry is no error
    EXPECT_EQ(ini.QueryValue(u"LogPrefix", std::u16string(u"qlb"), &error), u"vx");
    EXPECT_EQ(ini.QueryValue(u"Level", DWORD{256}, &error), 256u);
    EXPECT_EQ(error, 12345u);
    // A folder that already ends with a backslash gets no second one.
    IniFile other;
    ASSERT_TRUE(other.Open(Key(1, (m_folderW + u"\\").c_str(), u"log.ini"), u"Other"));
    EXPECT_EQ(other.GetFile(), m_folderW + u"\\log.ini");
}

TEST_F(IniStorage, WritesLongTextsAndTheLargestNumber) {
    IniFile ini;
    ASSERT_TRUE(ini.Create(IniKey(), u"New"));
    // 300 characters is past the first 256-character buffer, so the read below needs a second
    // round.
    const std::u16string longText(300, u'x');
    EXPECT_TRUE(ini.SetValue(u"Folder", longText));
    EXPECT_TRUE(ini.SetValue(u"Max", DWORD{0xFFFFFFFFu}));
    EXPECT_TRUE(ini.SetValue(u"Zero", DWORD{0}));
    EXPECT_EQ(ini.QueryValue(u"Folder", std::u16string()), longText);
    EXPECT_EQ(ini.QueryValue(u"Max", DWORD{0}), 0xFFFFFFFFu);
    const std::string bytes = vxtest::ReadFileBytes(m_file);
    // Checks the disk file itself: the largest DWORD is stored as its ten decimal digits.
    EXPECT_NE(bytes.find("Max=4294967295"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("Zero=0"), std::string::npos) << bytes;
    EXPECT_TRUE(ini.Close(true));
    EXPECT_TRUE(ini.GetFile().empty());
}

TEST_F(IniStorage, DeletesEntriesAndWholeSectionsAndListsEntryNames) {
    IniFile ini;
    ASSERT_TRUE(ini.OpenForDelete(IniKey(), u"InteractiveSession"));
    // Preloaded with "kept" to show that EnumerateValues appends in file order rather than
    // replacing.
    std::vector<std::u16string> names{u"kept"};
    EXPECT_TRUE(ini.EnumerateValues(names));
    EXPECT_EQ(names, (std::vector<std::u16string>{u"kept", u"Enable", u"LogPrefix"}));
    EXPECT_TRUE(ini.DeleteValue(u"Enable"));
    EXPECT_EQ(ini.QueryValue(u"Enable", DWORD{9}), 9u);
    EXPECT_TRUE(ini.DeleteKey());
    EXPECT_EQ(ini.QueryValue(u"LogPrefix", std::u16string(u"gone")), u"gone");
    names.clear();
    // After DeleteKey the section listing is empty, which throws; names stays empty because
    // nothing is appended on failure.
    EXPECT_NE(CodeOf([&] { ini.EnumerateValues(names); }), 0u);  // the section is gone
    EXPECT_TRUE(names.empty());
    IniFile other;
    ASSERT_TRUE(other.Open(IniKey(), u"Other"));
    EXPECT_EQ(other.QueryValue(u"A", DWORD{0}), 1u);  // other sections stay
}

TEST_F(IniStorage, RefusesEmptyNamesAndUnsupportedSlots) {
    IniFile ini;
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    // Each of these throws 160 before touching the disk: an empty or null section and a missing
    // folder fail in Open, and the read and the flush fail because nothing is open.
    const Case refused[] = {
        {"empty section", [&] { ini.Open(IniKey(), u""); }},
        {"null section", [&] { ini.Open(IniKey(), nullptr); }},
        {"no folder", [&] { ini.Open(Key(1, static_cast<const char16_t*>(nullptr), u"log.ini"), u"S"); }},
        {"read when closed", [&] { ini.QueryValue(u"Enable", DWORD{0}); }},
        {"flush when closed", [&] { ini.Flush(); }},
    };
    for (const auto& c : refused) EXPECT_EQ(CodeOf(c.call), static_cast<DWORD>(ERROR_BAD_ARGUMENTS)) << c.what;
    ASSERT_TRUE(ini.Open(IniKey(), u"InteractiveSession"));
    EXPECT_EQ(CodeOf([&] { ini.SetValue(u"", DWORD{1}); }), static_cast<DWORD>(ERROR_BAD_ARGUMENTS));
    ByteArray bytes;
    std::vector<std::u16string> names;
    // IniFile does not override byte arrays, 64-bit numbers, key enumeration or OpenForEnumerate;
    // those return false instead of throwing.
    EXPECT_FALSE(ini.QueryValue(u"Enable", bytes));
    EXPECT_FALSE(ini.SetValue(u"Enable", bytes));
    EXPECT_FALSE(ini.SetValue(u"Enable", ULONGLONG{1}));
    EXPECT_FALSE(ini.EnumerateKeys(names));
    EXPECT_FALSE(ini.OpenForEnumerate(IniKey(), u"InteractiveSession"));
    // Once open, Flush returns true whatever the platform call reported.
    EXPECT_TRUE(ini.Flush());
}

}  // namespace
