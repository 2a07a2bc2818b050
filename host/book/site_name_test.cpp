#include "host/book/site_name.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char* name;
    const char* host;
    const char* canonical;
};

const Case kCases[] = {
    {"dotted", "127.77.0.1", "127.77.0.1"},
    {"one number", "2135752705", "127.77.0.1"},
    {"hex number", "0x7f4d0001", "127.77.0.1"},
    {"hex upper case", "0X7F4D0001", "127.77.0.1"},
    {"three parts", "127.77.1", "127.77.0.1"},
    {"two parts", "127.5046273", "127.77.0.1"},
    {"octal parts", "0177.0115.0.1", "127.77.0.1"},
    {"mixed parts", "0x7f.77.0.01", "127.77.0.1"},
    {"trailing dot on an address", "127.77.0.1.", "127.77.0.1"},
    {"IPv4-mapped IPv6", "[::ffff:127.77.0.1]", "127.77.0.1"},
    {"IPv4-mapped IPv6 in hex", "[::FFFF:7f4d:1]", "127.77.0.1"},
    {"IPv6 spelled long", "[2001:DB8:0:0:0:0:0:1]", "[2001:db8::1]"},
    {"IPv6 loopback", "[0:0:0:0:0:0:0:1]", "[::1]"},
    {"name case", "Shop.Example.COM", "shop.example.com"},
    {"name trailing dots", "shop.example.com..", "shop.example.com"},
    // Not addresses: stay names (a resolver would look them up as names, or fail).
    {"five parts", "1.2.3.4.5", "1.2.3.4.5"},
    {"part too large", "256.1.1.1", "256.1.1.1"},
    {"last part too large", "1.2.65536", "1.2.65536"},
    {"bad octal", "0189.1.1.1", "0189.1.1.1"},
    {"bad hex", "0x1g", "0x1g"},
    {"number past 32 bits", "4294967296", "4294967296"},
    {"bad IPv6", "[::gg]", "[::gg]"},
};

TEST(CanonicalHost, EverySpellingOfASiteIsOne) {
    // Streaming the case name makes a failure show which row broke.
    for (const auto& c : kCases) EXPECT_EQ(book::CanonicalHost(c.host), c.canonical) << c.name;
}

}  // namespace
