#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"

#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define VX_DECODE_BLOCKS 1
#endif
#include <new>
#include <string_view>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "framework/Common/Frwk_StringUtility.h"

namespace SrvFrwk::Provider {
namespace {

using Frwk::Utility::StartsWithNoCase;
using VxCommon::kLogError;

bool IsBlank(char _c) { return _c == ' ' || _c == '\t'; }

// The first position from _from on that is (kBlank) or is not (!kBlank) a blank; npos if none.
// A loop instead of find_first_of, which searches its set once per character.
template <bool kBlank>
size_t FindBlank(std::string_view _text, size_t _from) {
    for (size_t i = _from; i < _text.size(); ++i)
        if (IsBlank(_text[i]) == kBlank) return i;
    return std::string_view::npos;
}

int HexValue(char _c) {
    if (_c >= '0' && _c <= '9') return _c - '0';
    if (_c >= 'A' && _c <= 'F') return _c - 'A' + 10;
    if (_c >= 'a' && _c <= 'f') return _c - 'a' + 10;
    return -1;
}

#if defined(VX_DECODE_BLOCKS)
// Blocks of sixteen bytes decoded at once, with no step waiting for the one before: a "%"
// starts an escape exactly when the two bytes after it are hex digits, since a digit is never
// a "%" and so no escape can hide another. Each block marks its escapes, works out their
// bytes, drops their digits (those of an escape at its end fall into the next block) and
// packs what is left with one shuffle per half. Needs SSSE3 (the shuffle) and POPCNT,
// which the caller checks once.

// For each set of kept bytes of an 8-byte half: the positions to gather, in order.
constexpr std::array<std::array<uint8_t, 8>, 256> MakePackTable() {
    std::array<std::array<uint8_t, 8>, 256> table{};
    for (unsigned keep = 0; keep < 256; ++keep) {
        unsigned out = 0;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (keep & (1u << bit)) table[keep][out++] = static_cast<uint8_t>(bit);
        for (; out < 8; ++out) table[keep][out] = 0x80;  // zero: never counted
    }
    return table;
}
alignas(16) constexpr std::array<std::array<uint8_t, 8>, 256> kPackTable = MakePackTable();

bool HasBlockDecoding() {
    static const bool bHas = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
    return bHas;
}

// Bytes of _c in [_lo, _hi] (unsigned), as a byte mask.
[[gnu::target("ssse3,popcnt")]] inline __m128i InRange(__m128i _c, char _lo, char _hi) {
    const __m128i shifted = _mm_add_epi8(_c, _mm_set1_epi8(static_cast<char>(0x80 - _lo)));
    return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + (_hi - _lo + 1))));
}

