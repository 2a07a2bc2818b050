// The debug-trace library. VxDbgInitialize takes the 2148-byte settings record and returns a
// handle that keeps everything it needs (one handle per module that opens its log; several may
// be open at once). Each VxDbgTrace call appends one finished line, as UTF-8, to
//   <LogFolder>\<LogPrefix><name>[_<process id>].<LogExtension>
// where <name> is LogFile, or when LogFile is empty the date of the line (LogUnitType below).
// Every line goes to the file with one append write, so writers in several threads, handles
// and processes never interleave inside a line (within a process the writes of all handles
// are also serialised). A file that cannot be opened (its folder gone) fails that line, and
// the next line tries again; a file the platform refuses to open (ERROR_ACCESS_DENIED: on
// POSIX a link at its name, or a folder that another account may write) closes the log for
// good, as a failed write does. A write that fails (disk full, I/O error) closes the log for good:
// the file is closed, and that line and every later one of the handle fail with the same
// error at once, touching neither the disk nor the write lock, until VxDbgUninitialize. So a
// full disk costs its writers nothing, and a line is never retried.
//
// LogUnitType (what one file holds when LogFile is empty):
//   0  one day:  yyyymmdd
//   1  one hour: yyyymmdd-hh
//   2  one day in steps of 10 MiB: yyyymmdd, then yyyymmdd-1, yyyymmdd-2, ... once the file
//      in use has reached the step (checked before each line; a line is never split)
//   other values count as 0.
// LogProcess non-zero adds "_<process id>" (decimal) so each process writes its own file.
// Robust non-zero makes each line durable before the call returns (FlushFileBuffers).
// An empty LogFolder means the current directory; a missing folder is created (on POSIX closed
// to others, as the files are: the log holds item names and URL paths). An empty LogExtension
// means "log".
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "common/pal/export.h"
#include "common/pal/win32api.h"

namespace {

constexpr size_t kFolderOffset = 92, kFolderUnits = 260;
constexpr size_t kPrefixOffset = 612, kFileOffset = 1124, kExtensionOffset = 1636, kTextUnits = 256;
constexpr ULONGLONG kSizeStep = 10ull * 1024 * 1024;

enum UnitType : DWORD { kPerDay = 0, kPerHour = 1, kPerDayInSizeSteps = 2 };

DWORD Word32(const BYTE* record, size_t offset) {
    return static_cast<DWORD>(record[offset]) | static_cast<DWORD>(record[offset + 1]) << 8 |
           static_cast<DWORD>(record[offset + 2]) << 16 | static_cast<DWORD>(record[offset + 3]) << 24;
}

std::u16string Text(const BYTE* record, size_t offset, size_t units) {
    std::u16string text;
    for (size_t i = 0; i < units; ++i) {
        const char16_t c = static_cast<char16_t>(record[offset + 2 * i] | record[offset + 2 * i + 1] << 8);
        if (!c) break;
        text += c;
    }
    return text;
}

// UTF-16 to UTF-8, byte by byte into put; unpaired surrogates become U+FFFD.
template <class Put>
void EncodeUtf8(const char16_t* s, Put put) {
    for (; *s; ++s) {
        uint32_t c = *s;
        if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
            ++s;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            put(c);
        } else if (c < 0x800) {
            put(0xC0 | c >> 6);
            put(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            put(0xE0 | c >> 12);
            put(0x80 | (c >> 6 & 0x3F));
            put(0x80 | (c & 0x3F));
        } else {
            put(0xF0 | c >> 18);
            put(0x80 | (c >> 12 & 0x3F));
            put(0x80 | (c >> 6 & 0x3F));
            put(0x80 | (c & 0x3F));
        }
    }
}

std::u16string Ascii(const char* text) { return std::u16string(text, text + std::char_traits<char>::length(text)); }

class TraceLog {
public:
    explicit TraceLog(const BYTE* record)
        : m_szFolder(Text(record, kFolderOffset, kFolderUnits)),
          m_szPrefix(Text(record, kPrefixOffset, kTextUnits)),
          m_szFile(Text(record, kFileOffset, kTextUnits)),
          m_szExtension(Text(record, kExtensionOffset, kTextUnits)),
          m_dwProcessField(Word32(record, 20)),
          m_dwUnitType(Word32(record, 24)),
          m_bRobust(record[1] != 0) {
        if (m_szExtension.empty()) m_szExtension = u"log";
        if (m_dwUnitType != kPerHour && m_dwUnitType != kPerDayInSizeSteps) m_dwUnitType = kPerDay;
        if (!m_szFolder.empty() && m_szFolder.back() != u'\\' && m_szFolder.back() != u'/') m_szFolder += u'\\';
    }
    ~TraceLog() { CloseFile(); }
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // Creates the folder if it is missing; a folder that cannot be had refuses the settings.
    // Files open with their first line, so no empty file is left behind.
    DWORD Start() {
        if (m_szFolder.empty()) return 0;
        DWORD attributes = GetFileAttributesW(pal::W(m_szFolder));
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            SHCreateDirectoryExW(nullptr, pal::W(m_szFolder), nullptr);
            attributes = GetFileAttributesW(pal::W(m_szFolder));
        }
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0
                                                                                                : ERROR_PATH_NOT_FOUND;
    }

    // The error that closed the log after a failed write, or 0 while it is open.
    DWORD ClosedBy() const { return m_dwClosedBy.load(std::memory_order_acquire); }

