#include "host/relay/relay_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Which bytes count as UTF-8 decides how a binary message is read: a wrong "valid" would scan a
// card number inside binary framing as decoded text and could lose its digits.
struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

const Utf8Case kUtf8Cases[] = {
    {"empty", "", true},
    {"ascii", "call 555-0134", true},
    {"two-byte", "caf\xc3\xa9", true},
    {"four-byte", "\xf0\x9f\x98\x80", true},
    {"lone continuation", "\x80", false},
    {"truncated at end", "ab\xe2\x82", false},
    {"overlong slash", "\xc0\xaf", false},
    {"surrogate", "\xed\xa0\x80", false},
    {"past U+10FFFF", "\xf4\x90\x80\x80", false},
    {"five-byte lead", "\xf8\x88\x80\x80\x80", false},
    {"zero byte inside", std::string("a\0b", 3), true},
};

TEST(RelayScan, ValidUtf8Table) {
    for (const auto& c : kUtf8Cases) EXPECT_EQ(relay::ValidUtf8(c.bytes), c.valid) << c.name;
}

TEST(RelayScan, MessageTextReadsBinaryByteByByteUnlessUtf8) {
    const std::string framed = std::string("\x00\x01\xff", 3) + "4111 1111";
    const std::u16string text = relay::MessageText(framed, true);
    ASSERT_EQ(text.size(), framed.size());
    EXPECT_EQ(text.substr(3), u"4111 1111");
    EXPECT_EQ(text[2], u'\xff');
    EXPECT_EQ(relay::MessageText("caf\xc3\xa9", true), u"caf\u00e9");
    EXPECT_EQ(relay::MessageText("caf\xc3\xa9", false), u"caf\u00e9");
}

}  // namespace
