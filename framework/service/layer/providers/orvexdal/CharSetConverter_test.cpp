#include "framework/service/layer/providers/orvexdal/CharSetConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/pal/tests/test_support.h"
#include "common/VxCommon/tests/log_recorder.h"

using vxtest::LogRecorder;

namespace {

using vxtest::Bytes;
std::string Hex(const std::string& s) { return vxtest::ToHex(s); }

constexpr char kEsc = 0x1B, kSo = 0x0E, kSi = 0x0F;

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::u16string Repeat(const std::u16string& s, int n) {
    std::u16string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Wine lacks some code pages; under it those rows are skipped. On the POSIX layer and on
// Windows every row runs.
bool PlatformLacks(UINT cp) { return vxtest::CodePageMissingUnderWine(cp); }

class CharSetConverterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(LogRecorder::OpenLog(0xFFFFFFFF)); }
    void TearDown() override { LogRecorder::CloseLog(); }

    // Failure lines only: the [Enter]/[Leave] lines are left out.
    std::vector<std::u16string> FailureLines() const {
        std::vector<std::u16string> lines;
        for (const auto& m : recorder.Messages())
            if (m.rfind(u"***", 0) == 0) lines.push_back(m);
        return lines;
    }

    LogRecorder recorder;
};

struct Conversion {
    const char* name;
    DWORD bit;
    std::u16string text;
    std::string bytes;  // after trimming
};
void PrintTo(const Conversion& c, std::ostream* os) { *os << c.name; }

