/*
 * Gives tests access to the recording VxDbg64 in the binary folder's "recorder" subfolder. The
 * constructor loads it, and each accessor looks up one of its exported functions by name and calls
 * it. OpenLog and CloseLog point the process's debug log at that folder with FixedClock, so the
 * lines a test reads come from its own log calls.
 */
#include "common/VxCommon/tests/log_recorder.h"

#include "common/VxCommon/VxComn_DebugLog.h"
#include "common/pal/tests/test_support.h"

namespace vxtest {

std::u16string LogRecorder::RecorderFolder() { return BinaryFolder() + u"recorder"; }

LogRecorder::LogRecorder() : m_module(LoadLibraryW(pal::W(RecorderFolder() + u"\\VxDbg64.dll"))) {}

LogRecorder::~LogRecorder() {
    if (m_module) FreeLibrary(m_module);
}

std::vector<std::u16string> LogRecorder::Lines() const {
    std::vector<std::u16string> lines;
    // Without the module there is nothing to read, so the list comes back empty.
    if (!m_module) return lines;
    auto count = pal::ProcAs<int (*)()>(GetProcAddress(m_module, "VxDbgRecorderCount"));
    auto line = pal::ProcAs<int (*)(int, WCHAR*, int)>(GetProcAddress(m_module, "VxDbgRecorderLine"));
    for (int i = 0, n = count(); i < n; ++i) {
        // The first call, with no buffer, returns the line's length n. The recorder copies only
        // into a buffer of more than n units, so one extra unit holds its terminator, which
        // pop_back then drops.
        std::u16string text(static_cast<size_t>(line(i, nullptr, 0)) + 1, u'\0');
        line(i, pal::W(text.data()), static_cast<int>(text.size()));
        text.pop_back();
        lines.push_back(std::move(text));
    }
    return lines;
}

// Example: for "x> msg - src", start is 1 and end is 6, giving the 3 units from index 3, "msg". A
// line without either marker, or whose last " - " begins before the "> " ends, comes back whole.
std::u16string MessageOf(const std::u16string& line) {
    const auto start = line.find(u"> ");
    const auto end = line.rfind(u" - ");
    if (start == std::u16string::npos || end == std::u16string::npos || end < start + 2) return line;
    return line.substr(start + 2, end - start - 2);
}

std::vector<std::u16string> LogRecorder::Messages() const {
    std::vector<std::u16string> messages;
    for (const auto& line : Lines()) messages.push_back(MessageOf(line));
    return messages;
}

SYSTEMTIME LogRecorder::Time(int index) const {
    SYSTEMTIME st{};
    pal::ProcAs<void (*)(int, SYSTEMTIME*)>(GetProcAddress(m_module, "VxDbgRecorderTime"))(index, &st);
    return st;
}

void LogRecorder::Clear() { pal::ProcAs<void (*)()>(GetProcAddress(m_module, "VxDbgRecorderClear"))(); }

const BYTE* LogRecorder::Config() const {
    return pal::ProcAs<const BYTE* (*)()>(GetProcAddress(m_module, "VxDbgRecorderConfig"))();
}

int LogRecorder::InitializeCalls() const {
    return pal::ProcAs<int (*)()>(GetProcAddress(m_module, "VxDbgRecorderInitializeCalls"))();
}

int LogRecorder::UninitializeCalls() const {
    return pal::ProcAs<int (*)()>(GetProcAddress(m_module, "VxDbgRecorderUninitializeCalls"))();
}

void LogRecorder::Refuse(bool refuse) {
    pal::ProcAs<void (*)(int)>(GetProcAddress(m_module, "VxDbgRecorderRefuse"))(refuse ? 1 : 0);
}

// The values fill SYSTEMTIME in its field order: year, month, day of week, day, hour, minute,
// second, millisecond.
void FixedClock(SYSTEMTIME* st) { *st = SYSTEMTIME{2026, 2, 2, 3, 4, 5, 6, 7}; }

bool LogRecorder::OpenLog(ULONG levelMask, const std::u16string& moduleName) {
    auto& log = VxCommon::DebugLog::Instance();
    // Uninitialize first, so Open starts from a closed log whatever an earlier test left open.
    log.Uninitialize();
    log.SetClock(&FixedClock);
    return log.Open(moduleName, RecorderFolder(), true, levelMask);
}

void LogRecorder::CloseLog() {
    auto& log = VxCommon::DebugLog::Instance();
    log.Uninitialize();
    log.SetClock(nullptr);
}

}  // namespace vxtest
