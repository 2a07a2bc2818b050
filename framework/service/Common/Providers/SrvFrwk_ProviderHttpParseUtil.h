// Small parsers for an intercepted HTTP request and for URLs: the request line, the protocol
// version, percent-decoding and the split of a URL into scheme, host, port and path. They work
// on narrow strings exactly as the bytes arrive and know no character set.
//
// Threads: no shared state; every operation works only on its arguments (a UrlString or an
// HttpParseUtil instance belongs to one thread at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/pal/win32api.h"
#include "framework/Common/Frwk_StringUtility.h"

namespace SrvFrwk::Provider {

// Holder of one request's parse results; the parse operations themselves are static.
class HttpParseUtil {
public:
    HttpParseUtil() = default;
    virtual ~HttpParseUtil() = default;

    // Splits a request line "METHOD URI VERSION" (blanks are space and tab; runs of blanks are
    // accepted). Each non-null output receives its token; a null output also skips the check
    // that belongs to it. The two-token form "GET URI" is a simple request and gives the
    // version "HTTP/0.9". A trailing CR/LF run is removed from the last token only. False, with
    // one "[HTTP] ParseRequestLine() failed (n)" line, when the line is not a request line;
    // outputs written before the failure keep what was written.
    static bool ParseRequestLine(const std::string& _aszLine, std::string* _paszMethod, std::string* _paszRequestUri,
                                 std::string* _paszVersion);

    // Reads "HTTP/1.1", "HTTP/1.0" or "HTTP/0.9" (prefix case-insensitive, numbers exact). With
    // a null output only the "HTTP/" prefix is checked. False, with one failure line, otherwise.
    static bool ParseVersion(const std::string& _aszVersion, DWORD* _pdwMajor, DWORD* _pdwMinor);

    std::string m_aszMethod;
    std::string m_aszRequestUri;
    std::string m_aszVersion;
    DWORD m_dwMajor = 0;
    DWORD m_dwMinor = 0;
};

// Percent-decodes the zero-terminated _pszSource into _pszDestination, which must hold at
// least strlen(_pszSource) + 1 bytes. "%XX" (two hex digits) becomes one byte, which may be
// zero; any other "%" is copied as it stands; "+" is not a space. Returns the number of bytes
// written before the terminating zero, or -1 when either pointer is null.
int32_t UrlDecodeBuffer(const char* _pszSource, char* _pszDestination);

// Percent-decodes _aszText in place, all of it: decoded zero bytes, and raw zero bytes of the
// input, are kept. Throws std::bad_alloc when memory runs out.
void UrlDecode(std::string& _aszText);

// Decodes a form body of _size bytes in place, as browsers encode forms: "+" is a space (an
// encoded "+" arrives as %2B) and "%XX" one byte, as UrlDecode after every "+" became a space.
// Every byte counts, zero bytes included. Returns the decoded size.
size_t FormDecode(uint8_t* _pData, size_t _size);
// The same from _pSource into _pDestination, which has room for _size bytes and does not
// overlap the source; faster than in place.
size_t FormDecode(const uint8_t* _pSource, size_t _size, uint8_t* _pDestination);

// A request line or URL as it may be logged (Frwk_StringUtility.h).
using Frwk::Utility::WithoutQuery;

// Removes the trailing run of CR and LF characters.
void TrimLineEnd(std::string& _aszText);

enum UrlScheme : ULONG { kUrlSchemeNone = 0, kUrlSchemeHttp = 1, kUrlSchemeHttps = 2, kUrlSchemeDns = 3 };

// A URL split into host, port, path and scheme.
class UrlString {
public:
    UrlString() = default;
    virtual ~UrlString() = default;

    // Fills the object from _pszUrl. "http://", "https://" and "dns://" are recognised (any
    // case); without one of them nothing is skipped and the scheme is http. The path runs from
    // the first "/" to the end, query included ("/" when there is none); the host keeps an
    // IPv6 literal's brackets; a missing port takes the scheme's default (80, 443, 53). A null
    // URL, or one whose copy cannot be allocated, leaves the object unchanged.
    void Parse(const char* _pszUrl);

    const std::string& Host() const { return m_aszHost; }
    const std::string& Port() const { return m_aszPort; }
    const std::string& Path() const { return m_aszPath; }
    UrlScheme Scheme() const { return m_eScheme; }

private:
    std::string m_aszHost;
    std::string m_aszPort;
    std::string m_aszPath;
    UrlScheme m_eScheme = kUrlSchemeNone;
};

}  // namespace SrvFrwk::Provider
