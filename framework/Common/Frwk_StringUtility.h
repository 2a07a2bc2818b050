// Small string conversions the framework shares.
#pragma once

#include <string>
#include <string_view>

namespace Frwk::Utility {

// The text up to its first zero character, in the thread's ANSI code page (unmappable
// characters become the code page's default character). Empty when the conversion fails.
std::string WStringToAString(std::u16string_view _szWide);

// Upper-cases character by character with the C runtime's wide upper-casing.
std::u16string ToUpperW(std::u16string_view _szWide);

// True when the text holds a CR or an LF: such text never goes into a header or a URL.
bool HasLineBreak(std::string_view _sz);
bool HasLineBreak(std::u16string_view _sz);

// ASCII-only case folding, for the names of protocols (header names, methods, schemes, media
// types, codings): the process's locale never changes what they match.
inline char LowerAscii(char _c) { return _c >= 'A' && _c <= 'Z' ? static_cast<char>(_c - 'A' + 'a') : _c; }
inline bool EqualsNoCase(std::string_view _a, std::string_view _b) {
    if (_a.size() != _b.size()) return false;
    for (size_t i = 0; i < _a.size(); ++i)
        if (LowerAscii(_a[i]) != LowerAscii(_b[i])) return false;
    return true;
}
inline bool StartsWithNoCase(std::string_view _text, std::string_view _prefix) {
    return _text.size() >= _prefix.size() && EqualsNoCase(_text.substr(0, _prefix.size()), _prefix);
}

// Text as it may be logged (a URL, a request line): every query string ("?" up to the next blank
// or line end) left out, since queries carry form values.
std::string WithoutQuery(std::string_view _aszText);

}  // namespace Frwk::Utility
