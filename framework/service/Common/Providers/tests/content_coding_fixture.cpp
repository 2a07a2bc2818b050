/*
 * Produces encoded request bodies with zlib and, when built with it, the brotli encoder. Deflate
 * is the one zlib path: its window bits pick the framing, with 16 + MAX_WBITS for gzip, MAX_WBITS
 * for zlib and a negative value for raw deflate. Everything is compressed in one Z_FINISH call
 * into a buffer sized by deflateBound. Encode dispatches on the coding, and NestedGzipZeros gzips
 * a run of zeros twice.
 */
#include "framework/service/Common/Providers/tests/content_coding_fixture.h"

#include <zlib.h>

#include <stdexcept>

#if VX_HAVE_BROTLI
#include <brotli/encode.h>
#endif

namespace vxtest {
namespace {

// deflateBound sizes the buffer for the whole input, so one deflate call with Z_FINISH is expected
// to reach Z_STREAM_END. Any other result throws, after the stream is released.
std::vector<uint8_t> Deflate(const uint8_t* _pData, size_t _cbData, int _nWindowBits) {
    z_stream stream{};
    if (deflateInit2(&stream, 9, Z_DEFLATED, _nWindowBits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::vector<uint8_t> vOut(deflateBound(&stream, static_cast<uLong>(_cbData)));
    stream.next_in = const_cast<Bytef*>(_pData);
    stream.avail_in = static_cast<uInt>(_cbData);
    stream.next_out = vOut.data();
    stream.avail_out = static_cast<uInt>(vOut.size());
    const int nResult = deflate(&stream, Z_FINISH);
    // The vector is trimmed and the stream ended before the result is checked, so deflateEnd runs
    // on both outcomes.
    vOut.resize(stream.total_out);
    deflateEnd(&stream);
    if (nResult != Z_STREAM_END) throw std::runtime_error("deflate");
    return vOut;
}

}  // namespace

std::vector<uint8_t> Encode(SrvFrwk::Provider::ContentCoding _eCoding, const std::vector<uint8_t>& _vData) {
    using SrvFrwk::Provider::ContentCoding;
    switch (_eCoding) {
        case ContentCoding::kGzip: return Deflate(_vData.data(), _vData.size(), 16 + MAX_WBITS);
        case ContentCoding::kDeflate: return Deflate(_vData.data(), _vData.size(), MAX_WBITS);
        case ContentCoding::kBrotli: {
#if VX_HAVE_BROTLI
            std::vector<uint8_t> vOut(BrotliEncoderMaxCompressedSize(_vData.size()) + 16);
            size_t cbOut = vOut.size();
            if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                       _vData.size(), _vData.data(), &cbOut, vOut.data()))
                throw std::runtime_error("BrotliEncoderCompress");
            vOut.resize(cbOut);
            return vOut;
#else
            return _vData;
#endif
        }
    }
    // Reached only for a value outside the listed codings.
    throw std::logic_error("coding");
}

std::vector<uint8_t> Encode(SrvFrwk::Provider::ContentCoding _eCoding, const std::string& _aszData) {
    return Encode(_eCoding, std::vector<uint8_t>(_aszData.begin(), _aszData.end()));
}

std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& _vData) {
    return Deflate(_vData.data(), _vData.size(), -MAX_WBITS);
}

// Gzip of a long run of zeros is itself highly repetitive, so the outer gzip shrinks it again.
std::vector<uint8_t> NestedGzipZeros(uint64_t _ullSize) {
    const std::vector<uint8_t> vZeros(static_cast<size_t>(_ullSize), 0);
    return Encode(SrvFrwk::Provider::ContentCoding::kGzip, Encode(SrvFrwk::Provider::ContentCoding::kGzip, vZeros));
}

}  // namespace vxtest
