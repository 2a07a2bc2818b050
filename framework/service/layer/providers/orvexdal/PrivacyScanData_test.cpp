#include <gtest/gtest.h>

#include <memory>

#include "common/VxCommon/tests/log_recorder.h"
#include "framework/service/Common/Interfaces/SrvFrwk_Results.h"
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"
#include "framework/service/layer/providers/orvexdal/PrivacyDataProtection.h"

using namespace SrvFrwk;
using engine_test::HttpRequest;
using vxtest::LogRecorder;

namespace {

constexpr char kForm[] = "Content-Type: application/x-www-form-urlencoded";

struct HttpCase {
    const char* name;
    HttpRequest request;
    int32_t result;
    std::string scanData;
};

const HttpCase kHttpCases[] = {
    {"get_name_value_pairs",
     {"GET /s?name=John+Smith&tel=555%2D1234 HTTP/1.1", {}, "http://a.example/s?name=John+Smith&tel=555%2D1234"},
     0,
     "John Smith\n555-1234"},
    {"get_plus_without_pairs", {"GET /s?john+smith HTTP/1.1", {}, "/s?john+smith"}, 0, "john\nsmith"},
    {"get_empty_value_adds_nothing", {"GET /s?a=&b=2 HTTP/1.1", {}, "/s?a=&b=2"}, 0, "2"},
    {"get_chained_equals", {"GET /s?a=b=c HTTP/1.1", {}, "/s?a=b=c"}, 0, "c"},
    {"get_bare_values", {"GET /s?x&&y=%41 HTTP/1.1", {}, "/s?x&&y=%41"}, 0, "x\nA"},
    {"get_without_query", {"get /index.html HTTP/1.1", {}, "http://a.example/index.html"}, 0, ""},
    {"get_query_from_recorded_url_only", {"GET /s?q=fromline HTTP/1.1", {}, "/s"}, 0, ""},
    {"post_form_plus_is_space",
     {"POST /f HTTP/1.1", {kForm}, "/f", "q=a%20b+c&n=Emily+Johnson"},
     0,
     "q=a b c&n=Emily Johnson"},
    {"post_form_encoded_plus_stays", {"POST /f HTTP/1.1", {kForm}, "/f", "q=1%2B1"}, 0, "q=1+1"},
    {"post_form_case_insensitive_type",
     {"post /f HTTP/1.1", {"content-type: Application/X-WWW-Form-Urlencoded"}, "/f", "a=%41"},
     0,
     "a=A"},
    {"post_form_ends_at_zero_byte", {"POST /f HTTP/1.1", {kForm}, "/f", std::string("a=1\0b=2", 7)}, 0, "a=1"},
    {"post_form_decoded_zero_kept", {"POST /f HTTP/1.1", {kForm}, "/f", "a=%00b"}, 0, std::string("a=\0b", 4)},
    {"post_charset_parameter_raw",
     {"POST /f HTTP/1.1", {"Content-Type: application/x-www-form-urlencoded; charset=UTF-8"}, "/f", "q=a%20b+c"},
     0,
     "q=a%20b+c"},
    {"post_other_type_raw",
     {"POST /f HTTP/1.1", {"Content-Type: text/plain"}, "/f", std::string("a+b\0c", 5)},
     0,
     std::string("a+b\0c", 5)},
    {"post_no_content_type_raw", {"POST /f HTTP/1.1", {}, "/f", "x=%41"}, 0, "x=%41"},
    {"post_without_body", {"POST /f HTTP/1.1", {kForm}, "/f"}, 0, ""},
    {"post_with_empty_body", {"POST /f HTTP/1.1", {kForm}, "/f", ""}, 0, ""},
    {"put_not_handled", {"PUT /f?q=1 HTTP/1.1", {kForm}, "/f?q=1", "a=1"}, Result::kNotHandled, ""},
    {"no_request_line", {"", {}, "/f?q=1"}, Result::kNotHandled, ""},
};

class ScanDataTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(LogRecorder::OpenLog(0xFFFFFFFF)); }
    void TearDown() override { LogRecorder::CloseLog(); }
    LogRecorder recorder;
};

