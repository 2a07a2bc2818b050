/*
 * Tests the multipart helpers against concrete inputs: header parameters and media types,
 * comma-separated header lists, ReadMultipart on well-formed, lenient and refused bodies and at
 * its part limit, and the base64 and quoted-printable decoders. The Parts helper runs
 * ReadMultipart and turns each delivered part into owned strings, so the tests can compare plain
 * values after the callback has returned.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderMultipart.h"

#include <gtest/gtest.h>

using namespace SrvFrwk::Provider;

namespace {

// The cases cover a quoted value with ";" and a blank inside, blanks around "=", a name matched in
// any case, an escaped quote, a bare "x" parameter that is skipped, an empty value, and an
// unterminated quote whose rest becomes the value.
TEST(HeaderParameter, ReadsTokensAndQuotedStrings) {
    const struct {
        const char* value;
        const char* name;
        const char* expected;
    } kCases[] = {
        {"multipart/form-data; boundary=abc", "boundary", "abc"},
        {"multipart/form-data;boundary=\"a b;c\"", "boundary", "a b;c"},
        {"multipart/form-data; BOUNDARY = x1 ; charset=utf-8", "boundary", "x1"},
        {"text/plain; charset=\"utf\\\"8\"", "charset", "utf\"8"},
        {"text/plain; charset=utf-8", "boundary", ""},
        {"text/plain; x; charset=latin1", "charset", "latin1"},
        {"multipart/form-data; boundary=", "boundary", ""},
        {"multipart/form-data; boundary=\"unterminated", "boundary", "unterminated"},
        {"", "boundary", ""},
    };
    for (const auto& c : kCases) EXPECT_EQ(HeaderParameter(c.value, c.name), c.expected) << c.value;
    EXPECT_EQ(MediaType(" Multipart/Form-Data ; boundary=a"), "multipart/form-data");
}

// The comma inside the quoted boundary does not split, and ",," yields an empty element that is
// dropped, leaving 3 elements.
TEST(HeaderListElements, SplitsOutsideQuotesOnly) {
    const auto elements = HeaderListElements(" text/plain , multipart/mixed; boundary=\"a,b\",,x ");
    ASSERT_EQ(elements.size(), 3u);
    EXPECT_EQ(elements[0], "text/plain");
    EXPECT_EQ(elements[1], "multipart/mixed; boundary=\"a,b\"");
    EXPECT_EQ(elements[2], "x");
}

struct ReadPart {
    std::string disposition, encoding, content;
};
// The two header lookups use different letter cases, so every test built on Parts also checks that
// Header matches names in any case.
std::vector<ReadPart> Parts(std::string_view _body, std::string_view _boundary, bool* _pFound = nullptr) {
    std::vector<ReadPart> parts;
    const bool found = ReadMultipart(_body, _boundary, [&](const MultipartPart& _part) {
        parts.push_back({std::string(_part.Header("content-disposition")),
                         std::string(_part.Header("Content-Transfer-Encoding")), std::string(_part.content)});
    });
    if (_pFound) *_pFound = found;
    return parts;
}

// The preamble and epilogue are not parts, blanks after "--XyZ" are accepted, and a part's content
// keeps its inner CRLF but loses the one before the next boundary.
TEST(ReadMultipart, GivesEachPartWithItsHeaders) {
    const std::string body =
        "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nfirst\r\nline\r\n"
        "--XyZ  \r\nContent-Disposition: form-data; name=\"b\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "NTU1LTAxMzQ=\r\n--XyZ--\r\nepilogue";
    const auto parts = Parts(body, "XyZ");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].disposition, "form-data; name=\"a\"");
    EXPECT_EQ(parts[0].content, "first\r\nline");
    EXPECT_EQ(parts[1].encoding, "base64");
    EXPECT_EQ(parts[1].content, "NTU1LTAxMzQ=");
}

TEST(ReadMultipart, ToleratesWhatSendersDoAndRefusesNoBoundary) {
    // LF line ends, a folded header line, no closing boundary.
    auto parts = Parts("--b\nX-A: 1\n  folded\n\nbody one\n--b\n\nlast part without end", "b");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].content, "body one");
    EXPECT_EQ(parts[1].content, "last part without end");
    // A boundary that only starts a longer word is no delimiter.
    parts = Parts("--b\n\nx\n--bb\n\ny\n--b--\n", "b");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(parts[0].content, "x\n--bb\n\ny");
    bool found = true;
    EXPECT_TRUE(Parts("no boundary here", "b", &found).empty());
    EXPECT_FALSE(found);
    // An empty boundary is refused even though the body holds a bare "--" line.
    EXPECT_TRUE(Parts("--\n\nx", "", &found).empty());
    EXPECT_FALSE(found);
    // 201 characters is one more than the longest boundary ReadMultipart accepts.
    EXPECT_TRUE(Parts("--" + std::string(201, 'a') + "\n\nx", std::string(201, 'a'), &found).empty());
    EXPECT_FALSE(found);
}

// The body holds kMaxMultipartParts + 5 parts and no closing boundary, and exactly
// kMaxMultipartParts of them are delivered.
TEST(ReadMultipart, StopsAtThePartLimit) {
    std::string body;
    for (size_t i = 0; i < kMaxMultipartParts + 5; ++i) body += "--b\r\n\r\nx\r\n";
    EXPECT_EQ(Parts(body, "b").size(), kMaxMultipartParts);
}

// For base64, missing padding and the URL-safe alphabet decode, and "=" ends the data, so "YmFy"
// after it is ignored. For quoted-printable, "=" followed by blanks and a line break joins the
// lines, "=zz" and a final "=4" without two hex digits stay literal, and a trailing "=" is
// dropped.
TEST(TransferEncodings, Decode) {
    const struct {
        const char* in;
        bool base64;
        std::string expected;
    } kCases[] = {
        {"NTU1LTAxMzQ=", true, "555-0134"},
        {"NTU1\r\nLTAx\r\nMzQ=", true, "555-0134"},
        {"NTU1LTAxMzQ", true, "555-0134"},  // no padding
        {"_-8=", true, "\xFF\xEF"},         // the URL-safe alphabet
        {"Zm9v=YmFy", true, "foo"},         // "=" ends the data
        {"", true, ""},
        {"555=2D0134", false, "555-0134"},
        {"555=\r\n-0134", false, "555-0134"},
        {"555= \n-0134", false, "555-0134"},
        {"a=zz=4", false, "a=zz=4"},
        {"end=", false, "end"},
        {"=C3=A9", false, "\xC3\xA9"},
    };
    for (const auto& c : kCases) {
        std::string out;
        if (c.base64) {
            DecodeBase64(c.in, &out);
        } else {
            DecodeQuotedPrintable(c.in, &out);
        }
        EXPECT_EQ(out, c.expected) << c.in;
    }
}

}  // namespace
