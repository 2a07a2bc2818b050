// UrlString::Parse on any zero-terminated text: a parsed URL always has a scheme, a port and a
// path that starts with "/".
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"

using namespace SrvFrwk::Provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    UrlString parsed;
    parsed.Parse(url.c_str());
    if (parsed.Scheme() < kUrlSchemeHttp || parsed.Scheme() > kUrlSchemeDns) std::abort();
    if (parsed.Port().empty() || parsed.Path().empty() || parsed.Path()[0] != '/') std::abort();
    if (parsed.Host().find('/') != std::string::npos) std::abort();
    return 0;
}
