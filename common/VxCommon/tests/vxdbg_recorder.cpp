// A VxDbg64 that records what the debug log hands it, for the log tests.
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/pal/export.h"
#include "common/pal/win32api.h"

namespace {
// State shared by the exports the log calls and the test-side exports. lines and times are pushed
// and cleared together, so index i of one matches index i of the other.
struct Recorder {
    std::mutex lock;
    std::vector<std::u16string> lines;
    std::vector<SYSTEMTIME> times;
    // Initialize copies exactly this many bytes from the config it is given.
    BYTE config[2148] = {};
    int initializeCalls = 0;
    int uninitializeCalls = 0;
    int refuse = 0;
} g_recorder;
}  // namespace

extern "C" {

VX_EXPORT int VxDbgInitialize(void** handle, const BYTE* config) {
    std::lock_guard<std::mutex> guard(g_recorder.lock);
    ++g_recorder.initializeCalls;
    // A refused call still counts, but it returns 1 and leaves the handle unset and the config
    // unchanged.
    if (g_recorder.refuse) return 1;
    std::memcpy(g_recorder.config, config, sizeof g_recorder.config);
    *handle = &g_recorder;
    return 0;
}

VX_EXPORT void VxDbgUninitialize(void*) {
    std::lock_guard<std::mutex> guard(g_recorder.lock);
    ++g_recorder.uninitializeCalls;
}

VX_EXPORT int VxDbgTrace(void* handle, const SYSTEMTIME* time, const WCHAR* line) {
    // Only the handle a successful Initialize hands out is accepted. The check compares addresses
    // only, so it needs no lock.
    if (handle != &g_recorder) return 1;
    std::lock_guard<std::mutex> guard(g_recorder.lock);
    g_recorder.lines.emplace_back(reinterpret_cast<const char16_t*>(line));
    g_recorder.times.push_back(*time);
    return 0;
}

// Test side.
VX_EXPORT int VxDbgRecorderCount() {
    std::lock_guard<std::mutex> guard(g_recorder.lock);
    return static_cast<int>(g_recorder.lines.size());
}

// Copies line `index` (terminated) into buffer; returns its length, or -1 for a bad index.
VX_EXPORT int VxDbgRecorderLine(int index, WCHAR* buffer, int units) {
    std::lock_guard<std::mutex> guard(g_recorder.lock);
    if (index < 0 || index >= static_cast<int>(g_recorder.lines.size())) return -1;
    const auto& line = g_recorder.lines[index];
    const int n = static_cast<int>(line.size());
    // Nothing is written for a null buffer or one without room for n units plus the terminator.
    // The length is still returned, so the caller can size the buffer and call again.
    if (buffer && units > n) {
        std::memcpy(buffer, line.data(), n * sizeof(WCHAR));
        buffer[n] = 0;
    }
    return n;
}

VX_EXPORT void VxDbgRecorderTime(int index, SYSTEMTIME* time) {
    std::lock_guard<std::mutex> guard(g_recorder.lock);
    // An index out of range leaves *time as the caller set it.
    if (index >= 0 && index < static_cast<int>(g_recorder.times.size())) *time = g_recorder.times[index];
}

VX_EXPORT void VxDbgRecorderClear() {
    std::lock_guard<std::mutex> guard(g_recorder.lock);
    g_recorder.lines.clear();
    g_recorder.times.clear();
}

// Returns the recorder's own buffer, which holds the config of the last accepted Initialize.
VX_EXPORT const BYTE* VxDbgRecorderConfig() { return g_recorder.config; }
VX_EXPORT int VxDbgRecorderInitializeCalls() { return g_recorder.initializeCalls; }
VX_EXPORT int VxDbgRecorderUninitializeCalls() { return g_recorder.uninitializeCalls; }
VX_EXPORT void VxDbgRecorderRefuse(int refuse) { g_recorder.refuse = refuse; }

}  // extern "C"