// Hex digits of _c as a byte mask, and their values (meaningful where the mask is set).
[[gnu::target("ssse3,popcnt")]] inline __m128i HexDigits(__m128i _c, __m128i* _pValues) {
    const __m128i letter = InRange(_mm_or_si128(_c, _mm_set1_epi8(0x20)), 'a', 'f');
    const __m128i digit = InRange(_c, '0', '9');
    *_pValues = _mm_add_epi8(_mm_and_si128(_c, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
    return _mm_or_si128(letter, digit);
}

// Decodes whole blocks while a block and the two bytes after it are in the source; returns the
// read position, past the digits of an escape that ended the last block, and sets *_pWritten.
// In place works: each block is read whole before anything is stored, and the stores end
// below the block's end.
template <bool kPlusIsSpace>
[[gnu::target("ssse3,popcnt")]] size_t DecodeBlocks(const char* _pSource, size_t _size, char* _pDestination,
                                                    size_t* _pWritten) {
    size_t i = 0, written = 0;
    unsigned carried = 0;  // digits of the last block's final escape: positions 0 and 1 of this one
    const __m128i kPercent = _mm_set1_epi8('%'), kPlus = _mm_set1_epi8('+'), kSpace = _mm_set1_epi8(' ');
    while (i + 18 <= _size) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(_pSource + i));
        const __m128i percentBytes = _mm_cmpeq_epi8(chunk, kPercent);
        if (kPlusIsSpace) {
            const __m128i plus = _mm_cmpeq_epi8(chunk, kPlus);
            chunk = _mm_or_si128(_mm_andnot_si128(plus, chunk), _mm_and_si128(plus, kSpace));
        }
        if (_mm_movemask_epi8(percentBytes) == 0 && carried == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(_pDestination + written), chunk);
            written += 16;
            i += 16;
            continue;
        }
        __m128i high, low;
        const __m128i first = HexDigits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(_pSource + i + 1)), &high);
        const __m128i second = HexDigits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(_pSource + i + 2)), &low);
        const __m128i escapeBytes = _mm_and_si128(percentBytes, _mm_and_si128(first, second));
        const auto escapes = static_cast<unsigned>(_mm_movemask_epi8(escapeBytes));
        // Where an escape starts, its byte: high * 16 + low (the mask keeps a shifted nibble
        // from crossing into the next byte).
        const __m128i values =
            _mm_or_si128(_mm_and_si128(_mm_slli_epi16(high, 4), _mm_set1_epi8(static_cast<char>(0xF0))), low);
        const __m128i block = _mm_or_si128(_mm_andnot_si128(escapeBytes, chunk), _mm_and_si128(escapeBytes, values));
        const unsigned digits = (escapes << 1) | (escapes << 2);
        const unsigned keep = ~(digits | carried) & 0xFFFFu;
        carried = digits >> 16;
        const __m128i lowIndex = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackTable[keep & 0xFF].data()));
        const __m128i highIndex = _mm_add_epi8(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kPackTable[keep >> 8].data())), _mm_set1_epi8(8));
        // Both counts come from the mask alone, so the next block's stores wait for one add only.
        const auto lowCount = static_cast<size_t>(__builtin_popcount(keep & 0xFF));
        const auto count = static_cast<size_t>(__builtin_popcount(keep));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(_pDestination + written), _mm_shuffle_epi8(block, lowIndex));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(_pDestination + written + lowCount),
                         _mm_shuffle_epi8(block, highIndex));
        written += count;
        i += 16;
    }
    *_pWritten = written;
    return i + static_cast<size_t>(__builtin_popcount(carried));
}
#endif

// Decodes _size bytes of _pSource into _pDestination (room for _size bytes; the same buffer
// works, the write position never passes the read position) and returns the number written.
// Never reads past _pSource + _size. kPlusIsSpace: a "+" becomes a space (forms); a hex digit
// is never "+", so this equals turning every "+" into a space first.
template <bool kPlusIsSpace>
size_t DecodeRange(const char* _pSource, size_t _size, char* _pDestination) {
    size_t written = 0, i = 0;
    // The one step for the "%" at i, given the two source bytes after it (read before anything
    // was stored over them): its byte when they are hex digits, else the "%" itself.
    const auto percent = [&](char _first, char _second) {
        if (i + 2 < _size) {
            const int high = HexValue(_first);
            const int low = HexValue(_second);
            if (high >= 0 && low >= 0) {
                _pDestination[written++] = static_cast<char>(high * 16 + low);
                i += 3;
                return;
            }
        }
        _pDestination[written++] = '%';
        ++i;
    };
#if defined(VX_DECODE_BLOCKS)
    if (HasBlockDecoding()) i = DecodeBlocks<kPlusIsSpace>(_pSource, _size, _pDestination, &written);
#endif
#if defined(__SSE2__)
    // Sixteen bytes at a time: a block without "%" is stored whole (pluses made spaces); in
    // place, that store overwrites only source bytes below i + 16, which the block holds
    // already (written never passes i). Of a block with a "%", the bytes before it are written
    // and the "%" is decoded from the source. Into another buffer, or in place while nothing has
    // been decoded yet (written == i: the store puts back the bytes it read, pluses made spaces,
    // which decode the same), the whole block is stored and only its bytes before the "%" count;
    // otherwise the store would overwrite source bytes still to be read, so they are copied.
    const bool bSeparate = _pSource != _pDestination;
    const __m128i kPercent = _mm_set1_epi8('%'), kPlus = _mm_set1_epi8('+'), kSpace = _mm_set1_epi8(' ');
    while (i + 16 <= _size) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(_pSource + i));
        if (kPlusIsSpace) {
            const __m128i plus = _mm_cmpeq_epi8(chunk, kPlus);
            chunk = _mm_or_si128(_mm_andnot_si128(plus, chunk), _mm_and_si128(plus, kSpace));
        }
        const int percents = _mm_movemask_epi8(_mm_cmpeq_epi8(chunk, kPercent));
        if (percents == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(_pDestination + written), chunk);
            written += 16;
            i += 16;
            continue;
        }
        const size_t plain = static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(percents)));
        const char first = i + plain + 1 < _size ? _pSource[i + plain + 1] : '\0';
        const char second = i + plain + 2 < _size ? _pSource[i + plain + 2] : '\0';
        if (bSeparate || written == i) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(_pDestination + written), chunk);
        } else {
            alignas(16) char block[16];
            _mm_store_si128(reinterpret_cast<__m128i*>(block), chunk);
            std::memmove(_pDestination + written, block, plain);
        }
        written += plain;
        i += plain;
        percent(first, second);
    }