// Tokyo U+6771 U+4EAC is JIS X 0208 0x456C 0x357E; Beijing U+5317 U+4EAC is GB2312 0x3131
// 0x3E29; Taipei U+53F0 U+5317 is Big5 0xA578 0xA55F and CNS 11643-1 0x463A 0x4621; Seoul
// U+C11C U+C6B8 is KS X 1001 0x3C2D 0x3F6F.
const std::vector<Conversion> kConversions = {
    {"Ascii_UsAscii", 0x00000002, u"Tanaka 03-1234", "Tanaka 03-1234"},
    {"Ascii_Utf8", 0x00000008, u"Tanaka 03-1234", "Tanaka 03-1234"},
    {"Ascii_Latin1", 0x00000010, u"Tanaka 03-1234", "Tanaka 03-1234"},
    {"Utf8_Tokyo", 0x00000008, u"\u6771\u4EAC", Bytes({0xE6, 0x9D, 0xB1, 0xE4, 0xBA, 0xAC})},
    {"Latin1", 0x00000010, u"M\u00FCller", Bytes({'M', 0xFC, 'l', 'l', 'e', 'r'})},
    {"Latin2", 0x00000020, u"\u0141\u00F3d\u017A", Bytes({0xA3, 0xF3, 'd', 0xBC})},
    {"Latin3", 0x00000040, u"\u0126\u0121\u017C", Bytes({0xA1, 0xF5, 0xBF})},
    {"Latin4", 0x00000080, u"\u0100\u0112\u0156", Bytes({0xC0, 0xAA, 0xA3})},
    {"Cyrillic", 0x00000100, u"\u041C\u043E\u0441\u043A\u0432\u0430", Bytes({0xBC, 0xDE, 0xE1, 0xDA, 0xD2, 0xD0})},
    {"Arabic", 0x00000200, u"\u0645\u0631\u062D\u0628\u0627", Bytes({0xE5, 0xD1, 0xCD, 0xC8, 0xC7})},
    {"Greek", 0x00000400, u"\u0391\u03B8\u03AE\u03BD\u03B1", Bytes({0xC1, 0xE8, 0xDE, 0xED, 0xE1})},
    {"Hebrew", 0x00000800, u"\u05E9\u05DC\u05D5\u05DD", Bytes({0xF9, 0xEC, 0xE5, 0xED})},
    {"Turkish", 0x00001000, u"\u011F\u0131\u015F", Bytes({0xF0, 0xFD, 0xFE})},
    {"Latin9", 0x00010000, u"\u20AC\u0152\u0161", Bytes({0xA4, 0xBC, 0xA8})},
    // Both escape sequences go: ESC $ B in front, ESC ( B behind.
    {"Iso2022Jp_Tokyo", 0x00020000, u"\u6771\u4EAC", Bytes({0x45, 0x6C, 0x35, 0x7E})},
    // Only ESC $ ) of the 4-byte header goes; the trailing SI stays.
    {"Iso2022Kr_Seoul", 0x00040000, u"\uC11C\uC6B8", Bytes({'C', kSo, 0x3C, 0x2D, 0x3F, 0x6F, kSi})},
    {"Iso2022Cn_Beijing", 0x00080000, u"\u5317\u4EAC", Bytes({'A', kSo, 0x31, 0x31, 0x3E, 0x29, kSi})},
    {"Iso2022CnTraditional_Taipei", 0x00100000, u"\u53F0\u5317", Bytes({'G', kSo, 0x46, 0x3A, 0x46, 0x21, kSi})},
    {"EucJp_Tokyo", 0x00200000, u"\u6771\u4EAC", Bytes({0xC5, 0xEC, 0xB5, 0xFE})},
    {"EucKr_Seoul", 0x00400000, u"\uC11C\uC6B8", Bytes({0xBC, 0xAD, 0xBF, 0xEF})},
    {"MacBig5_Taipei", 0x00800000, u"\u53F0\u5317", Bytes({0xA5, 0x78, 0xA5, 0x5F})},
    {"ShiftJis_Tokyo", 0x01000000, u"\u6771\u4EAC", Bytes({0x93, 0x8C, 0x8B, 0x9E})},
    {"MacBig5Again_Taipei", 0x02000000, u"\u53F0\u5317", Bytes({0xA5, 0x78, 0xA5, 0x5F})},
    {"Gb2312_Beijing", 0x04000000, u"\u5317\u4EAC", Bytes({0xB1, 0xB1, 0xBE, 0xA9})},
    {"Hz_Beijing", 0x08000000, u"\u5317\u4EAC", Bytes({0x31, 0x31, 0x3E, 0x29})},
    // Bits without an entry convert with the ANSI code page (1252 here).
    {"NoEntry_0x4", 0x00000004, u"Caf\u00E9", Bytes({'C', 'a', 'f', 0xE9})},
    {"NoEntry_0x2000", 0x00002000, u"Caf\u00E9", Bytes({'C', 'a', 'f', 0xE9})},
    {"NoEntry_0x80000000", 0x80000000, u"Caf\u00E9", Bytes({'C', 'a', 'f', 0xE9})},
    // Look-alikes the platform writes for letters a code page lacks.
    {"BestFit_Latin1", 0x00000010, u"\u014Cno \u0141ukasz", "Ono Lukasz"},
    {"BestFit_ShiftJis", 0x01000000, u"Jos\u00E9 \u6771", Bytes({'J', 'o', 's', 'e', ' ', 0x93, 0x8C})},
    // Half-width katakana travel as their full-width forms in ISO-2022-JP.
    {"HalfwidthKatakana_Iso2022Jp", 0x00020000, u"\uFF94\uFF8F\uFF80\uFF9E",
     Bytes({0x25, 0x64, 0x25, 0x5E, 0x25, 0x3F, 0x21, 0x2B})},
    // A question mark of the text itself is no default character.
    {"OwnQuestionMark_Iso2022Jp", 0x00020000, u"\u6771?", Bytes({0x45, 0x6C, kEsc, '(', 'B', '?'})},
    // More than 31 units: the output buffer comes from the heap.
    {"Long_ShiftJis", 0x01000000, Repeat(u"\u6771", 40), Repeat(Bytes({0x93, 0x8C}), 40)},
    // 4.5 bytes a unit overflow the first buffer (stack, then heap): the exact size is asked for.
    {"Overflow_Iso2022Jp_Stack", 0x00020000, Repeat(u"\u6771a", 10),
     Bytes({0x45, 0x6C, kEsc, '(', 'B', 'a'}) + Repeat(Bytes({kEsc, '$', 'B', 0x45, 0x6C, kEsc, '(', 'B', 'a'}), 9)},
    {"Overflow_Iso2022Jp_Heap", 0x00020000, Repeat(u"\u6771a", 40),
     Bytes({0x45, 0x6C, kEsc, '(', 'B', 'a'}) + Repeat(Bytes({kEsc, '$', 'B', 0x45, 0x6C, kEsc, '(', 'B', 'a'}), 39)},
};

class ConversionTest : public CharSetConverterTest, public ::testing::WithParamInterface<Conversion> {};

TEST_P(ConversionTest, ProducesTheKnownBytes) {
    const Conversion& c = GetParam();
    const UINT cp = CCharSetConverter::CodePageOf(c.bit);
    if (PlatformLacks(cp)) GTEST_SKIP() << "code page " << cp << " is missing here (Wine 8 lacks it)";
    CCharSetConverter converter(c.text);
    std::string out = "stale";
    ASSERT_TRUE(converter.ConvertToMB(c.bit, out));
    EXPECT_EQ(Hex(out), Hex(c.bytes));
    EXPECT_TRUE(FailureLines().empty());
}

