// The control channel's request reader on any bytes: it either refuses them with an answer code
// of the channel or reads a request that encodes back to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/control/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace host::control;
    Request request;
    try {
        request = DecodeRequest(data, size);
    } catch (const ProtocolError& e) {
        if (e.code() != kMalformed && e.code() != kOverLimit) std::abort();
        return 0;
    }
    if (request.items.size() > kMaxItems) std::abort();
    const std::vector<uint8_t> frame = EncodeRequest(request);
    if (frame.size() != size + 4 || FrameLength(frame.data()) != size) std::abort();
    if (std::memcmp(frame.data() + 4, data, size) != 0) std::abort();
    return 0;
}
