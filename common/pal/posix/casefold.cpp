#include "common/pal/posix/casefold.h"

#include <unicode/uchar.h>

namespace pal::posix {

char16_t UpcaseUnit(char16_t unit) {
    if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 32) : unit;
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
    const UChar32 upper = u_toupper(unit);
    // A mapping that leaves the basic plane (none exist today) keeps the unit as it is.
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

std::u16string Upcase(std::u16string_view text) {
    std::u16string out(text);
    for (auto& unit : out) unit = UpcaseUnit(unit);
    return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i] && UpcaseUnit(a[i]) != UpcaseUnit(b[i])) return false;
    return true;
}

}  // namespace pal::posix
