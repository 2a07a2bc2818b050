// The module's one diagnostic channel. Every line is formatted here and handed, finished, to
// the debug-trace library VxDbg64.dll, which owns the log files. A closed log writes nothing
// and Trace returns false; an open but disabled log writes nothing and Trace returns true.
//
// Threads: any thread may trace at any time. The output lock serialises opening, closing,
// DumpMemory and each hand-over to the library; the settings lock guards the flags and the
// mask and is only ever taken after (never while waiting for) the output lock. Each line reads
// the flags and the mask from one snapshot that is published whenever they change.
#pragma once

#include <array>
#include <atomic>
#include <optional>
#include <string>

#include "common/VxCommon/VxComn_Library.h"
#include "common/VxCommon/VxComn_String.h"
#include "common/VxCommon/VxComn_Synchronize.h"

namespace VxCommon {

namespace Storage {
class Key;
}

// Trace levels and the tags they print as.
enum : ULONG {
    kLogTrace = 0x1,      // ".w." [Enter]/[Leave]
    kLogDetail = 0x10,    // "@@@" details
    kLogError = 0x100,    // "!!!" failures, lines beginning "***"
    kLogLevel4 = 0x1000,  // "+++"
    kLogLevel5 = 0x10000  // "###"
};
const char16_t* LevelTag(ULONG _ulLevel);

// The settings record VxDbgInitialize receives: 2148 bytes, little-endian, strings UTF-16 and
// zero-terminated in fixed arrays.
struct DebugLogConfig {
    static constexpr size_t kSize = 2148;
    static constexpr size_t kModuleNameUnits = 32;
    static constexpr size_t kFolderUnits = 260;
    static constexpr size_t kTextUnits = 256;

    bool bServiceSession = false;
    bool bRobust = false;
    bool bDebugger = false;
    SYSTEMTIME stReadTime{};
    DWORD dwLogProcess = 0;
    DWORD dwLogUnitType = 0;
    std::u16string szModuleName;
    std::u16string szLogFolder;
    std::u16string szLogPrefix;
    std::u16string szLogFile;
    std::u16string szLogExtension;

    // The record's bytes, written field by field. Strings longer than their field are cut at a
    // character boundary (never inside a surrogate pair) and stay terminated.
    std::array<BYTE, kSize> Serialize() const;
};

// A log folder that begins with "%LocalAppDataLow%" (any case, both "%" signs) with that
// placeholder replaced by the user's low-integrity local application-data folder. Any other
// text, or a failed lookup, is returned as it stands.
std::u16string ExpandLogFolder(const std::u16string& _szFolder);

namespace Library {

// Binding of VxDbg64.dll.
class VxDbg : public Wrapper {
public:
    using InitializeFn = int (*)(void** _ppHandle, const BYTE* _pbConfig);
    using UninitializeFn = void (*)(void* _pHandle);
    using TraceFn = int (*)(void* _pHandle, const SYSTEMTIME* _pTime, const WCHAR* _pszLine);

    ~VxDbg() override;
    // Loads "<folder>\VxDbg64.dll" and resolves its three entry points.
    bool LoadFrom(const std::u16string& _szFolder, DWORD* _pdwError = nullptr);

    InitializeFn m_pfnInitialize = nullptr;
    UninitializeFn m_pfnUninitialize = nullptr;
    TraceFn m_pfnTrace = nullptr;

protected:
    bool OnLoad(bool _bLoaded, DWORD* _pdwError) override;
};

}  // namespace Library

class DebugLog {
public:
    DebugLog() = default;
    virtual ~DebugLog();
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    // The one instance of this module (each shared library has its own).
    static DebugLog& Instance();

    // A line that is not written costs one atomic load here: no arguments are gathered and the
    // last error is not touched.
    template <class... A>
    bool Trace(const char* _pszFile, ULONG _ulLine, ULONG _ulLevel, String::CheckedFormat<A...> _format,
               const A&... _args) {
        if (const auto silent = SilentResult(_ulLevel)) return *silent;
        const String::FormatArg args[sizeof...(A) + 1] = {String::MakeFormatArg(_args)..., String::FormatArg{}};
        return TraceV(_pszFile, _ulLine, _ulLevel, _format.text, String::ArgList{args, sizeof...(A)});
    }
    bool TraceV(const char* _pszFile, ULONG _ulLine, ULONG _ulLevel, const char16_t* _pszFormat,
                const String::ArgList& _vArgs);

    // Dumps up to 1800 bytes as rows of 16 (hex and characters) under one header line.
    bool DumpMemory(const char* _pszFile, ULONG _ulLine, ULONG _ulLevel, const void* _pData, size_t _size);

    // Opens the log from its settings below _key, in the subkey "ServiceSession" when the
    // process runs in the service session, else "InteractiveSession" (registry Key types 0
    // and 4, INI file type 1; any other type fails). Missing settings leave logging disabled:
    // the log is open and writes nothing. When logging is enabled it loads VxDbg64.dll from
    // _szLibraryFolder (resolved by Library::ResolveLibraryFolder: ".\" is this module's own
    // folder) and hands it the settings record. False, and the log stays closed, when the
    // library is missing, lacks an entry point, or refuses to initialise. A second call while
    // open re-reads the flags and the mask and keeps the library. Exceptions other than
    // storage failures pass to the caller.
    bool Initialize(const std::u16string& _szModuleName, const Storage::Key& _key,
                    const std::u16string& _szLibraryFolder);
    // Opens the log with settings already read (tests and benchmarks): as Initialize, with
    // the enabled flag, mask and record given instead of read.
    bool Open(const std::u16string& _szModuleName, const std::u16string& _szLibraryFolder, bool _bEnabled,
              ULONG _ulLevelMask, DebugLogConfig _config = {});
    // Ends the library's use and unloads it. False when the log is not open.
    bool Uninitialize();

