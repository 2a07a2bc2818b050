// Content codings of an HTTP request body (Content-Encoding): gzip (x-gzip), deflate and br,
// alone or chained, undone before the body is scanned.
//
// Decoding is bounded: no stage ever holds more than the given limit of decoded bytes, so a
// small body that would expand without end (a decompression bomb) is refused after at most
// the limit, never expanded past it. What cannot be decoded is refused, never handed on as it
// came: a body the scanner cannot read must not pass as clean.
//
// Pure functions over their arguments: any thread, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace SrvFrwk::Provider {

enum class ContentCoding { kGzip, kDeflate, kBrotli };

// The most codings one body may carry; a longer chain is refused as not supported.
constexpr size_t kMaxContentCodings = 4;

// True when this build can decode _eCoding (br needs the brotli library).
bool IsContentCodingSupported(ContentCoding _eCoding);

// Parses Content-Encoding header values (one per header line, in request order) into the codings
// in the order they were applied. Names are case-insensitive, comma-separated, blanks around
// them ignored; "identity" and empty elements add nothing; "x-gzip" is gzip. 0; kCodingNotSupported
// (not supported) for an unknown name, a coding this build cannot decode, or more than
// kMaxContentCodings codings.
int32_t ParseContentCodings(const std::vector<std::string>& _vHeaderValues, std::vector<ContentCoding>* _pvCodings);

// Undoes one coding of _vInput into *_pvOutput (replaced). gzip: one or more members, nothing
// after the last; deflate: the zlib format, or a bare deflate stream as some clients send it;
// br: one brotli stream. 0; kDataUnusable for data that does not decode (corrupt, truncated, or
// followed by other bytes); kDecodedTooLarge when the decoded bytes would exceed _ullLimit (at most
// _ullLimit + 1 bytes are produced before the refusal); kCodingNotSupported for a coding this build
// cannot decode; kOutOfMemory when memory runs out.
int32_t DecodeContent(ContentCoding _eCoding, const std::vector<uint8_t>& _vInput, uint64_t _ullLimit,
                      std::vector<uint8_t>* _pvOutput);

// Undoes every coding of _vCodings (applied in that order, so undone from the last) on
// *_pvBody, in place. The first failing stage's result; the body is then unspecified.
int32_t DecodeContentChain(const std::vector<ContentCoding>& _vCodings, uint64_t _ullLimit,
                           std::vector<uint8_t>* _pvBody);

// "gzip", "deflate" or "br", for log lines.
const char* ContentCodingName(ContentCoding _eCoding);

}  // namespace SrvFrwk::Provider
