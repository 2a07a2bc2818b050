#include "framework/service/layer/providers/orvexdal/url/MatchingUrl.h"

#include <gtest/gtest.h>

using SrvFrwk::Provider::MatchingUrl;

namespace {

const char kLoopback[] = "0000:0000:0000:0000:0000:0000:0000:0001\n";

struct Case {
    const char* name;
    std::string url;
    std::string site;
    std::string host;
    std::string path;
};

const Case kCases[] = {
    {"scheme, host and path are lower-cased", "HTTPS://WWW.Example.COM/Login?Next=/Home", "https://www.example.com",
     "www.example.com", "/login?next=/home"},
    {"port stays in the site", "http://a.example:8080/x", "http://a.example:8080", "a.example:8080", "/x"},
    {"no path", "http://a.example", "http://a.example", "a.example", "/"},
    {"no scheme", "a.example/p", "a.example", "a.example", "/p"},
    {"bare host", "a.example", "a.example", "a.example", "/"},
    {"empty", "", "", "", "/"},
    {"site and path are decoded", "http://a%2Eexample/%7Euser%20x", "http://a.example", "a.example", "/~user x"},
    {"decoded letters are lower-cased too", "http://%41.example/%42", "http://a.example", "a.example", "/b"},
    {"bare IPv6 host is normalised", "http://::1/x", std::string("http://") + kLoopback, kLoopback, "/x"},
    {"IPv6 host in another abbreviation", "http://0:0::1", std::string("http://") + kLoopback, kLoopback, "/"},
    {"bracketed IPv6 host is not", "http://[::1]/", "http://[::1]", "[::1]", "/"},
    {"encoded zero byte keeps the host as written", "http://::1%00.evil/", std::string("http://::1\0.evil", 16),
     std::string("::1\0.evil", 9), "/"},
    {"scheme separator in the query is no scheme", "a.example/r?to=http://b.example/", "a.example", "a.example",
     "/r?to=http://b.example/"},
    {"scheme separator after a query mark", "a.example?to=http://b.example", "a.example", "a.example",
     "/?to=http://b.example"},
    // The host ends at "?" or "#" as well; a query or fragment without a path gets its "/".
    {"query right after the host", "https://Evil.example?.bank.example", "https://evil.example", "evil.example",
     "/?.bank.example"},
    {"fragment right after the port", "https://evil.example:443#x", "https://evil.example:443", "evil.example:443",
     "/#x"},
    // User information is no part of the site; the last "@" ends it.
    {"user information", "https://bank.example:8443@evil.example/p", "https://evil.example", "evil.example", "/p"},
    {"user and password with an encoded @", "http://john%40x:p@ss@evil.example", "http://evil.example", "evil.example",
     "/"},
    {"encoded @ is data", "http://bank.example%40evil.example/", "http://bank.example@evil.example",
     "bank.example@evil.example", "/"},
    {"@ in the path is not user information", "http://a.example/x@b", "http://a.example", "a.example", "/x@b"},
    {"forged normalised address in the user information",
     "http://2001:0db8:0000:0000:0000:0000:0000:0010%0a@evil.example/", "http://evil.example", "evil.example", "/"},
};

// The path up to the query as an origin reads it; false where origins differ.
TEST(MatchingUrl, PathIsNormalisedAsTheOriginReadsIt) {
    const struct {
        const char* name;
        const char* url;
        bool normalized;
        const char* path;  // when normalized
    } kPaths[] = {
        {"dot segments removed", "http://a.example/a/b/../c/./d", true, "/a/c/d"},
        {"trailing dot segments keep the slash", "http://a.example/a/b/..", true, "/a/"},
        {"above the root stays at the root", "http://a.example/../../x", true, "/x"},
        {"encoded dots and slashes first decoded", "http://a.example/a%2Fb%2F%2E%2E%2Fc", true, "/a/c"},
        {"query is not normalised", "http://a.example/a/../b?x=/../y", true, "/b?x=/../y"},
        {"fragment is not normalised", "http://a.example/a/./b#/../c", true, "/a/b#/../c"},
        {"query right after the host", "http://a.example?x=/../y", true, "/?x=/../y"},
        {"backslash", "http://a.example/a\\b", false, nullptr},
        {"semicolon", "http://a.example/a;b", false, nullptr},
        {"empty segment", "http://a.example//a", false, nullptr},
        {"encoded slash making an empty segment", "http://a.example/a%2F%2Fb", false, nullptr},
        {"doubled encoding", "http://a.example/%252e%252e/a", false, nullptr},
        {"zero byte", "http://a.example/a%00b", false, nullptr},
    };
    for (const auto& c : kPaths) {
        SCOPED_TRACE(c.name);
        MatchingUrl url;
        ASSERT_TRUE(url.SetUrl(c.url));
        EXPECT_EQ(url.PathNormalized(), c.normalized);
        if (c.normalized) {
            EXPECT_EQ(url.Path(), c.path);
        }
    }
}

TEST(MatchingUrl, Table) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        MatchingUrl url;
        ASSERT_TRUE(url.SetUrl(c.url.c_str()));
        EXPECT_EQ(url.Site(), c.site);
        EXPECT_EQ(url.Host(), c.host);
        EXPECT_EQ(url.Path(), c.path);
    }
}

TEST(MatchingUrl, NullUrlFailsAndKeepsTheObject) {
    MatchingUrl url;
    ASSERT_TRUE(url.SetUrl("http://a/b"));
    EXPECT_FALSE(url.SetUrl(nullptr));
    EXPECT_EQ(url.Site(), "http://a");
    EXPECT_EQ(url.Path(), "/b");
}

}  // namespace
