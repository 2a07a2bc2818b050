/*
 * Tests the host record layer from input text to the provider's answer. ParseHttpHead turns a
 * request head into an absolute URL, host and port, keeps header lines as sent, and drops or
 * rejects malformed fields. ParseRawRequest frames the body by Content-Length, by chunks or as the
 * rest of the input, and puts it into a BodySpool. BuildHttpRecord and BuildImRecord fill the
 * SendMessageContent the provider reads, and ReadVerdict reads the provider's answer back from it.
 * The table-driven tests run each case under SCOPED_TRACE, so a failure names its row.
 */
#include "host/core/records.h"

#include <gtest/gtest.h>

#include "common/pal/win32api.h"

namespace host {
namespace {

using namespace SrvFrwk::DataTypes;

// One row of the URL table: the head text, the scheme used for origin-form targets, and the url,
// Host() and Port() the parse must give. The port is the scheme's default when neither the target
// nor Host names one, as in 80 for http and 443 for https.
struct HeadCase {
    const char* name;
    const char* head;
    const char* scheme;
    const char* url;
    const char* host;
    uint16_t port;
};

TEST(ParseHttpHead, RecordsTheAbsoluteUrlTheBrowserMeant) {
    // The rows cover how the URL is formed. Origin form joins the given scheme, Host and target,
    // and an absolute target overrides Host. The scheme is lower-cased, and a bracketed IPv6 host
    // keeps its brackets. User information stays in the URL but not in Host(). The CONNECT
    // authority target gets no trailing slash, and a last header without a line end is still read.
    const HeadCase kCases[] = {
        {"origin form", "POST /checkout?a=1 HTTP/1.1\r\nHost: shop.example\r\n", "http",
         "http://shop.example/checkout?a=1", "shop.example", 80},
        {"origin form over TLS", "GET /q?x=%41 HTTP/1.1\nHost: shop.example:8443\n", "https",
         "https://shop.example:8443/q?x=%41", "shop.example", 8443},
        {"absolute form wins over Host", "GET http://a.example:81/p HTTP/1.1\r\nHost: b.example\r\n", "http",
         "http://a.example:81/p", "a.example", 81},
        {"scheme lower-cased", "GET HTTPS://a.example/ HTTP/1.1\r\n", "http", "https://a.example/", "a.example", 443},
        {"IPv6 literal", "GET / HTTP/1.0\r\nHost: [::1]:3128\r\n", "http", "http://[::1]:3128/", "[::1]", 3128},
        {"user information is not the host", "GET http://user@evil.example/ HTTP/1.1\r\n", "http",
         "http://user@evil.example/", "evil.example", 80},
        {"CONNECT", "CONNECT shop.example:443 HTTP/1.1\r\n", "https", "https://shop.example:443", "shop.example", 443},
        {"no line end after the last header", "GET / HTTP/1.1\r\nHost: h", "http", "http://h/", "h", 80},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const HttpHead head = ParseHttpHead(c.head, c.scheme);
        EXPECT_EQ(head.url, c.url);
        EXPECT_EQ(head.Host(), c.host);
        EXPECT_EQ(head.Port(), c.port);
    }
}

TEST(ParseHttpHead, KeepsRequestLineAndHeadersAsSent) {
    const HttpHead head =
        ParseHttpHead("POST /f HTTP/1.1\r\nHost: h.example\r\nContent-Type:  text/plain \r\nX-A: 1\r\n");
    EXPECT_EQ(head.RequestLine(), "POST /f HTTP/1.1");
    EXPECT_EQ(head.headers, (std::vector<std::string>{"Host: h.example", "Content-Type:  text/plain ", "X-A: 1"}));
    // headers keeps each line exactly as sent, blanks included. Header() matches names
    // case-insensitively and trims the value, so "Content-Type:  text/plain " gives "text/plain".
    EXPECT_EQ(head.Header("content-type"), "text/plain");
    EXPECT_FALSE(head.Header("Cookie").has_value());
}

// Every row must throw. The faults are a bad request line, an origin-form target without a usable
// Host, a header line without a colon, and a continuation of Host or of the first header line. A
// control character, a fold or a blank before the colon also throws in any field the scan reads
// the request by. Such fields are refused, where the next test shows other fields simply dropped.
TEST(ParseHttpHead, RejectsMalformedHeads) {
    const struct {
        const char* name;
        const char* head;
    } kCases[] = {
        {"empty", ""},
        {"no version", "GET /\r\nHost: h\r\n"},
        {"extra field", "GET / x HTTP/1.1\r\nHost: h\r\n"},
        {"bad version", "GET / HTTP/x\r\nHost: h\r\n"},
        {"method not a token", "G(T / HTTP/1.1\r\nHost: h\r\n"},
        {"origin form without Host", "GET / HTTP/1.1\r\nAccept: */*\r\n"},
        {"Host with a path", "GET / HTTP/1.1\r\nHost: h/x\r\n"},
        {"Host with user information", "GET / HTTP/1.1\r\nHost: u@h\r\n"},
        {"header without colon", "GET / HTTP/1.1\r\nHost h\r\n"},
        {"folded header", "GET / HTTP/1.1\r\nHost: h\r\n  more\r\n"},
        {"first header line folded", "GET / HTTP/1.1\r\n X: 1\r\nHost: h\r\n"},
        // A field the scan reads the request by is never left out or read otherwise.
        {"control character in Content-Type", "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: a/b\x01\r\n"},
        {"control character in Content-Encoding", "POST / HTTP/1.1\r\nHost: h\r\ncontent-encoding: gzip\x0b\r\n"},
        {"control character in Transfer-Encoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\x7f\r\n"},
        {"control character in Host", "GET / HTTP/1.1\r\nHost: h\x1f\r\n"},
        {"blank before the colon of Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length : 5\r\n"},
        {"folded Content-Type with a control character",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Type: a/b\r\n \x01x\r\n"},
        {"unknown scheme", "GET ftp://h/ HTTP/1.1\r\n"},
        {"URL without host", "GET http:///x HTTP/1.1\r\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(ParseHttpHead(c.head), RecordError);
    }
}

// These heads must parse. When a field the scan does not read by is malformed, it is left out of
// headers: this covers a control character, a name that is not a token, no colon, or a bad
// continuation (which drops the whole field). Bytes 0x80 to 0xFF are kept, and a valid fold is
// joined to its field with one space.
TEST(ParseHttpHead, LeavesOutMalformedFieldsTheScanDoesNotReadBy) {
    const struct {
        const char* name;
        std::string head;
        std::vector<std::string> headers;
    } kCases[] = {
        {"control characters",
         "GET / HTTP/1.1\r\nHost: h\r\nX: a\x01\r\nY: \x08b\x0c\r\nZ: 1\r\n",
         {"Host: h", "Z: 1"}},
        {"obs-text kept", "GET / HTTP/1.1\r\nHost: h\r\nX: caf\xe9 \x80\xff\r\n", {"Host: h", "X: caf\xe9 \x80\xff"}},
        {"folded field joined by one space",
         "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n \t b \r\n\tc\r\n",
         {"Host: h", "X: a b c"}},
        {"name not a token", "GET / HTTP/1.1\r\nHost: h\r\nBad Name: v\r\nX(: v\r\n", {"Host: h"}},
        {"line without colon, and its continuation", "GET / HTTP/1.1\r\nnonsense\r\n more\r\nHost: h\r\n", {"Host: h"}},
        {"continuation with a control character", "GET / HTTP/1.1\r\nHost: h\r\nX: a\r\n b\x01\r\n c\r\n", {"Host: h"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The try turns an unexpected RecordError into a failure of this row only, so the loop
        // still runs the remaining rows.
        try {
            EXPECT_EQ(ParseHttpHead(c.head).headers, c.headers);
        } catch (const RecordError& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// Content-Length takes exactly that many bytes and ignores the rest: with length 5, "name=tail"
// gives "name=". Chunk sizes are hex and extensions after ";" are ignored, so 3 and A give 13
// bytes. Trailers after the zero chunk are skipped. With neither header, the rest of the input is
// the body.
TEST(ParseRawRequest, TakesTheBodyByLengthOrChunks) {
    const struct {
        const char* name;
        // This is a std::string so rows can hold NUL bytes. The binary row passes its length of 50
        // (47 head bytes plus 3 body bytes) so the embedded \0 does not end it.
        std::string raw;
        std::string body;
    } kCases[] = {
        {"Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nname=tail", "name="},
        {"LF only", "POST / HTTP/1.1\nHost: h\nContent-Length: 3\n\nabc", "abc"},
        {"chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: "
         "1\r\n\r\n",
         "abc0123456789"},
        {"rest of the input", "POST / HTTP/1.1\r\nHost: h\r\n\r\nall\r\nof it", "all\r\nof it"},
        {"binary body", std::string("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\n\0\xff\n", 50),
         std::string("\0\xff\n", 3)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        RawRequest request = ParseRawRequest(c.raw);
        // These bodies are far below the default threshold, so Contents() returns them from
        // memory.
        EXPECT_EQ(request.body->Contents(), c.body);
    }
}

// Each framing fault must throw: no empty line, a Content-Length that is not all digits, one that
// overflows, or one promising more than remains. Chunk faults are a size not in hex, a chunk
// shorter than its size, and input ending before the zero chunk. Content-Length together with
// chunked throws, and so does any coding other than chunked.
TEST(ParseRawRequest, RejectsBrokenFraming) {
    const struct {
        const char* name;
        const char* raw;
    } kCases[] = {
        {"no empty line", "POST / HTTP/1.1\r\nHost: h\r\n"},
        {"length not a number", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5x\r\n\r\nabcde"},
        {"length overflows", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
        {"body too short", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"},
        {"chunk size not hex",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"},
        {"chunk too short", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc\r\n0\r\n\r\n"},
        {"no last chunk", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n"},
        {"length and chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"other coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nabc"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(ParseRawRequest(c.raw), RecordError);
    }
}

// True when _probeFolder's file system keeps a mode set on a file.
bool PosixModes(const std::filesystem::path& _probeFolder) {
    // The probe's mode is set to owner-read only and read back. A file system that does not keep
    // modes reports something else, and the function returns false. The mode is put back to
    // owner_all before the probe is removed.
    const auto probe = _probeFolder / "mode-probe";
    std::ofstream(probe).put('x');
    std::filesystem::permissions(probe, std::filesystem::perms::owner_read, std::filesystem::perm_options::replace);
    const bool kept = std::filesystem::status(probe).permissions() == std::filesystem::perms::owner_read;
    std::filesystem::permissions(probe, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    std::filesystem::remove(probe);
    return kept;
}

// Three 4-byte appends reach 12 bytes, past the threshold of 8, so the spool must have moved to a
// file.
TEST(BodySpool, GoesToAPrivateFileAboveTheThresholdAndRemovesIt) {
    std::filesystem::path file;
    std::string expected;
    {
        BodySpool spool(8);
        for (const char* piece : {"abcd", "efgh", "ijkl"}) {
            spool.Append(piece, 4);
            expected += piece;
        }
        ASSERT_TRUE(spool.Spooled());
        EXPECT_EQ(spool.Size(), 12u);
        // A spooled payload carries the file name in place of bytes. ConvertToMemory loads the
        // file into m_vData and reports a failure code through the DWORD, which is streamed into
        // the assertion message.
        auto payload = spool.MakePayload();
        ASSERT_FALSE(payload->m_szSpoolFile.empty());
        file = payload->m_szSpoolFile;
        DWORD error = 0;
        ASSERT_TRUE(payload->ConvertToMemory(&error)) << error;
        EXPECT_EQ(std::string(payload->m_vData.begin(), payload->m_vData.end()), expected);
        // Owner-only where the file system keeps POSIX modes (on Windows the per-user temporary
        // folder is already private, and modes read back as 0777).
        if (PosixModes(file.parent_path())) {
            using std::filesystem::perms;
            // The folder must be 0700 and the file 0600.
            EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions(), perms::owner_all);
            EXPECT_EQ(std::filesystem::status(file).permissions(), perms::owner_read | perms::owner_write);
        }
        // rfind with position 0 returns 0 only when the folder name starts with the prefix, this
        // process id and "-".
        EXPECT_EQ(file.parent_path().filename().string().rfind(
                      "orvexdal-body-" + std::to_string(GetCurrentProcessId()) + "-", 0),
                  0u);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(file.parent_path()));
}

// The connection part takes host and port from the Host header (shop.example and 8080) and the
// HTTP request traffic type. The scan data holds the absolute URL, the request line, the two
// header lines and the 7 body bytes, each under its payload key.
TEST(BuildHttpRecord, FillsTheRecordTheProviderReads) {
    RawRequest request =
        ParseRawRequest("POST /pay?x=1 HTTP/1.1\r\nHost: shop.example:8080\r\nContent-Length: 7\r\n\r\nphone=5");
    MessageRecord record = BuildHttpRecord(request.head, request.body.get());
    EXPECT_EQ(record->m_vConnectContent.eTrafficType, kTrafficHttpRequest);
    EXPECT_EQ(record->m_vConnectContent.szHostIpString, u"shop.example");
    EXPECT_EQ(record->m_vConnectContent.usPortNumber, 8080);
    // dynamic_cast checks the scan data's concrete type. The payload reads below use static_cast
    // on the type the builder gives each key.
    auto* http = dynamic_cast<HttpScanData*>(record->m_pScanData);
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->m_aszUrl, "http://shop.example:8080/pay?x=1");
    EXPECT_EQ(static_cast<HttpStrData*>(http->m_mapPayloads.at(kPayloadRequestLine))->m_aszData,
              "POST /pay?x=1 HTTP/1.1");
    EXPECT_EQ(static_cast<HttpStrArrayData*>(http->m_mapPayloads.at(kPayloadHeaders))->m_vData.size(), 2u);
    const auto& body = static_cast<HttpByteArrayData*>(http->m_mapPayloads.at(kPayloadBody))->m_vData;
    EXPECT_EQ(std::string(body.begin(), body.end()), "phone=5");

    // A request without a body carries no body payload.
    RawRequest get = ParseRawRequest("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    MessageRecord empty = BuildHttpRecord(get.head, get.body.get());
    EXPECT_EQ(static_cast<HttpScanData*>(empty->m_pScanData)->m_mapPayloads.count(kPayloadBody), 0u);
}

TEST(BuildImRecord, KeepsTheMessagesInOrder) {
    // The record's traffic type is the kind passed in, and the messages keep their order and their
    // from and text fields.
    MessageRecord record = BuildImRecord({{u"ann", u"bob", u"hello"}, {u"ann", u"bob", u"555-0134"}}, kTrafficImKind7);
    EXPECT_EQ(record->m_vConnectContent.eTrafficType, kTrafficImKind7);
    auto* im = dynamic_cast<ImScanData*>(record->m_pScanData);
    ASSERT_NE(im, nullptr);
    ASSERT_EQ(im->m_Messages.size(), 2u);
    EXPECT_EQ(im->m_Messages[1].m_wszMessage, u"555-0134");
    EXPECT_EQ(im->m_Messages[0].m_wszFromID, u"ann");
}

TEST(ReadVerdict, ReadsResultItemsAndReplacement) {
    // A fresh record has no PdpOutput, so the verdict is neither answered nor blocked even with a
    // result code given.
    MessageRecord record(new SendMessageContent);
    Verdict none = ReadVerdict(0x00040203, *record);
    EXPECT_FALSE(none.answered);
    EXPECT_FALSE(none.blocked);

    // This fills in the provider's side: a block result, two UTF-16 item names, and the
    // replacement request and response bytes. The record owns the PdpOutput and releases it with
    // the rest.
    record->m_pPdpOutput = new PdpOutput;
    record->m_pPdpOutput->m_ulResult = PdpOutput::kBlock;
    record->m_pPdpOutput->m_vItemNames = {u"Mobile phone", u"Carte bleue \u00e9"};
    const std::string request = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string response = "HTTP/1.1 301 Moved Permanently\r\nLocation: http://b/\r\n\r\n";
    record->m_vReplaceContent.AddRequest(
        VxCommon::ByteArray(reinterpret_cast<const BYTE*>(request.data()), request.size()));
    record->m_vReplaceContent.SetResponse(
        VxCommon::ByteArray(reinterpret_cast<const BYTE*>(response.data()), response.size()));
    Verdict verdict = ReadVerdict(0x00040451, *record);
    EXPECT_TRUE(verdict.answered);
    EXPECT_TRUE(verdict.blocked);
    // Item names come back as UTF-8, so U+00E9 becomes the two bytes C3 A9.
    EXPECT_EQ(verdict.items, (std::vector<std::string>{"Mobile phone", "Carte bleue \xc3\xa9"}));
    EXPECT_EQ(verdict.requests, std::vector<std::string>{request});
    EXPECT_EQ(verdict.response, response);
}

}  // namespace
}  // namespace host
