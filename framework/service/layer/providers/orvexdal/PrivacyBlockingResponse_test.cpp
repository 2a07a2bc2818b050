// The blocking response against the block page stored as an installation stores it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectHeader.h"
#include "common/pal/protected_setting.h"
#include "common/pal/tests/test_support.h"
#include "framework/service/Common/Providers/tests/product_settings_fixture.h"
#include "framework/service/layer/providers/orvexdal/PrivacyDataProtection.h"

using namespace SrvFrwk;
using DataTypes::PdpOutput;

namespace {

class BlockingResponseTest : public vxtest::ProductSettingsTest {
protected:
    void SetUp() override {
        ProductSettingsTest::SetUp();
        SetLocale(u"en-us");
    }
    static constexpr char16_t kBlockPage[] = u"https://console.example/block?Locale=&rulename=";
    static constexpr char kFilledPage[] = "https://console.example/block?Locale=EN-US&rulename=";

    static std::string Header(const std::string& url) {
        return "HTTP/1.1 301 Moved Permanently\r\nLocation: " + url +
               "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    }
    std::string Response(const std::u16string& name) {
        PdpOutput cOutput;
        cOutput.m_ulResult = PdpOutput::kBlock;
        cOutput.m_vItemNames = {name, u"Second"};
        VxCommon::ByteArray cResponse(reinterpret_cast<const BYTE*>("old"), 3);
        EXPECT_EQ(CPrivacyDataProtection::MakeBlockingHttpResponse(&cOutput, cResponse), 0);
        return std::string(reinterpret_cast<const char*>(cResponse.GetData()), cResponse.GetLength());
    }
    static void SetMaxHeaderSize(DWORD size) {
        SetValue(Frwk::Utility::kEnforceProviderCommonKeyPath, Provider::kMaxRedirectHeaderSizeValue, size);
    }
};

TEST_F(BlockingResponseTest, FirstItemNamedEscaped) {
    StoreBlockPage(kBlockPage);
    EXPECT_EQ(Response(u"Bank card"), Header(std::string(kFilledPage) + "Bank%20card"));
    EXPECT_EQ(Response(u"\u5F20\u4F1F"), Header(std::string(kFilledPage) + "%E5%BC%A0%E4%BC%9F"));
    EXPECT_EQ(Response(u"Tom&Jerry"), Header(std::string(kFilledPage) + "Tom%26Jerry"));
}

TEST_F(BlockingResponseTest, RuleNameOnlyWhenItFits) {
    StoreBlockPage(kBlockPage);
    const DWORD dwFixed = static_cast<DWORD>(Provider::kStaticRedirectHeaderSize + std::strlen(kFilledPage));
    // "Bank%20card" is 11 bytes.
    SetMaxHeaderSize(dwFixed + 11);
    EXPECT_EQ(Response(u"Bank card"), Header(std::string(kFilledPage) + "Bank%20card"));
    Failures();
    SetMaxHeaderSize(dwFixed + 10);
    EXPECT_EQ(Response(u"Bank card"), Header(kFilledPage));
    EXPECT_EQ(Failures(), (vxtest::FailureList{vxtest::Error(
                              u"*** CPrivacyDataProtection::MakeBlockingHttpResponse() - Total size exceeded available "
                              u"size. TotalSize: [0x0000000b], AvailableSize: [0x0000000a]")}));
}

TEST_F(BlockingResponseTest, EmptyLocationWhenThePageCannotBeHad) {
    EXPECT_EQ(Response(u"Bank card"), Header("")) << "no block page stored";
    auto failures = Failures();
    EXPECT_NE(std::find(failures.begin(), failures.end(),
                        vxtest::Error(u"*** CPrivacyDataProtection::MakeBlockingHttpResponse() - "
                                      u"SrvFrwk::Provider::GetRedirectUrl(0x00000007) failed. [0x80040203]")),
              failures.end());

    StoreBlockPage(kBlockPage);
    SetMaxHeaderSize(static_cast<DWORD>(Provider::kStaticRedirectHeaderSize + std::strlen(kFilledPage) - 1));
    EXPECT_EQ(Response(u"Bank card"), Header("")) << "the URL alone is too long";
    failures = Failures();
    EXPECT_NE(
        std::find(failures.begin(), failures.end(),
                  vxtest::Error(u"*** CPrivacyDataProtection::MakeBlockingHttpResponse() - "
                                u"SrvFrwk::Provider::GetAvailableRidirectHeaderSize(" +
                                std::u16string(kBlockPage).substr(0, 37) + u"EN-US&rulename=) failed. [0x80040203]")),
        failures.end());
}

// The block page, locale and header limit are kept between blocks, and an edit of any of them,
// in this process or by another one (an administrator's set-up tool), takes effect for the next
// block. Each block is asked for twice: the second is the one served from what was kept.
TEST_F(BlockingResponseTest, AnEditTakesEffectForTheNextBlock) {
    const std::string kOtherPage = "https://other.example/stop?Locale=";
    const DWORD dwFixed = static_cast<DWORD>(Provider::kStaticRedirectHeaderSize + std::strlen(kFilledPage));
    struct Step {
        const char* edit;
        std::function<void()> apply;
        std::string header;
    };
    const Step kSteps[] = {
        {"the block page stored", [] { StoreBlockPage(kBlockPage); }, Header(std::string(kFilledPage) + "Bank%20card")},
        {"another block page", [] { StoreBlockPage(u"https://other.example/stop?Locale="); },
         Header(kOtherPage + "EN-US")},
        {"another locale", [] { SetLocale(u"de-de"); }, Header(kOtherPage + "DE-DE")},
        {"the first page again", [] { StoreBlockPage(kBlockPage); },
         Header("https://console.example/block?Locale=DE-DE&rulename=Bank%20card")},
        {"a limit too small for the rule name", [&] { SetMaxHeaderSize(dwFixed + 10); },
         Header("https://console.example/block?Locale=DE-DE&rulename=")},
        {"a limit too small for the page", [&] { SetMaxHeaderSize(dwFixed - 1); }, Header("")},
        {"the limit removed",
         [] { DeleteValue(Frwk::Utility::kEnforceProviderCommonKeyPath, Provider::kMaxRedirectHeaderSizeValue); },
         Header("https://console.example/block?Locale=DE-DE&rulename=Bank%20card")},
    };
    for (const auto& step : kSteps) {
        step.apply();
        for (int again = 0; again < 2; ++again) EXPECT_EQ(Response(u"Bank card"), step.header) << step.edit;
    }
}

#if !defined(_WIN32)
TEST_F(BlockingResponseTest, AnotherProcesssEditTakesEffectForTheNextBlock) {
    // blocksetup, run as an administrator runs it; its exit code is 0 on success.
    const auto blocksetup = [](std::vector<std::string> args) {
        return vxtest::RunBeside("blocksetup", std::move(args));
    };
    StoreBlockPage(kBlockPage);
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(Response(u"Bank card"), Header(std::string(kFilledPage) + "Bank%20card"));
    ASSERT_EQ(blocksetup({"--block-page", "https://other.example/stop?Locale="}), 0);
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(Response(u"Bank card"), Header("https://other.example/stop?Locale=EN-US")) << "block page";
    ASSERT_EQ(blocksetup({"--locale", "fr-fr"}), 0);
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(Response(u"Bank card"), Header("https://other.example/stop?Locale=FR-FR")) << "locale";
    ASSERT_EQ(blocksetup({"--block-page", "https://console.example/block?Locale=&rulename=", "--max-header-size",
                          std::to_string(Provider::kStaticRedirectHeaderSize + std::strlen(kFilledPage))}),
              0);
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(Response(u"Bank card"), Header("https://console.example/block?Locale=FR-FR&rulename="))
            << "header limit";
}
#endif

// The block page is deciphered with the cipher key setting: after the setting is replaced with
// other keys, the next block finds the stored page unusable, as a fresh read does, and once the
// page is stored again under the new keys, it is used again.
TEST_F(BlockingResponseTest, AReplacedKeySettingIsSeenByTheNextBlock) {
    StoreBlockPage(kBlockPage);
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(Response(u"Bank card"), Header(std::string(kFilledPage) + "Bank%20card"));
    Failures();

    ASSERT_EQ(pal::DeleteProtectedSetting(m_keyLocation), 0u);
    Frwk::Cryptograph::CipherKeys keys;
    ASSERT_TRUE(keys.Generate(nullptr));
    ASSERT_TRUE(Frwk::Cryptograph::CipherKeySetting::Create(m_keyLocation, keys, nullptr));
    for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(Response(u"Bank card"), Header("")) << "a page enciphered with the old keys";
        const auto failures = Failures();
        EXPECT_NE(std::find(failures.begin(), failures.end(),
                            vxtest::Error(u"*** CPrivacyDataProtection::MakeBlockingHttpResponse() - "
                                          u"SrvFrwk::Provider::GetRedirectUrl(0x00000007) failed. [0x80040203]")),
                  failures.end())
            << "each block reads and reports the failure afresh";
    }
    StoreBlockPage(kBlockPage);
    for (int again = 0; again < 2; ++again)
        EXPECT_EQ(Response(u"Bank card"), Header(std::string(kFilledPage) + "Bank%20card"));
}

// Blocks on several threads while the page is edited: each gets the page before or after the
// edit, never anything else, and every block after the edit returned gets the new page.
TEST_F(BlockingResponseTest, ThreadsBlockingWhileThePageIsEditedGetOnePageOrTheOther) {
    StoreBlockPage(kBlockPage);
    const std::string before = Header(std::string(kFilledPage) + "Bank%20card");
    const std::string after = Header("https://other.example/stop?Locale=EN-US");
    EXPECT_EQ(Response(u"Bank card"), before);
    std::atomic<bool> edited{false};
    std::atomic<int> wrong{0}, staleAfterEdit{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const bool editDone = edited.load();
                const std::string got = Response(u"Bank card");
                if (got != before && got != after) ++wrong;
                if (editDone && got != after) ++staleAfterEdit;
            }
        });
    StoreBlockPage(u"https://other.example/stop?Locale=");
    edited = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(staleAfterEdit.load(), 0);
    EXPECT_EQ(Response(u"Bank card"), after);
}

