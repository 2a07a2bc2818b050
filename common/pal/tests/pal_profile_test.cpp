// Conformance of the private-profile (INI) calls. The same file runs against our POSIX layer
// and, in the Windows build, against the real API under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/pal/tests/registry_test_support.h"
#include "common/pal/tests/test_support.h"
#include "common/pal/win32api.h"

#if !defined(_WIN32)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

const char kSample[] =
    "; settings\r\n"
    "[General]\r\n"
    "Name = Value with spaces  \r\n"
    "Quoted=\"quoted value\"\r\n"
    "Number=42\r\n"
    "Hex=0x1F\r\n"
    "Negative=-5\r\n"
    "Trailing=12abc\r\n"
    "Empty=\r\n"
    "\r\n"
    "[Other]\r\n"
    "Key=1\r\n";

class Profile : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = vxtest::MakeTempFolder("profile");
        m_file = pal::FromUtf8(m_folder) + u"\\settings.ini";
        vxtest::WriteFileBytes(m_file, kSample);
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    std::u16string Get(const char16_t* section, const char16_t* key, const char16_t* fallback, DWORD size = 256,
                       DWORD* length = nullptr) {
        std::u16string buffer(size, u'\x7F');
        const DWORD n = GetPrivateProfileStringW(section ? pal::W(section) : nullptr, key ? pal::W(key) : nullptr,
                                                 fallback ? pal::W(fallback) : nullptr, pal::W(buffer.data()), size,
                                                 pal::W(m_file));
        if (length) *length = n;
        return buffer.substr(0, n);
    }
    // A "a\0b\0\0" list as returned by the listing calls, split into its strings.
    static std::vector<std::u16string> Split(const std::u16string& buffer, DWORD n) {
        std::vector<std::u16string> items;
        size_t start = 0;
        while (start < n) {
            const size_t end = buffer.find(u'\0', start);
            items.push_back(buffer.substr(start, end - start));
            start = end + 1;
        }
        return items;
    }
    bool Write(const char16_t* section, const char16_t* key, const char16_t* value) {
        return WritePrivateProfileStringW(section ? pal::W(section) : nullptr, key ? pal::W(key) : nullptr,
                                          value ? pal::W(value) : nullptr, pal::W(m_file)) != FALSE;
    }

    std::string m_folder;
    std::u16string m_file;
};

