// The blocking response against the block page stored as an installation stores it.
#include <gtest/gtest.h>

#include <cstring>

#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectHeader.h"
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

}  // namespace