TEST_F(ScanDataTest, HttpExtraction) {
    for (const HttpCase& c : kHttpCases) {
        std::unique_ptr<DataTypes::HttpScanData> pHttp(engine_test::NewHttpScanData(c.request));
        std::vector<uint8_t> vScanData{'o', 'l', 'd'};
        EXPECT_EQ(CPrivacyDataProtection::ExtractScanDataHTTP(pHttp.get(), vScanData), c.result) << c.name;
        EXPECT_EQ(std::string(vScanData.begin(), vScanData.end()), c.scanData) << c.name;
    }
}

TEST_F(ScanDataTest, HttpLogShowsTheRequestLineWithoutItsQuery) {
    std::unique_ptr<DataTypes::HttpScanData> pHttp(
        engine_test::NewHttpScanData({"PUT /f?secret=Emily HTTP/1.1", {}, "/f?secret=Emily"}));
    std::vector<uint8_t> vScanData;
    EXPECT_EQ(CPrivacyDataProtection::ExtractScanDataHTTP(pHttp.get(), vScanData), Result::kNotHandled);
    const auto messages = recorder.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), u"*** REQUEST LINE: [PUT /f HTTP/1.1]"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(), u"*** not support method [PUT /f HTTP/1.1]"), messages.end());
    for (const auto& line : recorder.Lines()) EXPECT_EQ(line.find(u"Emily"), std::u16string::npos) << "leaked";
}

TEST_F(ScanDataTest, MissingRecords) {
    std::vector<uint8_t> vScanData{1};
    EXPECT_EQ(CPrivacyDataProtection::ExtractScanDataHTTP(nullptr, vScanData), Result::kInvalidArgument);
    EXPECT_TRUE(vScanData.empty());
    vScanData = {1};
    EXPECT_EQ(CPrivacyDataProtection::ExtractScanDataIM(nullptr, vScanData), Result::kInvalidArgument);
    EXPECT_TRUE(vScanData.empty());
    EXPECT_EQ(recorder.Messages(),
              (std::vector<std::u16string>{u"*** _cScanData was invalid.", u"*** _cScanData was invalid."}));
}

TEST_F(ScanDataTest, ImMessagesJoinedByLineFeedsAsUtf16Le) {
    std::unique_ptr<DataTypes::ImScanData> pIm(engine_test::NewImScanData({u"hi", u"th\u00E9re \u5F20"}));
    std::vector<uint8_t> vScanData{1, 2};
    EXPECT_EQ(CPrivacyDataProtection::ExtractScanDataIM(pIm.get(), vScanData), 0);
    EXPECT_EQ(vScanData, engine_test::Utf16LeBytes(u"hi\nth\u00E9re \u5F20\n"));
    for (const auto& line : recorder.Lines()) {
        EXPECT_EQ(line.find(u"th\u00E9re"), std::u16string::npos) << "message text leaked";
        EXPECT_EQ(line.find(u"example.com"), std::u16string::npos) << "sender or recipient leaked";
    }
    EXPECT_EQ(recorder.Messages().back(), u"*** wszData(11)");

    pIm->m_Messages.clear();
    EXPECT_EQ(CPrivacyDataProtection::ExtractScanDataIM(pIm.get(), vScanData), 0);
    EXPECT_TRUE(vScanData.empty());
}

TEST(RuleNameEscape, BytesOutsideTheKeptSetArePercentEncoded) {
    const struct {
        std::u16string name;
        std::string escaped;
    } kCases[] = {
        {u"Bank card", "Bank%20card"},           {u"Tom & Jerry", "Tom%20%26%20Jerry"},
        {u"a*-._+/z09", "a*-._+/z09"},           {u"%=?~#", "%25%3D%3F%7E%23"},
        {u"\u5F20\u4F1F", "%E5%BC%A0%E4%BC%9F"}, {u"\u00E9", "%C3%A9"},
        {std::u16string(u"ab\0cd", 5), "ab"},    {u"", ""},
    };
    for (const auto& c : kCases) EXPECT_EQ(EscapeRuleName(c.name), c.escaped);
}

}  // namespace
