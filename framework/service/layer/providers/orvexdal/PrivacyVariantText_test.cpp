/*
 * Checks the canonical form two ways. Named tables pin what given texts and keys become. A
 * randomized test compares the module against a slow reference that works on code points. The
 * reference undoes escapes (RefEscapes), folds width and case, drops separators inside long digit
 * runs (RefFold) and trims key ends (RefTrim). In each random round the reference keys must come
 * back unchanged from CanonicalKey. They must also find the same hits in the module's canonical
 * text, scanned by the production engine, as std::u32string::find finds in the reference text.
 */
#include "framework/service/layer/providers/orvexdal/PrivacyVariantText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "common/pal/win32api.h"
#include "framework/service/Common/Interfaces/SrvFrwk_MatchVariants.h"
#include "framework/service/layer/providers/orvexdal/scanner/PrivacyStringScan.h"

namespace mv = SrvFrwk::MatchVariants;
using PrivacyVariant::AppendCanonicalText;
using PrivacyVariant::CanonicalKey;
using PrivacyVariant::Reading;

namespace {

// Encodes code points as UTF-16, splitting anything above U+FFFF into a surrogate pair; for
// U+1F600, 0xF600 >> 10 is 0x3D, giving 0xD83D, and 0xF600 & 0x3FF is 0x200, giving 0xDE00.
std::u16string Utf16(const std::u32string& _s) {
    std::u16string out;
    for (char32_t c : _s) {
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    return out;
}

// UTF-8 through the platform layer's converter, not the one under test.
std::string Utf8(const std::u32string& _s) { return pal::ToUtf8(Utf16(_s)); }

// Runs the UTF-8 reading alone (no UTF-16 pass) and returns only the appended canonical text, so
// each table row compares one piece with no kPieceBreak in it.
std::string Narrow(const std::string& _bytes, uint32_t _dwVariants) {
    std::string out;
    AppendCanonicalText(reinterpret_cast<const uint8_t*>(_bytes.data()), _bytes.size(), Reading::kNarrow, false,
                        _dwVariants, out);
    return out;
}

// The canonical form, one named row each: what a text becomes under the given variants.
struct TextCase {
    // Printed with a failed expectation so the failing row can be told apart.
    const char* name;
    // The MatchVariants bits the row is canonicalized under.
    uint32_t variants;
    // Code points, turned into UTF-8 bytes by Utf8 before they are read.
    std::u32string in;
    // The exact canonical bytes expected, including raw UTF-8 for characters that stay.
    std::string out;
};
// The rows fix the separator rule. "555-01" (5 digits) and "34-5678" (6 digits) keep their
// separators, while "555-0134" (7 digits) loses them. A parenthesis before the first digit, or a
// period after the last one, stays because only separators between two digits are dropped. Without
// kWidth, full-width digits are not digits, so the run in "０９０-1234-5678" starts at '1' and the
// '-' before it stays.
const TextCase kTextCases[] = {
    {"SeparatorsDropBetweenDigits", mv::kSeparators, U"call 555-0134 now", "call 5550134 now"},
    {"ParenthesesAndSpace", mv::kSeparators, U"(555) 0134", "(5550134"},
    {"ThreeSeparatorsStillOneGap", mv::kSeparators, U"555 - 0134", "5550134"},
    {"FourSeparatorsEndTheRun", mv::kSeparators, U"555 -- 0134", "555 -- 0134"},
    {"ShortDigitTextKeepsSeparators", mv::kSeparators, U"12-34 and 5/6", "12-34 and 5/6"},
    {"SeparatorAfterLastDigitStays", mv::kSeparators, U"4111 1111 1111 1111. Thanks", "4111111111111111. Thanks"},
    {"LetterEndsTheRun", mv::kSeparators, U"555-01a34-5678", "555-01a34-5678"},
    {"FullWidthSeparators", mv::kSeparators, U"555\uFF0D0134\u3000x", "5550134\u3000x"},
    {"WidthOffKeepsFullWidthDigits", mv::kSeparators, U"\uFF10\uFF19\uFF10-1234-5678",
     "\xEF\xBC\x90\xEF\xBC\x99\xEF\xBC\x90-12345678"},
    {"CaseFoldsUnicode", mv::kCase, U"EMILY \u00C9MILE \u03A3\u03C2 \u0130",
     "emily \xC3\xA9mile \xCF\x83\xCF\x83 \xC4\xB0"},
    {"WidthAsciiAndSpace", mv::kWidth, U"\uFF25\uFF4D\uFF49\uFF4C\uFF59\u3000\uFF10\uFF19", "Emily 09"},
    {"WidthKatakanaWithSoundMarks", mv::kWidth, U"\uFF94\uFF8F\uFF80\uFF9E \uFF8A\uFF9F", "\u30E4\u30DE\u30C0 \u30D1"},
    {"WidthJapanesePhone", mv::kWidth | mv::kSeparators,
     U"\uFF10\uFF19\uFF10\u2212\uFF11\uFF12\uFF13\uFF14\u2212\uFF15\uFF16\uFF17\uFF18", "09012345678"},
    {"JsonEscapes", mv::kEscapes, U"Zo\\u00e9 \\u0041\\uD83D\\uDE00!", "Zo\xC3\xA9 A\xF0\x9F\x98\x80!"},
    {"JsonEscapedBackslashIsNoEscape", mv::kEscapes, U"a\\\\u0041", "a\\u0041"},
    {"JsonLoneSurrogateIsNoCharacter", mv::kEscapes, U"x\\uD83Dy\\uDE00z", "x\xFEy\xFEz"},
    {"JsonBrokenEscapeStaysText", mv::kEscapes, U"\\u00g9 \\x41", "\\u00g9 \\x41"},
    {"HtmlReferences", mv::kEscapes, U"Zo&#233; Zo&#xE9; &#X41;", "Zo\xC3\xA9 Zo\xC3\xA9 A"},
    {"HtmlWithoutSemicolonOrZeroStaysText", mv::kEscapes, U"&#233 &#0; &#; &#x; &amp;", "&#233 &#0; &#; &#x; &amp;"},
    {"EscapedDigitsJoinTheRun", mv::kEscapes | mv::kSeparators, U"&#53;55-01\\u00334", "5550134"},
    {"EscapedFullWidthThenFolded", mv::kAll, U"\\uFF25MILY &#x4A;ohnson", "emily johnson"},
    {"NoVariantNoChange", mv::kEscapes, U"Emily 555-0134", "Emily 555-0134"},
};

// Each row reports its name on failure, so one bad row does not hide the others.
TEST(PrivacyVariantText, CanonicalTextTable) {
    for (const auto& c : kTextCases) EXPECT_EQ(Narrow(Utf8(c.in), c.variants), c.out) << c.name;
}

// The readings are checked on "EMILY" encoded as UTF-16LE at even and at odd offsets, and on UTF-8
// that breaks partway through.
TEST(PrivacyVariantText, ReadingsOfTheScannedBytes) {
    // Undecodable bytes become a mark no key holds; UTF-16LE is read at both offsets only when
    // asked and the data holds a zero byte; instant messages are UTF-16LE from offset 0.
    const std::u16string wide = u"EMILY";
    std::string bytes;
    // Each ASCII character followed by a zero byte is its UTF-16LE form.
    for (char16_t u : wide) bytes += {static_cast<char>(u), '\0'};
    std::string out;
    AppendCanonicalText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), Reading::kWide, false, mv::kCase,
                        out);
    EXPECT_EQ(out, "emily");
    out.clear();
    // One leading byte puts the UTF-16LE at an odd offset, which only the offset-1 reading can
    // recover.
    const std::string odd = "x" + bytes;
    AppendCanonicalText(reinterpret_cast<const uint8_t*>(odd.data()), odd.size(), Reading::kNarrow, true, mv::kCase,
                        out);
    EXPECT_NE(out.find("emily"), std::string::npos) << "odd offset";
    // Three readings (UTF-8, UTF-16LE at 0, UTF-16LE at 1) make three pieces and so two breaks.
    EXPECT_EQ(std::count(out.begin(), out.end(), PrivacyVariant::kPieceBreak), 2);
    out.clear();
    // With _bWideToo false only the UTF-8 reading runs, and it sees "E\0M\0..." with zero bytes
    // between the letters.
    AppendCanonicalText(reinterpret_cast<const uint8_t*>(odd.data()), odd.size(), Reading::kNarrow, false, mv::kCase,
                        out);
    EXPECT_EQ(out.find("emily"), std::string::npos) << "UTF-16 not enabled";
    // 0xC9 followed by 'l' is not a valid lead-and-continuation pair, and 0xE3 0x81 is cut off at
    // the end. Each byte that does not decode becomes its own kNoCharacter, so the cut-off
    // sequence gives two.
    EXPECT_EQ(Narrow("Em\xC9ly \xE3\x81", mv::kCase), "em\xFEly \xFE\xFE");
}

