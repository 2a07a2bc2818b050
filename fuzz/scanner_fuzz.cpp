// The production scanner against the reference on fuzzer-chosen keys and text.
// Input: one byte for the key count (1..12), then per key one length byte (4..70) and the
// key's bytes, then the text. Ids are distinct; equal keys get distinct ids.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "framework/service/layer/providers/orvexdal/scanner/ScannerTestSupport.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vxcf::pool::Init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t pos = 0;
    const size_t keyCount = data[pos++] % 12 + 1;
    std::vector<scantest::Key> keys;
    while (keys.size() < keyCount && pos < size) {
        const size_t length = data[pos++] % 67 + 4;
        if (size - pos < length) break;
        keys.push_back(
            {uint32_t(1000 + 3 * keys.size()), std::string(reinterpret_cast<const char*>(data + pos), length)});
        pos += length;
    }
    const std::string text(reinterpret_cast<const char*>(data + pos), size - pos);

    scantest::Table reference(vxcf::ReferenceEngine());
    scantest::Table production(vxcf::ProductionEngine());
    if (reference.AddAll(keys) != vxcf::kOk || production.AddAll(keys) != vxcf::kOk) std::abort();
    int refCode = 0, prodCode = 0;
    const auto expected = reference.Scan(text, &refCode);
    const auto actual = production.Scan(text, &prodCode);
    if (refCode != vxcf::kOk || prodCode != vxcf::kOk) std::abort();
    if (actual != expected) {
        std::fprintf(stderr, "production differs from reference: %zu records against %zu\n", actual.size(),
                     expected.size());
        std::abort();
    }
    if (scantest::Sorted(expected) != scantest::BruteForce(keys, text)) {
        std::fprintf(stderr, "reference differs from brute force\n");
        std::abort();
    }
    return 0;
}
