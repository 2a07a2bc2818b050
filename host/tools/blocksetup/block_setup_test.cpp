/*
 * Exercises blocksetup::Run end to end on top of the product settings fixture. One test writes
 * every option and reads each one back through the provider functions that consume it. Another
 * feeds refused command lines and checks that none of them writes anything. A third points the
 * cipher key setting at a location that does not exist, so the block page write fails.
 */
#include "host/tools/blocksetup/block_setup.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectHeader.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderWebAccessControl.h"
#include "framework/service/Common/Providers/tests/product_settings_fixture.h"

using Args = std::vector<std::string>;
using Urls = std::vector<std::string>;

namespace {

class BlockSetup : public vxtest::ProductSettingsTest {
protected:
    // Clears both streams first so each check sees only this call's output.
    int Run(const Args& args) {
        m_out.str("");
        m_err.str("");
        return blocksetup::Run(args, m_out, m_err);
    }
    std::ostringstream m_out, m_err;
};

TEST_F(BlockSetup, TheModuleReadsWhatTheToolWrites) {
    const std::string folder = pal::ToUtf8(vxtest::BinaryFolder());
    ASSERT_EQ(Run({"--block-page", "https://Block.example:8443/b?Locale=&rulename=", "--locale", "fr-ca",
                   "--installed-folder", folder, "--max-header-size", "0x200", "--exempt", "a.example/*", "--exempt",
                   "b.example/x", "--profile", "kid:7:strict", "--profile", "teen"}),
              0)
        << m_err.str();
    std::string url;
    ASSERT_EQ(SrvFrwk::Provider::GetRedirectUrl(7, &url), 0);
    // The locale given as fr-ca is read back upper-cased in the Locale= parameter.
    EXPECT_EQ(url, "https://Block.example:8443/b?Locale=FR-CA&rulename=");
    EXPECT_EQ(SrvFrwk::Provider::GetMaxRedirectHeaderSize(), 0x200u);
    Urls urls;
    ASSERT_EQ(SrvFrwk::Provider::QueryPrivacyDataControlList(urls), 0);
    // The stored patterns come first, in command-line order, followed by two entries for the block
    // page's host with its port dropped.
    EXPECT_EQ(urls, (Urls{"a.example/*", "b.example/x", "https://Block.example/*", "https://Block.example/*"}));
    SrvFrwk::Interface::WebAccessControlList list;
    ASSERT_EQ(SrvFrwk::Provider::QueryWebAccessControlList(list), 0);
    ASSERT_EQ(list.Profiles().size(), 2u);
    EXPECT_EQ(list.Profiles()[0].szName, "kid");
    EXPECT_EQ(list.Profiles()[0].ullId, 7u);
    EXPECT_EQ(list.Profiles()[0].szPolicy, "strict");
    EXPECT_EQ(list.Profiles()[1].szName, "teen");

    // Given patterns replace the list; --no-exempt empties it.
    ASSERT_EQ(Run({"--exempt", "c.example/*"}), 0);
    // The block page entries survive both the replacement and --no-exempt.
    urls.clear();
    ASSERT_EQ(SrvFrwk::Provider::QueryPrivacyDataControlList(urls), 0);
    EXPECT_EQ(urls, (Urls{"c.example/*", "https://Block.example/*", "https://Block.example/*"}));
    ASSERT_EQ(Run({"--no-exempt"}), 0);
    urls.clear();
    ASSERT_EQ(SrvFrwk::Provider::QueryPrivacyDataControlList(urls), 0);
    EXPECT_EQ(urls, (Urls{"https://Block.example/*", "https://Block.example/*"}));
}

TEST_F(BlockSetup, BadCommandLinesWriteNothing) {
    // Several of these lines set --locale de before a bad option, so the Locale check after the
    // loop shows that parsing finishes before any write; 4294967296 is one past the largest DWORD.
    const Args kRefused[] = {
        {},
        {"--locale"},
        {"--max-header-size", "12x"},
        {"--max-header-size", "4294967296"},
        {"--locale", "de", "--block-page", "http://b/\r\nX: y"},
        {"--locale", "de\n"},
        {"--profile", ":1"},
        {"--profile", "kid:seven"},
        {"--exempt", ""},
        {"--locale", "de", "--bogus", "x"},
    };
    for (const auto& args : kRefused) {
        EXPECT_EQ(Run(args), 1) << testing::PrintToString(args);
        EXPECT_NE(m_err.str().find("usage: blocksetup"), std::string::npos);
    }
    DWORD error = 0;
    VxCommon::Storage::Reg::QueryValue(HKEY_LOCAL_MACHINE, Frwk::Utility::kProductKeyPath, Frwk::Utility::kLocaleValue,
                                       std::u16string(), VxCommon::Storage::kViewDefault, &error);
    // ERROR_FILE_NOT_FOUND shows that no refused line wrote Locale.
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(Run({"--help"}), 0);
    EXPECT_NE(m_out.str().find("usage: blocksetup"), std::string::npos);
}

TEST_F(BlockSetup, BlockPageNeedsTheKeySetting) {
    // The location variable is set to the fixture's location with ".absent" appended, where no
    // setting exists.
    pal::SetEnvironmentValue(Frwk::Cryptograph::CipherKeySetting::kLocationVariable, m_keyLocation + u".absent");
    EXPECT_EQ(Run({"--block-page", "http://b/"}), 2);
    EXPECT_EQ(m_err.str(), "blocksetup: cannot write the block page (error 0x80040206)\n");
    std::string url;
    // The failed write leaves the redirect URL value missing.
    EXPECT_EQ(SrvFrwk::Provider::GetRedirectUrl(7, &url), SrvFrwk::Result::kRegistryValueMissing);
}

}  // namespace
