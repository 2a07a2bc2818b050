/*
 * Parses Content-Encoding header values into codings and undoes them on a request body, using zlib
 * and, when the build has it, brotli. Inflate and Unbrotli share one loop shape: an OutputBuffer
 * sizes the caller's vector, the decoder writes straight into its free tail, and the buffer
 * doubles up to the limit plus one byte, so filling that byte means the body is too large.
 * DecodeContent picks the decoder and turns std::bad_alloc into kOutOfMemory. DecodeContentChain
 * runs it over the codings from last to first, swapping buffers between stages.
 */
#include "framework/service/Common/Providers/SrvFrwk_ProviderContentCoding.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

#if VX_HAVE_BROTLI
#include <brotli/decode.h>
#endif

#include "common/VxCommon/VxComn_DebugLog.h"
#include "framework/Common/Frwk_Results.h"
#include "framework/Common/Frwk_StringUtility.h"

namespace SrvFrwk::Provider {
namespace {

using VxCommon::kLogError;

// Decoded bytes are written straight into the output vector, which grows geometrically up to
// the limit plus one byte: reaching that extra byte proves the body expands past the limit.
// A small body starts small: the room is zero-filled, and most request bodies are a few KB.
constexpr size_t kFirstOutputSize = 16 * 1024;

// Owns no storage: it sizes the caller's vector, which the decoders fill through data(), and
// Finish trims it to the bytes actually written.
class OutputBuffer {
public:
    OutputBuffer(std::vector<uint8_t>& _rvOutput, uint64_t _ullLimit, size_t _cbInput)
        : m_rvOutput(_rvOutput), m_ullCeiling(_ullLimit + 1) {
        m_rvOutput.clear();
        // Example: a limit of 100000 and a 40-byte input give first room max(16384, 160) = 16384,
        // and Grow then doubles to 32768 and 65536 before stopping at the ceiling 100001 rather
        // than 131072.
        const uint64_t first = std::max<uint64_t>(kFirstOutputSize, uint64_t{_cbInput} * 4);
        Resize(static_cast<size_t>(std::min(first, m_ullCeiling)));
    }
    // Room after the _cbUsed bytes written so far; false when the ceiling is reached.
    bool Grow(size_t _cbUsed) {
        // Free room remains, so nothing grows; the decoders call this before every step.
        if (_cbUsed < m_rvOutput.size()) return true;
        if (m_rvOutput.size() >= m_ullCeiling) return false;
        Resize(static_cast<size_t>(std::min<uint64_t>(uint64_t{m_rvOutput.size()} * 2, m_ullCeiling)));
        return true;
    }
    // True once a byte lands in the slot past the limit, meaning the decoded size exceeds the
    // limit.
    bool OverLimit(size_t _cbUsed) const { return _cbUsed >= m_ullCeiling; }
    void Finish(size_t _cbUsed) { m_rvOutput.resize(_cbUsed); }

private:
    // Exactly the size asked for: a plain resize may reserve up to twice as much.
    void Resize(size_t _cbSize) {
        // An exact reserve keeps capacity at the size asked for, so the doubling never allocates
        // past the ceiling of limit plus one.
        if (_cbSize > m_rvOutput.capacity()) m_rvOutput.reserve(_cbSize);
        m_rvOutput.resize(_cbSize);
    }

