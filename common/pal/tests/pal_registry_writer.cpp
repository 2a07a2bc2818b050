// A registry writer for the durability tests: writes values under
// HKEY_LOCAL_MACHINE\Software\VxDurability, one RegSetValueExW call each, and reports the
// index of each write that returned success on stdout, only after it returned.
//
//   pal_registry_writer <prefix> <count>    count 0: until killed
//
// Value <prefix><i> holds 512 bytes that depend on i (see ExpectedData), so a reader can check
// contents and not just presence. Exit code 0 when all writes succeeded, 1 otherwise.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/pal/win32api.h"

namespace {

std::vector<BYTE> ExpectedData(unsigned index) {
    std::vector<BYTE> data(512);
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<BYTE>((index * 131u + k * 7u) & 0xFF);
    return data;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pal_registry_writer <prefix> <count>\n");
        return 2;
    }
    const std::string prefix = argv[1];
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, pal::W(u"Software\\VxDurability"), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "create failed: %ld\n", static_cast<long>(rc));
        return 1;
    }
    for (unsigned long i = 0; count == 0 || i < count; ++i) {
        const std::u16string name = pal::FromUtf8(prefix + std::to_string(i));
        const auto data = ExpectedData(static_cast<unsigned>(i));
        rc = RegSetValueExW(key, pal::W(name), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
        if (rc != ERROR_SUCCESS) {
            std::fprintf(stderr, "write %lu failed: %ld\n", i, static_cast<long>(rc));
            return 1;
        }
        const std::string line = std::to_string(i) + "\n";
        if (write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
    }
    RegCloseKey(key);
    return 0;
}
