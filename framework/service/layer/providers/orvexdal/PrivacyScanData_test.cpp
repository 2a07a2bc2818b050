/*
 * Tests the privacy provider's scan-data extraction. Each HTTP record is built by the engine test
 * support and run through ExtractScanDataHTTP, and its result and output bytes are compared with a
 * table of cases. IM records go through ExtractScanDataIM in the same way. A log recorder opened
 * in SetUp captures every log line, so tests can check what is logged and that names, message text
 * and query values never reach the log. Rule-name escaping is checked on its own, without the
 * fixture.
 */
#include <gtest/gtest.h>

#include <memory>

#include "common/VxCommon/tests/log_recorder.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/tests/content_coding_fixture.h"
#include "framework/service/layer/providers/orvexdal/EngineTestSupport.h"
#include "framework/service/layer/providers/orvexdal/PrivacyDataProtection.h"

using namespace SrvFrwk;
using engine_test::HttpRequest;
using vxtest::LogRecorder;

namespace {

// Header line that marks a body as a URL-encoded form; the cases show such a body has '+' read as
// a space and percent escapes decoded, while a body of any other type or with no type stays raw.
constexpr char kForm[] = "Content-Type: application/x-www-form-urlencoded";

// One extraction case: the request (request line, header lines, recorded URL and optional body),
// the expected result, and the expected scan data as text; each failing result in the table goes
// with empty scan data.
struct HttpCase {
    const char* name;
    HttpRequest request;
    int32_t result;
    std::string scanData;
};

// Views the extracted bytes as text so they compare with the expected strings, embedded zero bytes
// included.
std::string Text(const std::vector<uint8_t>& _bytes) { return {_bytes.begin(), _bytes.end()}; }

// The cases fix the output order: query values first, one per line, then the body. The query is
// taken from the recorded URL, not the request line, and a CONNECT request yields nothing even
// when it has a body.
std::vector<HttpCase> HttpCases() {
    using SrvFrwk::Provider::ContentCoding;
    // The gzip cases compress this form, so their expected text is the form after both content
    // decoding and form decoding.
    const std::string form = "a=Ann+Smith&p=555%2D0134";
    const std::string gzipForm = Text(vxtest::Encode(ContentCoding::kGzip, form));
    // The corrupt gzip case is this same body with its last four bytes cut off, refused with
    // kDataUnusable; an unknown coding gives kCodingNotSupported, and in both cases the output
    // ends up empty.
    return {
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
        {"post_form_zero_byte_does_not_end_it",
         {"POST /f HTTP/1.1", {kForm}, "/f", std::string("a=\0&p=555%2D0134", 16)},
         0,
         std::string("a=\0&p=555-0134", 14)},
        {"post_form_decoded_zero_kept", {"POST /f HTTP/1.1", {kForm}, "/f", "a=%00b"}, 0, std::string("a=\0b", 4)},
        {"post_form_charset_parameter",
         {"POST /f HTTP/1.1", {"Content-Type: application/x-www-form-urlencoded;charset=UTF-8"}, "/f", "q=a%20b+c"},
         0,
         "q=a b c"},
        {"post_form_type_with_blanks",
         {"POST /f HTTP/1.1", {"Content-Type:  APPLICATION/x-www-form-urlencoded\t; charset=utf-8 "}, "/f", "q=a+b"},
         0,
         "q=a b"},
        {"post_form_type_longer_name_raw",
         {"POST /f HTTP/1.1", {"Content-Type: application/x-www-form-urlencoded2"}, "/f", "q=a+b"},
         0,
         "q=a+b"},
        {"post_other_type_raw",
         {"POST /f HTTP/1.1", {"Content-Type: text/plain"}, "/f", std::string("a+b\0c", 5)},
         0,
         std::string("a+b\0c", 5)},
        {"post_no_content_type_raw", {"POST /f HTTP/1.1", {}, "/f", "x=%41"}, 0, "x=%41"},
        {"post_without_body", {"POST /f HTTP/1.1", {kForm}, "/f"}, 0, ""},
        {"post_with_empty_body", {"POST /f HTTP/1.1", {kForm}, "/f", ""}, 0, ""},
        {"put_query_then_body", {"PUT /f?q=1 HTTP/1.1", {kForm}, "/f?q=1", "a=1"}, 0, "1\na=1"},
        {"post_query_then_raw_body",
         {"POST /f?id=7&t=x+y HTTP/1.1", {"Content-Type: application/json"}, "/f?id=7&t=x+y", "{\"a\":\"b+c\"}"},
         0,
         "7\nx y\n{\"a\":\"b+c\"}"},
        {"delete_query_only", {"DELETE /f?id=555%2D0134 HTTP/1.1", {}, "/f?id=555%2D0134"}, 0, "555-0134"},
        {"empty_query_values_then_body", {"PATCH /f?a= HTTP/1.1", {}, "/f?a=", "x"}, 0, "x"},
        {"connect_has_nothing", {"CONNECT a.example:443 HTTP/1.1", {}, "a.example:443", "a=1"}, 0, ""},
        {"no_request_line_still_scanned", {"", {}, "/f?q=1"}, 0, "1"},
        {"gzip_form_decoded_then_form_decoded",
         {"POST /f HTTP/1.1", {kForm, "Content-Encoding: gzip"}, "/f", gzipForm},
         0,
         "a=Ann Smith&p=555-0134"},
        {"coding_header_name_any_case_and_blanks",
         {"POST /f HTTP/1.1", {kForm, "content-encoding : x-gzip"}, "/f", gzipForm},
         0,
         "a=Ann Smith&p=555-0134"},
        {"coding_like_name_is_another_header",
         {"POST /f HTTP/1.1", {"Content-Encodings: gzip"}, "/f", "raw"},
         0,
         "raw"},
        {"identity_coding", {"POST /f HTTP/1.1", {"Content-Encoding: identity"}, "/f", "raw"}, 0, "raw"},
        {"unknown_coding_refused",
         {"POST /f?q=1 HTTP/1.1", {"Content-Encoding: compress"}, "/f?q=1", "raw"},
         Result::kCodingNotSupported,
         ""},
        {"corrupt_gzip_refused",
         {"PUT /f HTTP/1.1", {"Content-Encoding: gzip"}, "/f", gzipForm.substr(0, gzipForm.size() - 4)},
         Result::kDataUnusable,
         ""},
        {"coding_without_body_nothing_to_decode", {"POST /f HTTP/1.1", {"Content-Encoding: gzip"}, "/f"}, 0, ""},
    };
}

class ScanDataTest : public ::testing::Test {
protected:
    // A log mask of all ones records every level, so each message the code writes is there to
    // check; the test stops at once if the log cannot be opened.
    void SetUp() override { ASSERT_TRUE(LogRecorder::OpenLog(0xFFFFFFFF)); }
    void TearDown() override { LogRecorder::CloseLog(); }
    LogRecorder recorder;
};

// Each case starts from the bytes "old", so an expected empty or exact string also shows the
// output is replaced, not appended to.
TEST_F(ScanDataTest, HttpExtraction) {
    for (const HttpCase& c : HttpCases()) {
        std::unique_ptr<DataTypes::HttpScanData> pHttp(engine_test::NewHttpScanData(c.request));
        std::vector<uint8_t> vScanData{'o', 'l', 'd'};
        EXPECT_EQ(CPrivacyDataProtection::ExtractScanDataHTTP(pHttp.get(), vScanData), c.result) << c.name;
        EXPECT_EQ(std::string(vScanData.begin(), vScanData.end()), c.scanData) << c.name;
    }
}

// Every value in this request is the same name, so one search of all log lines shows the query,
// header value and body were kept out, while the request line is logged with its query cut.
TEST_F(ScanDataTest, HttpLogShowsTheRequestLineWithoutItsQuery) {
    std::unique_ptr<DataTypes::HttpScanData> pHttp(engine_test::NewHttpScanData(
        {"PUT /f?secret=Emily HTTP/1.1", {"Content-Encoding: Emily"}, "/f?secret=Emily", "Emily"}));
    std::vector<uint8_t> vScanData;
    EXPECT_EQ(CPrivacyDataProtection::ExtractScanDataHTTP(pHttp.get(), vScanData), Result::kCodingNotSupported);
    const auto messages = recorder.Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), u"*** REQUEST LINE: [PUT /f HTTP/1.1]"), messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        u"*** The request body's content coding is not supported. [0x80070032]"),
              messages.end());
    for (const auto& line : recorder.Lines()) EXPECT_EQ(line.find(u"Emily"), std::u16string::npos) << "leaked";
}

// A null record is refused with kInvalidArgument by both extractors, each clearing the output and
// writing the same single message.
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

// Messages come out as UTF-16LE bytes, each followed by a line feed, while the log shows only the
// length in UTF-16 units: "hi\n" is 3 and the second message with its line feed is 8, giving 11.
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

    // With no messages the output is emptied, not left holding the previous call's bytes.
    pIm->m_Messages.clear();
    EXPECT_EQ(CPrivacyDataProtection::ExtractScanDataIM(pIm.get(), vScanData), 0);
    EXPECT_TRUE(vScanData.empty());
}

// Letters, digits and *-._+/ stay as they are. Every other character becomes the percent-encoded
// bytes of its UTF-8 form, so U+00E9 gives %C3%A9, and a zero unit ends the name.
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
