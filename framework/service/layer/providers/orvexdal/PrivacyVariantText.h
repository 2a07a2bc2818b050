// The canonical form behind "MatchVariants": private texts and scanned data are both brought
// to one spelling, and the canonical keys are searched in the canonical text with the same
// keyword scanner as the exact keys. A hit is a hit of the key's item.
//
// The canonical form is UTF-8 of the characters after, in this order:
//   escapes     JSON \uXXXX (a surrogate pair is one character; "\\" is a backslash) and HTML
//               &#NNN; / &#xHH; become their characters (scanned data only, never a key);
//   width       full-width ASCII forms and the ideographic space become ASCII, half-width
//               katakana (with its sound marks) becomes full-width katakana;
//   digits      every Unicode decimal digit becomes its ASCII digit (with separators or width;
//               the full-width ones with width only, above);
//   case        Unicode simple case folding;
//   separators  in a run of digits of at least kMinSeparatedDigits digits, the separator runs
//               (at most kMaxSeparatorRun characters) between digits are left out; a key also
//               loses separators at its ends.
// A byte that does not decode becomes kNoCharacter, which no key holds, so no match spans it;
// the pieces of one scanned block (one per reading) are joined by kPieceBreak.
//
// No variant lets a match step over a letter or digit: only separators (between digits)
// are ever left out.
//
// Threads: plain functions over caller-owned data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace PrivacyVariant {

constexpr char kNoCharacter = '\xFE';
constexpr char kPieceBreak = '\xFF';

// How the scanned bytes are read.
enum class Reading {
    kNarrow,  // UTF-8, which also reads every ASCII-compatible set's ASCII letters and digits
    kWide,    // UTF-16LE from offset 0 (instant messages)
};

// The canonical key of a private text under the variant bits _dwVariants (escapes ignored).
std::string CanonicalKey(const std::u16string& _szText, uint32_t _dwVariants);

// Appends to _rOut the canonical text of _pbData[0.._nSize). kNarrow reads the bytes as UTF-8
// and, when _bWideToo and the data holds a zero byte (UTF-16 of any ASCII character does), also
// as UTF-16LE from offsets 0 and 1; kWide reads UTF-16LE from offset 0 only.
void AppendCanonicalText(const uint8_t* _pbData, size_t _nSize, Reading _eReading, bool _bWideToo, uint32_t _dwVariants,
                         std::string& _rOut);

// Simple case folding of one code point.
char32_t FoldCase(char32_t _c);
// The width folding of one code point (half-width sound marks alone become U+309B/U+309C).
char32_t FoldWidth(char32_t _c);
// Whether the code point separates digit groups: space, tab - _ . / ( ), every Unicode space
// separator (Zs: no-break, thin, ideographic ...), the zero-width space, joiners and word joiner,
// the Unicode hyphens, dashes and minus sign, and the full-width forms of them.
bool IsSeparator(char32_t _c);
// The value of a Unicode decimal digit (general category Nd, any script: ٣ ३ ๓ ３ are 3), or -1.
// With the separator or width variant every such digit reads as its ASCII digit.
int DecimalDigitValue(char32_t _c);

}  // namespace PrivacyVariant
