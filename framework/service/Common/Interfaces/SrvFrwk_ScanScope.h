// The "ScanScope" setting: which parts of an HTTP request are scanned besides the query values
// and the body. A REG_DWORD beside "MatchVariants" under the privacy key, read with every
// configuration; each bit one part, so any can be turned off. Absent or 0: the query values and
// the body only. Shared by the module (which reads it) and the hosts (which set it up and show it).
#pragma once

#include <cstdint>

namespace SrvFrwk::ScanScope {

constexpr char16_t kValueName[] = u"ScanScope";

// The path and the whole query (names, values, a bare query), percent-decoded.
constexpr uint32_t kTarget = 0x00000001;
// Every header value but those of kUnscannedHeaders; "Authorization: Basic" decoded, cookies
// split into names and values, values holding "%" also percent-decoded.
constexpr uint32_t kHeaders = 0x00000002;
// The host name (Host header and request target), its labels also joined by "-", " " and
// nothing, so any separator or none between them reads as the private text's.
constexpr uint32_t kHost = 0x00000004;
// Each multipart part decoded by its own Content-Transfer-Encoding (base64, quoted-printable)
// and read in its own charset.
constexpr uint32_t kParts = 0x00000008;
// The text of zip-based office documents (docx, xlsx, pptx, odt, ods, odp) in the body or a part.
constexpr uint32_t kDocuments = 0x00000010;

constexpr uint32_t kAll = kTarget | kHeaders | kHost | kParts | kDocuments;

// Headers whose value cannot carry a text past what checks it, compared without regard to case:
// Content-Length is digits that the proxy checks against the body (and a body of 5,550,134
// bytes must not read as a phone number); Content-Encoding and Transfer-Encoding name codings,
// and a coding not known is refused; Host is the host part's. Everything else, custom headers
// and those a browser sets (Referer, Cookie, User-Agent ...) included, is scanned.
constexpr const char* kUnscannedHeaders[] = {"Content-Length", "Content-Encoding", "Transfer-Encoding", "Host"};

struct Bit {
    uint32_t bit;
    const char* name;
};
constexpr Bit kBits[] = {
    {kTarget, "target"}, {kHeaders, "headers"}, {kHost, "host"}, {kParts, "parts"}, {kDocuments, "documents"}};

}  // namespace SrvFrwk::ScanScope
