#include "framework/service/layer/providers/orvexdal/url/UrlWildCardMatch.h"

#include <gtest/gtest.h>

using SrvFrwk::Provider::UrlWildCardMatch;

namespace {

struct Case {
    const char* name;
    const char* pattern;
    const char* subject;
    bool match;
};

const Case kCases[] = {
    {"pieces in order", "a*b*c", "axxbyyc", true},
    {"pieces out of order", "a*b*c", "acb", false},
    {"pieces may be adjacent", "a*b*c", "abc", true},
    {"suffix may not overlap the prefix", "ab*b", "ab", false},
    {"suffix after the prefix", "ab*b", "abb", true},
    {"no star: exact", "abc", "abc", true},
    {"no star: longer subject", "abc", "abcd", false},
    {"no star: shorter subject", "abc", "ab", false},
    {"trailing star: prefix", "abc*", "abcdef", true},
    {"trailing star: prefix alone", "abc*", "abc", true},
    {"trailing star: wrong start", "abc*", "xabc", false},
    {"leading star: suffix", "*.example.com", "mail.example.com", true},
    {"leading star: the domain itself", "*.example.com", "example.com", false},
    {"stars on both ends: anywhere", "*mid*", "a mid b", true},
    {"stars on both ends: absent", "*mid*", "a mi d", false},
    {"piece needs room before the end", "*a*", "", false},
    {"piece found at the very end", "*a*", "ba", true},
    {"piece not found after the prefix", "x*y*", "xxx", false},
    {"empty pattern matches everything", "", "anything", true},
    {"empty pattern matches empty", "", "", true},
    {"star matches empty", "*", "", true},
    {"double star", "a**b", "ab", true},
    {"pattern pieces are lower-cased", "ABC*", "abcdef", true},
    {"subject is taken as it stands", "abc*", "ABCDEF", false},
    {"pattern pieces are decoded", "a%20b*", "a b c", true},
    {"encoded star is a literal star", "a%2Ab", "a*b", true},
    {"encoded star is no wildcard", "a%2Ab", "axb", false},
    {"leftmost piece then suffix", "*a*a", "aa", true},
    {"leftmost piece leaves no room for the suffix", "*a*a", "a", false},
};

TEST(UrlWildCardMatch, Table) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        UrlWildCardMatch matcher;
        ASSERT_TRUE(matcher.SetPattern(c.pattern));
        EXPECT_EQ(matcher.Match(c.subject), c.match) << c.pattern << " vs " << c.subject;
    }
}

TEST(UrlWildCardMatch, NullPatternAndResetting) {
    UrlWildCardMatch matcher;
    EXPECT_TRUE(matcher.Match("fresh matcher matches all"));
    ASSERT_TRUE(matcher.SetPattern("abc"));
    EXPECT_FALSE(matcher.Match("x"));
    ASSERT_TRUE(matcher.SetPattern(nullptr));
    EXPECT_TRUE(matcher.Match("x"));
    ASSERT_TRUE(matcher.SetPattern("*z"));
    EXPECT_FALSE(matcher.Match("abc")) << "nothing of the earlier pattern may remain";
    EXPECT_TRUE(matcher.Match("z"));
}

}  // namespace