#endif
    while (i < _size) {
        const char c = _pSource[i];
        if (c == '%') {
            percent(i + 1 < _size ? _pSource[i + 1] : '\0', i + 2 < _size ? _pSource[i + 2] : '\0');
            continue;
        }
        _pDestination[written++] = kPlusIsSpace && c == '+' ? ' ' : c;
        ++i;
    }
    return written;
}

}  // namespace

bool HttpParseUtil::ParseRequestLine(const std::string& _aszLine, std::string* _paszMethod,
                                     std::string* _paszRequestUri, std::string* _paszVersion) {
    const size_t methodEnd = FindBlank<true>(_aszLine, 0);
    if (methodEnd == std::string::npos || methodEnd == 0) {
        VXLOG(kLogError, u"[HTTP] ParseRequestLine() failed (1)");
        return false;
    }
    const std::string_view method(_aszLine.data(), methodEnd);
    if (_paszMethod) _paszMethod->assign(method);

    const size_t uriStart = FindBlank<false>(_aszLine, methodEnd);
    if (uriStart == std::string::npos) {
        VXLOG(kLogError, u"[HTTP] ParseRequestLine() failed (2)");
        return false;
    }
    const size_t uriEnd = FindBlank<true>(_aszLine, uriStart);

    if (uriEnd != std::string::npos) {
        if (_paszRequestUri) _paszRequestUri->assign(_aszLine, uriStart, uriEnd - uriStart);
        if (_paszVersion) {
            const size_t versionStart = FindBlank<false>(_aszLine, uriEnd);
            if (versionStart == std::string::npos) {
                VXLOG(kLogError, u"[HTTP] ParseRequestLine() failed (5)");
                return false;
            }
            _paszVersion->assign(_aszLine, versionStart, std::string::npos);
            TrimLineEnd(*_paszVersion);
        }
        return true;
    }

    // A simple request: "GET URI" and nothing else.
    if (method != "GET") {
        VXLOG(kLogError, u"[HTTP] ParseRequestLine() failed (3)");
        return false;
    }
    if (_paszRequestUri) {
        _paszRequestUri->assign(_aszLine, uriStart, std::string::npos);
        TrimLineEnd(*_paszRequestUri);
        if (_paszRequestUri->empty()) {
            VXLOG(kLogError, u"[HTTP] ParseRequestLine() failed (4)");
            return false;
        }
    }
    if (_paszVersion) _paszVersion->assign("HTTP/0.9");
    return true;
}