TEST_F(Profile, ReadsValuesWithTheWindowsRules) {
    struct Case {
        const char16_t* section;
        const char16_t* key;
        const char16_t* fallback;
        std::u16string expected;
    };
    const Case cases[] = {
        {u"General", u"Name", u"x", u"Value with spaces"},  // blanks around the value go
        {u"GENERAL", u"nAmE", u"x", u"Value with spaces"},  // names ignore case
        {u"General", u"Quoted", u"x", u"quoted value"},     // one pair of quotes goes
        {u"General", u"Empty", u"x", u""},                  // present but empty: not the default
        {u"General", u"Missing", u"fallback", u"fallback"},
        {u"General", u"Missing", u"fallback   ", u"fallback"},  // trailing blanks of the default go
        {u"General", u"Missing", nullptr, u""},
        {u"Nowhere", u"Name", u"fallback", u"fallback"},
        {u"Other", u"Key", u"x", u"1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(pal::ToUtf8(c.section) + "/" + pal::ToUtf8(c.key));
        DWORD length = 0;
        EXPECT_EQ(Get(c.section, c.key, c.fallback, 256, &length), c.expected);
        EXPECT_EQ(length, c.expected.size());
    }
    // A missing file gives the default as well.
    char16_t buffer[32];
    const std::u16string missing = pal::FromUtf8(m_folder) + u"\\missing.ini";
    EXPECT_EQ(
        GetPrivateProfileStringW(pal::W(u"A"), pal::W(u"B"), pal::W(u"dflt"), pal::W(buffer), 32, pal::W(missing)), 4u);
    EXPECT_EQ(std::u16string(buffer), u"dflt");
}

TEST_F(Profile, CutsValuesAndListsToTheBuffer) {
    DWORD length = 0;
    EXPECT_EQ(Get(u"General", u"Name", nullptr, 5, &length), u"Valu");
    EXPECT_EQ(length, 4u);

    std::u16string sections(64, u'\x7F');
    DWORD n = GetPrivateProfileStringW(nullptr, nullptr, nullptr, pal::W(sections.data()), 64, pal::W(m_file));
    EXPECT_EQ(Split(sections, n), (std::vector<std::u16string>{u"General", u"Other"}));
    EXPECT_EQ(sections[n], u'\0');

    std::u16string keys(128, u'\x7F');
    n = GetPrivateProfileStringW(pal::W(u"general"), nullptr, nullptr, pal::W(keys.data()), 128, pal::W(m_file));
    EXPECT_EQ(Split(keys, n),
              (std::vector<std::u16string>{u"Name", u"Quoted", u"Number", u"Hex", u"Negative", u"Trailing", u"Empty"}));
    // Too short for the whole list: the last name is cut, two zeros follow, nSize - 2 returned.
    std::u16string cut(10, u'\x7F');
    n = GetPrivateProfileStringW(pal::W(u"General"), nullptr, nullptr, pal::W(cut.data()), 10, pal::W(m_file));
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(cut.substr(0, 10), std::u16string(u"Name\0Quo\0\0", 10));
}

// Lists whose entries fill nSize - 1 units exactly while more follow: the list is cut there,
// ends with two zeros inside the buffer, and nothing past the buffer is touched.
TEST_F(Profile, ListsThatFillTheBufferExactlyStayInsideIt) {
    const std::string filler(252, '0');
    const std::string longName(254, 'k');
    vxtest::WriteFileBytes(m_file, "[S]\r\na=" + filler + "\r\nb=1\r\n[T]\r\n" + longName + "=1\r\nb=2\r\n[" +
                                       std::string(254, 's') + "]\r\n[U]\r\n");
    struct Case {
        const char* name;
        const char16_t* section;  // the listing call below
        bool sectionCall;         // GetPrivateProfileSectionW instead of GetPrivateProfileStringW
    };
    const Case cases[] = {
        {"entries of a section", u"S", true},
        {"key names of a section", u"T", false},
        {"section names", nullptr, false},
    };
    constexpr DWORD kSize = 256;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string buffer(kSize + 64, u'\x7F');
        const DWORD n = c.sectionCall
                            ? GetPrivateProfileSectionW(pal::W(c.section), pal::W(buffer.data()), kSize, pal::W(m_file))
                            : GetPrivateProfileStringW(c.section ? pal::W(c.section) : nullptr, nullptr, nullptr,
                                                       pal::W(buffer.data()), kSize, pal::W(m_file));
        EXPECT_EQ(n, kSize - 2);
        EXPECT_EQ(buffer[kSize - 2], u'\0');
        EXPECT_EQ(buffer[kSize - 1], u'\0');
        EXPECT_EQ(buffer.substr(kSize), std::u16string(64, u'\x7F')) << "written past the buffer";
    }
}

TEST_F(Profile, ReadsNumbersAndFallsBackToTheDefault) {
    struct Case {
        const char16_t* key;
        INT fallback;
        UINT expected;
    };
    const Case cases[] = {
        {u"Number", 7, 42u},   {u"Hex", 7, 0x1Fu}, {u"Negative", 7, static_cast<UINT>(-5)},
        {u"Trailing", 7, 12u}, {u"Empty", 7, 7u},  {u"Missing", 256, 256u},
        {u"Name", 7, 0u},  // text without digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(pal::ToUtf8(c.key));
        EXPECT_EQ(GetPrivateProfileIntW(pal::W(u"General"), pal::W(c.key), c.fallback, pal::W(m_file)), c.expected);
    }
}

TEST_F(Profile, SectionListsItsEntriesAsTheyStand) {
    std::u16string buffer(512, u'\x7F');
    const DWORD n = GetPrivateProfileSectionW(pal::W(u"general"), pal::W(buffer.data()), 512, pal::W(m_file));
    EXPECT_EQ(Split(buffer, n),
              (std::vector<std::u16string>{u"Name=Value with spaces", u"Quoted=\"quoted value\"", u"Number=42",
                                           u"Hex=0x1F", u"Negative=-5", u"Trailing=12abc", u"Empty="}));
    EXPECT_EQ(buffer[n], u'\0');
    EXPECT_EQ(GetPrivateProfileSectionW(pal::W(u"Nowhere"), pal::W(buffer.data()), 512, pal::W(m_file)), 0u);
    std::u16string cut(12, u'\x7F');
    EXPECT_EQ(GetPrivateProfileSectionW(pal::W(u"Other"), pal::W(cut.data()), 4, pal::W(m_file)), 2u);
}

