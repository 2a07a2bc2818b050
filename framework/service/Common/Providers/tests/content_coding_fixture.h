// Request bodies in a content coding, made with the libraries' own encoders, for the tests of
// decoding (unit, module end to end, benchmark).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/service/Common/Providers/SrvFrwk_ProviderContentCoding.h"

namespace vxtest {

// _vData in _eCoding: gzip (one member), deflate (zlib format), br. A build without the brotli
// encoder returns _vData itself for br (such a build refuses br bodies before reading them).
std::vector<uint8_t> Encode(SrvFrwk::Provider::ContentCoding _eCoding, const std::vector<uint8_t>& _vData);
std::vector<uint8_t> Encode(SrvFrwk::Provider::ContentCoding _eCoding, const std::string& _aszData);
// The bare deflate stream (no zlib header), as some clients send "deflate".
std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& _vData);
// A body of gzip inside gzip ("Content-Encoding: gzip, gzip") that decodes to _ullSize zero
// bytes: under 1 KB for 64 MiB, where one gzip layer cannot get below about 1/1000 of its size.
std::vector<uint8_t> NestedGzipZeros(uint64_t _ullSize);

}  // namespace vxtest
