#include "common/pal/tests/test_support.h"

#include <filesystem>
#include <random>

#include "common/pal/win32api.h"

namespace vxtest {

std::u16string BinaryFolder() {
    char16_t path[4096];
    const DWORD n = GetModuleFileNameW(nullptr, pal::W(path), 4096);
    std::u16string folder(path, n);
    const auto slash = folder.find_last_of(u"\\/");
    folder.resize(slash == std::u16string::npos ? 0 : slash);
    return folder + u"\\";
}

std::string MakeTempFolder(const std::string& tag) {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto folder = base / ("vx-" + tag + "-" + std::to_string(random()));
        if (std::filesystem::create_directory(folder)) return folder.string();
    }
}

}  // namespace vxtest