// One row of the key table, read as for TextCase; text is the UTF-16 a private item holds.
struct KeyCase {
    const char* name;
    uint32_t variants;
    std::u16string text;
    std::string key;
};
// Under kSeparators a key is trimmed at both ends, so "(555) 0134" loses its parenthesis, which
// the same text keeps. With kCase alone, the spaces at the ends stay. Escape sequences are kept
// literally even under kAll.
const KeyCase kKeyCases[] = {
    {"PhoneLosesSeparators", mv::kAll, u"555-0134", "5550134"},
    {"ParenthesesAroundTrimmed", mv::kAll, u"(555) 0134", "5550134"},
    {"CardDigitsOnly", mv::kAll, u"4111 1111 1111 1111", "4111111111111111"},
    {"ShortDigitsKeepSeparators", mv::kAll, u"12-34", "12-34"},
    {"NameFolded", mv::kAll, u"Emily Johnson", "emily johnson"},
    {"EscapesNeverReadInKeys", mv::kAll, u"A\\u0042&#67;", "a\\u0042&#67;"},
    {"CaseOnlyKeepsSeparators", mv::kCase, u" 555-0134 ", " 555-0134 "},
    {"FullWidthPhone", mv::kAll, u"\uFF10\uFF19\uFF10\u2212\uFF11\uFF12\uFF13\uFF14\u2212\uFF15\uFF16\uFF17\uFF18",
     "09012345678"},
};

