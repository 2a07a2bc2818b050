/*
 * Checks the content-coding functions against data encoded by the test fixture. It covers header
 * parsing case by case, round trips for each coding, refusal of corrupt, truncated or trailed
 * bodies, the output limit, and the order of chained decoding. Cases that need br expect
 * kCodingNotSupported in a build without brotli.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderContentCoding.h"

#include <gtest/gtest.h>

#include <optional>

#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/tests/content_coding_fixture.h"

using namespace SrvFrwk;
using Provider::ContentCoding;

namespace {

using Codings = std::vector<ContentCoding>;
constexpr ContentCoding kGzip = ContentCoding::kGzip;
constexpr ContentCoding kDeflate = ContentCoding::kDeflate;
constexpr ContentCoding kBr = ContentCoding::kBrotli;

// Asked once, so each test can tell which result a br case should give.
const bool kHaveBrotli = Provider::IsContentCodingSupported(kBr);

std::vector<uint8_t> Bytes(const std::string& _text) { return {_text.begin(), _text.end()}; }

std::vector<uint8_t> Concat(std::vector<uint8_t> _a, const std::vector<uint8_t>& _b) {
    _a.insert(_a.end(), _b.begin(), _b.end());
    return _a;
}

TEST(ContentCoding, HeaderValuesNameTheCodingsInTheOrderApplied) {
    const struct {
        const char* name;
        std::vector<std::string> values;
        std::optional<Codings> codings;  // unset: refused as not supported
        bool needsBrotli = false;
    } kCases[] = {
        {"gzip", {"gzip"}, Codings{kGzip}},
        {"x_gzip_any_case", {"X-GZip"}, Codings{kGzip}},
        {"deflate", {"deflate"}, Codings{kDeflate}},
        {"br", {"br"}, Codings{kBr}, true},
        {"chain_with_blanks", {" gzip ,br\t"}, Codings{kGzip, kBr}, true},
        {"chain_over_two_lines", {"deflate", "gzip"}, Codings{kDeflate, kGzip}},
        {"identity_and_empty_elements", {"identity, ,gzip,", ""}, Codings{kGzip}},
        {"nothing", {}, Codings{}},
        {"unknown", {"compress"}, std::nullopt},
        {"unknown_after_known", {"gzip", "zstd"}, std::nullopt},
        {"name_with_a_blank_inside_is_unknown", {"g zip"}, std::nullopt},
        {"four_is_the_limit", {"gzip, gzip, gzip, gzip"}, Codings{kGzip, kGzip, kGzip, kGzip}},
        {"five_are_refused", {"gzip, gzip, gzip, gzip, gzip"}, std::nullopt},
    };
    for (const auto& c : kCases) {
        // Starts non-empty to show that the parser replaces the vector rather than appending to
        // it.
        Codings codings{kDeflate};
        const int32_t result = Provider::ParseContentCodings(c.values, &codings);
        // A br case is expected to be refused when the build lacks brotli.
        if (c.codings && (!c.needsBrotli || kHaveBrotli)) {
            EXPECT_EQ(result, Result::kSuccess) << c.name;
            EXPECT_EQ(codings, *c.codings) << c.name;
        } else {
            EXPECT_EQ(result, Result::kCodingNotSupported) << c.name;
        }
    }
}

TEST(ContentCoding, DecodesWhatTheLibrariesEncode) {
    const std::vector<uint8_t> text = Bytes("card=4111+1111+1111+1111&name=Ann+Smith");
    // 300 KiB is far past the 16 KiB first room, so the output has to grow several times.
    const std::vector<uint8_t> big(300 * 1024, 'x');  // past the first output buffer
    const struct {
        const char* name;
        ContentCoding coding;
        std::vector<uint8_t> body;
        std::vector<uint8_t> decoded;
    } kCases[] = {
        {"gzip", kGzip, vxtest::Encode(kGzip, text), text},
        {"gzip_large", kGzip, vxtest::Encode(kGzip, big), big},
        {"gzip_two_members", kGzip, Concat(vxtest::Encode(kGzip, text), vxtest::Encode(kGzip, Bytes("&x=1"))),
         Concat(text, Bytes("&x=1"))},
        {"deflate_zlib_format", kDeflate, vxtest::Encode(kDeflate, text), text},
        {"deflate_bare_stream", kDeflate, vxtest::RawDeflate(text), text},
        {"deflate_empty_text", kDeflate, vxtest::Encode(kDeflate, std::vector<uint8_t>{}), {}},
        {"br", kBr, vxtest::Encode(kBr, text), text},
        {"br_large", kBr, vxtest::Encode(kBr, big), big},
    };
    for (const auto& c : kCases) {
        // Starts with stale bytes, so a match shows that DecodeContent replaces the output.
        std::vector<uint8_t> out{'o', 'l', 'd'};
        // A 1 MiB limit, well above every case here.
        const int32_t result = Provider::DecodeContent(c.coding, c.body, 1 << 20, &out);
        if (c.coding == kBr && !kHaveBrotli) {
            EXPECT_EQ(result, Result::kCodingNotSupported) << c.name;
            continue;
        }
        EXPECT_EQ(result, Result::kSuccess) << c.name;
        EXPECT_TRUE(out == c.decoded) << c.name << ": " << out.size() << " bytes";
    }
}

TEST(ContentCoding, RefusesWhatDoesNotDecode) {
    const std::vector<uint8_t> text = Bytes("phone=555-0134&name=Ann+Smith&city=Springfield");
    const std::vector<uint8_t> gzip = vxtest::Encode(kGzip, text);
    std::vector<uint8_t> corrupt = gzip;
    // Flips bits between the 10-byte gzip header and the 8-byte trailer, damaging only the
    // compressed data.
    for (size_t i = 10; i < corrupt.size() - 8; ++i) corrupt[i] ^= 0x5A;
    std::vector<uint8_t> badCrc = gzip;
    // Six bytes from the end lies within the trailer's CRC-32, so the data inflates but the check
    // fails.
    badCrc[badCrc.size() - 6] ^= 1;
    const std::vector<uint8_t> br = vxtest::Encode(kBr, text);
    const struct {
        const char* name;
        ContentCoding coding;
        std::vector<uint8_t> body;
    } kCases[] = {
        {"gzip_corrupt", kGzip, corrupt},
        {"gzip_checksum_wrong", kGzip, badCrc},
        {"gzip_cut_short", kGzip, {gzip.begin(), gzip.end() - 5}},
        {"gzip_followed_by_other_bytes", kGzip, Concat(gzip, Bytes("trailing"))},
        {"gzip_of_plain_text", kGzip, text},
        {"deflate_of_plain_text", kDeflate, Bytes("not deflate at all")},
        {"deflate_followed_by_other_bytes", kDeflate, Concat(vxtest::Encode(kDeflate, text), Bytes("x"))},
        {"empty_gzip", kGzip, {}},
        {"br_cut_short", kBr, {br.begin(), br.end() - 3}},
        {"br_followed_by_other_bytes", kBr, Concat(br, Bytes("tail"))},
        {"br_of_plain_text", kBr, text},
    };
    for (const auto& c : kCases) {
        std::vector<uint8_t> out;
        const int32_t expected = c.coding == kBr && !kHaveBrotli ? Result::kCodingNotSupported : Result::kDataUnusable;
        EXPECT_EQ(Provider::DecodeContent(c.coding, c.body, 1 << 20, &out), expected) << c.name;
    }
}

TEST(ContentCoding, NeverExpandsPastTheLimit) {
    constexpr uint64_t kLimit = 100000;
    for (const ContentCoding coding : {kGzip, kDeflate, kBr}) {
        if (coding == kBr && !kHaveBrotli) continue;
        const char* name = Provider::ContentCodingName(coding);
        std::vector<uint8_t> out;
        // Exactly the limit decodes; one byte more is refused, after at most the limit plus one.
        const std::vector<uint8_t> atLimit(kLimit, 0);
        // Exactly the limit decodes: 100000 bytes fit under the ceiling of 100001.
        EXPECT_EQ(Provider::DecodeContent(coding, vxtest::Encode(coding, atLimit), kLimit, &out), Result::kSuccess)
            << name;
        EXPECT_EQ(out.size(), kLimit) << name;
        // 10,000,000 zero bytes compress to a small body that would expand a hundredfold past the
        // limit.
        const std::vector<uint8_t> bomb(100 * kLimit, 0);
        std::vector<uint8_t> bombOut;
        EXPECT_EQ(Provider::DecodeContent(coding, vxtest::Encode(coding, bomb), kLimit, &bombOut),
                  Result::kDecodedTooLarge)
            << name;
        // OutputBuffer's exact reserve bounds the capacity even after the refusal.
        EXPECT_LE(bombOut.capacity(), kLimit + 1) << name << ": never more room than the limit and one byte";
    }
}

TEST(ContentCoding, ChainsAreUndoneFromTheLastCoding) {
    const std::vector<uint8_t> text = Bytes("a=Ann+Smith");
    // Encoded with gzip and then deflate, so the chain lists gzip first.
    std::vector<uint8_t> body = vxtest::Encode(kDeflate, vxtest::Encode(kGzip, text));  // gzip, then deflate
    EXPECT_EQ(Provider::DecodeContentChain({kGzip, kDeflate}, 1 << 20, &body), Result::kSuccess);
    EXPECT_TRUE(body == text);

    body = vxtest::Encode(kDeflate, vxtest::Encode(kGzip, text));
    // Undoing gzip first meets the outer deflate layer's zlib header and fails.
    EXPECT_EQ(Provider::DecodeContentChain({kDeflate, kGzip}, 1 << 20, &body), Result::kDataUnusable)
        << "undone in the wrong order";

    // 64 MiB of zeros in gzip inside gzip: well under 1 KB, refused at the cap, not expanded.
    constexpr uint64_t kCap = 64ull << 20;
    // The outer gzip decodes to a small inner gzip; only the second stage reaches the cap and is
    // refused.
    body = vxtest::NestedGzipZeros(kCap + 1);
    EXPECT_LT(body.size(), 1024u);
    EXPECT_EQ(Provider::DecodeContentChain({kGzip, kGzip}, kCap, &body), Result::kDecodedTooLarge);
}

}  // namespace
