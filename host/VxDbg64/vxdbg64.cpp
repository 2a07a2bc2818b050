// The debug-trace library. VxDbgInitialize takes the 2148-byte settings record; each
// VxDbgTrace call appends one finished line, as UTF-8, to
//   <LogFolder>\<LogPrefix><LogFile or yyyymmdd>.<LogExtension>
// An empty folder means the current directory. Lines are written and flushed one by one,
// so a crash loses nothing that was traced before it.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "common/pal/export.h"
#include "common/pal/win32api.h"

namespace {

struct TraceLog {
    std::mutex lock;
    std::ofstream file;
};

std::u16string Text(const BYTE* record, size_t offset, size_t units) {
    std::u16string text;
    for (size_t i = 0; i < units; ++i) {
        const char16_t c = static_cast<char16_t>(record[offset + 2 * i] | record[offset + 2 * i + 1] << 8);
        if (!c) break;
        text += c;
    }
    return text;
}

std::filesystem::path LogPath(const BYTE* record) {
    const std::u16string folder = Text(record, 92, 260);
    const std::u16string prefix = Text(record, 612, 256);
    std::u16string file = Text(record, 1124, 256);
    std::u16string extension = Text(record, 1636, 256);
    if (file.empty()) {
        const auto word = [&](size_t offset) { return record[offset] | record[offset + 1] << 8; };
        char date[16];
        std::snprintf(date, sizeof date, "%04d%02d%02d", word(4), word(6), word(10));
        file = pal::FromUtf8(date);
    }
    if (extension.empty()) extension = u"log";
    std::u16string normalized = folder;
    for (auto& c : normalized)
        if (c == u'\\') c = u'/';
    std::filesystem::path base =
        normalized.empty() ? std::filesystem::current_path() : std::filesystem::path(normalized);
    return base / (prefix + file + u"." + extension);
}

}  // namespace

extern "C" {

VX_EXPORT int VxDbgInitialize(void** handle, const BYTE* record) {
    if (!handle || !record) return 1;
    *handle = nullptr;
    auto log = std::make_unique<TraceLog>();
    std::error_code ignored;
    const auto path = LogPath(record);
    std::filesystem::create_directories(path.parent_path(), ignored);
    log->file.open(path, std::ios::binary | std::ios::app);  // a path opens wide on Windows
    if (!log->file) return 2;
    *handle = log.release();
    return 0;
}

VX_EXPORT void VxDbgUninitialize(void* handle) { delete static_cast<TraceLog*>(handle); }

VX_EXPORT int VxDbgTrace(void* handle, const SYSTEMTIME*, const WCHAR* line) {
    auto* log = static_cast<TraceLog*>(handle);
    if (!log || !line) return 1;
    const std::string text = pal::ToUtf8(pal::U(line));
    std::lock_guard<std::mutex> guard(log->lock);
    log->file.write(text.data(), static_cast<std::streamsize>(text.size()));
    log->file.flush();
    return log->file ? 0 : 1;
}

}  // extern "C"
