// Conformance of the code-page conversions. The same file runs against our POSIX layer and,
// in the Windows build, against the real API under Wine. The expected bytes come from the
// character sets' own code tables (row/cell positions and their documented encodings), not
// from any converter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/pal/tests/test_support.h"
#include "common/pal/win32api.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace {

using vxtest::Bytes;
using vxtest::RunningUnderWine;
std::string Hex(const std::string& s) { return vxtest::ToHex(s); }

bool MissingUnderWine(UINT cp) { return vxtest::CodePageMissingUnderWine(cp); }

// Converts with an explicit length (no terminator); "FAIL:<error>" on failure.
std::string ToMb(UINT cp, const std::u16string& text, DWORD flags = 0, BOOL* usedDefault = nullptr,
                 LPCSTR defaultChar = nullptr) {
    const int size = WideCharToMultiByte(cp, flags, pal::W(text), static_cast<int>(text.size()), nullptr, 0,
                                         defaultChar, usedDefault);
    if (size <= 0) return "FAIL:" + std::to_string(GetLastError());
    std::string out(static_cast<size_t>(size), '\0');
    const int written = WideCharToMultiByte(cp, flags, pal::W(text), static_cast<int>(text.size()), out.data(), size,
                                            defaultChar, usedDefault);
    if (written != size) return "FAIL:" + std::to_string(GetLastError());
    return out;
}

std::u16string ToWide(UINT cp, const std::string& bytes, DWORD flags = 0) {
    const int size = MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (size <= 0) return u"FAIL";
    std::u16string out(static_cast<size_t>(size), u'\0');
    const int written =
        MultiByteToWideChar(cp, flags, bytes.data(), static_cast<int>(bytes.size()), pal::W(out.data()), size);
    if (written != size) return u"FAIL";
    return out;
}

constexpr char kEsc = 0x1B, kSo = 0x0E, kSi = 0x0F;

struct KnownBytes {
    const char* name;
    UINT cp;
    std::u16string text;
    std::string bytes;
};
void PrintTo(const KnownBytes& c, std::ostream* os) { *os << c.name; }

