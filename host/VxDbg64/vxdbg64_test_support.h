// The real VxDbg64 loaded by the real loader, and checks of what it wrote.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/pal/tests/test_support.h"

namespace vxtest {

// Loads VxDbg64.dll from the test binary folder and resolves its three exports; not copyable,
// since each copy would free the same module. Handles must be closed before the object is
// destroyed, because Close calls into the module that the destructor unloads.
class TraceLibrary {
public:
    TraceLibrary() : m_module(LoadLibraryW(pal::W(BinaryFolder() + u"VxDbg64.dll"))) {
        EXPECT_NE(m_module, nullptr);
        m_initialize = pal::ProcAs<VxCommon::Library::VxDbg::InitializeFn>(GetProcAddress(m_module, "VxDbgInitialize"));
        m_uninitialize =
            pal::ProcAs<VxCommon::Library::VxDbg::UninitializeFn>(GetProcAddress(m_module, "VxDbgUninitialize"));
        m_trace = pal::ProcAs<VxCommon::Library::VxDbg::TraceFn>(GetProcAddress(m_module, "VxDbgTrace"));
    }
    ~TraceLibrary() { FreeLibrary(m_module); }
    TraceLibrary(const TraceLibrary&) = delete;
    TraceLibrary& operator=(const TraceLibrary&) = delete;

    // A handle for the settings, or null when the library refuses them.
    void* Open(const VxCommon::DebugLogConfig& config) {
        const auto record = config.Serialize();
        // A non-null sentinel: if initialisation failed yet left the handle untouched, the check
        // below sees a non-null handle and reports it.
        void* handle = reinterpret_cast<void*>(uintptr_t{1});
        const int rc = m_initialize(&handle, record.data());
        EXPECT_EQ(rc == 0, handle != nullptr) << "a handle exactly on success";
        return rc == 0 ? handle : nullptr;
    }
    int Trace(void* handle, const SYSTEMTIME& at, const std::u16string& line) {
        // The library's own return code: 0 on success, otherwise an error such as
        // ERROR_ACCESS_DENIED.
        return m_trace(handle, &at, pal::W(line));
    }
    void Close(void* handle) { m_uninitialize(handle); }

private:
    HMODULE m_module;
    VxCommon::Library::VxDbg::InitializeFn m_initialize = nullptr;
    VxCommon::Library::VxDbg::UninitializeFn m_uninitialize = nullptr;
    VxCommon::Library::VxDbg::TraceFn m_trace = nullptr;
};

inline std::string ReadText(const std::filesystem::path& path) {
    // Binary mode keeps "\r\n" as written; a missing file yields an empty string, as an empty one
    // does.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// How many of this process's open descriptors name _file (POSIX: /proc/self/fd; 0 where the
// system has no such list).
inline int OpenDescriptorsOf(const std::filesystem::path& _file) {
    std::error_code error;
    // canonical fails on a missing file, which counts as no open descriptors; each /proc/self/fd
    // entry is a link whose target is the opened path, compared here with the canonical path.
    const auto target = std::filesystem::canonical(_file, error);
    if (error) return 0;
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored) == target) ++count;
    }
    return count;
}

inline std::vector<std::string> FileNames(const std::string& folder) {
    std::vector<std::string> names;
    // Without an error code the iterator throws when the folder is missing; the names are sorted
    // so comparisons do not depend on directory order.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A line long enough (about 1 KB) that a torn write would show: "<tag> <writer> <index> xxx...\n".
inline std::u16string TestLine(const std::string& tag, int writer, int index) {
    const std::string head = tag + " " + std::to_string(writer) + " " + std::to_string(index) + " ";
    return pal::FromUtf8(head + std::string(1000, static_cast<char>('a' + (writer + index) % 26)) + "\n");
}

// Every line is one of TestLine's, whole, and each writer's lines all arrived exactly once.
inline void ExpectWholeLines(const std::string& text, const std::vector<std::pair<std::string, int>>& writers,
                             int lines) {
    std::map<std::string, std::vector<int>> seen;
    std::istringstream in(text);
    size_t count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        std::istringstream fields(line);
        std::string tag, body;
        int writer = -1, index = -1;
        fields >> tag >> writer >> index >> body;
        // A torn or mixed line has a different or short body; a line that does not parse leaves
        // the body empty and fails here, ending the check at the first bad line.
        ASSERT_EQ(body, std::string(1000, static_cast<char>('a' + (writer + index) % 26))) << "torn line " << count;
        seen[tag + " " + std::to_string(writer)].push_back(index);
    }
    size_t expected = 0;
    for (const auto& [tag, count] : writers)
        for (int w = 0; w < count; ++w, expected += lines) {
            auto& indexes = seen[tag + " " + std::to_string(w)];
            // The sorted indexes must be exactly 0 to lines - 1, so a lost or duplicated line
            // fails.
            std::sort(indexes.begin(), indexes.end());
            ASSERT_EQ(indexes.size(), static_cast<size_t>(lines)) << tag << " " << w;
            for (int i = 0; i < lines; ++i) ASSERT_EQ(indexes[i], i) << tag << " " << w;
        }
    // The total must match too, so lines under tags or writers not listed also fail: two tags of
    // two writers at 400 lines expect 1600.
    EXPECT_EQ(count, expected);
}

}  // namespace vxtest