    DWORD Write(const SYSTEMTIME& st, const char* bytes, size_t size) {
        // One lock for every handle of the process: handles of several modules may share a
        // file, and not every platform appends atomically across handles (Wine computes the
        // end and then writes).
        static std::mutex s_writeLock;
        std::lock_guard<std::mutex> guard(s_writeLock);
        if (const DWORD closed = ClosedBy()) return closed;
        if (const DWORD error = Prepare(st, size)) return error;
        DWORD written = 0;
        if (!WriteFile(m_hFile, bytes, static_cast<DWORD>(size), &written, nullptr) ||
            (m_bRobust && !FlushFileBuffers(m_hFile)))
            return Close(GetLastError() ? GetLastError() : ERROR_WRITE_FAULT);
        return 0;
    }

private:
    // The period a line at st belongs to; a new one opens a new file.
    uint32_t Period(const SYSTEMTIME& st) const {
        const uint32_t day = st.wYear * 10000u + st.wMonth * 100u + st.wDay;
        return m_dwUnitType == kPerHour ? day * 100u + st.wHour : day;
    }

    std::u16string PathFor(const SYSTEMTIME& st) const {
        std::u16string name = m_szFile;
        if (name.empty()) {
            char stem[32];
            if (m_dwUnitType == kPerHour)
                std::snprintf(stem, sizeof stem, "%04u%02u%02u-%02u", st.wYear, st.wMonth, st.wDay, st.wHour);
            else
                std::snprintf(stem, sizeof stem, "%04u%02u%02u", st.wYear, st.wMonth, st.wDay);
            name = Ascii(stem);
            if (m_dwUnitType == kPerDayInSizeSteps && m_uStep > 0)
                name += u"-" + Ascii(std::to_string(m_uStep).c_str());
        }
        if (m_dwProcessField) name += u"_" + Ascii(std::to_string(GetCurrentProcessId()).c_str());
        return m_szFolder + m_szPrefix + name + u"." + m_szExtension;
    }

    // Makes sure the file for a line of _size bytes at st is open (lock held).
    DWORD Prepare(const SYSTEMTIME& st, size_t _size) {
        const uint32_t period = m_szFile.empty() ? Period(st) : 0;
        if (period != m_uPeriod) {
            CloseFile();
            m_uStep = 0;
            m_uPeriod = period;
        }
        const bool sizeSteps = m_dwUnitType == kPerDayInSizeSteps && m_szFile.empty();
        for (unsigned tries = 0;; ++tries) {
            if (m_hFile == INVALID_HANDLE_VALUE) {
                m_hFile = CreateFileW(pal::W(PathFor(st)), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
                if (m_hFile == INVALID_HANDLE_VALUE) {
                    const DWORD error = GetLastError();
                    if (error == ERROR_ACCESS_DENIED) return Close(error);
                    return error ? error : ERROR_CANTOPEN;
                }
            }
            // A file that has reached the step (perhaps written by an earlier run or another
            // process) hands over to the next one; a line is never split.
            LARGE_INTEGER size{};
            if (!sizeSteps || tries >= 1000 || !GetFileSizeEx(m_hFile, &size) || size.QuadPart == 0 ||
                static_cast<ULONGLONG>(size.QuadPart) + _size <= kSizeStep)
                return 0;
            CloseFile();
            ++m_uStep;
        }
    }

    void CloseFile() {
        if (m_hFile != INVALID_HANDLE_VALUE) CloseHandle(m_hFile);
        m_hFile = INVALID_HANDLE_VALUE;
    }

    // Closes the log for good after a failed write (write lock held); returns _error.
    DWORD Close(DWORD _error) {
        CloseFile();
        m_dwClosedBy.store(_error, std::memory_order_release);
        return _error;
    }

    std::u16string m_szFolder;  // with its trailing separator, or empty
    std::u16string m_szPrefix;
    std::u16string m_szFile;
    std::u16string m_szExtension;
    DWORD m_dwProcessField;
    DWORD m_dwUnitType;
    bool m_bRobust;
    HANDLE m_hFile = INVALID_HANDLE_VALUE;
    std::atomic<DWORD> m_dwClosedBy{0};
    uint32_t m_uPeriod = 0;
    unsigned m_uStep = 0;
};

}  // namespace

extern "C" {

// 0 with *handle set, or non-zero (1: missing argument, 3: the log folder is missing and
// cannot be created) with *handle null.
VX_EXPORT int VxDbgInitialize(void** handle, const BYTE* record) {
    if (!handle) return 1;
    *handle = nullptr;
    if (!record) return 1;
    try {
        auto log = std::make_unique<TraceLog>(record);
        if (const DWORD error = log->Start()) return static_cast<int>(error);
        *handle = log.release();
        return 0;
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

VX_EXPORT void VxDbgUninitialize(void* handle) { delete static_cast<TraceLog*>(handle); }

// 0 when the line was appended; otherwise the error (non-zero).
VX_EXPORT int VxDbgTrace(void* handle, const SYSTEMTIME* time, const WCHAR* line) {
    auto* log = static_cast<TraceLog*>(handle);
    if (!log || !line) return 1;
    if (const DWORD closed = log->ClosedBy()) return static_cast<int>(closed);
    try {
        SYSTEMTIME now;
        if (!time) GetLocalTime(&now);
        // Lines of usual length are converted on the stack: a written line costs no allocation.
        size_t size = 0;
        EncodeUtf8(pal::U(line), [&](uint32_t) { ++size; });
        char stack[4096];
        std::string heap;
        char* bytes = stack;
        if (size > sizeof stack) {
            heap.resize(size);
            bytes = heap.data();
        }
        size_t at = 0;
        EncodeUtf8(pal::U(line), [&](uint32_t b) { bytes[at++] = static_cast<char>(b); });
        return static_cast<int>(log->Write(time ? *time : now, bytes, size));
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
}

}  // extern "C"
