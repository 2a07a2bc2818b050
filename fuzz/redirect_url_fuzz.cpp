// The block page URL on arbitrary text. The first byte chooses:
//   0: SetUrlParameter, and a container of two parameters, on "<url>\x01<key>\x01<value>";
//   1: the host cut of GetRedirectUrlHost on the text as it is;
//   2: the text stored as the block page (enciphered, in a real registry store) and read back
//      through GetRedirectUrlHost, which deciphers, fills "Locale=" and cuts.
// Every run must end, and the results keep their shapes: a parameter is only ever inserted
// whole where the key was, a line break never enters, and a host URL is a prefix of the URL
// with "/" at its end.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "common/pal/protected_setting.h"
#include "common/pal/win32api.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/Common/Frwk_UtilityUrl.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderRedirectHeader.h"
#include "framework/service/Common/Providers/SrvFrwk_ProviderWebAccessControl.h"

using namespace SrvFrwk::Provider;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

size_t Count(std::string_view text, std::string_view key) {
    size_t n = 0;
    for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) ++n;
    return n;
}

void Parameters(std::string_view input) {
    const size_t first = input.find('\x01');
    const size_t second = first == std::string_view::npos ? first : input.find('\x01', first + 1);
    const std::string url(input.substr(0, first));
    const std::string key(first == std::string_view::npos ? "" : input.substr(first + 1, second - first - 1));
    const std::string value(second == std::string_view::npos ? "" : input.substr(second + 1));

    std::string filled = url;
    SetUrlParameter(&filled, key, value);
    const bool breaks = value.find_first_of("\r\n") != std::string::npos;
    if (key.empty() || value.empty() || breaks) {
        Check(filled == url);
    } else {
        const size_t added = filled.size() - url.size();
        Check(filled.size() >= url.size() && added % value.size() == 0);
        Check(added / value.size() <= Count(url, key));
        // Nothing but the value was inserted, so no line break was either.
        Check(filled.find_first_of("\r\n") == std::string::npos || url.find_first_of("\r\n") != std::string::npos);
    }
    std::string both = url;
    SetUrlParameterContainer({{key, value}, {"Locale=", "EN-US"}}, &both);
    Check(!url.empty() || both.empty());
}

void HostCut(const std::string& url) {
    std::string host = url;
    if (CutToHostUrl(host) != 0) {
        Check(host == url);
        return;
    }
    Check(!host.empty() && host.back() == '/');
    const std::string stem = host.substr(0, host.size() - 1);
    Check(url.compare(0, stem.size(), stem) == 0);
}

bool PrepareStore() {
    static const bool ready = [] {
        const auto folder =
            std::filesystem::temp_directory_path() / ("vx-fuzz-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder);
        setenv("ORVEXDAL_REGISTRY", (folder / "registry.db").c_str(), 1);
        const std::u16string keys = pal::FromUtf8((folder / "keys" / "CipherKeys").string());
        Frwk::Cryptograph::CipherKeys cipherKeys;
        if (!cipherKeys.Generate(nullptr) || !Frwk::Cryptograph::CipherKeySetting::Create(keys, cipherKeys, nullptr))
            return false;
        return pal::SetEnvironmentValue(Frwk::Cryptograph::CipherKeySetting::kLocationVariable, keys) == 0;
    }();
    return ready;
}

void StoredUrl(const std::string& text) {
    Check(PrepareStore());
    const std::u16string url = pal::FromUtf8(text);
    const int32_t stored = Frwk::Utility::UtilityUrl(6).StoreUrl(7, url);
    if (stored != 0) return;  // refused (a line break): nothing to read
    std::string host;
    const int32_t hr = GetRedirectUrlHost(7, host);
    if (hr != 0) {
        Check(host.empty());
        return;
    }
    Check(!host.empty() && host.back() == '/' && host.find_first_of("\r\n") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: Parameters(input); break;
        case 1: HostCut(std::string(input)); break;
        default: StoredUrl(std::string(input)); break;
    }
    return 0;
}
