// ParseRequestLine on any bytes, with every combination of outputs (chosen by the first byte).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"

using SrvFrwk::Provider::HttpParseUtil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned outputs = data[0];
    const std::string line(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string method, uri, version;
    const bool ok = HttpParseUtil::ParseRequestLine(line, outputs & 1 ? &method : nullptr, outputs & 2 ? &uri : nullptr,
                                                    outputs & 4 ? &version : nullptr);
    if (ok) {
        // Tokens never hold a blank, and the method and URI are never empty.
        if ((outputs & 1) && (method.empty() || method.find_first_of(" \t") != std::string::npos)) std::abort();
        if ((outputs & 2) && (uri.empty() || uri.find_first_of(" \t") != std::string::npos)) std::abort();
        if ((outputs & 4) && !version.empty() && (version.back() == '\r' || version.back() == '\n')) std::abort();
    }
    return 0;
}
