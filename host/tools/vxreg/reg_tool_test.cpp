/*
 * Tests that drive vxreg::Run in-process, with its output and error streams captured as strings
 * and its prompts answered from a scripted input string. Each fixture test works under its own
 * HKCU key and temporary folder, and both are removed in TearDown. The tests cover usage text,
 * adding and querying each value type, confirmation prompts, a byte-exact export/import round
 * trip, and imports that must fail without changing anything. Snapshot reads the raw registry
 * directly, so a round trip can be checked without going through the tool.
 */
#include "host/tools/vxreg/reg_tool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "common/pal/tests/registry_test_support.h"
#include "common/pal/tests/test_support.h"
#include "common/pal/win32api.h"

namespace {

// Initialised at namespace scope, so the call runs during static initialisation, before any test;
// the returned string itself is never read below.
const std::string kStore = vxtest::UseTemporaryRegistry();

struct Result {
    int code;
    std::string out, err;
};

// args is taken by value so callers can pass brace lists; answers becomes the tool's input, so the
// empty default meets any prompt with end of input.
Result Tool(std::vector<std::string> args, const std::string& answers = "") {
    std::ostringstream out, err;
    std::istringstream in(answers);
    const int code = vxreg::Run(args, out, err, in);
    return {code, out.str(), err.str()};
}

// Every value below a key, recursively, as "path|name|type|bytes" lines.
void Snapshot(HKEY root, const std::u16string& path, std::vector<std::string>& lines) {
    HKEY key = nullptr;
    // A key that cannot be opened adds no lines, so a snapshot of a deleted tree is empty rather
    // than an error.
    if (RegOpenKeyExW(root, pal::W(path), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    // Enumerates by index until the call returns anything other than success, which ends the loop
    // on no more items and on any other error alike.
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        // length and size are reset on each pass because RegEnumValueW overwrites them with the
        // actual lengths; names stay under 256 characters and data under 4096 bytes for every
        // value written in these tests.
        DWORD length = 256, type = 0, size = 4096;
        std::vector<BYTE> data(size);
        if (RegEnumValueW(key, i, pal::W(name), &length, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) break;
        // The data bytes are appended raw, so comparison is exact down to terminators: the
        // two-character unterminated REG_SZ stays 4 bytes, not 6.
        lines.push_back(pal::ToUtf8(path) + "|" + pal::ToUtf8(std::u16string(name, length)) + "|" +
                        std::to_string(type) + "|" + std::string(data.begin(), data.begin() + size));
    }
    // Subkey names are collected first and recursion happens after RegCloseKey, so only one handle
    // is open at any moment.
    std::vector<std::u16string> children;
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, pal::W(name), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(name, length);
    }
    RegCloseKey(key);
    // Depth-first in enumeration order, so two snapshots compare equal only if values and keys
    // come back in the same order.
    for (const auto& child : children) Snapshot(root, path + u"\\" + child, lines);
}

class RegTool : public ::testing::Test {
protected:
    void SetUp() override {
        m_path = vxtest::UniqueTestKeyPath("tool");
        // The tool's spelling of the same key, e.g. "HKCU\" followed by the UTF-8 form of m_path.
        m_key = "HKCU\\" + pal::ToUtf8(m_path);
        m_folder = vxtest::MakeTempFolder("vxreg");
    }
    void TearDown() override {
        // Runs even when an assertion ended the test early, so no key or file outlives a test.
        vxtest::DeleteKeyTree(HKEY_CURRENT_USER, m_path);
        std::filesystem::remove_all(m_folder);
    }
    std::u16string m_path;
    std::string m_key, m_folder;
};

// Help may appear as the only argument or after a command and its key, and the command name is
// matched regardless of case ("QUERY"); help exits 0 with nothing on err.
TEST(RegToolUsage, HelpAndSlashQuestionMarkAnswerWithUsage) {
    const struct {
        std::vector<std::string> args;
        const char* shows;
    } kCases[] = {
        {{"/?"}, "Usage: vxreg export"},
        {{"--help"}, "Usage: vxreg query"},
        {{"add", "/?"}, "Usage: vxreg add <key>"},
        {{"QUERY", "HKLM\\Software", "--help"}, "Usage: vxreg query <key>"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args[0]);
        const Result r = Tool(c.args);
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(r.out.find(c.shows), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const Result unknown = Tool({"frobnicate"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.err.find("Unknown command: frobnicate"), std::string::npos);
}

// Every add must succeed before the single query, so the listing shows all eight values together.
TEST_F(RegTool, AddsEachTypeAndQueriesItBack) {
    struct Case {
        std::vector<std::string> add;
        std::string shown;
    };
    const Case cases[] = {
        {{"/v", "Name", "/d", "hello world"}, "    Name    REG_SZ    hello world\n"},
        {{"/v", "Path", "/t", "REG_EXPAND_SZ", "/d", "%TEMP%\\x"}, "    Path    REG_EXPAND_SZ    %TEMP%\\x\n"},
        {{"/v", "Count", "/t", "reg_dword", "/d", "0x1F"}, "    Count    REG_DWORD    0x1f\n"},
        {{"/v", "Max", "/t", "REG_DWORD", "/d", "4294967295"}, "    Max    REG_DWORD    0xffffffff\n"},
        {{"/v", "Big", "/t", "REG_QWORD", "/d", "0x1122334455667788"}, "    Big    REG_QWORD    0x1122334455667788\n"},
        {{"/v", "Bytes", "/t", "REG_BINARY", "/d", "00ff10"}, "    Bytes    REG_BINARY    00FF10\n"},
        {{"/v", "List", "/t", "REG_MULTI_SZ", "/s", ",", "/d", "a,b"}, "    List    REG_MULTI_SZ    a\\0b\n"},
        {{"/ve", "/d", "dflt"}, "    (Default)    REG_SZ    dflt\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"add", m_key};
        args.insert(args.end(), c.add.begin(), c.add.end());
        const Result added = Tool(args);
        ASSERT_EQ(added.code, 0) << added.err;
    }
    const Result all = Tool({"query", m_key});
    ASSERT_EQ(all.code, 0) << all.err;
    // A query without /v lists every value, each line indented four spaces with four-space
    // separators; DWORD data is shown in lowercase hex (0x1F gives 0x1f, 4294967295 gives
    // 0xffffffff), binary in uppercase, and multi-string items joined by a literal \0.
    for (const auto& c : cases) EXPECT_NE(all.out.find(c.shown), std::string::npos) << c.shown << "\n" << all.out;

    // The name is matched regardless of case ("count" finds "Count"), and only that value is
    // printed.
    const Result one = Tool({"query", m_key, "/v", "count"});
    EXPECT_EQ(one.code, 0);
    EXPECT_NE(one.out.find("Count    REG_DWORD    0x1f"), std::string::npos);
    EXPECT_EQ(one.out.find("Name"), std::string::npos);

    // 4294967296 is one past the largest DWORD, "12x" has trailing text, "abc" is an odd number of
    // hex digits; each failure must start its error text with "ERROR: ".
    const Result rejected[] = {
        Tool({"add", m_key, "/v", "Bad", "/t", "REG_DWORD", "/d", "4294967296"}),
        Tool({"add", m_key, "/v", "Bad", "/t", "REG_DWORD", "/d", "12x"}),
        Tool({"add", m_key, "/v", "Bad", "/t", "REG_BINARY", "/d", "abc"}),
        Tool({"add", m_key, "/v", "Bad", "/t", "REG_WHATEVER"}),
        Tool({"add", "HKXX\\Software", "/v", "Bad"}),
        Tool({"query", m_key, "/v", "Missing"}),
        Tool({"frobnicate"}),
    };
    for (const auto& r : rejected) {
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err.rfind("ERROR: ", 0), 0u) << r.err;
    }
    // None of the rejected adds may have created the value.
    EXPECT_EQ(Tool({"query", m_key, "/v", "Bad"}).code, 1);  // nothing was written
}

TEST_F(RegTool, AsksBeforeOverwritingOrDeleting) {
    // A deep path is used so the later delete of Sub must remove a key that has a subkey.
    ASSERT_EQ(Tool({"add", m_key + "\\Sub\\Deeper", "/v", "V", "/d", "1"}).code, 0);
    // A "no" refuses the overwrite: exit code 1, and the old value 1 remains.
    EXPECT_EQ(Tool({"add", m_key + "\\Sub\\Deeper", "/v", "V", "/d", "2"}, "no\n").code, 1);
    EXPECT_NE(Tool({"query", m_key + "\\Sub\\Deeper"}).out.find("REG_SZ    1"), std::string::npos);
    EXPECT_EQ(Tool({"add", m_key + "\\Sub\\Deeper", "/v", "V", "/d", "2"}, "yes\n").code, 0);
    EXPECT_NE(Tool({"query", m_key + "\\Sub\\Deeper"}).out.find("REG_SZ    2"), std::string::npos);

    // End of input counts as a refusal, not a yes.
    EXPECT_EQ(Tool({"delete", m_key + "\\Sub"}, "").code, 1);  // no answer: nothing deleted
    EXPECT_EQ(Tool({"query", m_key + "\\Sub\\Deeper"}).code, 0);
    EXPECT_EQ(Tool({"delete", m_key + "\\Sub", "/f"}).code, 0);  // the whole tree goes
    EXPECT_EQ(Tool({"query", m_key + "\\Sub"}).code, 1);

    ASSERT_EQ(Tool({"add", m_key, "/v", "A", "/d", "1"}).code, 0);
    ASSERT_EQ(Tool({"add", m_key, "/v", "B", "/d", "1"}).code, 0);
    // /v removes one named value; /va then removes every remaining value, here B.
    EXPECT_EQ(Tool({"delete", m_key, "/v", "A", "/f"}).code, 0);
    EXPECT_EQ(Tool({"query", m_key, "/v", "A"}).code, 1);
    EXPECT_EQ(Tool({"delete", m_key, "/va", "/f"}).code, 0);
    EXPECT_EQ(Tool({"query", m_key, "/v", "B"}).code, 1);
}

TEST_F(RegTool, ExportAndImportRoundTripEveryValueExactly) {
    HKEY key = nullptr;
    // Quotes and a space in a key name must survive the bracketed key line of the export.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, pal::W(m_path + u"\\Child \"quoted\""), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::vector<BYTE> longBinary(200);
    // Byte i holds i*7 modulo 256, e.g. i=40 gives 280, stored as 24, so most byte values differ
    // from their neighbours.
    for (size_t i = 0; i < longBinary.size(); ++i) longBinary[i] = static_cast<BYTE>(i * 7);
    const DWORD dword = 0xDEADBEEF;
    // Quotes, backslashes and a trailing backslash must all be escaped and unescaped in the quoted
    // string form.
    const char16_t quoted[] = u"say \"hi\" C:\\dir\\";
    // A REG_SZ of 4 bytes with no terminator: the round trip must neither drop nor add one.
    const char16_t unterminated[] = {u'a', u'b'};
    struct Raw {
        const char16_t* name;
        DWORD type;
        const void* data;
        DWORD size;
    };
    // Sizes include terminators: u"%X%" is 3 characters plus NUL, 8 bytes; u"default" is 7 plus
    // NUL, 16 bytes; the empty name is the default value, and REG_NONE has no data at all.
    const Raw raws[] = {
        {u"Quoted \\ name", REG_SZ, quoted, sizeof(quoted)},
        {u"Unterminated", REG_SZ, unterminated, sizeof(unterminated)},
        {u"Long", REG_BINARY, longBinary.data(), static_cast<DWORD>(longBinary.size())},
        {u"Word", REG_DWORD, &dword, 4},
        {u"Expand", REG_EXPAND_SZ, u"%X%", 8},
        {u"Empty", REG_NONE, nullptr, 0},
        {u"", REG_SZ, u"default", 16},
    };
    for (const auto& r : raws)
        ASSERT_EQ(RegSetValueExW(key, pal::W(r.name), 0, r.type, static_cast<const BYTE*>(r.data), r.size),
                  ERROR_SUCCESS);
    RegCloseKey(key);
    std::vector<std::string> before;
    Snapshot(HKEY_CURRENT_USER, m_path, before);
    // All seven values sit in the child key, so the snapshot has exactly one line per entry of
    // raws.
    ASSERT_EQ(before.size(), std::size(raws));

    const std::string file = m_folder + "/export.reg";
    const Result exported = Tool({"export", m_key, file});
    ASSERT_EQ(exported.code, 0) << exported.err;
    // The tree is deleted first so the import must recreate every key and value itself.
    vxtest::DeleteKeyTree(HKEY_CURRENT_USER, m_path);
    const Result imported = Tool({"import", file});
    ASSERT_EQ(imported.code, 0) << imported.err;
    std::vector<std::string> after;
    Snapshot(HKEY_CURRENT_USER, m_path, after);
    EXPECT_EQ(after, before);

    // The file is what Windows writes: UTF-16LE with a byte-order mark and the version header.
    const std::string bytes = vxtest::ReadFileBytes(pal::FromUtf8(file));
    ASSERT_GE(bytes.size(), 4u);
    // FF FE is the UTF-16LE byte-order mark; "W" followed by a zero byte is the first character of
    // the version header.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\xFF\xFEW\0", 4));
    // "n" declines overwriting the existing file, so export fails with code 1.
    EXPECT_EQ(Tool({"export", m_key, file}, "n\n").code, 1);  // an existing file needs a yes
}

TEST_F(RegTool, ABadImportFileChangesNothing) {
    struct Case {
        const char* what;
        std::string text;
        std::string error;
    };
    const std::string key = "[HKEY_CURRENT_USER\\" + pal::ToUtf8(m_path) + "]\n";
    const Case cases[] = {
        {"no header", key + "\"A\"=\"1\"\n", "Line 1: not a registry file (header missing)"},
        {"bad dword", "REGEDIT4\n" + key + "\"A\"=\"1\"\n\"B\"=dword:12\n", "Line 4: dword needs 8 hexadecimal digits"},
        {"bad hex", "REGEDIT4\n" + key + "\"A\"=\"1\"\n\"B\"=hex:0g\n", "Line 4: "},
        {"unterminated string", "Windows Registry Editor Version 5.00\n" + key + "\"A\"=\"1\n",
         "Line 3: unterminated string"},
        {"text after a string", "REGEDIT4\n" + key + "\"A\"=\"1\"x\n", "Line 3: text after the string"},
        {"value before any key", "REGEDIT4\n\"A\"=\"1\"\n" + key, "Line 2: value outside a key"},
        {"unknown root", "REGEDIT4\n[HKEY_NOWHERE\\X]\n", ""},
    };
    for (const auto& c : cases) {
        const std::string file = m_folder + "/bad.reg";
        vxtest::WriteFileBytes(pal::FromUtf8(file), c.text);
        const Result r = Tool({"import", file});
        EXPECT_EQ(r.code, 1) << c.what;
        // rfind at position 0 tests for a prefix; the valid "A" lines before each error show that
        // checking happens before anything is written.
        EXPECT_EQ(r.err.rfind("ERROR: " + c.error, 0), 0u) << c.what << ": " << r.err;
        HKEY probe = nullptr;
        // The key must not exist afterwards, proving nothing from the earlier good lines was
        // applied.
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, pal::W(m_path), 0, KEY_READ, &probe), ERROR_FILE_NOT_FOUND)
            << c.what;
    }
    // A good UTF-8 file with deletions applies in order.
    const std::string file = m_folder + "/good.reg";
    vxtest::WriteFileBytes(pal::FromUtf8(file),
                           "REGEDIT4\r\n\r\n" + key + "\"A\"=\"1\"\r\n\"B\"=dword:0000000a\r\n\"A\"=-\r\n");
    ASSERT_EQ(Tool({"import", file}).code, 0);
    EXPECT_EQ(Tool({"query", m_key, "/v", "A"}).code, 1);
    // dword:0000000a is read as 10 and shown as 0xa.
    EXPECT_NE(Tool({"query", m_key, "/v", "B"}).out.find("0xa"), std::string::npos);
}

}  // namespace
