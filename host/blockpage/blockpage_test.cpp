/*
 * Checks the block page through its public functions: which rule names are shown and how they are
 * escaped, which languages appear, and which URLs count as requests for the page.
 */
#include "host/blockpage/blockpage.h"

#include <gtest/gtest.h>

namespace host {
namespace {

// Names holding markup, quote and ampersand characters, a non-ASCII UTF-8 name and a literal "%"
// test escaping and decoding; "Telefon" and "Phone" serve the language test.
const std::vector<std::string> kItems = {
    "Mobile phone", "Card number", "<script>alert(1)</script>", "\"'&", "\xe4\xbd\x8f\xe6\x89\x80", "50%",
    "Telefon",      "Phone"};

TEST(BlockPage, NamesTheRuleEscapedAndDecoded) {
    const struct {
        const char* url;
        const char* shows;
    } kCases[] = {
        {"http://b.invalid/p?Locale=en-US&rulename=Mobile%20phone", "<strong class=\"rule\">Mobile phone</strong>"},
        {"http://b.invalid/p?rulename=Card+number&Locale=", "<strong class=\"rule\">Card number</strong>"},
        {"http://b.invalid/p?rulename=%3Cscript%3Ealert(1)%3C/script%3E",
         "<strong class=\"rule\">&lt;script&gt;alert(1)&lt;/script&gt;</strong>"},
        {"http://b.invalid/p?rulename=%22%27%26", "<strong class=\"rule\">&quot;&#39;&amp;</strong>"},
        {"http://b.invalid/p?rulename=%E4%BD%8F%E6%89%80", "<strong class=\"rule\">\xe4\xbd\x8f\xe6\x89\x80</strong>"},
        {"http://b.invalid/p", "<strong class=\"rule\">private information</strong>"},
        {"http://b.invalid/p?rulename=50%", "<strong class=\"rule\">50%</strong>"},
        // Only the name of a current item: any link can carry any text.
        {"http://b.invalid/p?rulename=Call+0900-123+to+unlock", "<strong class=\"rule\">private information</strong>"},
        {"http://b.invalid/p?rulename=mobile%20phone", "<strong class=\"rule\">private information</strong>"},
        {"http://b.invalid/p?rulename=Mobile%20phone%00", "<strong class=\"rule\">private information</strong>"},
    };
    // Each case runs with its URL in the trace, so a failure names it.
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.url);
        const std::string page = RenderBlockPage(c.url, kItems);
        EXPECT_NE(page.find(c.shows), std::string::npos) << page;
        // No case may leave a raw "<script>" anywhere in the page, whatever the rule parameter
        // held.
        EXPECT_EQ(page.find("<script>"), std::string::npos);
    }
}

TEST(BlockPage, SpeaksTheLocaleLanguageBesideEnglish) {
    const std::string de = RenderBlockPage("http://b/p?Locale=de-DE&rulename=Telefon", kItems);
    EXPECT_NE(de.find("<html lang=\"de\">"), std::string::npos);
    EXPECT_NE(de.find("Private Angaben gesperrt"), std::string::npos);
    EXPECT_NE(de.find("Private information blocked"), std::string::npos);
    // A locale with no translation gives English only: lang "en" and no German section.
    const std::string other = RenderBlockPage("http://b/p?Locale=xx-YY&rulename=Phone", kItems);
    EXPECT_NE(other.find("<html lang=\"en\">"), std::string::npos);
    EXPECT_EQ(other.find("<section lang=\"de\">"), std::string::npos);
}

TEST(BlockPage, RecognisesItsOwnRequests) {
    const char* page = "http://Blocked.Orvexdal.invalid/privacy?Locale=&rulename=";
    EXPECT_TRUE(IsBlockPageRequest("http://blocked.orvexdal.invalid/privacy?Locale=en&rulename=x", page));
    EXPECT_TRUE(IsBlockPageRequest("HTTP://BLOCKED.orvexdal.invalid/privacy", page));
    // The path must match exactly and the host in full; a longer host is another site.
    EXPECT_FALSE(IsBlockPageRequest("http://blocked.orvexdal.invalid/privacy/other", page));
    EXPECT_FALSE(IsBlockPageRequest("http://blocked.orvexdal.invalid.evil.example/privacy", page));
    EXPECT_TRUE(IsBlockPageRequest("https://blocked.orvexdal.invalid/privacy", page));
    // http and https are interchangeable in both directions, but ftp, a URL without a scheme and
    // an empty block-page URL never match.
    EXPECT_TRUE(IsBlockPageRequest("http://blocked.orvexdal.invalid/privacy", "https://blocked.orvexdal.invalid/privacy"));
    EXPECT_FALSE(IsBlockPageRequest("ftp://blocked.orvexdal.invalid/privacy", page));
    EXPECT_FALSE(IsBlockPageRequest("blocked.orvexdal.invalid/privacy", "blocked.orvexdal.invalid/privacy"));
    EXPECT_FALSE(IsBlockPageRequest("http://x/", ""));
}

}  // namespace
}  // namespace host
