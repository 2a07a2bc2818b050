// Dumps and compares whole code-page tables, so that the POSIX layer can be checked against
// the Windows conversion (run under Wine) character by character.
//
//   codepage_table dump <cp>              every BMP character through WideCharToMultiByte with
//                                         flags 0: "<hex unit> <hex bytes> <1 if default used>
//                                         <1 if default used with WC_NO_BEST_FIT_CHARS>"; then
//                                         every byte (and, for double-byte code pages, every
//                                         lead and trail pair) through MultiByteToWideChar:
//                                         "D <hex bytes> <hex units>"
//   codepage_table compare <cp> <dump>    this build's conversions against a dump: a count per
//                                         kind of difference and the first examples of each
//   codepage_table tables <folder> <cp>...  from the dumps <folder>/<cp>.txt, the rows where
//                                         Windows' table differs from this build's (built with
//                                         no rows): characters written as Windows' own (kOwn),
//                                         as best fits (kFit) or as the default (kNone), and
//                                         bytes Windows writes and reads as another character
//
// scripts/codepage-wine drives it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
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

std::string HexOf(const std::string& bytes) {
    std::string hex;
    char digits[3];
    for (unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        hex += digits;
    }
    return hex;
}

Mapping Convert(UINT cp, char16_t unit, DWORD flags) {
    char out[16];
    BOOL used = FALSE;
    const int n = WideCharToMultiByte(cp, flags, pal::W(&unit), 1, out, sizeof out, nullptr, &used);
    Mapping m;
    if (n <= 0) {
        m.bytes = "FAIL" + std::to_string(GetLastError());
        return m;
    }
    m.bytes = HexOf(std::string(out, static_cast<size_t>(n)));
    m.usedDefault = used != FALSE;
    return m;
}

bool IsSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDFFF; }

// The UTF-16 units MultiByteToWideChar (flags 0) reads from bytes, as hex; "FAIL<error>".
std::string Decode(UINT cp, const std::string& bytes) {
    WCHAR out[8];
    const int n = MultiByteToWideChar(cp, 0, bytes.data(), static_cast<int>(bytes.size()), out, 8);
    if (n <= 0) return "FAIL" + std::to_string(GetLastError());
    std::string hex;
    char digits[5];
    for (int i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof digits, "%04X", static_cast<unsigned>(out[i]));
        hex += digits;
    }
    return hex;
}

bool IsDoubleByte(UINT cp) { return cp == 932 || cp == 20932 || cp == 10002; }

// Every single byte and, for the double-byte code pages, every pair with a high first byte.
std::vector<std::string> ByteSequences(UINT cp) {
    std::vector<std::string> sequences;
    for (int b = 1; b <= 0xFF; ++b) sequences.emplace_back(1, static_cast<char>(b));
    if (IsDoubleByte(cp))
        for (int lead = 0x80; lead <= 0xFF; ++lead)
            for (int trail = 1; trail <= 0xFF; ++trail)
                sequences.push_back({static_cast<char>(lead), static_cast<char>(trail)});
    return sequences;
}

struct Reference {
    std::map<unsigned, Mapping> encoding;
    std::map<std::string, std::string> decoding;  // hex bytes -> hex units
};

Reference Load(const char* path) {
    Reference reference;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string unit, bytes;
        int used = 0, usedExact = 1;
        if (!(fields >> unit >> bytes)) continue;
        if (unit == "D") {
            std::string units;
            fields >> units;
            reference.decoding[bytes] = units;
            continue;
        }
        fields >> used >> usedExact;
        reference.encoding[static_cast<unsigned>(std::strtoul(unit.c_str(), nullptr, 16))] = {bytes, used != 0,
                                                                                              usedExact != 0};
    }
    return reference;
}