INSTANTIATE_TEST_SUITE_P(CharSets, ConversionTest, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CharSetConverterTest, UsAsciiRefusesTheFirstUnitAbove127) {
    CCharSetConverter converter(u"Caf\u00E9 \u6771");
    std::string out = "stale";
    EXPECT_FALSE(converter.ConvertToMB(0x00000002, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(FailureLines(), std::vector<std::u16string>{u"*** CCharSetConverter::WCharToCodepage() - The string "
                                                          u"contains multi byte charactor. [0x00e9]"});
    // At trace level: the line carries the trace tag.
    bool tagged = false;
    for (const auto& line : recorder.Lines())
        if (line.find(u"multi byte charactor") != std::u16string::npos)
            tagged = line.find(u" .w. ") != std::u16string::npos;
    EXPECT_TRUE(tagged);
}

TEST_F(CharSetConverterTest, EmptyTextConvertsUnderNoBit) {
    CCharSetConverter converter(u"");
    for (DWORD bit = 1; bit != 0; bit <<= 1) {
        std::string out = "stale";
        EXPECT_FALSE(converter.ConvertToMB(bit, out)) << std::hex << bit;
        EXPECT_TRUE(out.empty()) << std::hex << bit;
    }
    EXPECT_TRUE(FailureLines().empty());
}

struct Refusal {
    const char* name;
    DWORD bit;
    std::u16string text;
};
void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

// A character set that lacks a character of the text gives no keyword: its bytes would carry
// '?' there, a key that matches innocent traffic. Table code pages say so through the
// platform's default-character report, the stateful ones by reading their bytes back.
const std::vector<Refusal> kRefusals = {
    {"Kanji_Latin1", 0x00000010, u"a\u6771b"},
    {"Hangul_ShiftJis", 0x01000000, u"\uD55C\u6771"},
    {"Supplementary_EucJp", 0x00200000, u"\U0001F600"},
    {"Kanji_Cyrillic", 0x00000100, u"\u041C\u6771"},
    {"Hangul_Iso2022Jp", 0x00020000, u"\u6771\uD55C"},
    {"Thai_Iso2022Kr", 0x00040000, u"\uC11C\u0E01"},
    {"Hangul_Iso2022Cn", 0x00080000, u"\u5317\uD55C"},
    {"Supplementary_Iso2022CnTraditional", 0x00100000, u"\u53F0\U00020000"},
    {"Hangul_Hz", 0x08000000, u"\u5317\uD55C"},
    {"Kanji_NoEntry", 0x00000004, u"\u6771"},
    // Katakana and the middle dot are written as CNS 11643 codes that the same code page reads
    // back as '?': a keyword of them would match nothing the text becomes.
    {"Katakana_Iso2022CnTraditional", 0x00100000, u"\u30E4\u30DE\u30C0 \u30BF\u30ED\u30A6"},
    {"MiddleDot_Iso2022CnTraditional", 0x00100000, u"\u53F0\u30FB\u5317"},
};

class RefusalTest : public CharSetConverterTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, GivesNoKeywordWhereTheDefaultCharacterWouldStand) {
    const Refusal& c = GetParam();
    const UINT cp = CCharSetConverter::CodePageOf(c.bit);
    if (PlatformLacks(cp)) GTEST_SKIP() << "code page " << cp << " is missing here (Wine 8 lacks it)";
    CCharSetConverter converter(c.text);
    std::string out = "stale";
    EXPECT_FALSE(converter.ConvertToMB(c.bit, out));
    EXPECT_TRUE(out.empty());
    // A detail line names the code page; the caller writes the failure line.
    EXPECT_TRUE(FailureLines().empty());
    std::u16string detail = u"CCharSetConverter::WCharToCodepage() - codepage[";
    for (char digit : std::to_string(cp)) detail.push_back(static_cast<char16_t>(digit));
    detail += u"] lacks characters of the string; it gives no keyword.";
    const auto messages = recorder.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), detail), messages.end());
}

INSTANTIATE_TEST_SUITE_P(CharSets, RefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The keys one item gets, as the search table asks for them: UTF-16 always (the text itself),
// then each multibyte set of the mask that converts, unless it repeats the previous key.
std::vector<std::string> KeysFor(const std::u16string& text, DWORD mask) {
    std::vector<std::string> keys{
        std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t))};
    CCharSetConverter converter(text);
    for (DWORD bit = 2; bit != 0; bit <<= 1) {
        if (!(mask & bit)) continue;
        std::string out;
        if (converter.ConvertToMB(bit, out) && out != keys.back()) keys.push_back(out);
    }
    return keys;
}