// Tokyo U+6771 U+4EAC is JIS X 0208 row 37 cell 76 and row 21 cell 94 (0x456C 0x357E);
// Beijing U+5317 U+4EAC is GB2312 0x3131 0x3E29; Taipei U+53F0 U+5317 is Big5 0xA578 0xA55F
// and CNS 11643 plane 1 0x463A 0x4621; Seoul U+C11C U+C6B8 is KS X 1001 0x3C2D 0x3F6F.
const std::vector<KnownBytes> kKnownBytes = {
    {"Ascii_20127", 20127, u"abc 123", "abc 123"},
    {"Latin1_1252", 1252, u"Caf\u00E9 \u20AC", Bytes({'C', 'a', 'f', 0xE9, ' ', 0x80})},
    {"Utf8_Tokyo", 65001, u"\u6771\u4EAC", Bytes({0xE6, 0x9D, 0xB1, 0xE4, 0xBA, 0xAC})},
    {"Utf8_Supplementary", 65001, u"\U0001F600", Bytes({0xF0, 0x9F, 0x98, 0x80})},
    {"Latin1_28591", 28591, u"M\u00FCller", Bytes({'M', 0xFC, 'l', 'l', 'e', 'r'})},
    {"Latin2_28592", 28592, u"\u0141\u00F3d\u017A", Bytes({0xA3, 0xF3, 'd', 0xBC})},
    {"Latin3_28593", 28593, u"\u0126\u0121\u017C", Bytes({0xA1, 0xF5, 0xBF})},
    {"Latin4_28594", 28594, u"\u0100\u0112\u0156", Bytes({0xC0, 0xAA, 0xA3})},
    {"Cyrillic_28595", 28595, u"\u041C\u043E\u0441\u043A\u0432\u0430", Bytes({0xBC, 0xDE, 0xE1, 0xDA, 0xD2, 0xD0})},
    {"Arabic_28596", 28596, u"\u0645\u0631\u062D\u0628\u0627", Bytes({0xE5, 0xD1, 0xCD, 0xC8, 0xC7})},
    {"Greek_28597", 28597, u"\u0391\u03B8\u03AE\u03BD\u03B1", Bytes({0xC1, 0xE8, 0xDE, 0xED, 0xE1})},
    {"Hebrew_28598", 28598, u"\u05E9\u05DC\u05D5\u05DD", Bytes({0xF9, 0xEC, 0xE5, 0xED})},
    {"Turkish_28599", 28599, u"\u011F\u0131\u015F", Bytes({0xF0, 0xFD, 0xFE})},
    {"Latin9_28605", 28605, u"\u20AC\u0152\u0161", Bytes({0xA4, 0xBC, 0xA8})},
    {"ShiftJis_Tokyo", 932, u"\u6771\u4EAC", Bytes({0x93, 0x8C, 0x8B, 0x9E})},
    {"ShiftJis_HalfwidthKatakana", 932, u"\uFF71", Bytes({0xB1})},
    {"ShiftJis_Controls", 932, u"\x1A\x1C\x7F", Bytes({0x1A, 0x1C, 0x7F})},
    {"EucJp_Tokyo", 20932, u"\u6771\u4EAC", Bytes({0xC5, 0xEC, 0xB5, 0xFE})},
    // JIS X 0212 row 11 cell 17; Windows' EUC-JP writes the row with its high bit, the cell
    // without (where EUC-JP proper writes 0x8F 0xAB 0xB1).
    {"EucJp_Jis0212", 20932, u"\u00E9", Bytes({0xAB, 0x31})},
    {"EucKr_Seoul", 51949, u"\uC11C\uC6B8", Bytes({0xBC, 0xAD, 0xBF, 0xEF})},
    {"MacBig5_Taipei", 10002, u"\u53F0\u5317", Bytes({0xA5, 0x78, 0xA5, 0x5F})},
    {"Gb2312_Beijing", 20936, u"\u5317\u4EAC", Bytes({0xB1, 0xB1, 0xBE, 0xA9})},
    {"Iso2022Jp_Tokyo", 50220, u"\u6771\u4EAC", Bytes({kEsc, '$', 'B', 0x45, 0x6C, 0x35, 0x7E, kEsc, '(', 'B'})},
    {"Iso2022Jp_Mixed", 50220, u"a\u6771b", Bytes({'a', kEsc, '$', 'B', 0x45, 0x6C, kEsc, '(', 'B', 'b'})},
    {"Iso2022Kr_Seoul", 50225, u"\uC11C\uC6B8", Bytes({kEsc, '$', ')', 'C', kSo, 0x3C, 0x2D, 0x3F, 0x6F, kSi})},
    {"Iso2022Cn_Beijing", 50227, u"\u5317\u4EAC", Bytes({kEsc, '$', ')', 'A', kSo, 0x31, 0x31, 0x3E, 0x29, kSi})},
    {"Iso2022CnTraditional_Taipei", 50229, u"\u53F0\u5317",
     Bytes({kEsc, '$', ')', 'G', kSo, 0x46, 0x3A, 0x46, 0x21, kSi})},
    // Korean: the middle dot, the euro and registered signs, the backslash and the controls
    // as KS X 1001 and ASCII have them; the stateful form carries the same double bytes.
    {"EucKr_EuroRegistered", 51949, u"\u20AC\u00AE\u00B7", Bytes({0xA2, 0xE6, 0xA2, 0xE7, 0xA1, 0xA4})},
    {"Iso2022Kr_NameWithMiddleDot", 50225, u"\uAE40\uBBFC\uC900\u00B7\uC774\uC11C\uC5F0",
     Bytes({kEsc, '$',  ')',  'C',  kSo,  0x31, 0x68, 0x39, 0x4E, 0x41,
            0x58, 0x21, 0x24, 0x40, 0x4C, 0x3C, 0x2D, 0x3F, 0x2C, kSi})},
    {"Iso2022Kr_AsciiAndControls", 50225, u"a\\b\x1A\x1C\x7F",
     Bytes({kEsc, '$', ')', 'C', 'a', '\\', 'b', 0x1A, 0x1C, 0x7F})},
    {"Iso2022Kr_Euro", 50225, u"\u20AC1", Bytes({kEsc, '$', ')', 'C', kSo, 0x22, 0x66, kSi, '1'})},
    // GB2312 row 1: the middle dot and the em dash read back as what was written.
    {"Iso2022Cn_Punctuation", 50227, u"\u00B7\u2014", Bytes({kEsc, '$', ')', 'A', kSo, 0x21, 0x24, 0x21, 0x2A, kSi})},
    {"Hz_Punctuation", 52936, u"\u00B7\u2014", Bytes({'~', '{', 0x21, 0x24, 0x21, 0x2A, '~', '}'})},
    {"Gb2312_Punctuation", 20936, u"\u00B7\u2014", Bytes({0xA1, 0xA4, 0xA1, 0xAA})},
    // The same JIS X 0208 code for the fullwidth tilde in both Japanese forms.
    {"Iso2022Jp_FullwidthTilde", 50220, u"9\uFF5E5", Bytes({'9', kEsc, '$', 'B', 0x21, 0x41, kEsc, '(', 'B', '5'})},
    {"Hz_Beijing", 52936, u"\u5317\u4EAC", Bytes({'~', '{', 0x31, 0x31, 0x3E, 0x29, '~', '}'})},
    {"Hz_RunsAndTilde", 52936, u"a\u5317~\u4EAC",
     Bytes({'a', '~', '{', 0x31, 0x31, '~', '}', '~', '~', '~', '{', 0x3E, 0x29, '~', '}'})},
};

class KnownBytesTest : public ::testing::TestWithParam<KnownBytes> {};

