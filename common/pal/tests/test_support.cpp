/*
 * Provides test-program utilities: where the test binary lives, running a companion program,
 * temporary folders, Wine detection, and byte/hex conversions. BinaryFolder returns a
 * Windows-style path, so the POSIX helpers convert backslashes before use.
 */
#include "common/pal/tests/test_support.h"

#include <filesystem>
#include <random>

#if !defined(_WIN32)
#include <spawn.h>
#include <sys/wait.h>
extern char** environ;
#endif

#include "common/pal/win32api.h"
#include "common/pal/wide.h"

namespace vxtest {

std::u16string BinaryFolder() {
    char16_t path[4096];
    // A null module means the running executable; n is the number of characters copied.
    const DWORD n = GetModuleFileNameW(nullptr, pal::W(path), 4096);
    std::u16string folder(path, n);
    const auto slash = folder.find_last_of(u"\\/");
    // Either separator counts. For example, "C:\t\a.exe" gives "C:\t\"; a name with no separator
    // gives just "\".
    folder.resize(slash == std::u16string::npos ? 0 : slash);
    return folder + u"\\";
}

#if !defined(_WIN32)
std::string ProgramBeside(const char* name) {
    std::string path = pal::ToUtf8(BinaryFolder());
    for (auto& c : path)
        if (c == '\\') c = '/';
    return path + name;
}

int RunBeside(const char* name, std::vector<std::string> args) {
    std::string path = ProgramBeside(name);
    // argv[0] is the program path. args is taken by value so data() gives the mutable char* that
    // posix_spawn's argv needs.
    std::vector<char*> argv{path.data()};
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The child inherits this process's environment, including any ORVEXDAL_REGISTRY setting.
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = -1;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports -1, like a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

std::string MakeTempFolder(const std::string& tag) {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
        auto folder = base / ("vx-" + tag + "-" + std::to_string(random()));
        // create_directory returns false when the name already exists, so another random name is
        // tried. Other failures throw.
        if (std::filesystem::create_directory(folder)) return folder.string();
    }
}

bool RunningUnderWine() {
#if defined(_WIN32)
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Only Wine's ntdll exports this function.
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

bool CodePageMissingUnderWine(unsigned codePage) {
    switch (codePage) {
        case 50220:
        case 50225:
        case 50227:
        case 50229:
        case 51949:
        case 20936:
        // Only the listed pages consult RunningUnderWine; every other page reports false.
        case 52936: return RunningUnderWine();
        default: return false;
    }
}

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    // Each value is truncated to one char, so 0x1B becomes the byte 0x1B.
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

std::vector<unsigned char> FromHex(std::string_view hex) {
    std::vector<unsigned char> out;
    // The "| 0x20" lowercases letters, so 'B' and 'b' both give 11. Characters are not validated.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    // The loop needs two characters, so a trailing odd digit is ignored. For example, "2b7e1"
    // gives {0x2b, 0x7e}.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

std::string ToHex(std::string_view bytes, HexStyle style) {
    const char* digits = style == HexStyle::kSpacedUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // For bytes 0x2B 0x7E, the spaced style gives "2B 7E" and the packed style gives "2b7e".
        if (style == HexStyle::kSpacedUpper && !out.empty()) out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

}  // namespace vxtest
