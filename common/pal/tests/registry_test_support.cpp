/*
 * Gives registry tests a private store and unique key names, deletes key trees, and moves raw file
 * bytes. On POSIX, UseTemporaryRegistry must run before registry calls so they use the temporary
 * store named in the environment. On Windows the real registry is used, so test keys are named per
 * process and per call, and DeleteKeyTree removes them afterwards.
 */
#include "common/pal/tests/registry_test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "common/pal/tests/test_support.h"

namespace vxtest {

std::string UseTemporaryRegistry() {
#if defined(_WIN32)
    return std::string();
#else
    const std::string file = MakeTempFolder("registry") + "/registry.db";
    // The last argument 1 overwrites any store an earlier call selected.
    setenv("ORVEXDAL_REGISTRY", file.c_str(), 1);
    return file;
#endif
}

std::u16string UniqueTestKeyPath(const std::string& tag) {
    static std::atomic<unsigned> counter{0};
    const std::string name =
        "Software\\VxTest\\" + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
    return pal::FromUtf8(name);
}

void DeleteKeyTree(HKEY root, const std::u16string& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, pal::W(path), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    std::vector<std::u16string> children;
    // Enumeration stops at the first result that is not success, normally when no subkeys are
    // left.
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(key, i, pal::W(name), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(name, length);
    }
    // Child names are collected and the handle is closed before anything is deleted, so deletion
    // does not shift the enumeration index.
    RegCloseKey(key);
    for (const auto& child : children) DeleteKeyTree(root, path + u"\\" + child);
    // Children go first because RegDeleteKeyW removes only a key without subkeys.
    RegDeleteKeyW(root, pal::W(path));
}

namespace {
std::string NativePath(const std::u16string& path) {
    std::string native = pal::ToUtf8(path);
#if !defined(_WIN32)
    for (auto& c : native)
        if (c == '\\') c = '/';
#endif
    return native;
}
}  // namespace

std::string ReadFileBytes(const std::u16string& path) {
    std::ifstream in(NativePath(path), std::ios::binary);
    // A file that cannot be opened yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::u16string& path, const std::string& bytes) {
    std::ofstream out(NativePath(path), std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace vxtest