    bool IsInitialized();
    bool IsEnabled();
    // Whether a line at _ulLevel would be written now: for work whose only use is such a line.
    bool Writes(ULONG _ulLevel) const { return !SilentResult(_ulLevel); }
    ULONG GetLevelMask();

    // Source of the local time written into lines (tests fix it).
    using Clock = void (*)(SYSTEMTIME*);
    void SetClock(Clock _pfnClock) { m_pfnClock = _pfnClock ? _pfnClock : &GetLocalTime; }
    // Whether the process runs in the service session, asked when the settings are read (tests
    // answer both ways; null: the platform's answer).
    using SessionQuery = bool (*)();
    void SetSessionQuery(SessionQuery _pfnServiceSession) { m_pfnServiceSession = _pfnServiceSession; }

private:
    // Reads the settings below _key into _config and stores the enabled flag and the mask;
    // disabled logging marks the log open at once. False for an unknown storage type. A storage
    // failure ends the reading and keeps what was read (output lock held).
    bool LoadConfiguration(const Storage::Key& _key, DebugLogConfig& _config);
    // Stores the flags (settings lock); disabled logging marks the log open.
    void StoreSettings(bool _bEnabled, ULONG _ulLevelMask);
    // Loads the library and hands it the record when logging is enabled and the log is not
    // open yet, then marks the log open (output lock held).
    bool Attach(const std::u16string& _szLibraryFolder, DebugLogConfig& _config);

    // What a call at _ulLevel answers when it writes nothing (closed: false, disabled: true,
    // masked: false), or nothing when the line is to be written.
    std::optional<bool> SilentResult(ULONG _ulLevel) const {
        const uint64_t settings = m_qwSettings.load(std::memory_order_acquire);
        if (!(settings & kSnapshotInitialized)) return false;
        if (!(settings & kSnapshotEnabled)) return true;
        if ((_ulLevel & static_cast<ULONG>(settings)) == 0) return false;
        return std::nullopt;
    }
    void BuildHeader(std::u16string& _szLine, const SYSTEMTIME& _st, ULONG _ulLevel);
    static void AppendSource(std::u16string& _szLine, const char* _pszFile, ULONG _ulLine);
    bool HandOver(const SYSTEMTIME& _st, const std::u16string& _szLine);  // output lock held

    // The three settings as one word, for readers that take no lock: the mask in the low 32
    // bits, then enabled and initialized. Written under the settings lock with the members.
    void PublishSettings();
    static constexpr uint64_t kSnapshotEnabled = uint64_t{1} << 32;
    static constexpr uint64_t kSnapshotInitialized = uint64_t{1} << 33;

    bool m_bInitialized = false;
    bool m_bEnabled = false;
    ULONG m_ulLevelMask = 0;
    std::atomic<uint64_t> m_qwSettings{0};
    Synchronize::CriticalSection m_cSettingsLock;
    std::u16string m_szModuleName;
    Library::VxDbg m_cVxDbg;
    void* m_pTraceHandle = nullptr;
    Synchronize::CriticalSection m_cOutputLock;
    Clock m_pfnClock = &GetLocalTime;
    SessionQuery m_pfnServiceSession = nullptr;
};

// Writes "[Enter] <name>" when constructed and "[Leave] <name>" when the scope ends.
// Inline, so that a scope whose lines are not written costs two checks of the settings word.
class TraceScope {
public:
    TraceScope(const char* _pszFile, ULONG _ulLine, ULONG _ulLevel, const char16_t* _pszName)
        : m_rLog(DebugLog::Instance()), m_pszFile(_pszFile), m_ulLine(_ulLine), m_ulLevel(_ulLevel), m_pszName(_pszName) {
        m_rLog.Trace(m_pszFile, m_ulLine, m_ulLevel, u"[Enter] %s", m_pszName);
    }
    ~TraceScope() { m_rLog.Trace(m_pszFile, m_ulLine, m_ulLevel, u"[Leave] %s", m_pszName); }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    DebugLog& m_rLog;
    const char* m_pszFile;
    ULONG m_ulLine;
    ULONG m_ulLevel;
    const char16_t* m_pszName;
};

}  // namespace VxCommon

#define VXLOG(level, format, ...) \
    ::VxCommon::DebugLog::Instance().Trace(__FILE__, __LINE__, (level), format __VA_OPT__(, ) __VA_ARGS__)
#define VXLOG_DUMP(level, data, size) \
    ::VxCommon::DebugLog::Instance().DumpMemory(__FILE__, __LINE__, (level), (data), (size))
#define VXLOG_CONCAT2(a, b) a##b
#define VXLOG_CONCAT(a, b) VXLOG_CONCAT2(a, b)
// [Enter]/[Leave] lines for the enclosing scope, at level 1 unless given.
#define VXLOG_SCOPE(name) \
    ::VxCommon::TraceScope VXLOG_CONCAT(vxTraceScope_, __LINE__)(__FILE__, __LINE__, ::VxCommon::kLogTrace, name)
#define VXLOG_SCOPE_AT(level, name) \
    ::VxCommon::TraceScope VXLOG_CONCAT(vxTraceScope_, __LINE__)(__FILE__, __LINE__, (level), name)