TEST_P(KnownBytesTest, ConvertsBothWays) {
    const KnownBytes& c = GetParam();
    if (MissingUnderWine(c.cp)) GTEST_SKIP() << "Wine 8 has no converter for code page " << c.cp;
    EXPECT_EQ(Hex(ToMb(c.cp, c.text)), Hex(c.bytes));
    EXPECT_TRUE(ToWide(c.cp, c.bytes) == c.text) << "decoding " << Hex(c.bytes);
}

INSTANTIATE_TEST_SUITE_P(CodePages, KnownBytesTest, ::testing::ValuesIn(kKnownBytes),
                         [](const auto& info) { return std::string(info.param.name); });

struct Unmappable {
    const char* name;
    UINT cp;
    std::u16string text;
    std::string bytes;
};
void PrintTo(const Unmappable& c, std::ostream* os) { *os << c.name; }

// Windows writes '?' for what a code page lacks: once per UTF-16 unit, and in ASCII mode in the
// stateful encodings. The characters chosen have no "best fit" in these code pages.
const std::vector<Unmappable> kUnmappable = {
    {"Kanji_1252", 1252, u"a\u6771b", "a?b"},
    {"Kanji_20127", 20127, u"\u6771", "?"},
    {"Kanji_28595", 28595, u"\u6771\u0416", Bytes({'?', 0xB6})},
    {"SurrogatePair_1252", 1252, u"x\U0001F600", "x??"},
    {"SurrogatePair_932", 932, u"\U0001F600", "??"},
    {"Hangul_932", 932, u"\uD55C", "?"},
    {"Hangul_10002", 10002, u"\uD55C\u53F0", Bytes({'?', 0xA5, 0x78})},
    {"Hangul_20936", 20936, u"\uD55C", "?"},
    {"Hangul_50220", 50220, u"\u6771\uD55C", Bytes({kEsc, '$', 'B', 0x45, 0x6C, kEsc, '(', 'B', '?'})},
    {"Thai_50225", 50225, u"\uC11C\u0E01", Bytes({kEsc, '$', ')', 'C', kSo, 0x3C, 0x2D, kSi, '?'})},
    {"Hangul_50227", 50227, u"\u5317\uD55C", Bytes({kEsc, '$', ')', 'A', kSo, 0x31, 0x31, kSi, '?'})},
    {"Hangul_50229", 50229, u"\uD55C", "?"},
    // One default character per UTF-16 unit, also where the character set has a plane for it.
    {"Supplementary_50229", 50229, u"a\U00020000\U0001F600b", "a????b"},
    {"Supplementary_50225", 50225, u"\U0001F600", Bytes({kEsc, '$', ')', 'C', '?', '?'})},
    {"Supplementary_50220", 50220, u"\U0001F600", "??"},
    {"Hangul_52936", 52936, u"\u5317\uD55C", Bytes({'~', '{', 0x31, 0x31, '~', '}', '?'})},
};

class UnmappableTest : public ::testing::TestWithParam<Unmappable> {};

