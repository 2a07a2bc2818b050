/*
 * Tests HttpDataHandler against records built in memory the way the host files them, checking both
 * results and the exact log lines each call writes. The fixture opens the log recorder before each
 * test and closes it afterwards. The table-driven tests clear the recorder for each case, so every
 * expectation covers one call. The cases cover payload lookup by kind and type, copying the
 * request line, header search and trimming, and body conversion from memory or from a spool file.
 * They also cover the dummy request built for a blocked one, checking that URI user information,
 * ports and queries reach neither that request nor its log lines.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpDataHandler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/VxCommon/tests/log_recorder.h"
#include "common/pal/tests/test_support.h"
#include "framework/Common/Frwk_Results.h"

using namespace SrvFrwk;
using namespace SrvFrwk::DataTypes;
using SrvFrwk::Provider::HttpDataHandler;
using vxtest::LogRecorder;
using Lines = std::vector<std::u16string>;

namespace {

// A record as the host files it: request line, header lines and body under their kinds.
std::unique_ptr<HttpScanData> MakeRecord(std::optional<std::string> requestLine,
                                         std::optional<std::vector<std::string>> headers,
                                         std::optional<std::vector<uint8_t>> body = std::nullopt) {
    // The URL field is fixed; the expected dummy requests name other hosts, so they are built from
    // the request line and the Host header, not from this field.
    auto record = std::make_unique<HttpScanData>();
    record->m_aszUrl = "http://example.com/";
    // An absent optional leaves its kind unfiled, which tests the missing-entry path; a null entry
    // is filed separately with SetPayload(kind, nullptr).
    if (requestLine) record->SetPayload(kPayloadRequestLine, new HttpStrData(*requestLine));
    if (headers) record->SetPayload(kPayloadHeaders, new HttpStrArrayData(*headers));
    if (body) record->SetPayload(kPayloadBody, new HttpByteArrayData(*body));
    return record;
}

// Failure and detail lines only; the [Enter]/[Leave] trace is left out.
class HttpHandler : public ::testing::Test {
protected:
    // Asserted because every test compares recorded log lines; without an open log, each
    // comparison would fail for an unrelated reason.
    void SetUp() override { ASSERT_TRUE(LogRecorder::OpenLog(0x110)); }
    void TearDown() override { LogRecorder::CloseLog(); }
    LogRecorder recorder;
};

TEST_F(HttpHandler, PayloadLookupByKindAndType) {
    auto record = MakeRecord("GET / HTTP/1.1", std::vector<std::string>{"Host: a"}, std::vector<uint8_t>{1});
    // Kind 7 is filed with a null entry: FindPayload finds it, but every getter rejects it, which
    // gives a failure line rather than a detail line.
    record->SetPayload(7, nullptr);
    HttpDataHandler handler(record.get());

    EXPECT_NE(handler.GetStrData(kPayloadRequestLine), nullptr);
    EXPECT_NE(handler.GetStrArrayData(kPayloadHeaders), nullptr);
    EXPECT_NE(handler.GetByteArrayData(kPayloadBody), nullptr);
    // Successful lookups write nothing.
    EXPECT_TRUE(recorder.Messages().empty());

    const struct {
        const char* name;
        std::function<bool()> lookupIsNull;
        std::u16string line;
    } cases[] = {
        {"missing kind", [&] { return !handler.GetStrData(2); },
         u"this->GetPayload(0x00000002) returned invalid value."},
        {"null string payload", [&] { return !handler.GetStrData(7); }, u"*** pHttpStrData was invalid. [0x00000007]"},
        {"null string-array payload", [&] { return !handler.GetStrArrayData(7); },
         u"*** pHttpStrArrayData was invalid. [0x00000007]"},
        {"null byte-array payload", [&] { return !handler.GetByteArrayData(7); },
         u"*** pHttpByteArrayData was invalid. [0x00000007]"},
        {"request line asked as headers", [&] { return !handler.GetStrArrayData(kPayloadRequestLine); },
         u"*** pHttpStrArrayData was invalid. [0x00000001]"},
        {"headers asked as body", [&] { return !handler.GetByteArrayData(kPayloadHeaders); },
         u"*** pHttpByteArrayData was invalid. [0x00000003]"},
        {"body asked as string", [&] { return !handler.GetStrData(kPayloadBody); },
         u"*** pHttpStrData was invalid. [0x00000004]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so Messages holds only that lookup's line.
        recorder.Clear();
        EXPECT_TRUE(c.lookupIsNull());
        // Exactly one line per failed lookup: a detail line for the unfiled kind 2, and a failure
        // line for a null entry or a type tag that does not match the getter.
        EXPECT_EQ(recorder.Messages(), Lines{c.line});
    }
}

TEST_F(HttpHandler, RequestLineIsCopiedOrEmpty) {
    auto record = MakeRecord("POST /form HTTP/1.1", std::nullopt);
    // A temporary handler is enough, because GetRequestLine returns a copy.
    EXPECT_EQ(HttpDataHandler(record.get()).GetRequestLine(), "POST /form HTTP/1.1");
    EXPECT_TRUE(recorder.Messages().empty());

    auto empty = MakeRecord(std::nullopt, std::nullopt);
    EXPECT_EQ(HttpDataHandler(empty.get()).GetRequestLine(), "");
    // A missing request line writes two lines: FindPayload's detail line, then RequestLine's own.
    EXPECT_EQ(recorder.Messages(), (Lines{u"this->GetPayload(0x00000001) returned invalid value.",
                                          u"this->GetRequestLineData() returned invalid value."}));

    recorder.Clear();
    // A null record has no entries, so the result is the empty string.
    EXPECT_EQ(HttpDataHandler(nullptr).GetRequestLine(), "");
}

// One FindHeaderValue call against a record whose header payload holds these lines.
struct HeaderCase {
    const char* name;
    std::vector<std::string> headers;
    const char* search;
    HRESULT result;
    const char* value;  // what the output holds afterwards (it starts as "old")
    Lines lines;
};

// The first case shows the match is a prefix test: "X-Host: a" contains "Host:" but does not start
// with it, so the second line wins. "Content-Type" matches "Content-Type2: x" because only strlen
// of the name is compared. An empty value still succeeds, with a "No header value." line. A line
// without ":" fails and logs its length, 4 bytes for "Host". "Hos" is shorter than the name and
// fails without overrunning.
const HeaderCase kHeaderCases[] = {
    {"match on the beginning of the line only", {"X-Host: a", "Host: b"}, "Host:", Result::kSuccess, "b", {}},
    {"name is case-insensitive", {"HOST:a"}, "Host:", Result::kSuccess, "a", {}},
    {"first matching line wins", {"Host: one", "Host: two"}, "host:", Result::kSuccess, "one", {}},
    {"name without colon matches a longer name", {"Content-Type2: x"}, "Content-Type", Result::kSuccess, "x", {}},
    {"inner blanks stay, trailing blanks and CR LF go",
     {"Content-Type: text/plain; charset=UTF-8  \r\n"},
     "Content-Type",
     Result::kSuccess,
     "text/plain; charset=UTF-8",
     {}},
    {"tabs around the value", {"Host:\t a \t"}, "Host:", Result::kSuccess, "a", {}},
    {"value keeps later colons", {"Host: example.com:8080"}, "Host:", Result::kSuccess, "example.com:8080", {}},
    {"colon last", {"Host:"}, "Host:", Result::kSuccess, "", {u"No header value."}},
    {"only blanks after the colon", {"Host:   "}, "Host:", Result::kSuccess, "", {u"No header value."}},
    {"only CR LF after the blanks", {"Host: \r\n"}, "Host:", Result::kSuccess, "", {u"No header value."}},
    {"no colon",
     {"Host"},
     "Host",
     Result::kHeaderNotFound,
     "old",
     {u"*** Not found ':'", u"*** this->GetHeaderValue(4 bytes) failed. [0x8004020b]"}},
    {"no matching line", {"Accept: */*"}, "Host:", Result::kHeaderNotFound, "old", {u"Header was not found."}},
    {"line shorter than the name", {"Hos"}, "Host:", Result::kHeaderNotFound, "old", {u"Header was not found."}},
    {"no header lines", {}, "Host:", Result::kHeaderNotFound, "old", {u"Header was not found."}},
};