// Each row reports its name on failure.
TEST(PrivacyVariantText, CanonicalKeyTable) {
    for (const auto& c : kKeyCases) EXPECT_EQ(CanonicalKey(c.text, c.variants), c.key) << c.name;
}

// ---------------------------------------------------------------------------------------
// A slow reference: decode everything into code points, undo escapes by index, fold, drop
// the separators of long digit runs, and search with find.

std::u32string RefEscapes(const std::u32string& s) {
    // The reference escape decoder works by index over code points. 0xFFFFFFFF marks a lone
    // surrogate, the counterpart of kNoCharacter.
    std::u32string out;
    // The value of a hex digit, or -1.
    auto hex = [](char32_t c) {
        return (c >= '0' && c <= '9')   ? int(c - '0')
               : (c >= 'a' && c <= 'f') ? int(c - 'a' + 10)
               : (c >= 'A' && c <= 'F') ? int(c - 'A' + 10)
                                        : -1;
    };
    // Reads exactly four hex digits starting at i into v; false if fewer than four remain or any
    // one is not hex.
    auto hex4 = [&](size_t i, uint32_t& v) {
        if (i + 4 > s.size()) return false;
        v = 0;
        for (size_t k = i; k < i + 4; ++k) {
            if (hex(s[k]) < 0) return false;
            v = v * 16 + hex(s[k]);
        }
        return true;
    };
    for (size_t i = 0; i < s.size();) {
        uint32_t v = 0, w = 0;
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out.push_back('\\');
            i += 2;
        } else if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'u' && hex4(i + 2, v)) {
            if (v >= 0xD800 && v <= 0xDBFF) {
                if (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u' && hex4(i + 8, w) && w >= 0xDC00 &&
                    w <= 0xDFFF) {
                    out.push_back(0x10000 + ((v - 0xD800) << 10) + (w - 0xDC00));
                    i += 12;
                } else {
                    // A high surrogate without its partner consumes only its own six characters;
                    // what follows is read anew.
                    out.push_back(0xFFFFFFFF);
                    i += 6;
                }
            } else {
                // A low surrogate on its own is also marked undecodable.
                out.push_back(v >= 0xDC00 && v <= 0xDFFF ? 0xFFFFFFFF : v);
                i += 6;
            }
        } else if (s[i] == '&' && i + 2 < s.size() && s[i + 1] == '#') {
            // "&#x" or "&#X" selects hex digits; otherwise the digits must be decimal.
            const bool bHex = s[i + 2] == 'x' || s[i + 2] == 'X';
            size_t k = i + (bHex ? 3 : 2);
            uint64_t value = 0;
            size_t digits = 0;
            // At most 6 hex or 7 decimal digits are read. A longer number then sees a digit where
            // ';' must be, and stays text.
            while (k < s.size() && (bHex ? hex(s[k]) >= 0 : (s[k] >= '0' && s[k] <= '9')) &&
                   digits < (bHex ? 6u : 7u)) {
                value = value * (bHex ? 16 : 10) + hex(s[k]);
                ++k;
                ++digits;
            }
            // A reference needs at least one digit, a closing ';', and a value from 1 to 0x10FFFF
            // outside the surrogates. Otherwise only the '&' is copied and scanning resumes after
            // it, so "&#0;", "&#;" and "&#233" stay text.
            if (digits && k < s.size() && s[k] == ';' && value && value <= 0x10FFFF &&
                !(value >= 0xD800 && value <= 0xDFFF)) {
                out.push_back(static_cast<char32_t>(value));
                i = k + 1;
            } else {
                out.push_back(s[i++]);
            }
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

// Width then case per character, then the separator pass over the folded result. Folding comes
// first, so full-width digits count in runs under kWidth.
std::u32string RefFold(const std::u32string& s, uint32_t variants) {
    std::u32string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // The undecodable mark is never folded.
        if (c != 0xFFFFFFFF && (variants & mv::kWidth)) {
            c = PrivacyVariant::FoldWidth(c);
            // A half-width sound mark after a kana that takes it makes one character.
            if (s[i] >= 0xFF66 && s[i] <= 0xFF9D && i + 1 < s.size() && (s[i + 1] == 0xFF9E || s[i + 1] == 0xFF9F)) {
                // Katakana that have a voiced form one code point above the plain one.
                const std::u32string voiced =
                    U"\u30AC\u30AE\u30B0\u30B2\u30B4\u30B6\u30B8\u30BA\u30BC\u30BE\u30C0"
                    U"\u30C2\u30C5\u30C7\u30C9\u30D0\u30D3\u30D6\u30D9\u30DC\u30F4";
                // Katakana whose semi-voiced form is two code points above the plain one.
                const std::u32string semi = U"\u30D1\u30D4\u30D7\u30DA\u30DD";
                // ﾀ folds to U+30BF, and with ﾞ the result is U+30C0 (ダ). ﾊ folds to U+30CF, and
                // with ﾟ the result is U+30D1 (パ).
                const char32_t candidate = c + (s[i + 1] == 0xFF9E ? 1 : 2);
                // ウ (U+30A6) with the voiced mark is the exception: ヴ is U+30F4, not the next code
                // point.
                const bool ok = s[i + 1] == 0xFF9E
                                    ? (voiced.find(c == 0x30A6 ? 0x30F4 : candidate) != std::u32string::npos)
                                    : semi.find(candidate) != std::u32string::npos;
                // When the pair does not combine, the mark stays and is folded on its own in the
                // next step.
                if (ok) {
                    c = c == 0x30A6 ? 0x30F4 : candidate;
                    ++i;
                }
            }
        }
        // Case folds after width, so full-width Ｅ becomes E and then e.
        if (c != 0xFFFFFFFF && (variants & mv::kCase)) c = PrivacyVariant::FoldCase(c);
        out.push_back(c);
    }
    // Without kSeparators nothing is dropped and nothing else remains to do.
    if (!(variants & mv::kSeparators)) return out;
    std::u32string result;
    for (size_t i = 0; i < out.size();) {
        if (!(out[i] >= '0' && out[i] <= '9')) {
            result.push_back(out[i++]);
            continue;
        }
        // The run: digits with separator runs of at most 3 between them.
        size_t end = i, digits = 0, k = i;
        // end always stays just after the last digit taken, so separators that trail the run are
        // not part of it.
        while (k < out.size()) {
            if (out[k] >= '0' && out[k] <= '9') {
                ++digits;
                end = ++k;
                continue;
            }
            // At most four separators are counted; a fourth proves the gap too long.
            size_t n = 0;
            while (k + n < out.size() && n < 4 && PrivacyVariant::IsSeparator(out[k + n])) ++n;
            // The run ends at a non-separator, at a gap of more than three, or at a gap not
            // followed by a digit. In "555 -- 0134" the gap is four, so "555" is a three-digit run
            // and keeps its form.
            if (n == 0 || n > 3 || k + n >= out.size() || !(out[k + n] >= '0' && out[k + n] <= '9')) break;
            k += n;
        }
        // A run below kMinSeparatedDigits is copied whole, separators included; a longer one keeps
        // only its digits.
        for (size_t j = i; j < end; ++j)
            if (digits < mv::kMinSeparatedDigits || (out[j] >= '0' && out[j] <= '9')) result.push_back(out[j]);
        i = end;
    }
    return result;
}

