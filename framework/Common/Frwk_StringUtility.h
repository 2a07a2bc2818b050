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

// Text as it may be logged (a URL, a request line): every query string ("?" up to the next blank
// or line end) left out, since queries carry form values.
std::string WithoutQuery(std::string_view _aszText);

}  // namespace Frwk::Utility
