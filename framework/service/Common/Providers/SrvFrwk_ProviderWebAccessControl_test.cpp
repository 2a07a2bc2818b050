/*
 * Tests the privacy data control list against the utility library beside the test program, or
 * against variants in subfolders that fail or serve fixed tables. Settings live in the temporary
 * registry of ProductSettingsTest. Each WebAccessControl test points the installed folder at a
 * library, stores a block page URL and checks the URLs appended and the failure lines logged.
 * Failures() also clears the recorder, so a test calls it once to discard earlier lines before the
 * step it checks. RedirectUrlHostShapes checks how stored URLs are cut to scheme and host and
 * which are refused.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderWebAccessControl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/VxCommon/VxComn_String.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/tests/product_settings_fixture.h"
#include "host/Lomatrix/lomatrix_settings.h"

using namespace SrvFrwk::Provider;
using vxtest::Error;
using vxtest::FailureList;
using Urls = std::vector<std::string>;

namespace {

// Every test starts with the installed folder at the test binary's folder and the locale en-us.
// Exempt and Profiles write the library's tables through its settings helpers.
class WebAccessControl : public vxtest::ProductSettingsTest {
protected:
    void SetUp() override {
        ProductSettingsTest::SetUp();
        // The list comes from the real Lomatrix beside the test program unless a test says otherwise.
        SetInstalledFolder(vxtest::BinaryFolder());
        SetLocale(u"en-us");
    }
    static void SetInstalledFolder(const std::u16string& folder) {
        SetValue(Frwk::Utility::kProductKeyPath, Frwk::Utility::kInstalledFolderValue, folder);
    }
    static void Exempt(const std::vector<std::u16string>& patterns) {
        ASSERT_EQ(lomatrix::WriteExemptUrls(patterns), 0u);
    }
    // Writes profiles p0, p1, ... with ids 0, 1, ...; each profile adds one more copy of the block
    // page pattern.
    static void Profiles(int count) {
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(lomatrix::WriteProfile(u"p" + std::u16string(1, u'0' + i), i, u""), 0u);
    }
};

// Prior entries stay first and table 5 follows in written order. Then comes one block page pattern
// per profile, with the stored URL's path and query cut off.
TEST_F(WebAccessControl, ExemptPatternsThenTheBlockPageOncePerProfile) {
    Exempt({u"a.example/*", u"b.example/x"});
    Profiles(3);
    StoreBlockPage(u"http://block.example/p?Locale=");
    Urls urls{"kept.example/*"};
    ASSERT_EQ(QueryPrivacyDataControlList(urls), 0);
    EXPECT_EQ(urls, (Urls{"kept.example/*", "a.example/*", "b.example/x", "http://block.example/*",
                          "http://block.example/*", "http://block.example/*"}));
    EXPECT_EQ(Failures(), FailureList{});
}

// With no profiles written, the library reports a single 'Default' profile, so one block page
// pattern is still appended. A written profile replaces that default rather than adding to it.
TEST_F(WebAccessControl, WithoutProfilesLomatrixServesOneDefault) {
    StoreBlockPage(u"https://Console.example:8443/pdp/block?Locale=EN-US");
    SrvFrwk::Interface::WebAccessControlList list;
    ASSERT_EQ(QueryWebAccessControlList(list), 0);
    ASSERT_EQ(list.Profiles().size(), 1u);
    EXPECT_EQ(list.Profiles()[0].szName, "Default");
    EXPECT_TRUE(list.ExemptUrls().empty());
    EXPECT_TRUE(list.Table1().empty() && list.Rules().empty() && list.Table4().empty());

    ASSERT_EQ(lomatrix::WriteProfile(u"child", 0x1122334455667788ull, u"strict"), 0u);
    SrvFrwk::Interface::WebAccessControlList configured;
    ASSERT_EQ(QueryWebAccessControlList(configured), 0);
    ASSERT_EQ(configured.Profiles().size(), 1u);
    EXPECT_EQ(configured.Profiles()[0].szName, "child");
    EXPECT_EQ(configured.Profiles()[0].ullId, 0x1122334455667788ull);
    EXPECT_EQ(configured.Profiles()[0].szPolicy, "strict");

    Urls urls;
    ASSERT_EQ(QueryPrivacyDataControlList(urls), 0);
    // The scheme keeps its case, and the port and path are gone.
    EXPECT_EQ(urls, Urls{"https://Console.example/*"});
}

TEST_F(WebAccessControl, EmptyTable2AddsNoBlockPagePattern) {
    // This test build of the library fills table 5 with "a.example/*" and table 2 not at all.
    SetInstalledFolder(vxtest::BinaryFolder() + u"utility-none");
    StoreBlockPage(u"http://block.example/p");
    Urls urls;
    // This library reports zero profiles, so no block page pattern is added, yet the call still
    // succeeds.
    ASSERT_EQ(QueryPrivacyDataControlList(urls), 0);
    EXPECT_EQ(urls, Urls{"a.example/*"});
}

// With no block page stored, the host lookup fails. Its failure is returned, but table 5 was
// already appended. The last two failure lines are the inner and then the outer log of that
// lookup.
TEST_F(WebAccessControl, MissingBlockPageStillAppendsTable5) {
    Exempt({u"a.example/*"});
    Urls urls;
    EXPECT_EQ(QueryPrivacyDataControlList(urls), SrvFrwk::Result::kRegistryValueMissing);
    EXPECT_EQ(urls, Urls{"a.example/*"});
    const auto failures = Failures();
    ASSERT_GE(failures.size(), 2u);
    EXPECT_EQ(failures[failures.size() - 2],
              Error(u"*** GetRedirectUrlHost() - SrvFrwk::Provider::GetRedirectUrl() failed. [0x80040223]"));
    EXPECT_EQ(failures.back(),
              Error(u"*** QueryPrivacyDataControlList() - Provider::GetRedirectUrlHost() failed. [0x80040223]"));
}

// Each case loads a failing library variant. The list query fails before _vUrls is touched, so
// 'kept' stays alone. The returned code appears in both the provider's line and the outer line.
TEST_F(WebAccessControl, LibraryFailuresLeaveTheListUnchanged) {
    struct Case {
        std::u16string folder;
        int32_t result;
        std::u16string line;
    };
    const Case kCases[] = {
        {u"utility-utility-initialize-fails", static_cast<int32_t>(0x80004005),
         u"*** QueryWebAccessControlList() - cUtilityProvider.Initialize() failed. [0x80004005]"},
        {u"utility-query-fails", static_cast<int32_t>(0x80004005),
         u"*** QueryWebAccessControlList() - cUtilityProvider.QueryValue() failed. [0x80004005]"},
        {u"utility-absent", SrvFrwk::Result::kUtilityLibrary,
         u"*** QueryWebAccessControlList() - cUtilityProvider.Initialize() failed. [0x80040240]"},
    };
    StoreBlockPage(u"http://block.example/p");
    for (const auto& c : kCases) {
        SCOPED_TRACE(pal::ToUtf8(c.folder));
        SetInstalledFolder(vxtest::BinaryFolder() + c.folder);
        // Discards earlier log lines so the lines checked below belong to this case only.
        Failures();
        Urls urls{"kept"};
        EXPECT_EQ(QueryPrivacyDataControlList(urls), c.result);
        EXPECT_EQ(urls, Urls{"kept"});
        const auto failures = Failures();
        ASSERT_GE(failures.size(), 2u);
        EXPECT_EQ(failures[failures.size() - 2], Error(c.line));
        std::u16string last;
        VxCommon::String::Format(
            last, u"*** QueryPrivacyDataControlList() - Provider::QueryWebAccessControlList() failed. [0x%08x]",
            c.result);
        EXPECT_EQ(failures.back(), Error(last));
    }
}

// The installed folder value decides where the library loads from. Absent, empty or '.\\' fall
// back to the module's own folder, whose full library adds the block page pattern. A relative name
// is taken below that folder, and its variant adds none.
TEST_F(WebAccessControl, LibraryComesFromAnAbsoluteFolderOnly) {
    Exempt({u"a.example/*"});
    StoreBlockPage(u"http://block.example/p");
    struct Case {
        const char* name;
        const char16_t* installed;  // null: no value
        Urls expected;
    };
    // The test program stands for the module: its own folder holds the real Lomatrix.
    const Case kCases[] = {
        {"no InstalledFolder: the module's own folder", nullptr, {"a.example/*", "http://block.example/*"}},
        {"empty: the module's own folder", u"", {"a.example/*", "http://block.example/*"}},
        {"dot: the module's own folder", u".\\", {"a.example/*", "http://block.example/*"}},
        {"relative: below the module's own folder", u"utility-none", {"a.example/*"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        if (c.installed) {
            SetInstalledFolder(c.installed);
        } else {
            // Deleting the value, rather than writing an empty one, takes the missing-value path,
            // which logs one storage exception from GetInstalledFolder.
            VxCommon::Storage::Registry registry;
            registry.Create(VxCommon::Storage::Key(0, HKEY_LOCAL_MACHINE, Frwk::Utility::kProductKeyPath), nullptr);
            registry.DeleteValue(std::u16string(Frwk::Utility::kInstalledFolderValue));
            registry.Close(false);
        }
        Failures();
        Urls urls;
        EXPECT_EQ(QueryPrivacyDataControlList(urls), 0);
        EXPECT_EQ(urls, c.expected);
        const auto failures = Failures();
        if (!c.installed) {
            EXPECT_EQ(failures, FailureList{Error(u"*** Frwk::Utility::GetInstalledFolder() -  Got "
                                                  u"VxCommon::Storage::Exception(). [0x00000002]")});
        }
    }
}

// Needs no registry: the kinds are a fixed list appended after any entries already present.
TEST(RedirectUrlHost, KindsForPrivacyDataControl) {
    std::vector<DWORD> kinds{3};
    EXPECT_EQ(QueryArrayOfUrlTypeForPrivacyDataControl(kinds), 0);
    EXPECT_EQ(kinds, (std::vector<DWORD>{3, 7}));
}

class RedirectUrlHostShapes : public vxtest::ProductSettingsTest {};

TEST_F(RedirectUrlHostShapes, SchemeAsWrittenPortAndPathCut) {
    struct Case {
        std::u16string stored;
        int32_t result;
        std::string host;
    };
    const Case kCases[] = {
        {u"https://Console.example:8443/pdp/block?Locale=EN-US", 0, "https://Console.example/"},
        {u"HTTP://block.example", 0, "HTTP://block.example/"},
        {u"http://block.example/a/b?x=block.example", 0, "http://block.example/"},
        {u"http://[fe80::1]:8080/p", 0, "http://[fe80::1]/"},
        // Not an absolute http(s) URL: refused as unreadable when read.
        {u"block.example/p", SrvFrwk::Result::kDataUnusable, ""},
        {u"http:///p", SrvFrwk::Result::kDataUnusable, ""},
        {u"http://:8080/p", SrvFrwk::Result::kDataUnusable, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(pal::ToUtf8(c.stored));
        StoreBlockPage(c.stored);
        // Starts as 'stale' to show that a refused URL clears the output.
        std::string host = "stale";
        EXPECT_EQ(GetRedirectUrlHost(7, host), c.result);
        EXPECT_EQ(host, c.host);
    }
    EXPECT_EQ(Failures().back(), Error(u"*** GetRedirectUrlHost() - cUrlString.Host() was empty."));
    std::string host = "stale";
    // Kind 14 is refused as unknown, and the output is still emptied.
    EXPECT_EQ(GetRedirectUrlHost(14, host), SrvFrwk::Result::kUnknownUrlKind);
    EXPECT_EQ(host, "");
}

}  // namespace