// Each case gets a fresh record, and its output starts as "old", so an untouched output can be
// told apart from an emptied one.
TEST_F(HttpHandler, FindHeaderValue) {
    for (const auto& c : kHeaderCases) {
        SCOPED_TRACE(c.name);
        auto record = MakeRecord("GET / HTTP/1.1", c.headers);
        recorder.Clear();
        std::string value = "old";
        EXPECT_EQ(HttpDataHandler(record.get()).FindHeaderValue(c.search, &value), c.result);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(recorder.Messages(), c.lines);
    }
}

// Each null argument is rejected and names itself in its line; GetHeaderValue checks its output as
// well.
TEST_F(HttpHandler, FindHeaderValueRejectsNullArgumentsAndAMissingPayload) {
    auto record = MakeRecord("GET / HTTP/1.1", std::nullopt);
    HttpDataHandler handler(record.get());
    std::string value = "old";

    EXPECT_EQ(handler.FindHeaderValue(nullptr, &value), Result::kInvalidArgument);
    EXPECT_EQ(handler.FindHeaderValue("Host:", nullptr), Result::kInvalidArgument);
    EXPECT_EQ(handler.GetHeaderValue("Host: a", nullptr), Result::kInvalidArgument);
    EXPECT_EQ(recorder.Messages(),
              (Lines{u"*** _pszName was invalid.", u"*** _paszValue was invalid.", u"*** _paszValue was invalid."}));

    recorder.Clear();
    // Without a header payload, FindPayload's detail line comes first; its "*** Header was not
    // found." carries the failure prefix that the no-matching-line case lacks.
    EXPECT_EQ(handler.FindHeaderValue("Host:", &value), Result::kHeaderNotFound);
    EXPECT_EQ(value, "old");
    EXPECT_EQ(recorder.Messages(),
              (Lines{u"this->GetPayload(0x00000003) returned invalid value.", u"*** Header was not found."}));
}

