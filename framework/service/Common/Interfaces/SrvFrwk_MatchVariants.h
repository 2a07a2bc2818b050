// The "MatchVariants" setting: which spellings of a private text count as the text besides its
// exact bytes. A REG_DWORD beside "CharSetEntry" under the privacy key; each bit one variant, so
// any can be turned off. Absent or 0: exact matching only. Shared by the module (which reads
// it with every configuration) and the hosts (which set it up and show it).
#pragma once

#include <cstdint>

namespace SrvFrwk::MatchVariants {

constexpr char16_t kValueName[] = u"MatchVariants";

// In a text of at least kMinSeparatedDigits digits, any run of up to kMaxSeparatorRun of
// space - . / ( ) (with their full-width forms and the Unicode dashes), or none, may stand
// between its digit groups: 555-0134 is also 555 0134, 5550134, (555) 0134.
constexpr uint32_t kSeparators = 0x00000001;
// Letters match in any case (Unicode simple case folding): Emily is also EMILY, emily.
constexpr uint32_t kCase = 0x00000002;
// Full-width and half-width forms are one (ASCII letters, digits and signs; katakana).
constexpr uint32_t kWidth = 0x00000004;
// JSON \uXXXX escapes (surrogate pairs included) and HTML numeric character references
// (&#233; &#xE9;) stand for their characters.
constexpr uint32_t kEscapes = 0x00000008;

constexpr uint32_t kAll = kSeparators | kCase | kWidth | kEscapes;

// Shorter digit texts keep their separators: a 4-digit code written 12-34 must not turn into
// every 1234 of the traffic.
constexpr unsigned kMinSeparatedDigits = 7;
constexpr unsigned kMaxSeparatorRun = 3;

struct Bit {
    uint32_t bit;
    const char* name;
};
constexpr Bit kBits[] = {{kSeparators, "separators"}, {kCase, "case"}, {kWidth, "width"}, {kEscapes, "escapes"}};

}  // namespace SrvFrwk::MatchVariants
