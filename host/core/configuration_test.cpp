#include "host/core/configuration.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using host::CharSetMask;
using host::CharSetNames;

TEST(CharSets, NamesAndBitsReadBothWays) {
    const struct {
        std::vector<std::string> names;
        DWORD mask;
        std::vector<std::string> shown;
    } cases[] = {
        {{"UTF-16LE", "US-ASCII", "UTF-8"}, host::kDefaultCharSets, {"UTF-16LE", "US-ASCII", "UTF-8"}},
        {{"utf-8", "iso-8859-15", "shift_jis"},
         0x00000008 | 0x00010000 | 0x01000000,
         {"UTF-8", "ISO-8859-15", "Shift_JIS"}},
        {{"Big5"}, 0x00800000, {"Big5"}},
        {{}, 0, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CharSetMask(c.names), c.mask) << c.mask;
        EXPECT_EQ(CharSetNames(c.mask), c.shown) << c.mask;
    }
    // Big5 stands under two bits; a stored mask with both shows it once.
    EXPECT_EQ(CharSetNames(0x00800000 | 0x02000000), std::vector<std::string>{"Big5"});
    // Bits no character set has are not shown.
    EXPECT_EQ(CharSetNames(0x00000004 | 0x80000000), std::vector<std::string>{});
    EXPECT_THROW(CharSetMask({"UTF-8", "EBCDIC"}), std::invalid_argument);
}

}  // namespace