// A body spooled to a file, the way a host keeps a large body out of memory.
class SpoolFile {
public:
    // Written in binary mode so that the zero and 0xFF bytes reach the file unchanged; the
    // destructor removes the whole folder.
    explicit SpoolFile(const std::vector<uint8_t>& bytes) : folder_(vxtest::MakeTempFolder("http-body")) {
        path_ = std::filesystem::path(folder_) / "body.bin";
        std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    ~SpoolFile() { std::filesystem::remove_all(folder_); }
    std::u16string Path() const { return path_.u16string(); }

private:
    std::string folder_;
    std::filesystem::path path_;
};

TEST_F(HttpHandler, BodyConversionAndCopy) {
    // A zero byte and 0xFF show that the body is copied as bytes, not as a C string.
    const std::vector<uint8_t> spooled = {'n', 'a', 'm', 'e', '=', 0, 0xFF};
    SpoolFile spool(spooled);
    const std::vector<uint8_t> held = {'h', 'e', 'l', 'd'};

    // None leaves kind 4 unfiled; NullEntry files null; InMemory holds bytes; Spooled holds an
    // empty vector plus a spool path; SpoolMissing holds bytes plus a path with no file.
    enum class Body { None, NullEntry, InMemory, Spooled, SpoolMissing };
    const struct {
        const char* name;
        Body body;
        HRESULT convert;
        HRESULT copy;
        std::vector<uint8_t> buffer;
        // In the two cases without a body, one CopyBodyToBuffer call writes the lookup line and
        // the NULL line twice.
        Lines copyLines;
    } cases[] = {
        {"no body payload",
         Body::None,
         Result::kNothingThere,
         Result::kNothingThere,
         {},
         {u"this->GetPayload(0x00000004) returned invalid value.", u"this->GetBodyData() returned NULL.",
          u"this->GetPayload(0x00000004) returned invalid value.", u"this->GetBodyData() returned NULL."}},
        {"null body entry",
         Body::NullEntry,
         Result::kNothingThere,
         Result::kNothingThere,
         {},
         {u"*** pHttpByteArrayData was invalid. [0x00000004]", u"this->GetBodyData() returned NULL.",
          u"*** pHttpByteArrayData was invalid. [0x00000004]", u"this->GetBodyData() returned NULL."}},
        {"body in memory", Body::InMemory, Result::kSuccess, Result::kSuccess, held, {}},
        {"body spooled to a file", Body::Spooled, Result::kSuccess, Result::kSuccess, spooled, {}},
        {"spool file missing",
         Body::SpoolMissing,
         Result::kInternalFailure,
         Result::kInternalFailure,
         held,
         {u"*** pBody->ConvertToMemory() failed. [0x00000002]",
          u"*** this->ConvertBodyToMemory() failed. [0x80040201]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = MakeRecord("POST / HTTP/1.1", std::nullopt);
        if (c.body == Body::NullEntry) record->SetPayload(kPayloadBody, nullptr);
        if (c.body == Body::InMemory || c.body == Body::SpoolMissing || c.body == Body::Spooled) {
            // Spooled starts empty, so any bytes that come back can only have come from the file.
            auto* payload = new HttpByteArrayData(c.body == Body::Spooled ? std::vector<uint8_t>{} : held);
            if (c.body == Body::Spooled) payload->m_szSpoolFile = spool.Path();
            // The ".gone" suffix names a file that was never written, so the conversion fails.
            if (c.body == Body::SpoolMissing) payload->m_szSpoolFile = spool.Path() + u".gone";
            record->SetPayload(kPayloadBody, payload);
        }
        HttpDataHandler handler(record.get());

        // Starts as "old" to show that the body replaces the buffer: the cases without a body
        // expect an empty buffer, not "old".
        std::vector<uint8_t> buffer = {'o', 'l', 'd'};
        recorder.Clear();
        EXPECT_EQ(handler.CopyBodyToBuffer(&buffer), c.copy);
        EXPECT_EQ(buffer, c.buffer);
        EXPECT_EQ(recorder.Messages(), c.copyLines);
        // Converting again gives the same answer: a spooled body stays in memory once read.
        EXPECT_EQ(handler.ConvertBodyToMemory(), c.convert);
    }
}

// A null buffer is rejected with one line, although the record does have a body.
TEST_F(HttpHandler, CopyBodyToBufferRejectsANullBuffer) {
    auto record = MakeRecord(std::nullopt, std::nullopt, std::vector<uint8_t>{1, 2});
    EXPECT_EQ(HttpDataHandler(record.get()).CopyBodyToBuffer(nullptr), Result::kInvalidArgument);
    EXPECT_EQ(recorder.Messages(), Lines{u"*** _pvBuffer was invalid."});
}

struct DummyCase {
    const char* name;
    std::optional<std::string> requestLine;
    std::optional<std::vector<std::string>> headers;
    std::string request;
    Lines lines;  // failure lines only
};

// When the request URI is in absolute form, the request line keeps only its host, while the Host
// line keeps the port. What comes before "@" in the authority is dropped, but an "@" after "?" is
// not user information. Rejected request lines, such as "GET/a" with no blank or "POST
// /a?card=4111" with no version and not GET, still give a request with a Host line, and their log
// lines omit the query. "Host:   " yields an empty value, so no Host line is written.
const DummyCase kDummyCases[] = {
    {"absolute form with port and query",
     "GET http://example.com:8080/a?b HTTP/1.1",
     std::vector<std::string>{"Accept: */*", "Host: example.com:8080"},
     "GET http://example.com/ HTTP/1.0\r\nHost: example.com:8080\r\n\r\n",
     {}},
    {"origin form",
     "POST /form?x=1 HTTP/1.1",
     std::vector<std::string>{"Host: a.example"},
     "GET / HTTP/1.0\r\nHost: a.example\r\n\r\n",
     {}},
    {"origin form without a host header",
     "GET /a HTTP/1.1",
     std::vector<std::string>{"Accept: */*"},
     "GET / HTTP/1.0\r\n\r\n",
     {u"*** HttpDataHandler::MakeDummyHttpReqeust() There's no Host: header"}},
    {"no header payload",
     "GET /a HTTP/1.1",
     std::nullopt,
     "GET / HTTP/1.0\r\n\r\n",
     {u"*** Header was not found.", u"*** HttpDataHandler::MakeDummyHttpReqeust() There's no Host: header"}},
    {"https absolute form keeps only the host",
     "POST https://secure.example:8443/pay HTTP/1.1",
     std::vector<std::string>{"Host: secure.example:8443"},
     "GET http://secure.example/ HTTP/1.0\r\nHost: secure.example:8443\r\n\r\n",
     {}},
    {"absolute form with a query and no path",
     "GET http://a.example?card=4111 HTTP/1.1",
     std::vector<std::string>{"Host: a.example"},
     "GET http://a.example/ HTTP/1.0\r\nHost: a.example\r\n\r\n",
     {}},
    {"user information is dropped",
     "GET http://4111111111111111@evil.example/?c=4111111111111111 HTTP/1.1",
     std::vector<std::string>{"Host: evil.example"},
     "GET http://evil.example/ HTTP/1.0\r\nHost: evil.example\r\n\r\n",
     {}},
    {"user and password name no host",
     "POST https://john.smith:pw@evil.example:8443 HTTP/1.1",
     std::vector<std::string>{"Host: evil.example:8443"},
     "GET http://evil.example/ HTTP/1.0\r\nHost: evil.example:8443\r\n\r\n",
     {}},
    {"an @ in the query is no user information",
     "GET http://a.example?to=x@evil.example HTTP/1.1",
     std::vector<std::string>{"Host: a.example"},
     "GET http://a.example/ HTTP/1.0\r\nHost: a.example\r\n\r\n",
     {}},
    {"rejected request line",
     "GET/a",
     std::vector<std::string>{"Host: h"},
     "GET / HTTP/1.0\r\nHost: h\r\n\r\n",
     {u"[HTTP] ParseRequestLine() failed (1)", u"*** HttpDataHandler::ParseRequestLine(GET/a) failed."}},
    {"rejected request line is logged without its query",
     "POST /a?card=4111",
     std::vector<std::string>{"Host: h"},
     "GET / HTTP/1.0\r\nHost: h\r\n\r\n",
     {u"[HTTP] ParseRequestLine() failed (3)", u"*** HttpDataHandler::ParseRequestLine(POST /a) failed."}},
    {"no request line payload",
     std::nullopt,
     std::vector<std::string>{"Host: h"},
     "GET / HTTP/1.0\r\nHost: h\r\n\r\n",
     {u"[HTTP] ParseRequestLine() failed (1)", u"*** HttpDataHandler::ParseRequestLine() failed."}},
    {"empty host value", "GET / HTTP/1.1", std::vector<std::string>{"Host:   "}, "GET / HTTP/1.0\r\n\r\n", {}},
};

TEST_F(HttpHandler, MakeDummyHttpRequest) {
    // Reopened for this test only. Unlike in the other tests, the expected lists hold no detail
    // lines; for example, the "no header payload" case has no missing-payload line.
    ASSERT_TRUE(LogRecorder::OpenLog(0x100));
    for (const auto& c : kDummyCases) {
        SCOPED_TRACE(c.name);
        auto record = MakeRecord(c.requestLine, c.headers);
        // Non-empty content shows that the request replaces the string rather than being appended
        // to it.
        std::string request = "previous content that must go";
        recorder.Clear();
        HttpDataHandler(record.get()).MakeDummyHttpReqeust(&request);
        EXPECT_EQ(request, c.request);
        EXPECT_EQ(recorder.Messages(), c.lines);
    }
}

TEST_F(HttpHandler, OperationsWriteTheirTrace) {
    // Reopened so that only the trace is expected: GetHeaderValue's Enter/Leave pair nests inside
    // FindHeaderValue's, and no lookup lines appear.
    ASSERT_TRUE(LogRecorder::OpenLog(0x1));
    auto record = MakeRecord("GET / HTTP/1.1", std::vector<std::string>{"Host: h"});
    std::string value;
    HttpDataHandler(record.get()).FindHeaderValue("Host:", &value);
    EXPECT_EQ(recorder.Messages(),
              (Lines{u"[Enter] HttpDataHandler::FindHeaderValue()", u"[Enter] HttpDataHandler::GetHeaderValue()",
                     u"[Leave] HttpDataHandler::GetHeaderValue()", u"[Leave] HttpDataHandler::FindHeaderValue()"}));
}

}  // namespace
