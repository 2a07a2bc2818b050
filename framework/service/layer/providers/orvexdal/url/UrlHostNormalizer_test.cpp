#include "framework/service/layer/providers/orvexdal/url/UrlHostNormalizer.h"

#include <gtest/gtest.h>

#include "common/pal/win32api.h"

using SrvFrwk::Provider::NormalizeIpv6Host;

namespace {

const char kLoopback[] = "0000:0000:0000:0000:0000:0000:0000:0001\n";

struct Case {
    const char* name;
    std::string host;
    const char* normalized;  // null: left as it is
};

const Case kCases[] = {
    {"loopback", "::1", kLoopback},
    {"loopback written out", "0:0:0:0:0:0:0:1", kLoopback},
    {"upper-case digits", "2001:DB8::8A2E:370:7334", "2001:0db8:0000:0000:0000:8a2e:0370:7334\n"},
    {"embedded IPv4", "::ffff:1.2.3.4", "0000:0000:0000:0000:0000:ffff:0102:0304\n"},
    {"unspecified", "::", "0000:0000:0000:0000:0000:0000:0000:0000\n"},
    {"in brackets", "[::1]", nullptr},
    {"in brackets with port", "[::1]:80", nullptr},
    {"one colon", "example.com:80", nullptr},
    {"no colon", "example.com", nullptr},
    {"empty", "", nullptr},
    {"two double colons", "1::2::3", nullptr},
    {"too many groups", "1:2:3:4:5:6:7:8:9", nullptr},
    {"a name with colons", "a::b.example", nullptr},
    {"zero byte after an address", std::string("::1\0.example", 12), nullptr},
    {"trailing star", "::1*", nullptr},
    {"high bytes", "::1\xC3\xA9", nullptr},
};

TEST(NormalizeIpv6Host, Table) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string out = "untouched";
        EXPECT_EQ(NormalizeIpv6Host(c.host, &out), c.normalized != nullptr);
        EXPECT_EQ(out, c.normalized ? c.normalized : "untouched");
        EXPECT_EQ(out.size(), c.normalized ? 40u : 9u);
    }
}

TEST(NormalizeIpv6Host, LeavesTheSocketLibraryAsItFoundIt) {
    // Not started: the call starts the library for itself (where the platform asks for it)
    // and ends it again, so afterwards there is still nothing to clean up.
    std::string out;
    ASSERT_TRUE(NormalizeIpv6Host("::1", &out));
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);

    // Started by the caller: it stays started.
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    ASSERT_TRUE(NormalizeIpv6Host("::1", &out));
    EXPECT_EQ(WSACleanup(), 0);
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
}

TEST(NormalizeIpv6Host, NullOutput) { EXPECT_FALSE(NormalizeIpv6Host("::1", nullptr)); }

}  // namespace