int Dump(UINT cp) {
    for (unsigned u = 1; u <= 0xFFFF; ++u) {
        if (IsSurrogate(u)) continue;
        const Mapping m = Convert(cp, static_cast<char16_t>(u), 0);
        const Mapping exact = Convert(cp, static_cast<char16_t>(u), WC_NO_BEST_FIT_CHARS);
        std::printf("%04X %s %d %d\n", u, m.bytes.c_str(), m.usedDefault ? 1 : 0, exact.usedDefault ? 1 : 0);
    }
    for (const std::string& bytes : ByteSequences(cp))
        std::printf("D %s %s\n", HexOf(bytes).c_str(), Decode(cp, bytes).c_str());
    return 0;
}

int Compare(UINT cp, const Reference& reference) {
    // The decoding of byte sequences that the reference writes for some character counts as
    // a difference of the table; that of the other sequences (undefined or invalid bytes, which
    // Windows reads as private-use characters or the default) is only counted.
    static const char* const kKinds[] = {"reference maps, here default",
                                         "reference default, here maps",
                                         "both map, bytes differ",
                                         "both default, bytes differ",
                                         "with WC_NO_BEST_FIT_CHARS, default used differs",
                                         "decoding of written bytes differs",
                                         "decoding of other byte sequences differs"};
    constexpr int kKindCount = 7, kExact = 4, kDecoding = 5, kOtherDecoding = 6;
    std::vector<std::string> examples[kKindCount];
    size_t counts[kKindCount] = {};
    auto note = [&](int kind, const std::string& what, const std::string& want, const std::string& got) {
        ++counts[kind];
        if (examples[kind].size() < (kind == kOtherDecoding ? 3u : 12u))
            examples[kind].push_back("    " + what + " reference " + want + " here " + got);
    };
    char unit[16];
    std::set<std::string> written;
    for (const auto& [u, want] : reference.encoding) {
        std::snprintf(unit, sizeof unit, "U+%04X", u);
        if (!want.usedDefault) written.insert(want.bytes);
        const Mapping got = Convert(cp, static_cast<char16_t>(u), 0);
        if (got.bytes != want.bytes || got.usedDefault != want.usedDefault) {
            const int kind =
                want.usedDefault == got.usedDefault ? (want.usedDefault ? 3 : 2) : (want.usedDefault ? 1 : 0);
            note(kind, unit, want.bytes, got.bytes);
        }
        const bool exact = Convert(cp, static_cast<char16_t>(u), WC_NO_BEST_FIT_CHARS).usedDefault;
        if (exact != want.usedDefaultExact)
            note(kExact, unit, want.usedDefaultExact ? "default" : "maps", exact ? "default" : "maps");
    }
    for (const auto& [bytes, want] : reference.decoding) {
        std::string raw;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            raw.push_back(static_cast<char>(std::strtoul(bytes.substr(i, 2).c_str(), nullptr, 16)));
        const std::string got = Decode(cp, raw);
        if (got != want) note(written.count(bytes) ? kDecoding : kOtherDecoding, "0x" + bytes, want, got);
    }
    std::printf("code page %u: %zu characters and %zu byte sequences compared\n", cp, reference.encoding.size(),
                reference.decoding.size());
    for (int k = 0; k < kKindCount; ++k) {
        if (!counts[k]) continue;
        std::printf("  %s: %zu\n", kKinds[k], counts[k]);
        for (const auto& e : examples[k]) std::printf("%s\n", e.c_str());
    }
    return 0;
}

