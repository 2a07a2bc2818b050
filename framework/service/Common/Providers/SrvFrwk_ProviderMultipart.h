// Multipart bodies (multipart/form-data, multipart/mixed ...): the parts between the boundary
// lines, each with its own header lines, and the transfer encodings a part may declare.
//
// The reader is lenient where senders differ and origins still accept the body (LF instead of
// CRLF, blanks after a boundary, no closing boundary); it never reads past the body and never
// copies a part: a part's headers and content are views into the caller's body.
//
// Pure functions over their arguments: any thread, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace SrvFrwk::Provider {

// The most parts one body is read for; the parts after them are left to the raw body's scan.
constexpr size_t kMaxMultipartParts = 10000;

// The value of parameter _name (any case) of a header value such as a Content-Type
// ("multipart/form-data; boundary=\"a b\""), unquoted, with quoted pairs undone; empty when
// there is none.
std::string HeaderParameter(std::string_view _value, std::string_view _name);

// The media type of a header value: the text before any ";", without blanks, in lower case.
std::string MediaType(std::string_view _value);

// The elements of a header value that may be a comma-separated list (commas inside quoted
// strings do not separate), each without the blanks around it; empty elements are left out.
std::vector<std::string_view> HeaderListElements(std::string_view _value);

struct MultipartPart {
    std::vector<std::pair<std::string_view, std::string_view>> vHeaders;  // name, value (trimmed)
    std::string_view content;
    // The value of the first header named _name (any case); empty when there is none.
    std::string_view Header(std::string_view _name) const;
};

// Calls _onPart for each part of _body delimited by "--" _boundary, in order, at most
// kMaxMultipartParts times. The text before the first boundary and after the closing one is
// not a part. False when _boundary is empty or longer than 200 characters, or no boundary line
// is found; the parts found before a body ends without its closing boundary are still given.
bool ReadMultipart(std::string_view _body, std::string_view _boundary,
                   const std::function<void(const MultipartPart&)>& _onPart);

// Decodes base64 (RFC 2045: line breaks and other characters outside the alphabet are skipped,
// decoding stops at "="), appending to *_pOut. Never produces more than 3/4 of the input.
void DecodeBase64(std::string_view _in, std::string* _pOut);
// Decodes quoted-printable (RFC 2045: "=XX" is a byte, "=" before a line break or the end joins
// lines; a "=" without two hex digits stays as it is), appending to *_pOut.
void DecodeQuotedPrintable(std::string_view _in, std::string* _pOut);

}  // namespace SrvFrwk::Provider
