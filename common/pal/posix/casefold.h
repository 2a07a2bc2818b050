// Case-insensitive names as Windows compares them: each UTF-16 unit upper-cased on its own
// (simple case mapping, no locale), surrogates left as they are.
#pragma once

#include <string>
#include <string_view>

namespace pal::posix {

char16_t UpcaseUnit(char16_t unit);
std::u16string Upcase(std::u16string_view text);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace pal::posix
