// Product strings are std::u16string on both builds. The Windows API spells its wide type
// wchar_t (16 bits there); these helpers view one as the other without copying.
#pragma once

#include <string>
#include <string_view>

#include "common/pal/win32_base.h"

namespace pal {

static_assert(sizeof(WCHAR) == 2, "WCHAR must be a UTF-16 code unit");

inline LPCWSTR W(const char16_t* s) { return reinterpret_cast<LPCWSTR>(s); }
inline LPCWSTR W(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }
inline LPWSTR W(char16_t* s) { return reinterpret_cast<LPWSTR>(s); }
inline const char16_t* U(LPCWSTR s) { return reinterpret_cast<const char16_t*>(s); }
inline char16_t* U(LPWSTR s) { return reinterpret_cast<char16_t*>(s); }

// UTF-16 <-> UTF-8 without any code page: used for file names and diagnostics. Unpaired
// surrogates and invalid bytes become U+FFFD.
PALAPI std::string ToUtf8(std::u16string_view s);
PALAPI std::u16string FromUtf8(std::string_view s);

}  // namespace pal
