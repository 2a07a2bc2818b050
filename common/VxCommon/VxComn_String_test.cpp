/*
 * Checks VxCommon::String::Format and FormatV, which write printf-style conversions of typed
 * arguments into a std::u16string. A table of named cases fixes each conversion's exact output,
 * including how integers wider or narrower than the conversion are cut or sign-extended. Further
 * tests show that long output is never truncated. They also show that FormatV signals a too-small
 * unit count by failing with an empty output and a larger count, until the caller's retry fits. A
 * run-time format that does not match its arguments throws Exception with code 87.
 */
#include "common/VxCommon/VxComn_String.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using VxCommon::String::Format;

namespace {

// One table row: a label printed on failure, the exact expected output, and a call that formats
// into the string it is given.
struct Case {
    const char* name;
    std::u16string expected;
    std::function<void(std::u16string&)> format;
};

const std::u16string kWide = u"wide";
const std::string kNarrow = "narrow";

// Worked cases: -9000000000 + 3 × 4294967296 = 3884901888, which read as signed 32 bits is
// -410065408; %lu of 0x7FFFFFFFF keeps only 0xFFFFFFFF; %x of int16 -1 is sign-extended to
// ffffffff while %hx keeps ffff; a width is a minimum, so %04x of 0x12345 stays 12345.
const Case kCases[] = {
    {"plain text", u"no conversions", [](auto& o) { Format(o, u"no conversions"); }},
    {"percent", u"100%", [](auto& o) { Format(o, u"%d%%", 100); }},
    {"negative %d", u"-42", [](auto& o) { Format(o, u"%d", -42); }},
    // Integers print at the width the conversion names, as Windows' printf prints them.
    {"int64 %d prints its low 32 bits signed", u"-410065408", [](auto& o) { Format(o, u"%d", int64_t{-9000000000}); }},
    {"64-bit session number %d", u"5 -1",
     [](auto& o) { Format(o, u"%d %d", uint64_t{0x100000005}, uint64_t{0x1FFFFFFFF}); }},
    {"int64 %lld keeps its value", u"-9000000000", [](auto& o) { Format(o, u"%lld", int64_t{-9000000000}); }},
    {"int64 %I64d keeps its value", u"-9000000000", [](auto& o) { Format(o, u"%I64d", int64_t{-9000000000}); }},
    {"unsigned %d", u"[-1]", [](auto& o) { Format(o, u"[%d]", 0xFFFFFFFFu); }},
    {"unsigned long %ld", u"-1", [](auto& o) { Format(o, u"%ld", uint32_t{0xFFFFFFFF}); }},
    {"%hd and %hhd", u"-1 -1 255", [](auto& o) { Format(o, u"%hd %hhd %hhu", 0xFFFF, 0xFF, -1); }},
    {"%zu and %Iu of size_t max", u"18446744073709551615 18446744073709551615",
     [](auto& o) { Format(o, u"%zu %Iu", SIZE_MAX, SIZE_MAX); }},
    {"%lu of a 64-bit value", u"4294967295", [](auto& o) { Format(o, u"%lu", uint64_t{0x7FFFFFFFF}); }},
    {"%lld of int max stays", u"2147483647", [](auto& o) { Format(o, u"%lld", 2147483647); }},
    {"%ld and %lu", u"7 8", [](auto& o) { Format(o, u"%ld %lu", 7L, 8UL); }},
    {"%u of a negative int", u"4294967295", [](auto& o) { Format(o, u"%u", -1); }},
    {"HRESULT as %08x", u"[0x80040204]", [](auto& o) { Format(o, u"[0x%08x]", static_cast<int32_t>(0x80040204)); }},
    {"%08x pads", u"000000ff", [](auto& o) { Format(o, u"%08x", 255); }},
    {"%04x of a pid", u"0abc:12345", [](auto& o) { Format(o, u"%04x:%04x", 0xabc, 0x12345); }},
    {"%x of a short negative", u"ffffffff ffff", [](auto& o) { Format(o, u"%x %hx", int16_t{-1}, int16_t{-1}); }},
    {"%x of a 64-bit value", u"89abcdef 123456789abcdef",
     [](auto& o) { Format(o, u"%x %llx", uint64_t{0x123456789abcdef}, uint64_t{0x123456789abcdef}); }},
    {"%X upper", u"BEEF", [](auto& o) { Format(o, u"%X", 0xbeef); }},
    {"%02d", u"03/12", [](auto& o) { Format(o, u"%02d/%02d", 3, 12); }},
    {"%03d", u"007", [](auto& o) { Format(o, u"%03d", 7); }},
    {"%04d", u"2026", [](auto& o) { Format(o, u"%04d", 2026); }},
    {"%-5d|", u"12   |", [](auto& o) { Format(o, u"%-5d|", 12); }},
    {"%3s pads", u".w.|  a", [](auto& o) { Format(o, u"%3s|%3s", u".w.", u"a"); }},
    {"%s wide literal", u"[x]", [](auto& o) { Format(o, u"[%s]", u"x"); }},
    {"%s wide string", u"wide", [](auto& o) { Format(o, u"%s", kWide); }},
    {"%s narrow string", u"narrow", [](auto& o) { Format(o, u"%s", kNarrow); }},
    {"%S narrow literal", u"abc", [](auto& o) { Format(o, u"%S", "abc"); }},
    {"%S wide string", u"wide", [](auto& o) { Format(o, u"%S", kWide); }},
    {"%s null", u"(null)", [](auto& o) { Format(o, u"%s", static_cast<const char16_t*>(nullptr)); }},
    {"%.2s cuts", u"ab", [](auto& o) { Format(o, u"%.2s", "abc"); }},
    {"%s embedded zero kept from string", std::u16string(u"a\0b", 3),
     [](auto& o) { Format(o, u"%s", std::u16string(u"a\0b", 3)); }},
    {"%c", u"A", [](auto& o) { Format(o, u"%c", u'A'); }},
    {"%p", sizeof(void*) == 8 ? u"0000000000001234" : u"00001234",
     [](auto& o) { Format(o, u"%p", reinterpret_cast<void*>(uintptr_t{0x1234})); }},
    {"int64 max", u"9223372036854775807", [](auto& o) { Format(o, u"%lld", std::numeric_limits<int64_t>::max()); }},
    {"int64 min", u"-9223372036854775808", [](auto& o) { Format(o, u"%lld", std::numeric_limits<int64_t>::min()); }},
    {"enum", u"3",
     [](auto& o) {
         // A scoped enum given to %d prints its underlying value, 3.
         enum class E { A = 3 };
         Format(o, u"%d", E::A);
     }},
};

// Each output starts as "stale", so a passing row also shows that Format replaces the string's
// contents instead of appending to them.
TEST(Format, Table) {
    for (const auto& c : kCases) {
        std::u16string out = u"stale";
        c.format(out);
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(Format, LongTextIsWrittenWhole) {
    // 1000 units plus the "!" make 1001, well past the 256 units FormatV starts from in the next
    // test, and Format must still return true with every unit kept.
    const std::u16string text(1000, u'x');
    std::u16string out;
    ASSERT_TRUE(Format(out, u"%s!", text));
    EXPECT_EQ(out.size(), 1001u);
    EXPECT_EQ(out, text + u"!");
}

TEST(FormatV, GrowsTheCallersBufferUntilItFits) {
    using namespace VxCommon::String;
    const std::u16string text(600, u'y');
    const FormatArg args[] = {MakeFormatArg(text)};
    std::u16string out;
    // The expected values require 600 units to fail at 256 and at 512 and to fit at 768. Each
    // failed call leaves out empty and raises units for the caller's next try.
    size_t units = 256;
    int attempts = 0;
    while (!FormatV(out, units, u"%s", ArgList{args, 1})) {
        EXPECT_TRUE(out.empty());
        ++attempts;
    }
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(units, 768u);
    EXPECT_EQ(out, text);
}

TEST(FormatV, RunTimeFormatThatDoesNotMatchThrowsInvalidParameter) {
    using namespace VxCommon::String;
    const FormatArg args[] = {MakeFormatArg(5)};
    struct Bad {
        const char16_t* format;
        size_t count;
    };
    // Each format mismatches a single int argument: a string conversion for it, too few arguments,
    // an unused argument, an unknown conversion, and a lone percent sign.
    const Bad kBad[] = {{u"%s", 1}, {u"%d %d", 1}, {u"no conversion", 1}, {u"%q", 1}, {u"%", 1}};
    for (const auto& bad : kBad) {
        std::u16string out;
        size_t units = 256;
        try {
            FormatV(out, units, bad.format, ArgList{args, bad.count});
            ADD_FAILURE() << "no exception for a mismatched format";
        } catch (const Exception& e) {
            EXPECT_EQ(e.GetCode(), 87u);
            // Besides the code, the exception carries the source file name with a leading
            // backslash and a nonzero line.
            EXPECT_EQ(e.GetFile(), u"\\VxComn_String.cpp");
            EXPECT_GT(e.GetLine(), 0u);
        }
    }
}

}  // namespace
