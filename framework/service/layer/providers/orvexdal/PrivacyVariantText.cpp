#include "framework/service/layer/providers/orvexdal/PrivacyVariantText.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VX_VARIANT_SSE2 1
#endif

#include "framework/service/Common/Interfaces/SrvFrwk_MatchVariants.h"

namespace PrivacyVariant {

namespace {

namespace mv = SrvFrwk::MatchVariants;

struct CaseFoldPair {
    uint32_t from;
    uint32_t to;
};
#include "framework/service/layer/providers/orvexdal/CaseFoldTable.inc"

// Half-width katakana U+FF66..U+FF9D as full-width katakana.
constexpr char16_t kHalfKatakana[] = {
    u'ヲ', u'ァ', u'ィ', u'ゥ', u'ェ', u'ォ', u'ャ', u'ュ', u'ョ', u'ッ', u'ー', u'ア', u'イ', u'ウ',
    u'エ', u'オ', u'カ', u'キ', u'ク', u'ケ', u'コ', u'サ', u'シ', u'ス', u'セ', u'ソ', u'タ', u'チ',
    u'ツ', u'テ', u'ト', u'ナ', u'ニ', u'ヌ', u'ネ', u'ノ', u'ハ', u'ヒ', u'フ', u'ヘ', u'ホ', u'マ',
    u'ミ', u'ム', u'メ', u'モ', u'ヤ', u'ユ', u'ヨ', u'ラ', u'リ', u'ル', u'レ', u'ロ', u'ワ', u'ン'};
static_assert(sizeof kHalfKatakana / sizeof kHalfKatakana[0] == 0xFF9D - 0xFF66 + 1);
constexpr char32_t kHalfVoiced = 0xFF9E;      // ﾞ
constexpr char32_t kHalfSemiVoiced = 0xFF9F;  // ﾟ

// The voiced (dakuten) and semi-voiced (handakuten) forms of a full-width katakana; 0 if none.
char32_t Voiced(char32_t _c) {
    if ((_c >= u'カ' && _c <= u'ト' && (_c - u'カ') % 2 == 0 && _c <= u'チ') ||
        (_c >= u'ツ' && _c <= u'ト' && (_c - u'ツ') % 2 == 0))
        return _c + 1;
    if (_c >= u'ハ' && _c <= u'ホ' && (_c - u'ハ') % 3 == 0) return _c + 1;
    if (_c == u'ウ') return u'ヴ';
    return 0;
}
char32_t SemiVoiced(char32_t _c) { return _c >= u'ハ' && _c <= u'ホ' && (_c - u'ハ') % 3 == 0 ? _c + 2 : 0; }

inline bool IsDigit(char32_t _c) { return _c >= '0' && _c <= '9'; }

// The zero of every run of ten Unicode decimal digits (general category Nd, Unicode 15: each
// script's digits are ten consecutive code points from its zero), ASCII's left out.
constexpr char32_t kDecimalZeros[] = {
    0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,  0x0D66,
    0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,
    0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,
    0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730,
    0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0};
inline int HexValue(char32_t _c) {
    if (_c >= '0' && _c <= '9') return static_cast<int>(_c - '0');
    if (_c >= 'a' && _c <= 'f') return static_cast<int>(_c - 'a' + 10);
    if (_c >= 'A' && _c <= 'F') return static_cast<int>(_c - 'A' + 10);
    return -1;
}

}  // namespace

int DecimalDigitValue(char32_t _c) {
    if (IsDigit(_c)) return static_cast<int>(_c - '0');
    if (_c < kDecimalZeros[0]) return -1;
    const char32_t* it = std::upper_bound(std::begin(kDecimalZeros), std::end(kDecimalZeros), _c);
    const char32_t zero = *(it - 1);
    return _c - zero < 10 ? static_cast<int>(_c - zero) : -1;
}

namespace {

// A basic-plane character above the separators that no stage changes, holds back or drops:
// no case folding in its block, no width form, no surrogate (CJK, kana, hangul ...). Its
// canonical form is itself, so a run of them is copied.
inline bool IsInert(char32_t _c) {
    return _c > 0x3000 && _c < 0xFF00 && (_c < 0xD800 || _c >= 0xE000) &&
           !((kCaseFoldBlocks[_c >> 14] >> ((_c >> 8) & 63)) & 1) && (_c < 0xA620 || DecimalDigitValue(_c) < 0);
}

// Brings a stream of code points to the canonical form (stages in the order of the header).
class Canonicalizer {
public:
    Canonicalizer(uint32_t _dwVariants, std::string& _rOut) : m_dwVariants(_dwVariants), m_rOut(_rOut) {
        for (int b = 1; b < 0x80; ++b) m_plain[b] = !IsDigit(static_cast<char32_t>(b));
        if (_dwVariants & mv::kEscapes) m_plain[unsigned('\\')] = m_plain[unsigned('&')] = false;
    }