TEST_P(UnmappableTest, BecomesQuestionMarks) {
    const Unmappable& c = GetParam();
    if (MissingUnderWine(c.cp)) GTEST_SKIP() << "Wine 8 has no converter for code page " << c.cp;
    EXPECT_EQ(Hex(ToMb(c.cp, c.text)), Hex(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(CodePages, UnmappableTest, ::testing::ValuesIn(kUnmappable),
                         [](const auto& info) { return std::string(info.param.name); });

struct BestFitRow {
    const char* name;
    UINT cp;
    std::u16string text;
    std::string bytes;       // flags 0: with the best fits
    std::string exact;       // WC_NO_BEST_FIT_CHARS ("" for the stateful code pages, which take flags 0 only)
    bool wineLacks = false;  // a best fit of Windows' own conversion that Wine 8's table lacks
};
void PrintTo(const BestFitRow& c, std::ostream* os) { *os << c.name; }

// Without WC_NO_BEST_FIT_CHARS Windows writes a look-alike for a character the code page
// lacks, and does not count it as a default character; with the flag it writes '?'.
// Encoding only: a look-alike reads back as itself.
const std::vector<BestFitRow> kBestFit = {
    {"Macron_28591", 28591, u"\u014Cno \u0141ukasz", "Ono Lukasz", "?no ?ukasz"},
    {"Macron_28605", 28605, u"\u014C\u0101", "Oa", "??"},
    {"Latin_1252", 1252, u"\u0141\u00F3d\u017A", Bytes({'L', 0xF3, 'd', 'z'}), Bytes({'?', 0xF3, 'd', '?'})},
    {"Latin_28595", 28595, u"M\u00FCller \u0416", Bytes({'M', 'u', 'l', 'l', 'e', 'r', ' ', 0xB6}),
     Bytes({'M', '?', 'l', 'l', 'e', 'r', ' ', 0xB6})},
    {"Yen_932", 932, u"\u00A51000", "\\1000", "?1000"},
    {"Accent_932", 932, u"Jos\u00E9 \u6771", Bytes({'J', 'o', 's', 'e', ' ', 0x93, 0x8C}),
     Bytes({'J', 'o', 's', '?', ' ', 0x93, 0x8C})},
    // Windows' EUC-JP table has the wave dash and the minus sign of JIS X 0208 (0x2141,
    // 0x215D) as characters of its own, so they stay under WC_NO_BEST_FIT_CHARS.
    {"WaveDashMinus_20932", 20932, u"\u53D7\u4ED8 9\u6642\u301C17\u6642 \u2212",
     Bytes({0xBC, 0xF5, 0xC9, 0xD5, ' ', '9', 0xBB, 0xFE, 0xA1, 0xC1, '1', '7', 0xBB, 0xFE, ' ', 0xA1, 0xDD}),
     Bytes({0xBC, 0xF5, 0xC9, 0xD5, ' ', '9', 0xBB, 0xFE, 0xA1, 0xC1, '1', '7', 0xBB, 0xFE, ' ', 0xA1, 0xDD})},
    // Windows' Shift_JIS conversion writes the wave dash and the minus sign, common in
    // Japanese times, addresses and phone numbers, as the full-width tilde and minus.
    {"WaveDashMinus_932", 932, u"\u53D7\u4ED8 9\u6642\u301C17\u6642 \u2212",
     Bytes({0x8E, 0xF3, 0x95, 0x74, ' ', '9', 0x8E, 0x9E, 0x81, 0x60, '1', '7', 0x8E, 0x9E, ' ', 0x81, 0x7C}),
     Bytes({0x8E, 0xF3, 0x95, 0x74, ' ', '9', 0x8E, 0x9E, '?', '1', '7', 0x8E, 0x9E, ' ', '?'}), true},
    {"WaveDashMinus_50220", 50220, u"9\u301C5\u2212",
     Bytes({'9', kEsc, '$', 'B', 0x21, 0x41, kEsc, '(', 'B', '5', kEsc, '$', 'B', 0x21, 0x5D, kEsc, '(', 'B'}), "",
     true},
    // Half-width katakana become their full-width JIS X 0208 forms, one for one (the sound
    // marks stay separate characters).
    {"HalfwidthKatakana_50220", 50220, u"\uFF94\uFF8F\uFF80\uFF9E \uFF80\uFF9B\uFF73",
     Bytes({kEsc, '$',  'B', 0x25, 0x64, 0x25, 0x5E, 0x25, 0x3F, 0x21, 0x2B, kEsc, '(', 'B',
            ' ',  kEsc, '$', 'B',  0x25, 0x3F, 0x25, 0x6D, 0x25, 0x26, kEsc, '(',  'B'}),
     ""},
    {"HalfwidthPunctuation_50220", 50220, u"\uFF61\uFF62\uFF63\uFF64\uFF65\uFF70\uFF9F",
     Bytes({kEsc, '$',  'B',  0x21, 0x23, 0x21, 0x56, 0x21, 0x57, 0x21,
            0x22, 0x21, 0x26, 0x21, 0x3C, 0x21, 0x2C, kEsc, '(',  'B'}),
     ""},
    {"Accent_50220", 50220, u"Jos\u00E9", "Jose", ""},
};

class BestFitTest : public ::testing::TestWithParam<BestFitRow> {};

TEST_P(BestFitTest, WritesTheLookAlikeUnlessForbidden) {
    const BestFitRow& c = GetParam();
    if (MissingUnderWine(c.cp)) GTEST_SKIP() << "Wine 8 has no converter for code page " << c.cp;
    if (c.wineLacks && RunningUnderWine()) GTEST_SKIP() << "Wine 8's table for " << c.cp << " lacks this best fit";
    EXPECT_EQ(Hex(ToMb(c.cp, c.text)), Hex(c.bytes));
    if (c.exact.empty()) return;
    BOOL used = TRUE;
    EXPECT_EQ(Hex(ToMb(c.cp, c.text, 0, &used)), Hex(c.bytes));
    EXPECT_FALSE(used) << "a best fit is not a default character";
    EXPECT_EQ(Hex(ToMb(c.cp, c.text, WC_NO_BEST_FIT_CHARS, &used)), Hex(c.exact));
    EXPECT_EQ(used != FALSE, c.exact != c.bytes);
}

INSTANTIATE_TEST_SUITE_P(CodePages, BestFitTest, ::testing::ValuesIn(kBestFit),
                         [](const auto& info) { return std::string(info.param.name); });

struct EditionRow {
    const char* name;
    UINT cp;
    std::u16string text;
    std::string bytes;     // flags 0
    bool usedDefault;      // flags 0
    std::string exact;     // WC_NO_BEST_FIT_CHARS
    std::u16string reads;  // what the flags-0 bytes read back as
};
void PrintTo(const EditionRow& c, std::ostream* os) { *os << c.name; }

// The editions of the tables that Windows has: Greek of 1987 (the modifier letters at 0xA1 and
// 0xA2, no euro, drachma or ypogegrammeni), Hebrew with the middle dot at 0xB7, the Mac's Big5
// (no euro; copyright, trade mark and ellipsis as single bytes), and EUC-JP of JIS X 0208 and
// 0212 alone (its minus sign and wave dash, and not their full-width forms; no NEC or IBM
// extension: the vendor forms of taka and saki are not in it, and the IBM kanji are JIS X
// 0212's, row with its high bit).
const std::vector<EditionRow> kEditions = {
    {"Greek1987_Quotes_28597", 28597, u"\u2018\u039D\u03AF\u03BA\u03BF\u03C2\u2019",
     Bytes({'\'', 0xCD, 0xDF, 0xEA, 0xEF, 0xF2, '\''}), false, Bytes({'?', 0xCD, 0xDF, 0xEA, 0xEF, 0xF2, '?'}),
     u"'\u039D\u03AF\u03BA\u03BF\u03C2'"},
    {"Greek1987_EuroDrachmaYpogegrammeni_28597", 28597, u"12 \u20AC \u20AF \u037A", "12 ? ? ?", true, "12 ? ? ?",
     u"12 ? ? ?"},
    {"Greek1987_Latin_28597", 28597, u"Jean-Luc B\u0153uf, 12 \u20AC", "Jean-Luc Bouf, 12 ?", true,
     "Jean-Luc B?uf, 12 ?", u"Jean-Luc Bouf, 12 ?"},
    {"Greek1987_ModifierLetters_28597", 28597, u"\u02BD\u0391\u02BC", Bytes({0xA1, 0xC1, 0xA2}), false,
     Bytes({0xA1, 0xC1, 0xA2}), u"\u02BD\u0391\u02BC"},
    {"Hebrew_MiddleDot_28598", 28598, u"\u05D3\u00B7\u05DB", Bytes({0xE3, 0xB7, 0xEB}), false,
     Bytes({0xE3, 0xB7, 0xEB}), u"\u05D3\u00B7\u05DB"},
    {"Hebrew_Bullet_28598", 28598, u"\u2022 \u05D3", Bytes({'.', ' ', 0xE3}), false, Bytes({'?', ' ', 0xE3}),
     u". \u05D3"},
    {"MacBig5_Euro_10002", 10002, u"\u53F0 \u20AC", Bytes({0xA5, 0x78, ' ', '?'}), true,
     Bytes({0xA5, 0x78, ' ', '?'}), u"\u53F0 ?"},
    {"MacBig5_SingleBytes_10002", 10002, u"\u00A9\u2122\u2026\u53F0", Bytes({0xFD, 0xFE, 0xFF, 0xA5, 0x78}), false,
     Bytes({0xFD, 0xFE, 0xFF, 0xA5, 0x78}), u"\u00A9\u2122\u2026\u53F0"},
    {"EucJp_MinusWaveDash_20932", 20932, u"03\u22121234\u22125678 9\u301C5",
     Bytes({'0', '3', 0xA1, 0xDD, '1', '2', '3', '4', 0xA1, 0xDD, '5', '6', '7', '8', ' ', '9', 0xA1, 0xC1, '5'}),
     false,
     Bytes({'0', '3', 0xA1, 0xDD, '1', '2', '3', '4', 0xA1, 0xDD, '5', '6', '7', '8', ' ', '9', 0xA1, 0xC1, '5'}),
     u"03\u22121234\u22125678 9\u301C5"},
    {"EucJp_FullwidthMinusTilde_20932", 20932, u"03\uFF0D1234 9\uFF5E5", "03?1234 9?5", true, "03?1234 9?5",
     u"03?1234 9?5"},
    {"EucJp_VendorKanji_20932", 20932, u"\u9AD9\u6A4B \u5C71\uFA11", Bytes({'?', 0xB6, 0xB6, ' ', 0xBB, 0xB3, '?'}),
     true, Bytes({'?', 0xB6, 0xB6, ' ', 0xBB, 0xB3, '?'}), u"?\u6A4B \u5C71?"},
    {"EucJp_IbmKanjiAsJis0212_20932", 20932, u"\u4E28", Bytes({0xB0, 0x29}), false, Bytes({0xB0, 0x29}), u"\u4E28"},
};

class EditionTest : public ::testing::TestWithParam<EditionRow> {};

TEST_P(EditionTest, WritesAndReadsAsWindows) {
    const EditionRow& c = GetParam();
    BOOL used = !c.usedDefault;
    EXPECT_EQ(Hex(ToMb(c.cp, c.text, 0, &used)), Hex(c.bytes));
    EXPECT_EQ(used != FALSE, c.usedDefault);
    used = FALSE;
    EXPECT_EQ(Hex(ToMb(c.cp, c.text, WC_NO_BEST_FIT_CHARS, &used)), Hex(c.exact));
    EXPECT_EQ(used != FALSE, c.usedDefault || c.exact != c.bytes);
    EXPECT_TRUE(ToWide(c.cp, c.bytes) == c.reads) << "decoding " << Hex(c.bytes);
    EXPECT_TRUE(ToWide(c.cp, c.bytes, MB_ERR_INVALID_CHARS) == c.reads) << "decoding strictly " << Hex(c.bytes);
}

INSTANTIATE_TEST_SUITE_P(CodePages, EditionTest, ::testing::ValuesIn(kEditions),
                         [](const auto& info) { return std::string(info.param.name); });

// Windows' WC_NO_BEST_FIT_CHARS writes a character only where the code page reads its bytes
// back as that character. Over the whole BMP, for every table code page.
TEST(CodePageRoundTrip, EveryCharacterWrittenWithoutBestFitReadsBackAsItself) {
    for (const UINT cp : {1252u, 20127u, 28591u, 28592u, 28593u, 28594u, 28595u, 28596u, 28597u, 28598u, 28599u,
                          28605u, 932u, 20932u, 10002u, 51949u, 20936u}) {
        if (MissingUnderWine(cp)) continue;
        size_t written = 0;
        std::vector<std::string> wrong;
        for (unsigned u = 1; u <= 0xFFFF; ++u) {
            if (u >= 0xD800 && u <= 0xDFFF) continue;
            const std::u16string text(1, static_cast<char16_t>(u));
            BOOL used = FALSE;
            const std::string bytes = ToMb(cp, text, WC_NO_BEST_FIT_CHARS, &used);
            if (used || bytes.rfind("FAIL", 0) == 0) continue;
            ++written;
            const std::u16string back = ToWide(cp, bytes);
            if (back != text && wrong.size() < 8) {
                char unit[8];
                std::snprintf(unit, sizeof unit, "U+%04X", u);
                wrong.push_back(std::string(unit) + " as " + Hex(bytes));
            }
            if (back != text && wrong.size() == 8) wrong.push_back("...");
        }
        EXPECT_GT(written, 0u) << "code page " << cp;
        EXPECT_TRUE(wrong.empty()) << "code page " << cp << " reads back otherwise: " << ::testing::PrintToString(wrong);
    }
}

// Realistic private texts: names, addresses and phone numbers in the scripts of the
// character-set table.
struct ScriptTexts {
    const char* script;
    std::vector<std::u16string> texts;
};
const std::vector<ScriptTexts> kScripts = {
    {"ascii", {u"John Smith", u"+1 (555) 010-2030", u"4111 1111 1111 1111", u"221B Baker St., London NW1 6XE"}},
    {"latin",
     {u"M\u00FCller, J\u00FCrgen", u"Fran\u00E7ois Lef\u00E8vre", u"\u0141\u00F3d\u017A, ul. \u017Bwirki 3",
      u"\u00C7a\u011Flar \u015Eahin", u"\u0150rs\u00E9g \u0171t 5", u"\u0100dolfs B\u0113rzi\u0146\u0161",
      u"\u0126amrun, \u010Aens"}},
    {"cyrillic",
     {u"\u0418\u0432\u0430\u043D \u041F\u0435\u0442\u0440\u043E\u0432",
      u"\u041C\u043E\u0441\u043A\u0432\u0430, \u0443\u043B. \u0422\u0432\u0435\u0440\u0441\u043A\u0430\u044F 7"}},
    {"greek",
     {u"\u0393\u03B9\u03CE\u03C1\u03B3\u03BF\u03C2 "
      u"\u03A0\u03B1\u03C0\u03B1\u03B4\u03CC\u03C0\u03BF\u03C5\u03BB\u03BF\u03C2"}},
    {"hebrew", {u"\u05D3\u05D5\u05D3 \u05DB\u05D4\u05DF, \u05EA\u05DC \u05D0\u05D1\u05D9\u05D1"}},
    {"arabic", {u"\u0645\u062D\u0645\u062F \u0639\u0644\u064A 12"}},
    {"japanese",
     {u"\u5C71\u7530\u592A\u90CE", u"\u6771\u4EAC\u90FD\u6E2F\u533A\u829D\u516C\u5712 4-2-8",
      u"\u30BF\u30CA\u30AB \u30CF\u30CA\u30B3", u"\u3055\u3068\u3046 \u3072\u308D\u3057 090-1234-5678"}},
    {"korean",
     {u"\uAE40\uBBFC\uC900", u"\uC11C\uC6B8\uD2B9\uBCC4\uC2DC \uC885\uB85C\uAD6C 1\uAC00",
      u"\uBC15\uC11C\uC5F0 010-1234-5678"}},
    {"simplified",
     {u"\u738B\u5C0F\u660E", u"\u5317\u4EAC\u5E02\u671D\u9633\u533A\u5EFA\u56FD\u8DEF 88\u53F7",
      u"\u5F20\u4F1F 138-0013-8000"}},
    {"traditional",
     {u"\u9673\u5FD7\u660E", u"\u81FA\u5317\u5E02\u4FE1\u7FA9\u8DEF\u4E94\u6BB5 7\u865F",
      u"\u6797\u7F8E\u73B2 0912-345-678"}},
};

// Every code page of the character-set table. The stateful ones take flags 0 only, so Windows
// cannot say whether a best fit or a default was used: they are driven with the scripts they
// carry, where a text either converts exactly or has a '?' that was not in it.
struct TableCodePage {
    UINT cp;
    std::vector<std::string> scripts;  // empty: every script
};
const std::vector<TableCodePage> kTableCodePages = {
    {20127, {}},
    {65001, {}},
    {28591, {}},
    {28592, {}},
    {28593, {}},
    {28594, {}},
    {28595, {}},
    {28596, {}},
    {28597, {}},
    {28598, {}},
    {28599, {}},
    {28605, {}},
    {20932, {}},
    {51949, {}},
    {10002, {}},
    {932, {}},
    {20936, {}},
    {50220, {"ascii", "japanese"}},
    {50225, {"ascii", "korean"}},
    {50227, {"ascii", "simplified"}},
    {50229, {"ascii", "traditional"}},
    {52936, {"ascii", "simplified"}},
};

bool IsStatefulCodePage(UINT cp) { return cp == 50220 || cp == 50225 || cp == 50227 || cp == 50229 || cp == 52936; }

size_t CountQuestionMarks(const std::u16string& s) { return std::count(s.begin(), s.end(), u'?'); }

TEST(CodePageRoundTrip, TextsWithoutDefaultCharactersComeBack) {
    for (const TableCodePage& page : kTableCodePages) {
        if (MissingUnderWine(page.cp)) continue;
        size_t exact = 0;
        for (const ScriptTexts& script : kScripts) {
            if (!page.scripts.empty() &&
                std::find(page.scripts.begin(), page.scripts.end(), script.script) == page.scripts.end())
                continue;
            for (const std::u16string& text : script.texts) {
                std::string bytes;
                bool usedDefault = false;
                if (page.cp == CP_UTF8) {
                    bytes = ToMb(page.cp, text);
                } else if (IsStatefulCodePage(page.cp)) {
                    bytes = ToMb(page.cp, text);
                    usedDefault = CountQuestionMarks(ToWide(page.cp, bytes)) > CountQuestionMarks(text);
                } else {
                    BOOL used = FALSE;
                    bytes = ToMb(page.cp, text, WC_NO_BEST_FIT_CHARS, &used);
                    usedDefault = used != FALSE;
                }
                ASSERT_EQ(bytes.rfind("FAIL", 0), std::string::npos) << page.cp << " " << script.script;
                if (usedDefault) continue;
                ++exact;
                EXPECT_TRUE(ToWide(page.cp, bytes) == text)
                    << "code page " << page.cp << ", " << script.script << " text, bytes " << Hex(bytes);
            }
        }
        EXPECT_GT(exact, 0u) << "code page " << page.cp << " converted no text exactly";
    }
}

TEST(WideCharToMultiByte, ReportsAndReplacesTheDefaultCharacter) {
    BOOL used = TRUE;
    EXPECT_EQ(ToMb(1252, u"abc", 0, &used), "abc");
    EXPECT_FALSE(used);
    EXPECT_EQ(ToMb(1252, u"a\u6771", 0, &used), "a?");
    EXPECT_TRUE(used);
    EXPECT_EQ(ToMb(1252, u"a\u6771", 0, &used, "*"), "a*");
    EXPECT_TRUE(used);
    EXPECT_EQ(ToMb(1252, u"a\u6771", WC_NO_BEST_FIT_CHARS), "a?");
}

TEST(WideCharToMultiByte, TerminatorIsCountedOnlyForMinusOne) {
    char buffer[16];
    EXPECT_EQ(WideCharToMultiByte(1252, 0, pal::W(u"abc"), -1, nullptr, 0, nullptr, nullptr), 4);
    EXPECT_EQ(WideCharToMultiByte(1252, 0, pal::W(u"abc"), -1, buffer, sizeof buffer, nullptr, nullptr), 4);
    EXPECT_EQ(std::string(buffer, 4), std::string("abc\0", 4));
    EXPECT_EQ(WideCharToMultiByte(1252, 0, pal::W(u"abc"), 3, nullptr, 0, nullptr, nullptr), 3);
    // An embedded zero is converted like any other unit.
    EXPECT_EQ(ToMb(1252, std::u16string(u"a\0b", 3)), std::string("a\0b", 3));
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", -1, nullptr, 0), 4);
}

TEST(WideCharToMultiByte, FailsWithTheWin32Errors) {
    char buffer[8];
    struct Case {
        const char* what;
        UINT cp;
        DWORD flags;
        LPCWSTR src;
        int srcLen;
        LPSTR dst;
        int dstLen;
        DWORD error;
    };
    const Case cases[] = {
        {"unknown code page", 12345, 0, pal::W(u"abc"), 3, buffer, 8, ERROR_INVALID_PARAMETER},
        {"empty source", 1252, 0, pal::W(u"abc"), 0, buffer, 8, ERROR_INVALID_PARAMETER},
        {"null source", 1252, 0, nullptr, 3, buffer, 8, ERROR_INVALID_PARAMETER},
        {"negative buffer size", 1252, 0, pal::W(u"abc"), 3, buffer, -1, ERROR_INVALID_PARAMETER},
        {"null buffer with a size", 1252, 0, pal::W(u"abc"), 3, nullptr, 8, ERROR_INVALID_PARAMETER},
        {"buffer too small", 1252, 0, pal::W(u"abc"), 3, buffer, 2, ERROR_INSUFFICIENT_BUFFER},
        {"terminator does not fit", 1252, 0, pal::W(u"abc"), -1, buffer, 3, ERROR_INSUFFICIENT_BUFFER},
        {"double-byte result too small", 932, 0, pal::W(u"\u6771"), 1, buffer, 1, ERROR_INSUFFICIENT_BUFFER},
        {"unknown flag", 1252, 0x1000, pal::W(u"abc"), 3, buffer, 8, ERROR_INVALID_FLAGS},
        {"unpaired surrogate, strict UTF-8", CP_UTF8, WC_ERR_INVALID_CHARS, pal::W(u"a\xD800"), 2, buffer, 8,
         ERROR_NO_UNICODE_TRANSLATION},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(c.cp, c.flags, c.src, c.srcLen, c.dst, c.dstLen, nullptr, nullptr), 0) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST(WideCharToMultiByte, Utf8ReplacesUnpairedSurrogates) {
    EXPECT_EQ(Hex(ToMb(CP_UTF8,
                       u"a\xD800"
                       u"b")),
              Hex(Bytes({'a', 0xEF, 0xBF, 0xBD, 'b'})));
}

TEST(MultiByteToWideChar, InvalidBytesBecomeTheDefaultOrFailWhenAsked) {
    EXPECT_TRUE(ToWide(CP_UTF8, Bytes({'a', 0xFF, 'b'})) == u"a\uFFFDb");
    EXPECT_TRUE(ToWide(932, Bytes({'a', 0x82})) == u"a\u30FB") << "a lone lead byte at the end";
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, "a\x82", 2, nullptr, 0), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
}

TEST(MultiByteToWideChar, FailsWithTheWin32Errors) {
    WCHAR buffer[8];
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(12345, 0, "abc", 3, buffer, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 0, buffer, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(1252, 0, "abc", 3, buffer, 2), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST(AnsiCodePage, IsWindows1252UnlessConfigured) {
    if (const char* configured = std::getenv("VXPAL_ANSI_CODEPAGE")) {
        // The child run below: CP_ACP follows the variable.
        EXPECT_EQ(GetACP(), static_cast<UINT>(std::atoi(configured)));
        EXPECT_EQ(Hex(ToMb(CP_ACP, u"\u6771")), Hex(ToMb(GetACP(), u"\u6771")));
        EXPECT_EQ(Hex(ToMb(CP_THREAD_ACP, u"\u6771")), Hex(ToMb(GetACP(), u"\u6771")));
        return;
    }
    EXPECT_EQ(GetACP(), 1252u);
    EXPECT_EQ(Hex(ToMb(CP_ACP, u"Caf\u00E9")), Hex(Bytes({'C', 'a', 'f', 0xE9})));
    // The thread's ANSI code page: the process's, for a thread that never changed its locale.
    EXPECT_EQ(Hex(ToMb(CP_THREAD_ACP, u"Caf\u00E9")), Hex(Bytes({'C', 'a', 'f', 0xE9})));
    EXPECT_TRUE(ToWide(CP_THREAD_ACP, Bytes({'C', 'a', 'f', 0xE9})) == u"Caf\u00E9");
    EXPECT_FALSE(IsValidCodePage(CP_ACP));
    EXPECT_FALSE(IsValidCodePage(CP_THREAD_ACP));
    EXPECT_TRUE(IsValidCodePage(932));
    EXPECT_FALSE(IsValidCodePage(12345));
}

#if !defined(_WIN32)
// The variable is read once per process, so the configured case runs in a child.
TEST(AnsiCodePage, FollowsTheEnvironmentVariable) {
    if (std::getenv("VXPAL_ANSI_CODEPAGE")) GTEST_SKIP() << "this is the child run";
    // /proc/self/exe in the shell's command line would name the shell: resolve it here.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string child = "VXPAL_ANSI_CODEPAGE=932 '" + std::string(self) +
                              "' --gtest_filter=AnsiCodePage.IsWindows1252UnlessConfigured"
                              " >/dev/null 2>&1";
    EXPECT_EQ(std::system(child.c_str()), 0);
}
#endif

// Each thread converts with its own converters; results must not bleed between threads.
TEST(CodePageThreads, ConcurrentConversionsKeepTheirOwnState) {
    struct Job {
        UINT cp;
        std::u16string text;
        std::string bytes;
    };
    std::vector<Job> jobs;
    for (const KnownBytes& k : kKnownBytes)
        if (!MissingUnderWine(k.cp)) jobs.push_back({k.cp, k.text, k.bytes});
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 200; ++round)
                for (size_t i = 0; i < jobs.size(); ++i) {
                    const Job& job = jobs[(i + static_cast<size_t>(t) * 7) % jobs.size()];
                    if (ToMb(job.cp, job.text) != job.bytes) ++mismatches;
                }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
