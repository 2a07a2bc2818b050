#include "framework/service/layer/providers/orvexdal/url/MatchingUrlRecord.h"

#include <gtest/gtest.h>

using SrvFrwk::Provider::ItemIndexMask;
using SrvFrwk::Provider::ItemIndexMaskText;
using SrvFrwk::Provider::MatchingUrl;
using SrvFrwk::Provider::MatchingUrlRecord;

namespace {

struct Case {
    const char* name;
    const char* exclusion;
    const char* target;
    bool match;
};

const Case kCases[] = {
    // Scheme, host and "/*": that site, any letter case, any path.
    {"site with any path: login with query", "https://www.example.com/*", "https://WWW.Example.COM/login?next=/home",
     true},
    {"site with any path: root", "https://www.example.com/*", "https://www.example.com", true},
    {"site with any path: other scheme", "https://www.example.com/*", "http://www.example.com/", false},
    {"site with any path: other host", "https://www.example.com/*", "https://mail.example.com/", false},
    // Scheme and host, no slash, no star: the site's root only.
    {"site alone: site", "https://www.example.com", "https://www.example.com", true},
    {"site alone: site and slash", "https://www.example.com", "https://www.example.com/", true},
    {"site alone: a path", "https://www.example.com", "https://www.example.com/a", false},
    // Scheme and host with a final star: any path, and any site that starts the same way.
    {"final star: path", "https://www.example.com*", "https://www.example.com/a/b?c", true},
    {"final star: longer host", "https://www.example.com*", "https://www.example.com.other.net/", true},
    {"final star: other host", "https://www.example.com*", "https://www.example.org/", false},
    // "*." and a domain with "/*", no scheme: subdomains under any scheme, not the domain.
    {"subdomain pattern: subdomain", "*.example.com/*", "https://mail.example.com/inbox", true},
    {"subdomain pattern: domain itself", "*.example.com/*", "https://example.com/", false},
    {"subdomain pattern: lookalike", "*.example.com/*", "https://mail.example.com.evil.net/", false},
    // Exact paths and path patterns.
    {"exact path", "http://a.example/form", "http://a.example/FORM", true},
    {"exact path: query", "http://a.example/form", "http://a.example/form?x=1", false},
    {"path pattern", "http://a.example/*/submit", "http://a.example/x/y/submit", true},
    // Encoded star: a literal star after decoding.
    {"encoded star: literal", "http://a.example/a%2Ab", "http://a.example/a%2Ab", true},
    {"encoded star: no wildcard", "http://a.example/a%2Ab", "http://a.example/axb", false},
    // IPv6: a bare address is normalised on both sides; one in brackets is compared as written.
    {"bare IPv6: other abbreviation", "http://2001:db8::1/*", "http://2001:0DB8:0:0::1/x", true},
    {"bare IPv6: other address", "http://2001:db8::1/*", "http://2001:db8::2/x", false},
    {"bare IPv6 without slash, final star", "2001:db8::1*", "2001:db8:0::1/a", true},
    {"bracketed IPv6: same text", "http://[2001:db8::1]/*", "http://[2001:db8::1]/a", true},
    {"bracketed IPv6: other abbreviation", "http://[2001:db8::1]/*", "http://[2001:db8:0::1]/a", false},
    {"encoded zero byte is not the address", "http://::1/*", "http://::1%00.evil/", false},
    // A "://" in the target's query does not move its host.
    {"scheme separator in the query", "*evil.example", "a.example/login?next=http://evil.example", false},
};

// Requests to another site dressed up to look like an excluded one: none may count as excluded.
const Case kBypassAttempts[] = {
    {"query after the host", "*.bank.example/*", "https://evil.example?.bank.example", false},
    {"query after the host, scheme in the exclusion", "https://*.bank.example/*", "https://evil.example?.bank.example",
     false},
    {"query with a slash", "*.bank.example/*", "https://evil.example?x=a.bank.example/", false},
    {"query after the port", "https://*.bank.example/*", "https://evil.example:443?.bank.example", false},
    {"fragment after the host", "*.bank.example/*", "https://evil.example#.bank.example", false},
    {"no scheme", "*.bank.example/*", "evil.example?.bank.example", false},
    {"site as user name", "https://bank.example*", "https://bank.example@evil.example/", false},
    {"site and port as user information", "https://bank.example*", "https://bank.example:443@evil.example/", false},
    {"site and other port", "https://bank.example*", "https://bank.example:8443@evil.example/", false},
    {"site as user name, no path", "https://bank.example*", "https://bank.example@evil.example", false},
    {"normalised address forged in the user information", "http://2001:db8::10*",
     "http://2001:0db8:0000:0000:0000:0000:0000:0010%0a@evil.example/", false},
    {"subdomain as user name", "*.bank.example/*", "https://www.bank.example@evil.example/", false},
};

// Every documented shape of exclusion keeps its meaning when user information, queries or fragments come in.
const Case kShapesKeepTheirMeaning[] = {
    {"subdomain with a query", "*.bank.example/*", "https://www.bank.example/?x=evil.example", true},
    {"subdomain with a query and no path", "*.bank.example/*", "https://www.bank.example?x=1", true},
    {"subdomain with a fragment", "https://*.bank.example/*", "https://www.bank.example#top", true},
    {"final star, query without path", "https://bank.example*", "https://bank.example?q=1", true},
    {"final star keeps the prefix rule", "https://bank.example*", "https://bank.example.evil.example/", true},
    {"final star, port", "https://bank.example*", "https://bank.example:8443/x", true},
    {"user information on the excluded site", "https://bank.example*", "https://someone@bank.example/x", true},
    {"user information in the exclusion", "https://someone@bank.example/*", "https://bank.example/x", true},
    {"site alone, query without path", "https://bank.example", "https://bank.example?", false},
    {"site alone, user information", "https://bank.example", "https://a:b@bank.example/", true},
    {"exclusion with a query", "http://a.example?x=*", "http://a.example/?x=1", true},
    {"IPv6, final star", "http://2001:db8::10*", "http://2001:0db8:0:0::10/p", true},
    {"IPv6 with user information", "http://2001:db8::10/*", "http://u@2001:db8:0::10/p", true},
};

// A path is compared as the origin reads it: an exempt path prefix covers no path that leaves
// it through dot segments, however they are spelled, and a path that origins read in different
// ways is exempt only by an exclusion of the whole site.
const Case kPathsAsTheOriginReadsThem[] = {
    {"plain path under the prefix", "https://site.test/login*", "https://site.test/login/form", true},
    {"dot segments", "https://site.test/login*", "https://site.test/login/../s17upload", false},
    {"dot segments, query kept apart", "https://site.test/login*", "https://site.test/login/../up?a=/login", false},
    {"encoded slashes", "https://site.test/login*", "https://site.test/login%2f..%2fs18upload", false},
    {"encoded dots", "https://site.test/login*", "https://site.test/login/%2e%2e/upload", false},
    {"encoded dots, upper case", "https://site.test/login*", "https://site.test/login/%2E%2E/upload", false},
    {"mixed dot spelling", "https://site.test/login*", "https://site.test/login/.%2e/upload", false},
    {"everything encoded", "https://site.test/login*", "https://site.test/login%2F%2E%2E%2Fupload", false},
    {"dot segments past the root", "https://site.test/login*", "https://site.test/login/../../../up", false},
    {"single dots only, still under the prefix", "https://site.test/login*", "https://site.test/./login/./x", true},
    {"dot segments that stay under the prefix", "https://site.test/login*", "https://site.test/x/../login/y", true},
    {"dot segments into the prefix", "https://site.test/login*", "https://site.test/up/../login", true},
    {"backslash", "https://site.test/login*", "https://site.test/login\\..\\upload", false},
    {"encoded backslash", "https://site.test/login*", "https://site.test/login%5c..%5cupload", false},
    {"semicolon", "https://site.test/login*", "https://site.test/login;/../upload", false},
    {"semicolon as a parameter", "https://site.test/login*", "https://site.test/login;jsessionid=1", false},
    {"empty segment", "https://site.test/login*", "https://site.test/login//../upload", false},
    {"doubled encoding of dots", "https://site.test/login*", "https://site.test/login/%252e%252e/upload", false},
    {"doubled encoding of a slash", "https://site.test/login*", "https://site.test/login%252f..%252fupload", false},
    {"encoded zero byte", "https://site.test/login*", "https://site.test/login%00/../upload", false},
    {"dots in a name are no segment", "https://site.test/login*", "https://site.test/login/..x/a..b", true},
    {"an encoded percent that escapes nothing", "https://site.test/login*", "https://site.test/login/100%25", true},
    // An exclusion of the whole site covers every path, whatever it holds, as a spliced tunnel
    // to that site does.
    {"whole site: dot segments", "https://site.test/*", "https://site.test/login/../s17upload", true},
    {"whole site: semicolon", "https://site.test/*", "https://site.test/a;b", true},
    {"whole site, final star: doubled encoding", "https://site.test*", "https://site.test/%252e%252e/x", true},
    {"whole site on another site", "https://site.test/*", "https://evil.test/a;b", false},
    {"site root only: dot segments back to the root", "https://site.test", "https://site.test/a/..", true},
};

void ExpectCases(const Case* _begin, const Case* _end) {
    for (const Case* c = _begin; c != _end; ++c) {
        SCOPED_TRACE(c->name);
        MatchingUrlRecord exclusion;
        ASSERT_TRUE(exclusion.SetUrl(1, c->exclusion));
        MatchingUrl target;
        ASSERT_TRUE(target.SetUrl(c->target));
        EXPECT_EQ(exclusion.IsMatch(target), c->match) << c->exclusion << " vs " << c->target;
    }
}

TEST(MatchingUrlRecord, ExclusionAgainstTarget) { ExpectCases(std::begin(kCases), std::end(kCases)); }

TEST(MatchingUrlRecord, BypassAttemptsAreNotExcluded) {
    ExpectCases(std::begin(kBypassAttempts), std::end(kBypassAttempts));
}

TEST(MatchingUrlRecord, PathsAreComparedAsTheOriginReadsThem) {
    ExpectCases(std::begin(kPathsAsTheOriginReadsThem), std::end(kPathsAsTheOriginReadsThem));
}

TEST(MatchingUrlRecord, ExclusionShapesKeepTheirMeaning) {
    ExpectCases(std::begin(kShapesKeepTheirMeaning), std::end(kShapesKeepTheirMeaning));
}

TEST(MatchingUrlRecord, EmptyUrlIsRefused) {
    MatchingUrlRecord exclusion;
    EXPECT_FALSE(exclusion.SetUrl(1, ""));
    ASSERT_TRUE(exclusion.SetUrl(0x8, "http://a.example/*"));
    EXPECT_FALSE(exclusion.SetUrl(0x1, ""));
    EXPECT_EQ(exclusion.Url(), "http://a.example/*");
    EXPECT_EQ(exclusion.ItemMask(), ItemIndexMask(0x8));
}

TEST(MatchingUrlRecord, MaskSelectsItems) {
    MatchingUrlRecord exclusion;
    ASSERT_TRUE(exclusion.SetUrl(0x8, "http://a.example/*"));
    EXPECT_TRUE(exclusion.AppliesTo(3));
    EXPECT_FALSE(exclusion.AppliesTo(2));
    ASSERT_TRUE(exclusion.SetUrl(0xFFFFFFFF, "http://a.example/*"));
    EXPECT_TRUE(exclusion.AppliesTo(31));
    EXPECT_FALSE(exclusion.AppliesTo(32));
    ASSERT_TRUE(exclusion.SetUrl(ItemIndexMask().set(), "http://a.example/*"));
    EXPECT_TRUE(exclusion.AppliesTo(32));
    EXPECT_TRUE(exclusion.AppliesTo(99)) << "every item a configuration holds";
    EXPECT_FALSE(exclusion.AppliesTo(100)) << "there is no item 100, whatever the mask";
}

TEST(MatchingUrlRecord, MaskTextHasAtLeastEightDigits) {
    EXPECT_EQ(ItemIndexMaskText(ItemIndexMask(0x8)), "0x00000008");
    EXPECT_EQ(ItemIndexMaskText(ItemIndexMask(0xFFFFFFFF)), "0xffffffff");
    EXPECT_EQ(ItemIndexMaskText(ItemIndexMask().set(40)), "0x10000000000");
    EXPECT_EQ(ItemIndexMaskText(ItemIndexMask().set()), "0x" + std::string(25, 'f'));
}

}  // namespace