TEST_F(Profile, WritesReplaceDeleteAndKeepTheRestOfTheFile) {
    EXPECT_TRUE(Write(u"general", u"NUMBER", u"43"));  // same entry, whatever the case
    EXPECT_EQ(GetPrivateProfileIntW(pal::W(u"General"), pal::W(u"Number"), 0, pal::W(m_file)), 43u);
    EXPECT_TRUE(Write(u"General", u"Added", u"new"));
    EXPECT_EQ(Get(u"General", u"Added", nullptr), u"new");
    EXPECT_TRUE(Write(u"Fresh", u"First", u"1"));
    EXPECT_EQ(Get(u"Fresh", u"First", nullptr), u"1");

    EXPECT_TRUE(Write(u"General", u"Quoted", nullptr));  // null value: delete the entry
    EXPECT_EQ(Get(u"General", u"Quoted", u"gone"), u"gone");
    EXPECT_TRUE(Write(u"Other", nullptr, nullptr));  // null entry: delete the section
    EXPECT_EQ(Get(u"Other", u"Key", u"gone"), u"gone");

    std::u16string sections(128, u'\0');
    const DWORD n = GetPrivateProfileStringW(nullptr, nullptr, nullptr, pal::W(sections.data()), 128, pal::W(m_file));
    EXPECT_EQ(Split(sections, n), (std::vector<std::u16string>{u"General", u"Fresh"}));
    // Comments survive writes. Windows also keeps every untouched line byte for byte, and so
    // do we; Wine 8 rewrites the whole file in its own layout ("Name=Value", no blank lines).
    const std::string bytes = vxtest::ReadFileBytes(m_file);
    EXPECT_EQ(bytes.rfind("; settings\r\n", 0), 0u) << bytes;
    if (!vxtest::RunningUnderWine()) {
        EXPECT_NE(bytes.find("Name = Value with spaces  \r\n"), std::string::npos) << bytes;
    }

    // All arguments null but the file: the documented flush, which always reports FALSE.
    EXPECT_FALSE(WritePrivateProfileStringW(nullptr, nullptr, nullptr, pal::W(m_file)));
    // Nothing but the file is left in the folder (no temporary files).
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1);
}

// A null value deletes the entry from the first section of that name, the one reads see; a
// later section of the same name keeps its entry.
TEST_F(Profile, DeletingAnEntryTouchesTheFirstSectionOfThatNameOnly) {
    vxtest::WriteFileBytes(m_file, "[S]\r\na=first\r\n[T]\r\nx=1\r\n[S]\r\na=second\r\n");
    EXPECT_TRUE(Write(u"S", u"a", nullptr));
    const std::string bytes = vxtest::ReadFileBytes(m_file);
    EXPECT_EQ(bytes.find("a=first"), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("a=second"), std::string::npos) << bytes;
}

TEST_F(Profile, CreatesTheFileAndReadsLongValuesWhole) {
    const std::u16string file = pal::FromUtf8(m_folder) + u"\\new.ini";
    const std::u16string longValue(300, u'v');
    ASSERT_TRUE(WritePrivateProfileStringW(pal::W(u"S"), pal::W(u"Long"), pal::W(longValue), pal::W(file)));
    std::u16string buffer(512, u'\0');
    EXPECT_EQ(
        GetPrivateProfileStringW(pal::W(u"S"), pal::W(u"Long"), nullptr, pal::W(buffer.data()), 512, pal::W(file)),
        300u);
    EXPECT_EQ(buffer.substr(0, 300), longValue);
    EXPECT_EQ(
        GetPrivateProfileStringW(pal::W(u"S"), pal::W(u"Long"), nullptr, pal::W(buffer.data()), 256, pal::W(file)),
        255u);
}

#if !defined(_WIN32)
// What a rewrite keeps of the file it replaces: the link that leads to it, its mode, its
// owner; and what a new file gets: 0666 less the umask.
TEST_F(Profile, RewritesKeepTheFileWhereAndAsItIs) {
    const std::string real = m_folder + "/real.ini";
    const std::string link = m_folder + "/link.ini";
    vxtest::WriteFileBytes(pal::FromUtf8(real), "[S]\na=1\n");
    ASSERT_EQ(chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(symlink("real.ini", link.c_str()), 0);
    const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (nobody) {
        ASSERT_EQ(chown(real.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    ASSERT_TRUE(WritePrivateProfileStringW(pal::W(u"S"), pal::W(u"a"), pal::W(u"2"), pal::W(pal::FromUtf8(link))));
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    EXPECT_EQ(vxtest::ReadFileBytes(pal::FromUtf8(real)), "[S]\na=2\n");
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (nobody) {
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << "the rewrite took the file from its owner";
    }

    const mode_t previous = umask(027);
    const std::string fresh = m_folder + "/fresh.ini";
    const BOOL written =
        WritePrivateProfileStringW(pal::W(u"S"), pal::W(u"a"), pal::W(u"1"), pal::W(pal::FromUtf8(fresh)));
    const mode_t during = umask(previous);
    ASSERT_TRUE(written);
    EXPECT_EQ(during, 027u) << "the write changed the process umask";
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}
#endif

}  // namespace