    std::vector<uint8_t>& m_rvOutput;
    uint64_t m_ullCeiling;
};

// Holds one inflate stream; inflateEnd runs only when inflateInit2 succeeded, so a failed init is
// never ended.
class ZStream {
public:
    // _nWindowBits as inflateInit2 takes it.
    explicit ZStream(int _nWindowBits) { m_bReady = inflateInit2(&m_stream, _nWindowBits) == Z_OK; }
    ~ZStream() {
        if (m_bReady) inflateEnd(&m_stream);
    }
    ZStream(const ZStream&) = delete;
    ZStream& operator=(const ZStream&) = delete;
    bool Ready() const { return m_bReady; }
    z_stream* operator->() { return &m_stream; }
    z_stream* get() { return &m_stream; }

private:
    z_stream m_stream{};
    bool m_bReady = false;
};

// Tells the zlib format from a bare deflate stream by its two-byte header: compression method
// deflate, a window field of at most 7, and the 16-bit header value a multiple of 31.
bool LooksLikeZlibHeader(const std::vector<uint8_t>& _vInput) {
    if (_vInput.size() < 2) return false;
    const unsigned cmf = _vInput[0], flg = _vInput[1];
    return (cmf & 0x0F) == Z_DEFLATED && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// zlib, gzip or bare deflate by _nWindowBits. gzip members may follow one another.
int32_t Inflate(const std::vector<uint8_t>& _vInput, int _nWindowBits, bool _bMembers, uint64_t _ullLimit,
                std::vector<uint8_t>& _rvOutput) {
    ZStream stream(_nWindowBits);
    // A failed inflateInit2 is reported as kOutOfMemory.
    if (!stream.Ready()) return Result::kOutOfMemory;
    OutputBuffer cOutput(_rvOutput, _ullLimit, _vInput.size());
    size_t cbInputUsed = 0, cbOutputUsed = 0;
    for (;;) {
        // Called at the top of each pass so that the decoder always has free output room.
        if (!cOutput.Grow(cbOutputUsed)) return Result::kDecodedTooLarge;
        // zlib counts in uInt: feed and drain at most UINT_MAX bytes per call.
        const size_t cbIn = std::min<size_t>(_vInput.size() - cbInputUsed, UINT_MAX);
        const size_t cbOut = std::min<size_t>(_rvOutput.size() - cbOutputUsed, UINT_MAX);
        // zlib's next_in is not const; inflate only reads through it.
        stream->next_in = const_cast<Bytef*>(_vInput.data() + cbInputUsed);
        stream->avail_in = static_cast<uInt>(cbIn);
        stream->next_out = _rvOutput.data() + cbOutputUsed;
        stream->avail_out = static_cast<uInt>(cbOut);
        const int nResult = inflate(stream.get(), Z_NO_FLUSH);
        // Progress is what was offered minus what zlib left unused.
        cbInputUsed += cbIn - stream->avail_in;
        cbOutputUsed += cbOut - stream->avail_out;
        if (cOutput.OverLimit(cbOutputUsed)) return Result::kDecodedTooLarge;
        if (nResult == Z_STREAM_END) {
            // Whole input consumed: done. With two gzip members, the first stream ends partway
            // through the input, the next two bytes are the gzip magic, and decoding carries on
            // into the same output.
            if (cbInputUsed == _vInput.size()) break;
            // Another gzip member may follow; anything else after the stream is refused.
            if (!_bMembers || _vInput.size() - cbInputUsed < 2 || _vInput[cbInputUsed] != 0x1F ||
                _vInput[cbInputUsed + 1] != 0x8B)
                return Result::kDataUnusable;
            // inflateReset keeps the window bits, so the next member is also read as gzip.
            if (inflateReset(stream.get()) != Z_OK) return Result::kDataUnusable;
            continue;
        }
        if (nResult == Z_MEM_ERROR) return Result::kOutOfMemory;
        // Z_BUF_ERROR only means no progress in this call; the next pass either grows the output
        // or the check below stops the loop.
        if (nResult != Z_OK && nResult != Z_BUF_ERROR) return Result::kDataUnusable;
        // No progress possible: the input ended inside the stream.
        if (cbInputUsed == _vInput.size() && stream->avail_out != 0) return Result::kDataUnusable;
    }
    cOutput.Finish(cbOutputUsed);
    return Result::kSuccess;
}

#if VX_HAVE_BROTLI
class BrotliState {
public:
    BrotliState() : m_pState(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~BrotliState() {
        if (m_pState) BrotliDecoderDestroyInstance(m_pState);
    }
    BrotliState(const BrotliState&) = delete;
    BrotliState& operator=(const BrotliState&) = delete;
    BrotliDecoderState* get() const { return m_pState; }

private:
    BrotliDecoderState* m_pState;
};

// Same loop as Inflate over one brotli stream; the decoder advances pNextIn and cbAvailIn itself,
// so no input offset is kept.
int32_t Unbrotli(const std::vector<uint8_t>& _vInput, uint64_t _ullLimit, std::vector<uint8_t>& _rvOutput) {
    BrotliState cState;
    if (!cState.get()) return Result::kOutOfMemory;
    OutputBuffer cOutput(_rvOutput, _ullLimit, _vInput.size());
    const uint8_t* pNextIn = _vInput.data();
    size_t cbAvailIn = _vInput.size(), cbOutputUsed = 0;
    for (;;) {
        if (!cOutput.Grow(cbOutputUsed)) return Result::kDecodedTooLarge;
        uint8_t* pNextOut = _rvOutput.data() + cbOutputUsed;
        size_t cbAvailOut = _rvOutput.size() - cbOutputUsed;
        // Room before the call, used to count what this step wrote.
        const size_t cbOut = cbAvailOut;
        const BrotliDecoderResult eResult =
            BrotliDecoderDecompressStream(cState.get(), &cbAvailIn, &pNextIn, &cbAvailOut, &pNextOut, nullptr);
        cbOutputUsed += cbOut - cbAvailOut;
        if (cOutput.OverLimit(cbOutputUsed)) return Result::kDecodedTooLarge;
        if (eResult == BROTLI_DECODER_RESULT_SUCCESS) {
            if (cbAvailIn != 0) return Result::kDataUnusable;  // bytes after the stream
            break;
        }
        // Output full: the next pass grows it.
        if (eResult == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        if (eResult == BROTLI_DECODER_RESULT_ERROR) {
            const BrotliDecoderErrorCode eError = BrotliDecoderGetErrorCode(cState.get());
            // Codes in this range are the decoder's allocation failures, reported as kOutOfMemory
            // rather than as bad data.
            if (eError <= BROTLI_DECODER_ERROR_ALLOC_CONTEXT_MODES &&
                eError >= BROTLI_DECODER_ERROR_ALLOC_BLOCK_TYPE_TREES)
                return Result::kOutOfMemory;
        }
        // Corrupt, or wanting more input although the whole body was given: cut short.
        return Result::kDataUnusable;
    }
    cOutput.Finish(cbOutputUsed);
    return Result::kSuccess;
}
#endif

using Frwk::Utility::LowerAscii;

}  // namespace

const char* ContentCodingName(ContentCoding _eCoding) {
    switch (_eCoding) {
        case ContentCoding::kGzip: return "gzip";
        case ContentCoding::kDeflate: return "deflate";
        case ContentCoding::kBrotli: return "br";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

// Without brotli, only br is unsupported.
bool IsContentCodingSupported(ContentCoding _eCoding) {
#if VX_HAVE_BROTLI
    (void)_eCoding;
    return true;
#else
    return _eCoding != ContentCoding::kBrotli;
#endif
}

int32_t ParseContentCodings(const std::vector<std::string>& _vHeaderValues, std::vector<ContentCoding>* _pvCodings) {
    _pvCodings->clear();
    for (const std::string& aszValue : _vHeaderValues) {
        size_t start = 0;
        // Using <= lets an empty value, or one ending in a comma, yield one last empty element,
        // which is skipped; start = end + 1 then passes the size and ends the loop. Example:
        // "gzip," gives "gzip" and then an empty name.
        while (start <= aszValue.size()) {
            size_t end = aszValue.find(',', start);
            if (end == std::string::npos) end = aszValue.size();
            size_t first = start, last = end;
            while (first < last && (aszValue[first] == ' ' || aszValue[first] == '\t')) ++first;
            while (last > first && (aszValue[last - 1] == ' ' || aszValue[last - 1] == '\t')) --last;
            std::string aszName;
            for (size_t i = first; i < last; ++i) aszName += LowerAscii(aszValue[i]);
            start = end + 1;
            // identity means no coding, so it adds nothing to the chain.
            if (aszName.empty() || aszName == "identity") continue;
            ContentCoding eCoding;
            if (aszName == "gzip" || aszName == "x-gzip")
                eCoding = ContentCoding::kGzip;
            else if (aszName == "deflate")
                eCoding = ContentCoding::kDeflate;
            else if (aszName == "br")
                eCoding = ContentCoding::kBrotli;
            else
                return Result::kCodingNotSupported;
            // A fifth coding is refused, as is br without brotli; *_pvCodings keeps the codings
            // parsed before the refusal.
            if (!IsContentCodingSupported(eCoding) || _pvCodings->size() == kMaxContentCodings)
                return Result::kCodingNotSupported;
            _pvCodings->push_back(eCoding);
        }
    }
    return Result::kSuccess;
}

int32_t DecodeContent(ContentCoding _eCoding, const std::vector<uint8_t>& _vInput, uint64_t _ullLimit,
                      std::vector<uint8_t>* _pvOutput) {
    // The decoders grow vectors, which throw std::bad_alloc when memory runs out.
    try {
        switch (_eCoding) {
            // 16 + MAX_WBITS makes zlib read a gzip header and trailer; true allows concatenated
            // members.
            case ContentCoding::kGzip: return Inflate(_vInput, 16 + MAX_WBITS, true, _ullLimit, *_pvOutput);
            case ContentCoding::kDeflate:
                // "deflate" is the zlib format; some clients send the bare stream instead.
                return Inflate(_vInput, LooksLikeZlibHeader(_vInput) ? MAX_WBITS : -MAX_WBITS, false, _ullLimit,
                               *_pvOutput);
            case ContentCoding::kBrotli:
#if VX_HAVE_BROTLI
                return Unbrotli(_vInput, _ullLimit, *_pvOutput);
#else
                break;
#endif
        }
        return Result::kCodingNotSupported;
    } catch (const std::bad_alloc&) {
        // The partial output is dropped.
        _pvOutput->clear();
        return Result::kOutOfMemory;
    }
}

int32_t DecodeContentChain(const std::vector<ContentCoding>& _vCodings, uint64_t _ullLimit,
                           std::vector<uint8_t>* _pvBody) {
    // Reused across stages: after each swap it holds the previous stage's input, which
    // OutputBuffer clears before writing.
    std::vector<uint8_t> vDecoded;
    // Reverse iteration, so the last coding applied is the first undone; each stage's output is
    // bounded by the same limit on its own.
    for (auto it = _vCodings.rbegin(); it != _vCodings.rend(); ++it) {
        const int32_t hResult = DecodeContent(*it, *_pvBody, _ullLimit, &vDecoded);
        if (Result::Failed(hResult)) {
            VXLOG(kLogError, u"*** The request body could not be decoded from %s. [0x%08x]", ContentCodingName(*it),
                  hResult);
            return hResult;
        }
        _pvBody->swap(vDecoded);
    }
    return Result::kSuccess;
}

}  // namespace SrvFrwk::Provider