    // A character of the input. kUndecodable stands for a byte that does not decode.
    static constexpr char32_t kUndecodable = 0xFFFFFFFF;

    void Put(char32_t _c) {
        if (m_dwVariants & mv::kEscapes) {
            PutEscaped(_c);
        } else {
            PutCharacter(_c);
        }
    }

    // Plain ASCII: a character no stage holds back or drops, which case folding alone may
    // change (not a digit, not a backslash or ampersand when escapes are read). Between such
    // characters, with nothing held back, the canonical text is the folded bytes themselves.
    bool Neutral() const { return m_nEscape == 0 && m_kana == 0 && !m_bInRun; }
    const bool* PlainTable() const { return m_plain; }
    // Appends _n plain ASCII characters taken every _stride bytes from _pb (Neutral() holds).
    void PutPlain(const uint8_t* _pb, size_t _n, size_t _stride) {
        const size_t at = m_rOut.size();
        if (_stride == 1) {
            m_rOut.append(reinterpret_cast<const char*>(_pb), _n);
        } else {
            m_rOut.resize(at + _n);
            char* out = &m_rOut[at];
            size_t i = 0;
#ifdef VX_VARIANT_SSE2
            for (; i + 8 <= _n; i += 8) {  // eight UTF-16 units whose high bytes are zero
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(_pb + 2 * i));
                _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
            }
#endif
            for (; i < _n; ++i) out[i] = static_cast<char>(_pb[i * _stride]);
        }
        if (m_dwVariants & mv::kCase) {
            char* out = &m_rOut[at];
            size_t i = 0;
#ifdef VX_VARIANT_SSE2
            const __m128i below = _mm_set1_epi8('A' - 1), above = _mm_set1_epi8('Z' + 1), bit = _mm_set1_epi8(0x20);
            for (; i + 16 <= _n; i += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i));
                const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(v, _mm_and_si128(upper, bit)));
            }
#endif
            for (; i < _n; ++i) {
                const auto b = static_cast<uint8_t>(out[i]);
                out[i] = static_cast<char>(b + (static_cast<unsigned>(b - 'A') < 26u ? 32 : 0));
            }
        }
    }

    // Appends _n inert characters given as UTF-16LE (Neutral() holds).
    void PutInertUtf16(const uint8_t* _pb, size_t _n) {
        const size_t at = m_rOut.size();
        m_rOut.resize(at + 3 * _n);
        char* out = &m_rOut[at];
        for (size_t i = 0; i < _n; ++i) {
            const unsigned u = _pb[2 * i] | (_pb[2 * i + 1] << 8);
            out[3 * i] = static_cast<char>(0xE0 | (u >> 12));
            out[3 * i + 1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            out[3 * i + 2] = static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    // Appends inert characters given as their UTF-8 bytes (Neutral() holds).
    void PutInertUtf8(const uint8_t* _pb, size_t _nBytes) {
        m_rOut.append(reinterpret_cast<const char*>(_pb), _nBytes);
    }

    // A run of ASCII digits with ASCII separator runs between them, which ends at the end of
    // the data or before a character that cannot continue it (see ReadUtf8): _pb[0.._n) starts
    // and ends with a digit and holds _nDigits digits (Neutral() holds).
    void PutDigitRun(const uint8_t* _pb, size_t _n, size_t _nDigits) {
        if (!(m_dwVariants & mv::kSeparators) || _nDigits < mv::kMinSeparatedDigits) {
            m_rOut.append(reinterpret_cast<const char*>(_pb), _n);
            return;
        }
        for (size_t i = 0; i < _n; ++i)
            if (IsDigit(_pb[i])) m_rOut.push_back(static_cast<char>(_pb[i]));
    }

    // Ends the stream: whatever is held back is written.
    void Finish() {
        FlushEscape();
        FlushKana();
        FlushRun();
    }

private:
    // --- escapes -----------------------------------------------------------------------------
    void PutEscaped(char32_t _c) {
        if (m_nEscape == 0) {
            if (_c == '\\' || _c == '&') {
                m_escape[m_nEscape++] = _c;
            } else {
                PutCharacter(_c);
            }
            return;
        }
        m_escape[m_nEscape++] = _c;
        char32_t decoded = 0;
        switch (ReadEscape(decoded)) {
            case kPrefix: return;
            case kDone:
                m_nEscape = 0;
                PutCharacter(decoded);
                return;
            case kNot:
                // A high surrogate without its low half is no character; the rest is read again.
                if (m_escape[0] == '\\' && m_nEscape > 6) return Refeed(6, true);
                return Refeed(1, false);
        }
    }

    enum EscapeState { kPrefix, kDone, kNot };

    // Whether m_escape[0..m_nEscape) is an escape, the start of one, or neither.
    EscapeState ReadEscape(char32_t& _rDecoded) const {
        const size_t n = m_nEscape;
        if (m_escape[0] == '\\') {
            if (m_escape[1] == '\\' && n == 2) return _rDecoded = '\\', kDone;
            if (m_escape[1] != 'u') return kNot;
            if (n > 2 && n <= 6 && HexValue(m_escape[n - 1]) < 0) return kNot;
            if (n < 6) return kPrefix;
            const char32_t high = Hex(2, 4);
            if (n == 6) {
                if (high >= 0xDC00 && high <= 0xDFFF) return _rDecoded = kUndecodable, kDone;
                if (high < 0xD800 || high > 0xDBFF) return _rDecoded = high, kDone;
                return kPrefix;  // a high surrogate waits for its low half
            }
            if ((n == 7 && m_escape[6] != '\\') || (n == 8 && m_escape[7] != 'u') ||
                (n > 8 && HexValue(m_escape[n - 1]) < 0))
                return kNot;
            if (n < 12) return kPrefix;
            const char32_t low = Hex(8, 4);
            if (low < 0xDC00 || low > 0xDFFF) return kNot;
            return _rDecoded = 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00), kDone;
        }
        // "&#" digits ";" or "&#x" hex digits ";"
        if (m_escape[1] != '#') return kNot;
        if (n == 2) return kPrefix;
        const bool bHex = m_escape[2] == 'x' || m_escape[2] == 'X';
        const size_t first = bHex ? 3 : 2;
        const size_t maxDigits = bHex ? 6 : 7;
        if (bHex && n == first) return kPrefix;
        const char32_t last = m_escape[n - 1];
        if (last == ';') {
            if (n - 1 == first) return kNot;
            uint32_t value = 0;
            for (size_t i = first; i + 1 < n; ++i)
                value = value * (bHex ? 16 : 10) + static_cast<uint32_t>(HexValue(m_escape[i]));
            if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return kNot;
            return _rDecoded = value, kDone;
        }
        const bool bDigit = bHex ? HexValue(last) >= 0 : IsDigit(last);
        if (!bDigit || n - first > maxDigits) return kNot;
        return kPrefix;
    }

    char32_t Hex(size_t _first, size_t _count) const {
        char32_t v = 0;
        for (size_t i = _first; i < _first + _count; ++i) v = v * 16 + static_cast<char32_t>(HexValue(m_escape[i]));
        return v;
    }

    // The held characters are no escape: the first _nPlain go on as they are (or as one
    // undecodable character), the rest is read again (it may start an escape of its own).
    void Refeed(size_t _nPlain, bool _bUndecodable) {
        char32_t held[kMaxEscape];
        const size_t n = m_nEscape;
        std::copy(m_escape, m_escape + n, held);
        m_nEscape = 0;
        if (_bUndecodable) {
            PutCharacter(kUndecodable);
        } else {
            for (size_t i = 0; i < _nPlain; ++i) PutCharacter(held[i]);
        }
        for (size_t i = _nPlain; i < n; ++i) PutEscaped(held[i]);
    }

    // At the end of the stream an unfinished escape is plain text, but for a high surrogate
    // whose low half never came, which is no character.
    void FlushEscape() {
        while (m_nEscape) {
            if (m_escape[0] == '\\' && m_nEscape >= 6) {
                Refeed(6, true);
            } else {
                Refeed(1, false);
            }
        }
    }

    // --- width and case ----------------------------------------------------------------------
    void PutCharacter(char32_t _c) {
        if (_c == kUndecodable) {
            FlushKana();
            PutFolded(kUndecodable);
            return;
        }
        if (m_dwVariants & mv::kWidth) {
            if (m_kana) {
                const char32_t composed = _c == kHalfVoiced       ? Voiced(m_kana)
                                          : _c == kHalfSemiVoiced ? SemiVoiced(m_kana)
                                                                  : 0;
                if (composed) {
                    m_kana = 0;
                    PutFolded(composed);
                    return;
                }
                FlushKana();
            }
            if (_c >= 0xFF66 && _c <= 0xFF9D) {
                m_kana = kHalfKatakana[_c - 0xFF66];
                if (Voiced(m_kana) || SemiVoiced(m_kana)) return;  // a sound mark may follow
                const char32_t kana = m_kana;
                m_kana = 0;
                PutFolded(kana);
                return;
            }
            _c = FoldWidth(_c);
        }
        // Digits of every script are the digits of the private text (٥٥٥ is 555); the
        // full-width ones are the width variant's alone.
        if ((m_dwVariants & (mv::kSeparators | mv::kWidth)) && _c >= 0x80 && (_c < 0xFF10 || _c > 0xFF19)) {
            const int digit = DecimalDigitValue(_c);
            if (digit >= 0) _c = static_cast<char32_t>('0' + digit);
        }
        PutFolded((m_dwVariants & mv::kCase) ? FoldCase(_c) : _c);
    }

    void FlushKana() {
        if (!m_kana) return;
        const char32_t kana = m_kana;
        m_kana = 0;
        PutFolded(kana);
    }

    // --- separators between digits ------------------------------------------------------------
    void PutFolded(char32_t _c) {
        if (!(m_dwVariants & mv::kSeparators)) return Write(_c);
        if (IsDigit(_c)) {
            if (!m_bInRun) {
                m_bInRun = true;
                m_nDigits = 0;
                m_bStreaming = false;
                m_run.clear();
                m_digits.clear();
            } else if (m_nSeparators) {
                if (!m_bStreaming) m_run += m_separators;
                m_separators.clear();
                m_nSeparators = 0;
            }
            ++m_nDigits;
            if (m_bStreaming) {
                m_rOut.push_back(static_cast<char>(_c));
                return;
            }
            m_run.push_back(static_cast<char>(_c));
            m_digits.push_back(static_cast<char>(_c));
            if (m_nDigits == mv::kMinSeparatedDigits) {
                m_rOut += m_digits;  // long enough: from here on separators between digits go
                m_bStreaming = true;
            }
            return;
        }
        if (m_bInRun && m_nSeparators < mv::kMaxSeparatorRun && IsSeparator(_c)) {
            AppendUtf8(m_separators, _c);
            ++m_nSeparators;
            return;
        }
        FlushRun();
        Write(_c);
    }

    void FlushRun() {
        if (!m_bInRun) return;
        if (!m_bStreaming) m_rOut += m_run;
        m_rOut += m_separators;
        m_separators.clear();
        m_nSeparators = 0;
        m_bInRun = false;
        m_bStreaming = false;
    }

    void Write(char32_t _c) {
        if (_c == kUndecodable) {
            m_rOut.push_back(kNoCharacter);
        } else {
            AppendUtf8(m_rOut, _c);
        }
    }

public:
    static void AppendUtf8(std::string& _rOut, char32_t _c) {
        if (_c < 0x80) {
            _rOut.push_back(static_cast<char>(_c));
        } else if (_c < 0x800) {
            _rOut.push_back(static_cast<char>(0xC0 | (_c >> 6)));
            _rOut.push_back(static_cast<char>(0x80 | (_c & 0x3F)));
        } else if (_c < 0x10000) {
            _rOut.push_back(static_cast<char>(0xE0 | (_c >> 12)));
            _rOut.push_back(static_cast<char>(0x80 | ((_c >> 6) & 0x3F)));
            _rOut.push_back(static_cast<char>(0x80 | (_c & 0x3F)));
        } else {
            _rOut.push_back(static_cast<char>(0xF0 | (_c >> 18)));
            _rOut.push_back(static_cast<char>(0x80 | ((_c >> 12) & 0x3F)));
            _rOut.push_back(static_cast<char>(0x80 | ((_c >> 6) & 0x3F)));
            _rOut.push_back(static_cast<char>(0x80 | (_c & 0x3F)));
        }
    }

private:
    static constexpr size_t kMaxEscape = 12;  // \uD83D\uDE00

    const uint32_t m_dwVariants;
    std::string& m_rOut;
    char32_t m_escape[kMaxEscape] = {};
    size_t m_nEscape = 0;
    char32_t m_kana = 0;
    bool m_bInRun = false;
    bool m_bStreaming = false;
    unsigned m_nDigits = 0;
    unsigned m_nSeparators = 0;
    std::string m_run;         // the run as it came, while it is short
    std::string m_digits;      // its digits alone
    std::string m_separators;  // separators after the last digit
    bool m_plain[256] = {};    // NUL is not plain: it makes a UTF-16 reading look like ASCII
};

// Whether _pb[_i] is plain ASCII for the canonicalizer: in its plain table, or a backslash or
// ampersand that cannot start an escape (what follows rules it out).
inline bool PlainAt(const uint8_t* _pb, size_t _i, size_t _n, const bool* _plain) {
    const uint8_t b = _pb[_i];
    if (_plain[b]) return true;
    if (b != '&' && b != '\\') return false;
    if (_i + 1 >= _n) return false;
    const uint8_t next = _pb[_i + 1];
    return b == '&' ? next != '#' : next != 'u' && next != '\\';
}

// The end of the run of plain ASCII that starts at _i (PlainAt(_pb, _i, ...) holds).
size_t PlainRunEnd(const uint8_t* _pb, size_t _i, size_t _n, const bool* _plain) {
    size_t j = _i + 1;
    for (;;) {
#ifdef VX_VARIANT_SSE2
        // Sixteen at a time while none may be anything but plain: no digit, backslash,
        // ampersand, zero or byte above 0x7F.
        const __m128i zero = _mm_setzero_si128(), digitLow = _mm_set1_epi8('0' - 1), digitHigh = _mm_set1_epi8('9' + 1),
                      amp = _mm_set1_epi8('&'), slash = _mm_set1_epi8('\\');
        while (j + 16 <= _n) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(_pb + j));
            const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, digitLow), _mm_cmplt_epi8(v, digitHigh));
            const __m128i other = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, amp), _mm_cmpeq_epi8(v, slash)),
                                               _mm_or_si128(_mm_cmplt_epi8(v, zero), _mm_cmpeq_epi8(v, zero)));
            const int mask = _mm_movemask_epi8(_mm_or_si128(digit, other));
            if (mask == 0) {
                j += 16;
                continue;
            }
            j += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            break;
        }