bool HttpParseUtil::ParseVersion(const std::string& _aszVersion, DWORD* _pdwMajor, DWORD* _pdwMinor) {
    if (!StartsWithNoCase(_aszVersion, "http/")) {
        VXLOG(kLogError, u"[HTTP] ParseVersion() failed (1)");
        return false;
    }
    if (!_pdwMajor || !_pdwMinor) return true;

    const std::string_view number = std::string_view(_aszVersion).substr(5);
    if (number == "1.1") {
        *_pdwMajor = 1;
        *_pdwMinor = 1;
    } else if (number == "1.0") {
        *_pdwMajor = 1;
        *_pdwMinor = 0;
    } else if (number == "0.9") {
        *_pdwMajor = 0;
        *_pdwMinor = 9;
    } else {
        VXLOG(kLogError, u"[HTTP] ParseVersion() failed (2)");
        return false;
    }
    return true;
}

int32_t UrlDecodeBuffer(const char* _pszSource, char* _pszDestination) {
    if (!_pszSource || !_pszDestination) return -1;
    const size_t written = DecodeRange<false>(_pszSource, std::strlen(_pszSource), _pszDestination);
    _pszDestination[written] = '\0';
    return static_cast<int32_t>(written);
}

void UrlDecode(std::string& _aszText) {
    // Decoding only ever shortens the text, so it can run in place: the write position never
    // passes the read position. The whole string is decoded, raw zero bytes included, so that a
    // zero byte in a form body cannot hide what follows it from the scan.
    const size_t written = DecodeRange<false>(_aszText.data(), _aszText.size(), _aszText.data());
    _aszText.resize(written);
}

size_t FormDecode(uint8_t* _pData, size_t _size) {
    char* const text = reinterpret_cast<char*>(_pData);
    return DecodeRange<true>(text, _size, text);
}

size_t FormDecode(const uint8_t* _pSource, size_t _size, uint8_t* _pDestination) {
    return DecodeRange<true>(reinterpret_cast<const char*>(_pSource), _size, reinterpret_cast<char*>(_pDestination));
}

void TrimLineEnd(std::string& _aszText) {
    const size_t last = _aszText.find_last_not_of("\r\n");
    _aszText.erase(last == std::string::npos ? 0 : last + 1);
}

void UrlString::Parse(const char* _pszUrl) {
    if (!_pszUrl) return;
    try {
        std::string_view rest(_pszUrl);
        UrlScheme scheme = kUrlSchemeHttp;
        if (StartsWithNoCase(rest, "http://")) {
            rest.remove_prefix(7);
        } else if (StartsWithNoCase(rest, "https://")) {
            rest.remove_prefix(8);
            scheme = kUrlSchemeHttps;
        } else if (StartsWithNoCase(rest, "dns://")) {
            rest.remove_prefix(6);
            scheme = kUrlSchemeDns;
        }

        std::string path = "/";
        std::string_view authority = rest;
        const size_t slash = rest.find('/');
        if (slash != std::string_view::npos) {
            path.assign(rest.substr(slash));
            authority = rest.substr(0, slash);
        }

        std::string host(authority);
        std::string port;
        const size_t colon = host.rfind(':');
        // In "[::1]" the colons belong to the address; only a colon right after the closing
        // bracket separates a port.
        if (colon != std::string::npos && !(host[0] == '[' && (colon == 0 || host[colon - 1] != ']'))) {
            port.assign(host, colon + 1, std::string::npos);
            host.erase(colon);
        }
        if (port.empty()) port = scheme == kUrlSchemeHttps ? "443" : scheme == kUrlSchemeDns ? "53" : "80";

        m_aszHost.swap(host);
        m_aszPort.swap(port);
        m_aszPath.swap(path);
        m_eScheme = scheme;
    } catch (const std::bad_alloc&) {
        // The object keeps what it held; callers see scheme 0 on a fresh object.
    }
}

}  // namespace SrvFrwk::Provider
