// The canonical spelling of arbitrary scanned data and of arbitrary private texts. The first
// byte picks the variants and the reading; the rest is the data. Checks: the text never grows
// past what its characters can become, a canonical key is already canonical, and a key made
// of the data is found in the data's canonical text when the data is read as it was made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "framework/service/Common/Interfaces/SrvFrwk_MatchVariants.h"
#include "framework/service/layer/providers/orvexdal/PrivacyVariantText.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint32_t variants = data[0] & SrvFrwk::MatchVariants::kAll;
    const bool wide = data[0] & 0x10;
    const bool wideToo = data[0] & 0x20;
    ++data;
    --size;

    std::string text;
    PrivacyVariant::AppendCanonicalText(
        data, size, wide ? PrivacyVariant::Reading::kWide : PrivacyVariant::Reading::kNarrow, wideToo, variants, text);
    // UTF-8 reading: a byte becomes at most 3; the UTF-16 readings: a unit at most 3 bytes.
    Check(text.size() <= 3 * size + 2 + (wideToo ? 3 * size : 0));

    // The data as a private text (UTF-16LE units).
    std::u16string item;
    for (size_t i = 0; i + 1 < size; i += 2) item.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
    const std::string key = PrivacyVariant::CanonicalKey(item, variants);
    if (key.find(PrivacyVariant::kNoCharacter) == std::string::npos) {
        // Read back as UTF-16 (the key is valid UTF-8 without undecodable marks).
        std::u16string again;
        for (size_t i = 0; i < key.size();) {
            const auto b = static_cast<uint8_t>(key[i]);
            char32_t c = b;
            size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            Check(i + len <= key.size());
            if (len > 1) c = b & (0x7F >> len);
            for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<uint8_t>(key[i + k]) & 0x3F);
            if (c >= 0x10000) {
                again.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
                again.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
            } else {
                again.push_back(static_cast<char16_t>(c));
            }
            i += len;
        }
        Check(PrivacyVariant::CanonicalKey(again, variants) == key);
        // Without escapes, the item sent as UTF-16LE holds its own key.
        if (!(variants & SrvFrwk::MatchVariants::kEscapes) && !key.empty()) {
            std::string message;
            PrivacyVariant::AppendCanonicalText(data, size & ~size_t{1}, PrivacyVariant::Reading::kWide, false,
                                                variants, message);
            Check(message.find(key) != std::string::npos);
        }
    }
    return 0;
}
