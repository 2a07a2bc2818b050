// Office documents: any bytes as an archive, read with a small inflation limit. The text is
// empty unless it was read, and never longer than the limit allows (the markup only shrinks a
// member's text, line breaks aside).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/service/Common/Providers/SrvFrwk_ProviderOfficeText.h"

using namespace SrvFrwk::Provider;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr uint64_t kLimit = 1 << 20;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string text = "old";
    const OfficeText result = ReadOfficeText(input, kLimit, &text);
    if (result != OfficeText::kText && !text.empty()) std::abort();
    if (text.size() > 2 * kLimit + kMaxZipMembers) std::abort();
    // The markup reader alone, on the same bytes.
    std::string xml;
    AppendXmlText(input, &xml);
    if (xml.size() > 2 * size + 1) std::abort();
    return 0;
}