TEST_F(CharSetConverterTest, KeysOfAnItemUnderUtf16AsciiAndLatin1) {
    // A CJK name: neither US-ASCII nor ISO-8859-1 can carry it, so only its UTF-16 key stays.
    EXPECT_EQ(KeysFor(u"\u5C71\u7530\u592A\u90CE", 0x13).size(), 1u);
    // A Latin name with O-macron: US-ASCII refuses it, ISO-8859-1 carries its best fit.
    const auto keys = KeysFor(u"\u014Cno", 0x13);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[1], "Ono");
}

// Every character-set bit that names a code page of its own.
std::vector<DWORD> TableBits() {
    std::vector<DWORD> bits;
    for (DWORD bit = 2; bit != 0; bit <<= 1)
        if (CCharSetConverter::CodePageOf(bit) != CP_ACP) bits.push_back(bit);
    return bits;
}

std::string ConvertWhole(UINT cp, const std::u16string& text) {
    const int cb =
        WideCharToMultiByte(cp, 0, pal::W(text), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (cb <= 0) return {};
    std::string out(static_cast<size_t>(cb), '\0');
    WideCharToMultiByte(cp, 0, pal::W(text), static_cast<int>(text.size()), out.data(), cb, nullptr, nullptr);
    return out;
}

std::u16string ReadWhole(UINT cp, const std::string& bytes) {
    const int cch = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (cch <= 0) return u"<unreadable>";
    std::u16string out(static_cast<size_t>(cch), u'\0');
    MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), pal::W(out.data()), cch);
    return out;
}

// Names, addresses and numbers in the scripts of the table, texts that some code pages write
// with look-alikes (best fits), and texts that some cannot carry.
const std::vector<std::u16string> kPrivateTexts = {
    u"John Smith 4111 1111 1111 1111",
    u"M\u00FCller, J\u00FCrgen",
    u"\u0141\u00F3d\u017A, ul. \u017Bwirki 3",
    u"\u014Cno \u0141ukasz",
    u"Jean-Luc B\u0153uf, 12 \u20AC",
    u"\u0418\u0432\u0430\u043D \u041F\u0435\u0442\u0440\u043E\u0432",
    u"\u0393\u03B9\u03CE\u03C1\u03B3\u03BF\u03C2 \u2018\u039D\u03AF\u03BA\u03BF\u03C2\u2019",
    u"\u05D3\u05D5\u05D3 \u05DB\u05D4\u05DF \u00B7 \u2022",
    u"\u0645\u062D\u0645\u062F \u0639\u0644\u064A 12",
    u"\u5C71\u7530\u592A\u90CE 03\u22121234\u22125678",
    u"\u9AD9\u6A4B \u5C71\uFA11",
    u"\u30E4\u30DE\u30C0 \u30BF\u30ED\u30A6",
    u"\uFF94\uFF8F\uFF80\uFF9E \uFF80\uFF9B\uFF73",
    u"\u53D7\u4ED8 9\u6642\u301C17\u6642 \uFF0D",
    u"\uAE40\uBBFC\uC900\u00B7\uC774\uC11C\uC5F0",
    u"\u5317\u4EAC\u5E02\u671D\u9633\u533A 88\u53F7",
    u"\u81FA\u5317\u5E02\u4FE1\u7FA9\u8DEF 7\u865F",
    u"x\U0001F600y",
};

// A keyword is made only from bytes that read back to characters which convert to the same
// bytes again (the text itself, or the look-alikes the code page writes for it), never from a
// default character or a code the code page reads as something else; and a text that reads
// back exactly always gets its keyword.
TEST_F(CharSetConverterTest, KeywordOnlyFromBytesThatReadBack) {
    size_t made = 0;
    for (const DWORD bit : TableBits()) {
        const UINT cp = CCharSetConverter::CodePageOf(bit);
        if (PlatformLacks(cp) || cp == 1200) continue;
        for (const std::u16string& text : kPrivateTexts) {
            CCharSetConverter converter(text);
            std::string keyword;
            const bool bMade = converter.ConvertToMB(bit, keyword);
            const std::string whole = ConvertWhole(cp, text);
            const std::u16string back = ReadWhole(cp, whole);
            const std::string where = "code page " + std::to_string(cp) + ", text " + Hex(whole);
            if (back == text) {
                EXPECT_TRUE(bMade) << where << ": reads back, but no keyword";
            }
            if (!bMade) continue;
            ++made;
            EXPECT_EQ(back.size(), text.size()) << where;
            EXPECT_EQ(std::count(back.begin(), back.end(), u'?'), std::count(text.begin(), text.end(), u'?')) << where;
            EXPECT_EQ(back.find(u'\uFFFD'), std::u16string::npos) << where;
            EXPECT_EQ(Hex(ConvertWhole(cp, back)), Hex(whole)) << where << ": what it reads back converts otherwise";
        }
    }
    EXPECT_GT(made, 0u);
}