// Keys lose separators at both ends, as CanonicalKey does under kSeparators.
std::u32string RefTrim(std::u32string s) {
    while (!s.empty() && PrivacyVariant::IsSeparator(s.front())) s.erase(0, 1);
    while (!s.empty() && PrivacyVariant::IsSeparator(s.back())) s.pop_back();
    return s;
}

// Randomized agreement between module and reference over 3000 rounds.
TEST(PrivacyVariantText, EngineOnCanonicalTextAgreesWithSlowReference) {
    // Random texts over an alphabet rich in what the variants touch; keys cut from other texts
    // or from the text itself (so that hits happen), in random spellings.
    const std::u32string alphabet =
        U"0123456789055---  ..//()aAbBeEmMyY\u00E9\u00C9\u03A3\u03C3\u03C2\uFF10\uFF11\uFF15\uFF21\uFF41\u3000"
        U"\uFF0D\u2212\uFF76\uFF9E\uFF8A\uFF9F\u30AB\u30AC\u30D1\u5C71\uAC00\U0001F600\\u&#x;";
    // Escape pieces cover a decimal digit, an accented letter, both reference forms, a surrogate
    // pair and an escaped backslash.
    const std::u32string escapes[] = {U"\\u0035", U"\\u00e9", U"&#53;", U"&#xC9;", U"\\uD83D\\uDE00", U"\\\\u0041"};
    // A fixed seed makes every failure reproducible round by round.
    std::mt19937 rng(2026);
    // An index in [0, n).
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // Appends pieces until the length is reached, so the text can run past len by one piece.
    auto randomText = [&](size_t len) {
        std::u32string s;
        while (s.size() < len) {
            // A one-in-twelve chance each of an escape, a plain sentence and an order line;
            // otherwise one alphabet character.
            const size_t kind = pick(12);
            if (kind == 0)
                s += escapes[pick(std::size(escapes))];
            else if (kind == 1)
                s += U"The Quick Brown Fox & Co\\ (Plain Text) ";  // long plain stretches
            else if (kind == 2)
                s += U"Order 9876-6789-7 Shipped Today ";  // a long run inside plain text
            else
                s.push_back(alphabet[pick(alphabet.size())]);
        }
        return s;
    };
    // The rounds cycle through these sets, so each set gets one round in five.
    const uint32_t variantSets[] = {mv::kAll, mv::kSeparators, mv::kCase | mv::kWidth, mv::kEscapes | mv::kSeparators,
                                    mv::kAll & ~mv::kEscapes};
    CPrivacyStringScan scan(vxcf::ProductionEngine());
    ASSERT_EQ(scan.Initialize(), 0);
    size_t hits = 0, rounds = 0;
    for (int round = 0; round < 3000; ++round) {
        const uint32_t variants = variantSets[round % std::size(variantSets)];
        const std::u32string text = randomText(20 + pick(60));
        std::vector<std::u32string> keys;
        for (int k = 0; k < 6; ++k) {
            // Keys 0-2 are cut from the text, 4 to 13 characters starting at most nine before its
            // end. Keys 3-5 are random. Texts are at least 20 long, so size() - 8 is positive.
            std::u32string raw = k < 3 ? text.substr(pick(text.size() - 8), 4 + pick(10)) : randomText(4 + pick(10));
            // Keys are folded without escapes, since keys never read them, and trimmed only when
            // separators are dropped.
            keys.push_back(RefTrim(RefFold(raw, variants & ~mv::kEscapes)));
            if (!(variants & mv::kSeparators)) keys.back() = RefFold(raw, variants & ~mv::kEscapes);
        }
        // Reference
        const std::u32string canonicalRef = RefFold(RefEscapes(text), variants & ~0u);
        // With kEscapes the reference decodes first, so escaped digits join runs. Otherwise the
        // raw text is folded as it stands.
        const std::u32string refText = (variants & mv::kEscapes) ? canonicalRef : RefFold(text, variants);
        // Module: canonical keys through CanonicalKey, text through AppendCanonicalText, the
        // production engine in between.
        vxcf::KeyTable* table = nullptr;
        ASSERT_EQ(scan.CreateKeyTable(&table), 0);
        // Skipped keys stay false here and are never added, so the scanner must not report them
        // either.
        std::vector<bool> expected(keys.size());
        for (size_t k = 0; k < keys.size(); ++k) {
            // The raw key is what the item holds: rebuild it as UTF-16 and let the module fold it.
            const std::string key = Utf8(keys[k]);
            // Folding a key that is already canonical must give it back unchanged.
            EXPECT_EQ(CanonicalKey(Utf16(keys[k]), variants), key) << "a canonical key is canonical";
            // Keys under four bytes, or holding the undecodable mark in either form, are not added
            // to the table.
            if (key.size() < 4 || key.find('\xFE') != std::string::npos ||
                keys[k].find(0xFFFFFFFF) != std::u32string::npos)
                continue;
            // The key id is its index, which maps each match back to its slot in found.
            ASSERT_EQ(scan.AddKey(table, static_cast<uint32_t>(k), reinterpret_cast<const uint8_t*>(key.data()),
                                  static_cast<uint32_t>(key.size())),
                      0);
            // The expected hit is a plain substring search in code points over the reference text.
            expected[k] = refText.find(keys[k]) != std::u32string::npos;
        }
        const std::string bytes = Utf8(text);
        std::string canonical;
        // Narrow reading without the UTF-16 pass, so the result is one piece with no break in it.
        AppendCanonicalText(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), Reading::kNarrow, false,
                            variants, canonical);
        // The same characters as UTF-16LE (an instant message) read to the same canonical text.
        std::string wideBytes, wideCanonical;
        // UTF-16LE bytes, low byte first, as an instant message carries them.
        for (char16_t u : Utf16(text)) wideBytes += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
        AppendCanonicalText(reinterpret_cast<const uint8_t*>(wideBytes.data()), wideBytes.size(), Reading::kWide, false,
                            variants, wideCanonical);
        // Both readings of the same characters must give identical canonical bytes.
        EXPECT_EQ(wideCanonical, canonical) << "round " << round;
        vxcf::Result* result = nullptr;
        // result may come back null when nothing matched; the loop below allows for that.
        ASSERT_EQ(scan.StringScan(table, nullptr, reinterpret_cast<const uint8_t*>(canonical.data()),
                                  static_cast<uint32_t>(canonical.size()), &result),
                  0);
        std::vector<bool> found(keys.size());
        for (const vxcf::Match* m = result ? result->pHead : nullptr; m; m = m->pNext) found[m->dwKeyId] = true;
        // Result and table are freed every round, before the comparison.
        scan.FreeResult(result);
        scan.FreeKeyTable(table);
        for (size_t k = 0; k < keys.size(); ++k) {
            hits += expected[k];
            EXPECT_EQ(found[k], expected[k])
                << "round " << round << " variants " << variants << " key " << k << " [" << Utf8(keys[k]) << "] in ["
                << bytes << "] canonical [" << canonical << "]";
        }
        ++rounds;
    }
    scan.Terminate();
    // Total hits across all keys must exceed half the round count, so that the equality checks
    // above are not mostly about misses.
    EXPECT_GT(hits, rounds / 2) << "the keys cut from the texts must hit often, or the test proves little";
}

}  // namespace
