// ParseVersion on any bytes: success with both outputs gives one of the three known versions.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/service/Common/Providers/SrvFrwk_ProviderHttpParseUtil.h"

using SrvFrwk::Provider::HttpParseUtil;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string version(reinterpret_cast<const char*>(data), size);
    DWORD major = 77, minor = 77;
    if (HttpParseUtil::ParseVersion(version, &major, &minor)) {
        const bool known = (major == 1 && minor == 1) || (major == 1 && minor == 0) || (major == 0 && minor == 9);
        if (!known || version.size() != 8) std::abort();
    } else if (major != 77 || minor != 77) {
        std::abort();  // a failure writes nothing
    }
    // With one output only the prefix counts.
    bool prefix = size >= 5;
    for (size_t i = 0; prefix && i < 5; ++i) {
        const char c = static_cast<char>(data[i] >= 'A' && data[i] <= 'Z' ? data[i] + 32 : data[i]);
        prefix = c == "http/"[i];
    }
    if (HttpParseUtil::ParseVersion(version, &major, nullptr) != prefix) std::abort();
    return 0;
}