TEST_F(CharSetConverterTest, FailedConversionLogsTheHresultAndCodePage) {
    CCharSetConverter converter(u"abc");
    std::string out = "stale";
    EXPECT_FALSE(converter.WCharToCodepage(12345, u"abc", out));
    EXPECT_TRUE(out.empty());
    // UTF-16LE is the text itself: its bit never converts.
    EXPECT_FALSE(converter.ConvertToMB(0x00000001, out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(FailureLines(), (std::vector<std::u16string>{u"*** CCharSetConverter::WCharToCodepage() - convert "
                                                           u"error HRESULT(0x80070057) codepage[12345]",
                                                           u"*** CCharSetConverter::WCharToCodepage() - convert "
                                                           u"error HRESULT(0x80070057) codepage[1200]"}));
}

TEST_F(CharSetConverterTest, ResultEndsAtTheFirstZeroByte) {
    CCharSetConverter converter(std::u16string(u"ab\0cd", 5));
    std::string out;
    ASSERT_TRUE(converter.ConvertToMB(0x00000010, out));
    EXPECT_EQ(out, "ab");
}

struct Trim {
    const char* name;
    bool hz;
    std::string in;
    std::string out;
    const char16_t* line;  // the failure line, if any
};
void PrintTo(const Trim& c, std::ostream* os) { *os << c.name; }

const std::vector<Trim> kTrims = {
    {"Iso_Empty", false, "", "",
     u"*** CCharSetConverter::Trim_ISO_2022() - specified _aszString size [0] was too short."},
    {"Iso_TwoBytes", false, Bytes({kEsc, '$'}), Bytes({kEsc, '$'}),
     u"*** CCharSetConverter::Trim_ISO_2022() - specified _aszString size [2] was too short."},
    // 3 to 5 bytes starting with ESC leave fewer than 3: the trailing step is skipped.
    {"Iso_OnlyHead", false, Bytes({kEsc, '$', 'B'}), "", nullptr},
    {"Iso_HeadAndOne", false, Bytes({kEsc, '$', 'B', 'x'}), "x", nullptr},
    {"Iso_HeadAndTwo", false, Bytes({kEsc, '(', 'B', kEsc, '$'}), Bytes({kEsc, '$'}), nullptr},
    {"Iso_HeadAndTail", false, Bytes({kEsc, '$', 'B', 0x45, 0x6C, kEsc, '(', 'B'}), Bytes({0x45, 0x6C}), nullptr},
    {"Iso_TailOnly", false, Bytes({'a', 'b', kEsc, '(', 'B'}), "ab", nullptr},
    {"Iso_NoEscape", false, "abc", "abc", nullptr},
    {"Iso_KoreanHeader", false, Bytes({kEsc, '$', ')', 'C', kSo, 0x3C, 0x2D, kSi}), Bytes({'C', kSo, 0x3C, 0x2D, kSi}),
     nullptr},
    {"Hz_Empty", true, "", "", u"*** CCharSetConverter::Trim_HZ_GB() - specified _aszString size [0] was too short."},
    {"Hz_OneByte", true, "~", "~",
     u"*** CCharSetConverter::Trim_HZ_GB() - specified _aszString size [1] was too short."},
    {"Hz_OnlyOpen", true, "~{", "", nullptr},
    {"Hz_OpenClose", true, "~{~}", "", nullptr},
    {"Hz_Both", true, "~{11~}", "11", nullptr},
    {"Hz_OpenOnly", true, "~{11", "11", nullptr},
    {"Hz_CloseOnly", true, "11~}", "11", nullptr},
    {"Hz_Neither", true, "ab", "ab", nullptr},
};

class TrimTest : public CharSetConverterTest, public ::testing::WithParamInterface<Trim> {};

TEST_P(TrimTest, RemovesTheShiftSequences) {
    const Trim& c = GetParam();
    std::string s = c.in;
    if (c.hz)
        CCharSetConverter::Trim_HZ_GB(s);
    else
        CCharSetConverter::Trim_ISO_2022(s);
    EXPECT_EQ(Hex(s), Hex(c.out));
    const auto lines = FailureLines();
    if (c.line)
        EXPECT_EQ(lines, std::vector<std::u16string>{c.line});
    else
        EXPECT_TRUE(lines.empty());
}

INSTANTIATE_TEST_SUITE_P(Trims, TrimTest, ::testing::ValuesIn(kTrims),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