#endif
        if (j >= _n || !PlainAt(_pb, j, _n, _plain)) return j;
        ++j;
    }
}

// The end (a byte offset) of the run of plain ASCII UTF-16LE units that starts at _i.
size_t PlainRunEnd16(const uint8_t* _pb, size_t _i, size_t _n, const bool* _plain) {
    size_t j = _i + 2;
#ifdef VX_VARIANT_SSE2
    // Eight units at a time while each is below 0x80 and none is a digit, backslash,
    // ampersand or zero.
    const __m128i zero = _mm_setzero_si128(), high = _mm_set1_epi16(static_cast<short>(0xFF80)),
                  digitLow = _mm_set1_epi16('0' - 1), digitHigh = _mm_set1_epi16('9' + 1), amp = _mm_set1_epi16('&'),
                  slash = _mm_set1_epi16('\\');
    while (j + 16 <= _n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(_pb + j));
        const __m128i bad =
            _mm_or_si128(_mm_or_si128(_mm_xor_si128(_mm_cmpeq_epi16(_mm_and_si128(v, high), zero), _mm_set1_epi16(-1)),
                                      _mm_cmpeq_epi16(v, zero)),
                         _mm_or_si128(_mm_and_si128(_mm_cmpgt_epi16(v, digitLow), _mm_cmplt_epi16(v, digitHigh)),
                                      _mm_or_si128(_mm_cmpeq_epi16(v, amp), _mm_cmpeq_epi16(v, slash))));
        if (_mm_movemask_epi8(bad) != 0) break;
        j += 16;
    }
