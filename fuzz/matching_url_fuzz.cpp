// MatchingUrl and MatchingUrlRecord on any zero-terminated text, and one against the other.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/service/layer/providers/orvexdal/url/MatchingUrl.h"
#include "framework/service/layer/providers/orvexdal/url/MatchingUrlRecord.h"

using namespace SrvFrwk::Provider;

namespace {

// Only ASCII capitals count.
bool HasUpper(const std::string& text) {
    for (char c : text)
        if (c >= 'A' && c <= 'Z') return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    MatchingUrl target;
    // Any text must be accepted; c_str() ends it at the first zero byte.
    if (!target.SetUrl(url.c_str())) std::abort();
    if (HasUpper(target.Site()) || HasUpper(target.Path())) std::abort();
    if (target.Path().empty() || target.Path()[0] != '/') std::abort();
    // The host must be a suffix of the site.
    if (target.Site().size() < target.Host().size() ||
        target.Site().compare(target.Site().size() - target.Host().size(), std::string::npos, target.Host()) != 0)
        std::abort();

    MatchingUrlRecord exclusion;
    const std::string pattern = url.c_str();
    // SetUrl must succeed exactly when the pattern is non-empty.
    if (exclusion.SetUrl(0xFFFFFFFF, pattern) == pattern.empty()) std::abort();
    // The match result is unused; only a crash would count.
    if (!pattern.empty()) exclusion.IsMatch(target);
    return 0;
}
