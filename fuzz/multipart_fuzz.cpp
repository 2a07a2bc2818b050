// Multipart bodies: the first line of the input is the Content-Type value, the rest the body.
// Every part lies inside the body, the part limit holds, and the transfer decodings of every
// part stay within their bounds.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/service/Common/Providers/SrvFrwk_ProviderMultipart.h"

using namespace SrvFrwk::Provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t lf = input.find('\n');
    const std::string_view type = input.substr(0, lf);
    const std::string_view body = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    (void)HeaderListElements(type);
    (void)MediaType(type);
    const std::string boundary = HeaderParameter(type, "boundary");
    size_t parts = 0;
    ReadMultipart(body, boundary, [&](const MultipartPart& _part) {
        ++parts;
        if (_part.content.data() < body.data() ||
            _part.content.data() + _part.content.size() > body.data() + body.size())
            std::abort();
        std::string decoded;
        DecodeBase64(_part.content, &decoded);
        if (decoded.size() > _part.content.size() * 3 / 4 + 2) std::abort();
        decoded.clear();
        DecodeQuotedPrintable(_part.content, &decoded);
        if (decoded.size() > _part.content.size()) std::abort();
        (void)HeaderParameter(_part.Header("Content-Type"), "charset");
    });
    if (parts > kMaxMultipartParts) std::abort();
    return 0;
}