#endif
    while (j + 1 < _n && _pb[j + 1] == 0 && _plain[_pb[j]]) j += 2;
    return j;
}

void ReadUtf8(const uint8_t* _pb, size_t _n, Canonicalizer& _rOut) {
    const bool* plain = _rOut.PlainTable();
    size_t i = 0;
    while (i < _n) {
        if (_rOut.Neutral() && PlainAt(_pb, i, _n, plain)) {
            const size_t j = PlainRunEnd(_pb, i, _n, plain);
            _rOut.PutPlain(_pb + i, j - i, 1);
            i = j;
            continue;
        }
        if (_rOut.Neutral() && IsDigit(_pb[i])) {
            // The run in one go, when what ends it is sure not to continue it: the end of the
            // data, a fourth separator, or a plain character (never a byte of a wide character
            // or an escape, which may be a digit or a separator).
            size_t end = i, k = i, digits = 0;
            for (;;) {
                while (k < _n && IsDigit(_pb[k])) ++k, ++digits;
                end = k;
                size_t separators = 0;
                while (k < _n && separators < mv::kMaxSeparatorRun + 1 && _pb[k] < 0x80 && IsSeparator(_pb[k]))
                    ++k, ++separators;
                if (k < _n && IsDigit(_pb[k]) && separators <= mv::kMaxSeparatorRun) continue;
                break;
            }
            const bool bClean = k >= _n || k - end > mv::kMaxSeparatorRun ||
                                (PlainAt(_pb, k, _n, plain) && !IsSeparator(_pb[k]) && !IsDigit(_pb[k]));
            if (bClean) {
                _rOut.PutDigitRun(_pb + i, end - i, digits);
                i = end;
                continue;
            }
        }
        const uint8_t b = _pb[i];
        if (b >= 0xE3 && b <= 0xEF && _rOut.Neutral()) {
            // Three-byte characters copied while they are inert and well formed.
            size_t j = i;
            while (j + 2 < _n && _pb[j] >= 0xE3 && _pb[j] <= 0xEF && (_pb[j + 1] & 0xC0) == 0x80 &&
                   (_pb[j + 2] & 0xC0) == 0x80 &&
                   IsInert(((_pb[j] & 0x0Fu) << 12) | ((_pb[j + 1] & 0x3Fu) << 6) | (_pb[j + 2] & 0x3Fu)))
                j += 3;
            if (j > i) {
                _rOut.PutInertUtf8(_pb + i, j - i);
                i = j;
                continue;
            }
        }
        if (b < 0x80) {
            _rOut.Put(b);
            ++i;
            continue;
        }
        size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
        if (len == 0 || b > 0xF4 || i + len > _n) {
            _rOut.Put(Canonicalizer::kUndecodable);
            ++i;
            continue;
        }
        char32_t c = b & (0x7F >> len);
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            const uint8_t t = _pb[i + k];
            if ((t & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            c = (c << 6) | (t & 0x3F);
        }
        const char32_t minimum = len == 3 ? 0x800 : len == 4 ? 0x10000 : 0x80;
        if (!ok || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            _rOut.Put(Canonicalizer::kUndecodable);
            ++i;
            continue;
        }
        _rOut.Put(c);
        i += len;
    }
}

void ReadUtf16(const uint8_t* _pb, size_t _n, Canonicalizer& _rOut) {
    const bool* plain = _rOut.PlainTable();
    for (size_t i = 0; i + 1 < _n; i += 2) {
        if (_pb[i + 1] == 0 && plain[_pb[i]] && _rOut.Neutral()) {
            const size_t j = PlainRunEnd16(_pb, i, _n, plain);
            _rOut.PutPlain(_pb + i, (j - i) / 2, 2);
            i = j - 2;
            continue;
        }
        const char32_t u = _pb[i] | (_pb[i + 1] << 8);
        if (IsInert(u) && _rOut.Neutral()) {
            size_t j = i + 2;
            while (j + 1 < _n && IsInert(_pb[j] | (_pb[j + 1] << 8))) j += 2;
            _rOut.PutInertUtf16(_pb + i, (j - i) / 2);
            i = j - 2;
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < _n) {
            const char32_t low = _pb[i + 2] | (_pb[i + 3] << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                _rOut.Put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        _rOut.Put(u >= 0xD800 && u <= 0xDFFF ? Canonicalizer::kUndecodable : u);
    }
}

}  // namespace

char32_t FoldCase(char32_t _c) {
    if (_c < 0x80) return _c >= 'A' && _c <= 'Z' ? _c + 32 : _c;
    if (_c < 0x10000 && !((kCaseFoldBlocks[_c >> 14] >> ((_c >> 8) & 63)) & 1)) return _c;
    const auto* it = std::lower_bound(std::begin(kCaseFoldPairs), std::end(kCaseFoldPairs), _c,
                                      [](const CaseFoldPair& p, char32_t c) { return p.from < c; });
    return it != std::end(kCaseFoldPairs) && it->from == _c ? it->to : _c;
}

char32_t FoldWidth(char32_t _c) {
    if (_c < 0x3000) return _c;
    if (_c >= 0xFF01 && _c <= 0xFF5E) return _c - 0xFEE0;
    if (_c == 0x3000) return u' ';
    if (_c >= 0xFF66 && _c <= 0xFF9D) return kHalfKatakana[_c - 0xFF66];
    switch (_c) {
        case 0xFF61: return u'。';
        case 0xFF62: return u'「';
        case 0xFF63: return u'」';
        case 0xFF64: return u'、';
        case 0xFF65: return u'・';
        case kHalfVoiced: return 0x309B;
        case kHalfSemiVoiced: return 0x309C;
        case 0xFFE0: return 0x00A2;
        case 0xFFE1: return 0x00A3;
        case 0xFFE2: return 0x00AC;
        case 0xFFE3: return 0x00AF;
        case 0xFFE4: return 0x00A6;
        case 0xFFE5: return 0x00A5;
        case 0xFFE6: return 0x20A9;
        default: return _c;
    }
}

bool IsSeparator(char32_t _c) {
    switch (_c) {
        case '\t':
        case '_':
        case 0x1680:  // the space separators (Zs) ...
        case 0x2000:
        case 0x2001:
        case 0x2002:
        case 0x2003:
        case 0x2004:
        case 0x2005:
        case 0x2006:
        case 0x2007:
        case 0x2008:
        case 0x2009:
        case 0x200A:
        case 0x202F:
        case 0x205F:
        case 0x200B:  // ... zero-width space and joiners
        case 0x200C:
        case 0x200D:
        case 0x2060:
        case ' ':
        case '-':
        case '.':
        case '/':
        case '(':
        case ')':
        case 0x00A0:
        case 0x2010:
        case 0x2011:
        case 0x2012:
        case 0x2013:
        case 0x2014:
        case 0x2015:
        case 0x2212:
        case 0x3000:
        case 0xFF08:
        case 0xFF09:
        case 0xFF0D:
        case 0xFF0E:
        case 0xFF0F: return true;
        default: return false;
    }
}

std::string CanonicalKey(const std::u16string& _szText, uint32_t _dwVariants) {
    std::string key;
    {
        Canonicalizer cCanon(_dwVariants & ~mv::kEscapes, key);
        std::string bytes;
        bytes.reserve(_szText.size() * 2);
        for (const char16_t unit : _szText) {
            bytes.push_back(static_cast<char>(unit & 0xFF));
            bytes.push_back(static_cast<char>(unit >> 8));
        }
        ReadUtf16(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), cCanon);
        cCanon.Finish();
    }
    if (_dwVariants & mv::kSeparators) {
        // Separators around the text are not part of what may follow or precede it.
        const auto separatorAt = [&](size_t _pos, size_t& _rLen) {
            for (size_t len = 1; len <= 3 && len <= key.size() - _pos; ++len) {
                char32_t c = 0;
                const auto b = static_cast<uint8_t>(key[_pos]);
                if (len == 1 && b < 0x80)
                    c = b;
                else if (len == 2 && (b & 0xE0) == 0xC0)
                    c = ((b & 0x1F) << 6) | (key[_pos + 1] & 0x3F);
                else if (len == 3 && (b & 0xF0) == 0xE0)
                    c = ((b & 0x0F) << 12) | ((key[_pos + 1] & 0x3F) << 6) | (key[_pos + 2] & 0x3F);
                else
                    continue;
                if (IsSeparator(c)) return _rLen = len, true;
            }
            return false;
        };
        size_t len = 0;
        while (!key.empty() && separatorAt(0, len)) key.erase(0, len);
        // From the end: try the last 1, 2 or 3 bytes as one character.
        for (bool trimmed = true; trimmed && !key.empty();) {
            trimmed = false;
            for (size_t n = 1; n <= 3 && n <= key.size(); ++n) {
                if (separatorAt(key.size() - n, len) && len == n) {
                    key.erase(key.size() - n);
                    trimmed = true;
                    break;
                }
            }
        }
    }
    return key;
}

void AppendCanonicalText(const uint8_t* _pbData, size_t _nSize, Reading _eReading, bool _bWideToo, uint32_t _dwVariants,
                         std::string& _rOut) {
    const auto piece = [&](auto read, const uint8_t* _pb, size_t _n) {
        if (!_rOut.empty()) _rOut.push_back(kPieceBreak);
        Canonicalizer cCanon(_dwVariants, _rOut);
        read(_pb, _n, cCanon);
        cCanon.Finish();
    };
    if (_eReading == Reading::kWide) {
        _rOut.reserve(_rOut.size() + _nSize);
        piece(ReadUtf16, _pbData, _nSize);
        return;
    }
    const bool bWide = _bWideToo && _nSize >= 2 && std::memchr(_pbData, 0, _nSize) != nullptr;
    _rOut.reserve(_rOut.size() + _nSize + (bWide ? _nSize + 2 : 0));
    piece(ReadUtf8, _pbData, _nSize);
    if (bWide) {
        piece(ReadUtf16, _pbData, _nSize);
        piece(ReadUtf16, _pbData + 1, _nSize - 1);
    }
}

}  // namespace PrivacyVariant
