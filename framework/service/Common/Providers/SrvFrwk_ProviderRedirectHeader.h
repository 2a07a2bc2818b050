// The block page redirect: the block-page URL of a URL kind with its placeholder parameters
// filled, and the bounded HTTP 301 header that sends the browser there. Every call reads the
// registry afresh (the block path keeps what it read in SrvFrwk_ProviderRedirectCache.h); no
// state is kept here, so any thread may call at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "common/VxCommon/VxComn_ByteArray.h"
#include "common/pal/win32api.h"

namespace SrvFrwk::Provider {

// Parameter key (with its trailing "=", e.g. "rulename=") to value, applied in byte-wise key
// order.
using UrlParameterContainer = std::map<std::string, std::string>;

// The fixed bytes of the redirect header: everything but the URL.
inline constexpr size_t kStaticRedirectHeaderSize = 84;
inline constexpr DWORD kDefaultMaxRedirectHeaderSize = 1023;
inline constexpr char16_t kMaxRedirectHeaderSizeValue[] = u"MaxRedirectHeaderSize";

// The URL of _dwKind (deciphered with key type 6) in the ANSI code page, with "Locale=" filled
// from the product's "Locale" value (upper-cased; "EN-US" when missing or holding a line
// break). Returns 0 or UtilityUrl::QueryUrl's failure, and then *_paszUrl is empty. Sets
// *_pbFailureLogged (when given; never cleared) when the locale's read wrote a failure line.
int32_t GetRedirectUrl(const DWORD& _dwKind, std::string* _paszUrl, bool* _pbFailureLogged = nullptr);

// Applies each parameter in key order; nothing when the URL is empty.
void SetUrlParameterContainer(const UrlParameterContainer& _mapParameters, std::string* _paszUrl);

// Fills _aszKey's value wherever the URL carries the key with nothing after it (followed by
// "&" or the end). A parameter with a value, or one the URL lacks, is left alone; a value
// holding a line break is never inserted.
void SetUrlParameter(std::string* _paszUrl, const std::string& _aszKey, const std::string& _aszValue);

// "MaxRedirectHeaderSize" of the enforce providers' common key, 1023 when missing or unreadable.
// Sets *_pbFailureLogged (when given; never cleared) when an unreadable value wrote a failure
// line.
DWORD GetMaxRedirectHeaderSize(bool* _pbFailureLogged = nullptr);

// Bytes left for the URL's parameters: maximum - 84 - URL length (a null URL counts 0).
// Returns 0, or kDataUnusable (and *_pAvailable untouched) when the static part does not fit.
int32_t GetAvailableRidirectHeaderSize(const std::string* _paszUrl, size_t* _pAvailable);
// The same against the limit _dwMax instead of the stored one.
int32_t GetAvailableRidirectHeaderSize(const std::string* _paszUrl, DWORD _dwMax, size_t* _pAvailable);

// Empties _cByteArray and fills it with exactly the header bytes for _aszUrl. Returns 0;
// kInvalidArgument when the header would exceed the maximum or the URL holds a line break;
// 0x80070000 | code when the array fails. _cByteArray is empty on every failure.
int32_t CreateRedirectHeader(const std::string& _aszUrl, VxCommon::ByteArray& _cByteArray);
// The same against the limit _dwMax instead of the stored one.
int32_t CreateRedirectHeader(const std::string& _aszUrl, DWORD _dwMax, VxCommon::ByteArray& _cByteArray);

}  // namespace SrvFrwk::Provider
