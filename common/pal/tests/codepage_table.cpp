// Dumps and compares whole code-page tables, so that the POSIX layer can be checked against
// the Windows conversion (run under Wine) character by character.
//
//   codepage_table dump <cp>              every BMP character through WideCharToMultiByte with
//                                         flags 0: "<hex unit> <hex bytes> <1 if default used>
//                                         <1 if default used with WC_NO_BEST_FIT_CHARS>"
//   codepage_table compare <cp> <dump>    this build's conversion against a dump: a count per
//                                         kind of difference and the first examples of each
//   codepage_table bestfit <cp> <dump>    the characters the dump maps and this build's table
//                                         lacks (WC_NO_BEST_FIT_CHARS): rows of the best-fit
//                                         data, marked when the dump maps them under that flag too
//
// scripts/codepage-wine drives it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/pal/win32api.h"

namespace {

struct Mapping {
    std::string bytes;  // hex, or "FAIL<error>"
    bool usedDefault = false;
    bool usedDefaultExact = false;  // with WC_NO_BEST_FIT_CHARS
};

Mapping Convert(UINT cp, char16_t unit, DWORD flags) {
    char out[16];
    BOOL used = FALSE;
    const int n = WideCharToMultiByte(cp, flags, pal::W(&unit), 1, out, sizeof out, nullptr, &used);
    Mapping m;
    if (n <= 0) {
        m.bytes = "FAIL" + std::to_string(GetLastError());
        return m;
    }
    char hex[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned char>(out[i]));
        m.bytes += hex;
    }
    m.usedDefault = used != FALSE;
    return m;
}

bool IsSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDFFF; }

std::map<unsigned, Mapping> Load(const char* path) {
    std::map<unsigned, Mapping> table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string unit, bytes;
        int used = 0, usedExact = 1;
        if (!(fields >> unit >> bytes)) continue;
        fields >> used >> usedExact;
        table[static_cast<unsigned>(std::strtoul(unit.c_str(), nullptr, 16))] = {bytes, used != 0, usedExact != 0};
    }
    return table;
}

int Dump(UINT cp) {
    for (unsigned u = 1; u <= 0xFFFF; ++u) {
        if (IsSurrogate(u)) continue;
        const Mapping m = Convert(cp, static_cast<char16_t>(u), 0);
        const Mapping exact = Convert(cp, static_cast<char16_t>(u), WC_NO_BEST_FIT_CHARS);
        std::printf("%04X %s %d %d\n", u, m.bytes.c_str(), m.usedDefault ? 1 : 0, exact.usedDefault ? 1 : 0);
    }
    return 0;
}

int Compare(UINT cp, const std::map<unsigned, Mapping>& reference) {
    static const char* const kKinds[] = {"reference maps, here default", "reference default, here maps",
                                         "both map, bytes differ", "both default, bytes differ"};
    std::vector<std::string> examples[4];
    size_t counts[4] = {};
    for (const auto& [u, want] : reference) {
        const Mapping got = Convert(cp, static_cast<char16_t>(u), 0);
        if (got.bytes == want.bytes && got.usedDefault == want.usedDefault) continue;
        const int kind = want.usedDefault == got.usedDefault ? (want.usedDefault ? 3 : 2) : (want.usedDefault ? 1 : 0);
        ++counts[kind];
        if (examples[kind].size() < 12) {
            char line[96];
            std::snprintf(line, sizeof line, "    U+%04X reference %s here %s", u, want.bytes.c_str(),
                          got.bytes.c_str());
            examples[kind].push_back(line);
        }
    }
    std::printf("code page %u: %zu characters compared\n", cp, reference.size());
    for (int k = 0; k < 4; ++k) {
        if (!counts[k]) continue;
        std::printf("  %s: %zu\n", kKinds[k], counts[k]);
        for (const auto& e : examples[k]) std::printf("%s\n", e.c_str());
    }
    return 0;
}

int BestFit(UINT cp, const std::map<unsigned, Mapping>& reference) {
    std::printf("constexpr BestFit kBestFit%u[] = {\n", cp);
    size_t n = 0;
    for (const auto& [u, want] : reference) {
        if (want.usedDefault || want.bytes.rfind("FAIL", 0) == 0 || want.bytes.size() > 4) continue;
        if (!Convert(cp, static_cast<char16_t>(u), WC_NO_BEST_FIT_CHARS).usedDefault) continue;
        std::printf("%s{0x%04X, 0x%s, %s},", n % 4 ? " " : "    ", u, want.bytes.c_str(),
                    want.usedDefaultExact ? "false" : "true");
        if (++n % 4 == 0) std::printf("\n");
    }
    std::printf("%s};\n", n % 4 ? "\n" : "");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s dump <cp> | compare <cp> <dump> | bestfit <cp> <dump>\n", argv[0]);
        return 2;
    }
    const UINT cp = static_cast<UINT>(std::strtoul(argv[2], nullptr, 10));
    if (std::strcmp(argv[1], "dump") == 0) return Dump(cp);
    if (argc < 4) return 2;
    const auto reference = Load(argv[3]);
    if (reference.empty()) {
        std::fprintf(stderr, "%s: no table read\n", argv[3]);
        return 1;
    }
    if (std::strcmp(argv[1], "compare") == 0) return Compare(cp, reference);
    if (std::strcmp(argv[1], "bestfit") == 0) return BestFit(cp, reference);
    return 2;
}
