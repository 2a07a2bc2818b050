/*
 * Table-driven checks of the HTTP request-line and version parsers, the three percent-decoders,
 * TrimLineEnd and UrlString. The ParseUtil fixture records log lines, so each parser case asserts
 * either no line or exactly one numbered failure line; every table loop clears the recorder before
 * each case. FormDecode and UrlDecode are also compared with simple reference decoders on
 * pseudo-random bodies from a fixed seed, so every run sees the same inputs.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/VxCommon/tests/log_recorder.h"

using namespace SrvFrwk::Provider;
using vxtest::LogRecorder;

namespace {

// SetUp opens the recorder's log before each test and TearDown closes it after, so Messages()
// holds only that test's lines; a failed open stops the test through ASSERT_TRUE.
class ParseUtil : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(LogRecorder::OpenLog(0xFFFFFFFF)); }
    void TearDown() override { LogRecorder::CloseLog(); }
    LogRecorder recorder;
};

// Which outputs a ParseRequestLine call passes.
enum Outputs : unsigned { kMethod = 1, kUri = 2, kVersion = 4, kAll = 7 };

// One accepted line: outputs is a mask of Outputs bits choosing which pointers are passed, and a
// null expected text means that output must still read "untouched".
struct RequestLineCase {
    const char* name;
    std::string line;
    unsigned outputs;
    const char* method;
    const char* uri;
    const char* version;
};

// Null outputs drop their checks: "GET / " passes without a version output, though with all
// outputs it fails at step 5, and "GET \r\n" passes without a URI output, though with all outputs
// it fails at step 4. "GET / \r\n" has three tokens, and its version "\r\n" trims to an empty
// string that is not rejected.
const RequestLineCase kAcceptedRequestLines[] = {
    {"origin form with CR LF", "GET / HTTP/1.1\r\n", kAll, "GET", "/", "HTTP/1.1"},
    {"runs of blanks", "POST  http://a/b   HTTP/1.0", kAll, "POST", "http://a/b", "HTTP/1.0"},
    {"tabs are blanks", "PUT\t/x\t\tHTTP/1.1", kAll, "PUT", "/x", "HTTP/1.1"},
    {"version keeps inner blanks", "GET /a HTTP/1.1 extra", kAll, "GET", "/a", "HTTP/1.1 extra"},
    {"simple request", "GET /index", kAll, "GET", "/index", "HTTP/0.9"},
    {"simple request trims its URI", "GET /index\r\n", kAll, "GET", "/index", "HTTP/0.9"},
    {"no version output skips the version check", "GET / ", kMethod | kUri, "GET", "/", nullptr},
    {"no URI output skips the empty-URI check", "GET \r\n", kMethod | kVersion, "GET", nullptr, "HTTP/0.9"},
    {"no outputs at all", "DELETE /r HTTP/1.1", 0, nullptr, nullptr, nullptr},
    {"a version of only CR LF trims to empty", "GET / \r\n", kAll, "GET", "/", ""},
};

TEST_F(ParseUtil, AcceptedRequestLines) {
    for (const auto& c : kAcceptedRequestLines) {
        SCOPED_TRACE(c.name);
        recorder.Clear();
        std::string method = "untouched", uri = "untouched", version = "untouched";
        // Every output starts as "untouched", so a passed output that is never written shows up as
        // a mismatch.
        EXPECT_TRUE(HttpParseUtil::ParseRequestLine(c.line, c.outputs & kMethod ? &method : nullptr,
                                                    c.outputs & kUri ? &uri : nullptr,
                                                    c.outputs & kVersion ? &version : nullptr));
        EXPECT_EQ(method, c.method ? c.method : "untouched");
        EXPECT_EQ(uri, c.uri ? c.uri : "untouched");
        EXPECT_EQ(version, c.version ? c.version : "untouched");
        EXPECT_TRUE(recorder.Messages().empty());
    }
}

// failure is the one log line, with its step number, that the case must produce.
struct RejectedRequestLineCase {
    const char* name;
    std::string line;
    unsigned outputs;
    const char16_t* failure;
};

// The number names the failed check: 1 no method followed by a blank, 2 nothing after the blanks,
// 3 a two-token line whose method is not exactly "GET" (checked even with no outputs), 4 a
// simple-request URI that trims to empty, 5 a blank after the URI with no version.
const RejectedRequestLineCase kRejectedRequestLines[] = {
    {"leading blank", " GET / HTTP/1.1", kAll, u"[HTTP] ParseRequestLine() failed (1)"},
    {"no blank", "GET", kAll, u"[HTTP] ParseRequestLine() failed (1)"},
    {"empty line", "", kAll, u"[HTTP] ParseRequestLine() failed (1)"},
    {"only blanks after the method", "GET   ", kAll, u"[HTTP] ParseRequestLine() failed (2)"},
    {"simple request with lower-case get", "get /index", kAll, u"[HTTP] ParseRequestLine() failed (3)"},
    {"simple request with another method", "POST /x", kAll, u"[HTTP] ParseRequestLine() failed (3)"},
    {"simple request method must be exactly GET", "GETX /x", kAll, u"[HTTP] ParseRequestLine() failed (3)"},
    {"simple request checks the method without outputs", "HEAD /x", 0, u"[HTTP] ParseRequestLine() failed (3)"},
    {"simple request whose URI trims to empty", "GET \r\n", kAll, u"[HTTP] ParseRequestLine() failed (4)"},
    {"blank after the URI but no version", "GET / ", kAll, u"[HTTP] ParseRequestLine() failed (5)"},
};

TEST_F(ParseUtil, RejectedRequestLines) {
    for (const auto& c : kRejectedRequestLines) {
        SCOPED_TRACE(c.name);
        recorder.Clear();
        std::string method, uri, version;
        EXPECT_FALSE(HttpParseUtil::ParseRequestLine(c.line, c.outputs & kMethod ? &method : nullptr,
                                                     c.outputs & kUri ? &uri : nullptr,
                                                     c.outputs & kVersion ? &version : nullptr));
        // Comparing whole vectors proves that exactly one line was written.
        EXPECT_EQ(recorder.Messages(), std::vector<std::u16string>{c.failure});
    }
}

// Outputs are written step by step: "POST /x" sets the method and then fails at step 3 before the
// URI is written, and "GET / " sets the URI and then fails at step 5 before the version is
// written.
TEST_F(ParseUtil, OutputsWrittenBeforeAFailureKeepTheirText) {
    std::string method, uri = "old", version = "old";
    EXPECT_FALSE(HttpParseUtil::ParseRequestLine("POST /x", &method, &uri, &version));
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(uri, "old");
    EXPECT_FALSE(HttpParseUtil::ParseRequestLine("GET / ", &method, &uri, &version));
    EXPECT_EQ(uri, "/");
    EXPECT_EQ(version, "old");
}

// withOutputs passes both pointers or neither; a null failure means the case must log nothing.
struct VersionCase {
    const char* name;
    std::string version;
    bool withOutputs;
    bool ok;
    DWORD major;
    DWORD minor;
    const char16_t* failure;  // null: no line
};

// Numbers are compared as whole text, so "HTTP/1.10" and "HTTP/1.1 " fail at step 2, while without
// outputs "HTTP/2.0" passes on its prefix alone.
const VersionCase kVersions[] = {
    {"1.1", "HTTP/1.1", true, true, 1, 1, nullptr},
    {"1.0", "HTTP/1.0", true, true, 1, 0, nullptr},
    {"0.9", "HTTP/0.9", true, true, 0, 9, nullptr},
    {"prefix is case-insensitive", "http/1.0", true, true, 1, 0, nullptr},
    {"mixed-case prefix", "hTtP/1.1", true, true, 1, 1, nullptr},
    {"unknown number", "HTTP/2.0", true, false, 0, 0, u"[HTTP] ParseVersion() failed (2)"},
    {"number is exact", "HTTP/1.10", true, false, 0, 0, u"[HTTP] ParseVersion() failed (2)"},
    {"trailing blank is not trimmed", "HTTP/1.1 ", true, false, 0, 0, u"[HTTP] ParseVersion() failed (2)"},
    {"prefix only", "HTTP/", true, false, 0, 0, u"[HTTP] ParseVersion() failed (2)"},
    {"without outputs only the prefix counts", "HTTP/2.0", false, true, 0, 0, nullptr},
    {"missing prefix", "HTTQ/1.1", true, false, 0, 0, u"[HTTP] ParseVersion() failed (1)"},
    {"short text", "HTTP", true, false, 0, 0, u"[HTTP] ParseVersion() failed (1)"},
    {"empty", "", false, false, 0, 0, u"[HTTP] ParseVersion() failed (1)"},
    {"simple request version from ParseRequestLine", "HTTP/0.9", false, true, 0, 0, nullptr},
};

TEST_F(ParseUtil, Versions) {
    for (const auto& c : kVersions) {
        SCOPED_TRACE(c.name);
        recorder.Clear();
        DWORD major = 0, minor = 0;
        EXPECT_EQ(
            HttpParseUtil::ParseVersion(c.version, c.withOutputs ? &major : nullptr, c.withOutputs ? &minor : nullptr),
            c.ok);
        EXPECT_EQ(major, c.major);
        EXPECT_EQ(minor, c.minor);
        const std::vector<std::u16string> lines =
            c.failure ? std::vector<std::u16string>{c.failure} : std::vector<std::u16string>{};
        EXPECT_EQ(recorder.Messages(), lines);
    }
}

// One null output is enough to drop the number check, and the other output keeps its 7.
TEST_F(ParseUtil, VersionWithOnlyOneOutputChecksOnlyThePrefix) {
    DWORD major = 7;
    EXPECT_TRUE(HttpParseUtil::ParseVersion("HTTP/2.0", &major, nullptr));
    EXPECT_EQ(major, 7u);
}

struct DecodeCase {
    const char* name;
    std::string encoded;
    std::string decoded;
};

// Shared by UrlDecode, UrlDecodeBuffer and FormDecode. In "%%41" the first "%" is followed by
// "%4", which is not two hex digits, so that "%" is copied and "%41" then gives "A". In "%2541"
// the decoded "%" is written and the scan resumes after "25", so "41" stays text.
const DecodeCase kDecodings[] = {
    {"space and plus", "a%20b%2Bc+d", "a b+c+d"},
    {"percent at the end", "100%", "100%"},
    {"one hex digit at the end", "%4", "%4"},
    {"not hex", "%zz", "%zz"},
    {"percent then one hex digit then not hex", "%4g", "%4g"},
    {"percent before a valid escape", "%%41", "%A"},
    {"lower and upper hex", "%e3%81%82%E3%81%82", "\xE3\x81\x82\xE3\x81\x82"},
    {"zero byte", "%00", std::string(1, '\0')},
    {"zero byte inside", "a%00b", std::string("a\0b", 3)},
    {"high byte", "%ff%FF", "\xFF\xFF"},
    {"empty", "", ""},
    {"nothing to decode", "plain", "plain"},
    {"decoded percent is not decoded again", "%2541", "%41"},
};

TEST(UrlDecode, Table) {
    for (const auto& c : kDecodings) {
        SCOPED_TRACE(c.name);
        std::string text = c.encoded;
        UrlDecode(text);
        EXPECT_EQ(text, c.decoded);

        // The buffer form stops at the source's terminating zero and writes one of its own.
        std::vector<char> buffer(c.encoded.size() + 1, 'x');
        // The buffer has exactly the minimum strlen + 1 bytes and is filled with 'x', so the check
        // after the decoded text proves a terminating zero was written. For "%00" the count is 1,
        // although the first byte is already zero.
        EXPECT_EQ(UrlDecodeBuffer(c.encoded.c_str(), buffer.data()), static_cast<int32_t>(c.decoded.size()));
        EXPECT_EQ(std::string(buffer.data(), c.decoded.size()), c.decoded);
        EXPECT_EQ(buffer[c.decoded.size()], '\0');
    }
}

// A form body decoded in one pass equals turning every "+" into a space and then percent-
// decoding: on the table above and on random bodies made of the characters that matter, in
// place and into another buffer (which takes other stores).
TEST(FormDecode, EqualsPlusAsSpaceThenUrlDecode) {
    // Reference form decoding: every "+" becomes a space before UrlDecode runs, so a "+" can never
    // be part of an escape.
    const auto reference = [](std::string text) {
        for (char& c : text)
            if (c == '+') c = ' ';
        UrlDecode(text);
        return text;
    };
    // Runs both FormDecode overloads. The second output is prefilled with a filler byte and sized
    // to _size, the room the copying form needs, and its result must match the in-place one.
    const auto decoded = [](const std::string& text) {
        std::vector<uint8_t> data(text.begin(), text.end());
        data.resize(FormDecode(data.data(), data.size()));
        const std::string inPlace(data.begin(), data.end());
        const std::vector<uint8_t> source(text.begin(), text.end());
        std::vector<uint8_t> into(text.size(), 0xEE);
        into.resize(FormDecode(source.data(), source.size(), into.data()));
        EXPECT_EQ(std::string(into.begin(), into.end()), inPlace) << "into another buffer";
        return inPlace;
    };
    for (const auto& c : kDecodings) EXPECT_EQ(decoded(c.encoded), reference(c.encoded)) << c.name;
    EXPECT_EQ(decoded("a+b%2Bc%2b+"), "a b+c+ ");
    // The "+" after the first "%" becomes a space, not a hex digit, so that "%" is kept; "%2"
    // lacks a second digit and is kept too, which gives "% 1%2 ".
    EXPECT_EQ(decoded("%+1%2+"), "% 1%2 ");
    // The bodies mix valid and broken escapes, plus signs, hex digits of both cases, a non-hex
    // letter, zero bytes and high bytes.
    const char alphabet[] = {'%', '+', '2', 'B', 'f', 'g', 'a', ' ', '\0', '\xFF'};
    // The fixed seed keeps all 4000 rounds the same from run to run.
    uint32_t state = 12345;
    for (int round = 0; round < 4000; ++round) {
        std::string text(state % 90, ' ');  // past several blocks of sixteen
        for (char& c : text) {
            state = state * 1103515245u + 12345u;
            c = alphabet[(state >> 16) % sizeof(alphabet)];
        }
        // ASSERT stops at the first body that differs instead of reporting every later round.
        ASSERT_EQ(decoded(text), reference(text)) << "round " << round;
        std::string url = text;
        UrlDecode(url);  // the same blocks, "+" kept
        // The slow reference decodes a "%" only when two hex digits follow it inside the text, and
        // otherwise copies the byte; UrlDecode must match it on the same body.
        std::string slow;
        for (size_t i = 0; i < text.size(); ++i) {
            const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
            if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
                slow += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                slow += text[i];
            }
        }
        ASSERT_EQ(url, slow) << "round " << round;
    }
}

TEST(UrlDecode, NullPointersGiveMinusOne) {
    char buffer[4];
    EXPECT_EQ(UrlDecodeBuffer(nullptr, buffer), -1);
    EXPECT_EQ(UrlDecodeBuffer("a", nullptr), -1);
}

TEST(UrlDecode, StringFormDecodesPastARawZeroByte) {
    // A raw zero byte must not end decoding: what follows it still reaches the scan.
    std::string text("a\0%41%2", 7);
    UrlDecode(text);
    // The result is "a", the zero byte, "A" from %41, then "%2", kept because it has only one
    // digit: five bytes.
    EXPECT_EQ(text, std::string("a\0A%2", 5));
}

// Only the final run of CR and LF, in any order, is removed; an inner CR LF and a blank before the
// line end stay.
TEST(TrimLineEnd, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"a\r\n", "a"}, {"a\n\r\n\r", "a"}, {"\r\n", ""}, {"", ""}, {"a\r\nb", "a\r\nb"}, {"a \r\n", "a "}};
    for (const auto& c : cases) {
        std::string text = c.in;
        TrimLineEnd(text);
        EXPECT_EQ(text, c.out) << "input length " << std::string(c.in).size();
    }
}

struct UrlCase {
    const char* name;
    const char* url;
    const char* host;
    const char* port;
    const char* path;
    UrlScheme scheme;
};

const UrlCase kUrls[] = {
    {"https with port, path and query", "https://Example.com:8443/a/b?x=1", "Example.com", "8443", "/a/b?x=1",
     kUrlSchemeHttps},
    {"bare host", "example.com", "example.com", "80", "/", kUrlSchemeHttp},
    {"http with path", "http://a.b/c", "a.b", "80", "/c", kUrlSchemeHttp},
    {"scheme is case-insensitive", "HTTPS://h/", "h", "443", "/", kUrlSchemeHttps},
    {"dns default port", "dns://resolver", "resolver", "53", "/", kUrlSchemeDns},
    {"IPv6 literal without port", "http://[::1]/", "[::1]", "80", "/", kUrlSchemeHttp},
    {"IPv6 literal with port", "http://[::1]:81/", "[::1]", "81", "/", kUrlSchemeHttp},
    {"empty port takes the default", "https://h:/p", "h", "443", "/p", kUrlSchemeHttps},
    {"unknown scheme is not skipped", "ftp://x/", "ftp", "80", "//x/", kUrlSchemeHttp},
    {"origin-form request URI", "/a?b", "", "80", "/a?b", kUrlSchemeHttp},
    {"empty URL", "", "", "80", "/", kUrlSchemeHttp},
    {"scheme only", "http://", "", "80", "/", kUrlSchemeHttp},
    {"query without a path stays in the host", "http://h?x=1", "h?x=1", "80", "/", kUrlSchemeHttp},
    {"bare IPv6 splits at its last colon", "http://::1/", ":", "1", "/", kUrlSchemeHttp},
};

TEST(UrlString, Table) {
    for (const auto& c : kUrls) {
        SCOPED_TRACE(c.name);
        UrlString url;
        url.Parse(c.url);
        EXPECT_EQ(url.Host(), c.host);
        EXPECT_EQ(url.Port(), c.port);
        EXPECT_EQ(url.Path(), c.path);
        EXPECT_EQ(url.Scheme(), c.scheme);
    }
}

// A null URL changes nothing: a fresh object keeps kUrlSchemeNone and empty fields, and an earlier
// parse keeps its results.
TEST(UrlString, NullLeavesTheObjectAsItWas) {
    UrlString fresh;
    fresh.Parse(nullptr);
    EXPECT_EQ(fresh.Scheme(), kUrlSchemeNone);
    EXPECT_EQ(fresh.Host(), "");
    EXPECT_EQ(fresh.Port(), "");
    EXPECT_EQ(fresh.Path(), "");

    UrlString parsed;
    parsed.Parse("https://h:1/p");
    parsed.Parse(nullptr);
    EXPECT_EQ(parsed.Host(), "h");
    EXPECT_EQ(parsed.Scheme(), kUrlSchemeHttps);
}

// A second Parse sets every field again, so defaults replace the earlier port and path.
TEST(UrlString, ParsingAgainReplacesEverything) {
    UrlString url;
    url.Parse("https://old:1/old");
    url.Parse("new");
    EXPECT_EQ(url.Host(), "new");
    EXPECT_EQ(url.Port(), "80");
    EXPECT_EQ(url.Path(), "/");
    EXPECT_EQ(url.Scheme(), kUrlSchemeHttp);
}

}  // namespace
