// Test access to the recording VxDbg64 (bin/recorder): the lines the debug log handed over.
#pragma once

#include <string>
#include <vector>

#include "common/pal/win32api.h"

namespace vxtest {

class LogRecorder {
public:
    // Loads the recorder (the same module the log loads from RecorderFolder()).
    LogRecorder();
    ~LogRecorder();
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    static std::u16string RecorderFolder();

    std::vector<std::u16string> Lines() const;
    // Lines with the time, ids, tag and module prefix and the source suffix left as they are,
    // reduced to their message part: what lies between "> " and the last " - ".
    std::vector<std::u16string> Messages() const;
    SYSTEMTIME Time(int index) const;
    void Clear();
    const BYTE* Config() const;
    int InitializeCalls() const;
    int UninitializeCalls() const;
    void Refuse(bool refuse);

    // Opens the process's debug log on the recorder with the given mask and a fixed clock.
    static bool OpenLog(ULONG levelMask, const std::u16string& moduleName = u"Test");
    static void CloseLog();

private:
    HMODULE m_module;
};

// A fixed time for exact line assertions: 03/02/2026 04:05:06.007, a Tuesday.
void FixedClock(SYSTEMTIME* st);

// The message part of a finished log line (see LogRecorder::Messages).
std::u16string MessageOf(const std::u16string& line);

}  // namespace vxtest
