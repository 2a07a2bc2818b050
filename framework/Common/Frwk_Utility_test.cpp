/*
 * Tests the framework utilities against tables of inputs and expected outputs: byte-to-text
 * conversion, library folder resolution, narrowing, upper-casing, line-break detection and query
 * stripping. Each case prints its input on failure, so a broken row can be found.
 */
#include "framework/Common/Frwk_Utility.h"

#include <gtest/gtest.h>

#include <string>

#include "common/pal/tests/test_support.h"
#include "framework/Common/Frwk_StringUtility.h"

using namespace std::string_literals;

namespace {

TEST(FrwkUtility, ByteArrayToWStringTakesWholeUnitsOfTheAllocatedSize) {
    struct Case {
        std::string bytes;
        std::u16string text;
    };
    // Byte strings use the s suffix so that embedded zero bytes survive into the array.
    const Case kCases[] = {
        {"", u""},
        {"A\0B\0"s, u"AB"},
        {"A\0B"s, u"A"},                       // an odd last byte is dropped
        {"A\0\0\0B\0"s, u"A\0B"s},             // zero characters inside are kept
        {"\x3d\xd8\x00\xde"s, u"\U0001F600"},  // surrogate pairs pass as units
    };
    for (const auto& c : kCases) {
        const VxCommon::ByteArray bytes(reinterpret_cast<const BYTE*>(c.bytes.data()), c.bytes.size());
        EXPECT_EQ(Frwk::Utility::ByteArrayToWString(bytes), c.text) << vxtest::ToHex(c.bytes);
    }
}

TEST(FrwkUtility, LibraryFolderIsAlwaysAbsolute) {
    // The expected module folder for empty and dot inputs; relative inputs are expected below it.
    const std::u16string own = vxtest::BinaryFolder();
    struct Case {
        std::u16string installed, folder;
    };
    // Absolute inputs only gain a trailing backslash; relative ones, even a file-like name with an
    // extension, become folders below the test binary's folder.
    const Case kCases[] = {
        {u"C:\\Program Files\\Kindara", u"C:\\Program Files\\Kindara\\"},
        {u"C:\\Kindara\\", u"C:\\Kindara\\"},
        {u"/opt/kindara", u"/opt/kindara\\"},
        {u"\\\\server\\share", u"\\\\server\\share\\"},
        {u"", own},
        {u".\\", own},
        {u".", own},
        {u".\\.\\lib", own + u"lib\\"},
        {u"lib", own + u"lib\\"},
        {u"Kindara.dll", own + u"Kindara.dll\\"},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(Frwk::Utility::GetLibraryFolder(c.installed), c.folder) << pal::ToUtf8(c.installed);
}

TEST(FrwkStringUtility, NarrowUpperAndLineBreaks) {
    // Text after the first zero character is not converted.
    EXPECT_EQ(Frwk::Utility::WStringToAString(u"ja-JP\0tail"s), "ja-JP");
    EXPECT_EQ(Frwk::Utility::WStringToAString(u"\u00e9\u20ac"), "\xe9\x80");  // code page 1252
    EXPECT_EQ(Frwk::Utility::WStringToAString(u""), "");
    // Digits, '-' and '_' are left unchanged by upper-casing.
    EXPECT_EQ(Frwk::Utility::ToUpperW(u"ja-jp_x1"), u"JA-JP_X1");
    EXPECT_TRUE(Frwk::Utility::HasLineBreak(std::string_view("a\rb")));
    EXPECT_TRUE(Frwk::Utility::HasLineBreak(u"a\nb"));
    EXPECT_FALSE(Frwk::Utility::HasLineBreak(u"a\tb"));
}

// Log lines carry URLs and request lines without their query strings, which hold form values.
TEST(FrwkStringUtility, WithoutQueryKeepsNoQueryText) {
    // Each row pairs an input text with what may be logged; "?" alone leaves nothing, and a run of
    // '?' is dropped with the rest of its query up to the tab.
    const struct {
        const char* text;
        const char* logged;
    } cases[] = {
        {"http://a.example/p?card=4111", "http://a.example/p"},
        {"GET /s?q=555-0134&x=1 HTTP/1.1\r\n", "GET /s HTTP/1.1\r\n"},
        {"GET /a?x HTTP/1.1\nGET /b?y HTTP/1.1", "GET /a HTTP/1.1\nGET /b HTTP/1.1"},
        {"/p??a?b\tnext", "/p\tnext"},
        {"no query", "no query"},
        {"?", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Frwk::Utility::WithoutQuery(c.text), c.logged) << c.text;
}

}  // namespace