// The rows of one code page's Windows table: what this build (run with the rows left out)
// writes or reads otherwise than the reference.
int Tables(UINT cp, const Reference& reference, std::string& entry) {
    std::vector<std::string> writes, reads;
    std::vector<std::pair<unsigned long, std::string>> numbered;
    std::set<std::string> written;
    char row[48];
    for (const auto& [u, want] : reference.encoding) {
        if (want.bytes.rfind("FAIL", 0) == 0 || want.bytes.size() > 4) continue;
        if (!want.usedDefault) written.insert(want.bytes);
        const Mapping here = Convert(cp, static_cast<char16_t>(u), WC_NO_BEST_FIT_CHARS);
        const char* kind = nullptr;
        if (want.usedDefault) {
            if (!here.usedDefault) kind = "kNone";
        } else if (want.usedDefaultExact) {
            kind = "kFit";
        } else if (here.usedDefault || here.bytes != want.bytes) {
            kind = "kOwn";
        }
        if (!kind) continue;
        std::snprintf(row, sizeof row, "{0x%04X, 0x%s, %s},", u, want.usedDefault ? "00" : want.bytes.c_str(), kind);
        writes.push_back(row);
    }
    for (const auto& [bytes, want] : reference.decoding) {
        if (!written.count(bytes) || want.size() != 4 || bytes.size() > 4) continue;
        std::string raw;
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            raw.push_back(static_cast<char>(std::strtoul(bytes.substr(i, 2).c_str(), nullptr, 16)));
        if (Decode(cp, raw) == want) continue;
        std::snprintf(row, sizeof row, "{0x%s, 0x%s},", bytes.c_str(), want.c_str());
        numbered.emplace_back(std::strtoul(bytes.c_str(), nullptr, 16), row);
    }
    // The lookup searches the rows by value: single bytes before pairs.
    std::sort(numbered.begin(), numbered.end());
    for (const auto& [value, text] : numbered) reads.push_back(text);
    auto print = [](const char* type, UINT page, const std::vector<std::string>& rows) {
        if (rows.empty()) return;
        std::printf("constexpr %s k%ss%u[] = {\n", type, type, page);
        for (size_t i = 0; i < rows.size(); ++i)
            std::printf("%s%s%s", i % 4 ? " " : "    ", rows[i].c_str(), i % 4 == 3 || i + 1 == rows.size() ? "\n" : "");
        std::printf("};\n");
    };
    print("Write", cp, writes);
    print("Read", cp, reads);
    if (writes.empty() && reads.empty()) return 0;
    const std::string page = std::to_string(cp);
    entry = "    {" + page + ", " + (writes.empty() ? "nullptr, 0" : "kWrites" + page + ", std::size(kWrites" + page + ")") +
            ", " + (reads.empty() ? "nullptr, 0" : "kReads" + page + ", std::size(kReads" + page + ")") + "},";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: %s dump <cp> | compare <cp> <dump> | tables <dump folder> <cp>...\n", argv[0]);
        return 2;
    }
    if (std::strcmp(argv[1], "tables") == 0) {
        std::vector<std::string> entries;
        for (int i = 3; i < argc; ++i) {
            const std::string path = std::string(argv[2]) + "/" + argv[i] + ".txt";
            const auto reference = Load(path.c_str());
            if (reference.encoding.empty()) {
                std::fprintf(stderr, "%s: no table read\n", path.c_str());
                return 1;
            }
            std::string entry;
            Tables(static_cast<UINT>(std::strtoul(argv[i], nullptr, 10)), reference, entry);
            if (!entry.empty()) entries.push_back(entry);
        }
        std::printf("constexpr WindowsTable kWindowsTables[] = {\n");
        for (const auto& e : entries) std::printf("%s\n", e.c_str());
        if (entries.empty()) std::printf("    {0, nullptr, 0, nullptr, 0},\n");
        std::printf("};\n");
        return 0;
    }
    const UINT cp = static_cast<UINT>(std::strtoul(argv[2], nullptr, 10));
    if (std::strcmp(argv[1], "dump") == 0) return Dump(cp);
    if (argc < 4) return 2;
    const auto reference = Load(argv[3]);
    if (reference.encoding.empty()) {
        std::fprintf(stderr, "%s: no table read\n", argv[3]);
        return 1;
    }
    if (std::strcmp(argv[1], "compare") == 0) return Compare(cp, reference);
    return 2;
}
