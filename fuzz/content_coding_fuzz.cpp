// Content decoding of request bodies on any input, against the libraries' own one-shot decoders:
// whatever the provider decodes, zlib's inflate with Z_FINISH (uncompress for the zlib format)
// or BrotliDecoderDecompress decodes to the same bytes; nothing ever exceeds the limit; what
// the libraries' own encoders made decodes back exactly. The first byte picks the case.
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/Common/Frwk_Results.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderContentCoding.h"

using namespace SrvFrwk;
using Provider::ContentCoding;

namespace {

constexpr uint64_t kLimit = 1 << 20;

void Check(bool _ok) {
    if (!_ok) std::abort();
}

// zlib's own decoding in one call: true with the bytes when the whole input is one stream whose
// output fits in _limit bytes.
bool ZlibOneShot(const std::vector<uint8_t>& _in, int _windowBits, size_t _limit, std::vector<uint8_t>& _out) {
    _out.assign(_limit, 0);
    if (_windowBits == MAX_WBITS) {
        uLongf outSize = static_cast<uLongf>(_limit);
        uLong inSize = static_cast<uLong>(_in.size());
        if (uncompress2(_out.data(), &outSize, _in.data(), &inSize) != Z_OK || inSize != _in.size()) return false;
        _out.resize(outSize);
        return true;
    }
    z_stream stream{};
    if (inflateInit2(&stream, _windowBits) != Z_OK) return false;
    stream.next_in = const_cast<Bytef*>(_in.data());
    stream.avail_in = static_cast<uInt>(_in.size());
    stream.next_out = _out.data();
    stream.avail_out = static_cast<uInt>(_limit);
    const int result = inflate(&stream, Z_FINISH);
    const bool ok = result == Z_STREAM_END && stream.avail_in == 0;
    _out.resize(stream.total_out);
    inflateEnd(&stream);
    return ok;
}

bool BrotliOneShot(const std::vector<uint8_t>& _in, size_t _limit, std::vector<uint8_t>& _out) {
    _out.assign(_limit, 0);
    size_t outSize = _limit;
    if (BrotliDecoderDecompress(_in.size(), _in.data(), &outSize, _out.data()) != BROTLI_DECODER_RESULT_SUCCESS)
        return false;
    _out.resize(outSize);
    return true;
}

std::vector<uint8_t> Encode(ContentCoding _coding, const std::vector<uint8_t>& _data) {
    if (_coding == ContentCoding::kBrotli) {
        std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(_data.size()) + 16);
        size_t size = out.size();
        Check(BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, _data.size(), _data.data(), &size,
                                    out.data()));
        out.resize(size);
        return out;
    }
    z_stream stream{};
    Check(deflateInit2(&stream, 1, Z_DEFLATED, _coding == ContentCoding::kGzip ? 16 + MAX_WBITS : MAX_WBITS, 8,
                       Z_DEFAULT_STRATEGY) == Z_OK);
    std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(_data.size())));
    stream.next_in = const_cast<Bytef*>(_data.data());
    stream.avail_in = static_cast<uInt>(_data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    Check(deflate(&stream, Z_FINISH) == Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

bool LooksLikeZlib(const std::vector<uint8_t>& _in) {
    return _in.size() >= 2 && (_in[0] & 0x0F) == 8 && (_in[0] >> 4) <= 7 && ((_in[0] << 8) | _in[1]) % 31 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const std::vector<uint8_t> input(data + 1, data + size);

    if ((mode & 3) == 3) {
        // Header values, one per line.
        std::vector<std::string> values(1);
        for (uint8_t c : input) {
            if (c == '\n')
                values.emplace_back();
            else
                values.back().push_back(static_cast<char>(c));
        }
        std::vector<ContentCoding> codings;
        const int32_t result = Provider::ParseContentCodings(values, &codings);
        Check(result == Result::kSuccess ? codings.size() <= Provider::kMaxContentCodings
                                         : result == Result::kCodingNotSupported);
        return 0;
    }

    const auto coding = static_cast<ContentCoding>(mode & 3);
    std::vector<uint8_t> out;
    if (mode & 4) {
        // What the encoder made decodes back exactly, within a limit of its size and not below it.
        const std::vector<uint8_t> encoded = Encode(coding, input);
        Check(Provider::DecodeContent(coding, encoded, input.size(), &out) == Result::kSuccess);
        Check(out == input);
        if (!input.empty()) {
            std::vector<uint8_t> cut;
            Check(Provider::DecodeContent(coding, encoded, input.size() - 1, &cut) == Result::kDecodedTooLarge);
            Check(cut.capacity() <= input.size());
        }
        return 0;
    }

    const int32_t result = Provider::DecodeContent(coding, input, kLimit, &out);
    Check(result == Result::kSuccess || result == Result::kDataUnusable || result == Result::kDecodedTooLarge);
    Check(out.capacity() <= kLimit + 1);
    std::vector<uint8_t> reference;
    bool referenceOk;
    if (coding == ContentCoding::kBrotli)
        referenceOk = BrotliOneShot(input, kLimit, reference);
    else if (coding == ContentCoding::kGzip)
        referenceOk = ZlibOneShot(input, 16 + MAX_WBITS, kLimit, reference);
    else
        referenceOk = ZlibOneShot(input, LooksLikeZlib(input) ? MAX_WBITS : -MAX_WBITS, kLimit, reference);
    if (result == Result::kSuccess) {
        Check(out.size() <= kLimit);
        // Several gzip members are one body to us and only the first to a one-shot inflate.
        if (coding != ContentCoding::kGzip || referenceOk) Check(referenceOk && reference == out);
    } else if (result == Result::kDecodedTooLarge) {
        Check(!referenceOk);
    } else if (coding != ContentCoding::kBrotli) {
        Check(!referenceOk);  // brotli's one-shot decoder does not look past the stream's end
    }
    return 0;
}