#if !defined(_WIN32)
// Sets or clears the immutable flag of a file: even root cannot write it then. False when the
// file system or the process's capabilities do not allow it.
bool SetImmutable(const std::string& path, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return done;
}

// A store this process may only read, whose writers left no change stamp, cannot tell of a
// change: nothing is kept, and every block reads the page, locale and limit afresh (each read
// of the limit writes its line), with the same answer.
TEST_F(BlockingResponseTest, AStoreThatCannotNotifyIsReadAfreshForEachBlock) {
    const auto limitReads = [this] {
        const auto messages = Messages();
        return std::count(messages.begin(), messages.end(),
                          u"SrvFrwk::Provider::GetMaxRedirectHeaderSize() - Max header size (bytes). [0x000003ff]");
    };
    const std::string expected = Header(std::string(kFilledPage) + "Bank%20card");
    StoreBlockPage(kBlockPage);
    EXPECT_EQ(Response(u"Bank card"), expected);
    Messages();
    EXPECT_EQ(Response(u"Bank card"), expected);
    EXPECT_EQ(limitReads(), 0) << "a store that notifies: the second block is served from what was kept";

    // The process lets go of the store; then it loses its stamp and cannot be written.
    const std::string store = std::getenv("ORVEXDAL_REGISTRY");
    vxtest::UseTemporaryRegistry();
    ASSERT_EQ(RegQueryInfoKeyW(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(std::remove((store + "-stamp").c_str()), 0);
    const std::vector<std::string> files = {store, store + "-wal", store + "-shm"};
    bool immutable = true;
    for (const auto& file : files) immutable = SetImmutable(file, true) && immutable;
    if (immutable) {
        setenv("ORVEXDAL_REGISTRY", store.c_str(), 1);
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(Frwk::Utility::kProductKeyPath), 0, KEY_READ, &key),
                  ERROR_SUCCESS);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_EQ(RegNotifyChangeKeyValue(key, TRUE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE), ERROR_NOT_SUPPORTED);
        CloseHandle(event);
        RegCloseKey(key);
        for (int again = 0; again < 3; ++again) {
            Messages();
            EXPECT_EQ(Response(u"Bank card"), expected);
            EXPECT_EQ(limitReads(), 2) << "block " << again << " read afresh";
        }
    }
    for (const auto& file : files) SetImmutable(file, false);
    vxtest::UseTemporaryRegistry();
    if (!immutable) GTEST_SKIP() << "files cannot be made immutable here (needs CAP_LINUX_IMMUTABLE)";
}
#endif

}  // namespace
