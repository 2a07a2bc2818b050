/*
 * Formats trace lines and memory dumps, and hands each finished text to the VxDbg64.dll trace
 * library. It also reads the log's settings from registry or INI storage into the fixed 2148-byte
 * record that the library receives when it starts. Initialize and Open both hold the output lock,
 * fill the settings and store the flags through StoreSettings, then call Attach, which loads the
 * library and passes it the serialised record; Uninitialize undoes this. Every trace first tests
 * the atomic word published by PublishSettings, so a line that is not written takes no lock. Trace
 * and dump calls restore the caller's last error on the way out.
 */
#include "common/VxCommon/VxComn_DebugLog.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "common/VxCommon/VxComn_IniFile.h"
#include "common/VxCommon/VxComn_Registry.h"

namespace VxCommon {
namespace {

// DumpMemory shows at most this many bytes; a longer block is cut to this count, and the header
// line says so.
constexpr size_t kDumpLimit = 1800;

// Keeps the caller's last error across a trace call: logging never changes what the caller
// reads from GetLastError afterwards.
class LastErrorKeeper {
public:
    LastErrorKeeper() : m_dwSaved(GetLastError()) {}
    // The destructor runs after every API call the trace made, so the error code those calls left
    // behind is replaced by the caller's.
    ~LastErrorKeeper() { SetLastError(m_dwSaved); }

private:
    DWORD m_dwSaved;
};

// Little-endian, low byte first: 0x0102 is stored as 02 01.
void PutU16(BYTE* p, uint16_t v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}
// Little-endian over four bytes: 0x01020304 is stored as 04 03 02 01, which is what the record
// test expects at offsets 20 to 23.
void PutU32(BYTE* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}
// Copies at most units - 1 code units into the zero-filled record, so the last slot stays zero.
// For example, a 40-unit module name in a 32-unit field keeps 31 units followed by the terminator.
void PutText(BYTE* p, const std::u16string& s, size_t units) {
    size_t n = std::min(s.size(), units - 1);  // the terminator stays zero
    // A cut that would keep the first half of a surrogate pair drops it too.
    if (n < s.size() && n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF) --n;
    // Worked example: 258 units of 'a' followed by a surrogate pair make 260 units. The cap gives
    // n = 259, and unit 258 is a high surrogate, so n becomes 258; slots 258 and 259 stay zero.
    for (size_t i = 0; i < n; ++i) PutU16(p + 2 * i, s[i]);
}

// Compared including both '%' signs and without regard to ASCII case.
constexpr const char16_t* kPlaceholder = u"%LocalAppDataLow%";

// Only 'A' to 'Z' are folded to lower case; every other unit must match exactly. The result is
// true only when both strings end at the same index. So "%LOCALAPPDATALOW%" matches, while
// "%LocalAppDataLowX%" fails on length.
bool EqualsAsciiNoCase(const std::u16string& a, const char16_t* b) {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        const auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return i == a.size() && !b[i];
}

// The user's low-integrity local application-data folder, or "" when it cannot be had.
std::u16string LocalAppDataLow() {
    // On Vista and later, SHGetKnownFolderPath is looked up at run time in Shell32.dll. A failed
    // lookup, a failed call or a null path all give the empty result.
    if (Library::IsOsVersion(Library::kOsVistaOrLater)) {
        const Library::SystemFunction<decltype(&::SHGetKnownFolderPath)> get(u"Shell32.dll", "SHGetKnownFolderPath");
        if (!get.Get()) return {};
        std::u16string folder;
        PWSTR path = nullptr;
        if (SUCCEEDED(get.Get()(FOLDERID_LocalAppDataLow, 0, nullptr, &path)) && path) folder = pal::U(path);
        // This frees the buffer the shell call allocated, whatever the outcome; CoTaskMemFree
        // ignores null.
        CoTaskMemFree(path);
        return folder;
    }
    // Before Vista, the plain local application-data folder is read into a zeroed MAX_PATH buffer,
    // and a failed HRESULT gives "".
    char16_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, 0, pal::W(path)))) return {};
    return path;
}

}  // namespace

std::u16string ExpandLogFolder(const std::u16string& _szFolder) {
    if (_szFolder.empty() || _szFolder[0] != u'%') return _szFolder;
    // The prefix checked runs up to and including the second '%'. For "%localappdatalow%\Logs",
    // second is 16 and the first 17 units match, giving base + "\Logs". "%LocalAppDataLow\Logs"
    // has no second '%' and "%LocalAppData%\Logs" ends its prefix too early; both come back
    // unchanged.
    const size_t second = _szFolder.find(u'%', 1);
    if (second == std::u16string::npos || !EqualsAsciiNoCase(_szFolder.substr(0, second + 1), kPlaceholder))
        return _szFolder;
    const std::u16string base = LocalAppDataLow();
    // When the folder lookup fails, the text is kept as read rather than turning its remainder
    // into a relative path.
    if (base.empty()) return _szFolder;
    return base + _szFolder.substr(second + 1);
}

namespace {

bool IsDirectory(const std::u16string& _szFolder) {
    const DWORD attributes = GetFileAttributesW(pal::W(_szFolder));
    // False for a missing path and for a failed attribute query, as well as for a plain file.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The service session: session 0 on Vista and later, membership of LocalSystem before it.
// Any failure counts as interactive.
bool RunsInServiceSession() {
    // Windows older than NT 5 always counts as interactive.
    if (!Library::IsOsVersion(Library::kOsNt5OrLater)) return false;
    if (Library::IsOsVersion(Library::kOsVistaOrLater)) {
        DWORD session = 0;
        // A failed session query counts as interactive, just like any session other than 0.
        return Library::GetCurrentSessionId(session) && session == 0;
    }
    bool member = false;
    return Library::IsTokenMemberOfWellKnownSid(member, WinLocalSystemSid) && member;
}

// Storage types 0 and 4 read the registry and type 1 reads an INI file. Any other type gives null,
// which LoadConfiguration turns into false before any flag is stored.
std::unique_ptr<Storage::Base> MakeStorage(DWORD _dwStorageType) {
    switch (_dwStorageType) {
        case Storage::kStorageRegistry:
        case Storage::kStorageRegistryAlt: return std::make_unique<Storage::Registry>();
        case Storage::kStorageIniFile: return std::make_unique<Storage::IniFile>();
        default: return nullptr;
    }
}

// Printable ASCII and the bytes from 0xA0 up are shown as the UTF-16 unit of the same value.
// Control bytes, 0x7F and 0x80 to 0x9F print as '.'.
bool IsPrintable(BYTE b) { return (b >= 0x20 && b <= 0x7E) || b >= 0xA0; }

}  // namespace

const char16_t* LevelTag(ULONG _ulLevel) {
    switch (_ulLevel) {
        case kLogTrace: return u".w.";
        case kLogDetail: return u"@@@";
        case kLogError: return u"!!!";
        case kLogLevel4: return u"+++";
        case kLogLevel5: return u"###";
        default: return u"???";
    }
}

// The record's layout: three flag bytes and one byte of padding, the read time (eight 16-bit
// fields), the two 32-bit settings, then the UTF-16 text fields, each zero-terminated in place.
constexpr size_t kFlagBytes = 4;
constexpr size_t kTimeBytes = 8 * sizeof(WORD);
constexpr size_t kNumberBytes = 2 * sizeof(DWORD);
// 4 + 16 + 8 + 2 × (32 + 260 + 3 × 256) = 2148. This fixes the field offsets: module name at 28,
// folder at 92, prefix at 612, file at 1124 and extension at 1636.
static_assert(kFlagBytes + kTimeBytes + kNumberBytes +
                      sizeof(char16_t) * (DebugLogConfig::kModuleNameUnits + DebugLogConfig::kFolderUnits +
                                          3 * DebugLogConfig::kTextUnits) ==
                  DebugLogConfig::kSize,
              "the log configuration record is 2148 bytes");

std::array<BYTE, DebugLogConfig::kSize> DebugLogConfig::Serialize() const {
    // Zero-filled, so the padding byte, the unused slots and each string's terminator need no
    // explicit writes.
    std::array<BYTE, kSize> r{};
    size_t at = 0;
    r[at++] = bServiceSession ? 1 : 0;
    r[at++] = bRobust ? 1 : 0;
    r[at++] = bDebugger ? 1 : 0;
    // This skips byte 3, the padding, so the time starts at offset 4.
    at = kFlagBytes;
    // The fields follow SYSTEMTIME's own order, so milliseconds land at offset 18.
    for (const WORD field : {stReadTime.wYear, stReadTime.wMonth, stReadTime.wDayOfWeek, stReadTime.wDay,
                             stReadTime.wHour, stReadTime.wMinute, stReadTime.wSecond, stReadTime.wMilliseconds}) {
        PutU16(&r[at], field);
        at += sizeof(WORD);
    }
    for (const DWORD number : {dwLogProcess, dwLogUnitType}) {
        PutU32(&r[at], number);
        at += sizeof(DWORD);
    }
    // The offset always advances by the full field width, whatever the text length, so each field
    // starts at its fixed offset.
    const auto putText = [&](const std::u16string& _szText, size_t _units) {
        PutText(&r[at], _szText, _units);
        at += _units * sizeof(char16_t);
    };
    putText(szModuleName, kModuleNameUnits);
    putText(szLogFolder, kFolderUnits);
    putText(szLogPrefix, kTextUnits);
    putText(szLogFile, kTextUnits);
    putText(szLogExtension, kTextUnits);
    return r;
}

namespace Library {

// OnLoad(false) clears the three entry points and the loaded flag.
VxDbg::~VxDbg() { OnLoad(false, nullptr); }

bool VxDbg::LoadFrom(const std::u16string& _szFolder, DWORD* _pdwError) {
    return Load(JoinPath(_szFolder, u"VxDbg64.dll"), _pdwError);
}

// With false, the pointers are cleared and the call succeeds. With true, each GetProcAs is
// evaluated before "&& all", so all three lookups run even after one has failed. The binding
// counts as loaded only when every entry point resolves.
bool VxDbg::OnLoad(bool _bLoaded, DWORD* _pdwError) {
    if (!_bLoaded) {
        m_pfnInitialize = nullptr;
        m_pfnUninitialize = nullptr;
        m_pfnTrace = nullptr;
        m_bLoaded = false;
        return true;
    }
    bool all = GetProcAs(&m_pfnInitialize, u"VxDbgInitialize", _pdwError);
    all = GetProcAs(&m_pfnUninitialize, u"VxDbgUninitialize", _pdwError) && all;
    all = GetProcAs(&m_pfnTrace, u"VxDbgTrace", _pdwError) && all;
    m_bLoaded = all;
    return m_bLoaded;
}

}  // namespace Library

namespace {

// The instance is made on first use, here, out of line: Instance() itself, which every line
// calls, is then only the guard's test and a return.
[[gnu::noinline]] DebugLog& MakeInstance() {
    // The static local is built on first call, and C++ makes its initialisation thread-safe.
    static DebugLog s_cDebugLog;
    return s_cDebugLog;
}

}  // namespace

DebugLog& DebugLog::Instance() {
    // The reference is bound once; each later call only tests the guard and returns.
    static DebugLog& s_rDebugLog = MakeInstance();
    return s_rDebugLog;
}

DebugLog::~DebugLog() {
    // At unload the library is released without VxDbgUninitialize; the loader may already be
    // tearing the process down.
    SingleLock lock(&m_cOutputLock);
    // The handle is cleared under the output lock, so no hand-over can be running with it.
    m_pTraceHandle = nullptr;
}

// These getters read the members under the settings lock, not the published snapshot.
bool DebugLog::IsInitialized() {
    SingleLock lock(&m_cSettingsLock);
    return m_bInitialized;
}

bool DebugLog::IsEnabled() {
    SingleLock lock(&m_cSettingsLock);
    return m_bEnabled;
}

ULONG DebugLog::GetLevelMask() {
    SingleLock lock(&m_cSettingsLock);
    return m_ulLevelMask;
}

// The caller holds the settings lock. For example, an open and enabled log with mask 0x11
// publishes 0x300000011. The release store pairs with the acquire load in SilentResult.
void DebugLog::PublishSettings() {
    m_qwSettings.store(
        (m_bInitialized ? kSnapshotInitialized : 0) | (m_bEnabled ? kSnapshotEnabled : 0) | m_ulLevelMask,
        std::memory_order_release);
}

// The names are appended as they stand rather than through "%s", which would copy them first.
void DebugLog::BuildHeader(std::u16string& _szLine, const SYSTEMTIME& _st, ULONG _ulLevel) {
    // The last, empty argument is not counted, because ArgList is given size - 1.
    const String::FormatArg args[] = {String::MakeFormatArg(_st.wDay),
                                      String::MakeFormatArg(_st.wMonth),
                                      String::MakeFormatArg(_st.wYear),
                                      String::MakeFormatArg(_st.wHour),
                                      String::MakeFormatArg(_st.wMinute),
                                      String::MakeFormatArg(_st.wSecond),
                                      String::MakeFormatArg(_st.wMilliseconds),
                                      String::MakeFormatArg(GetCurrentProcessId()),
                                      String::MakeFormatArg(GetCurrentThreadId()),
                                      String::MakeFormatArg(LevelTag(_ulLevel)),
                                      String::FormatArg{}};
    // The date is written day first, with milliseconds in three digits, and process and thread IDs
    // in at least four hex digits. The tag is padded to three units.
    String::FormatAppend(_szLine, u"%02d/%02d/%04d %02d:%02d:%02d.%03d %04x:%04x %3s <",
                         String::ArgList{args, std::size(args) - 1});
    _szLine += m_szModuleName;
    _szLine += u"> ";
}

// Only the text after the last '\' or '/' is kept, and each byte is widened as it stands without
// UTF-8 decoding. A null file prints an empty name. For example, "C:\src\x.cpp" with 12 becomes "
// - x.cpp(12)\r\n".
void DebugLog::AppendSource(std::u16string& _szLine, const char* _pszFile, ULONG _ulLine) {
    const char* name = _pszFile ? _pszFile : "";
    for (const char* p = name; *p; ++p)
        if (*p == '\\' || *p == '/') name = p + 1;
    _szLine += u" - ";
    for (const char* p = name; *p; ++p) _szLine += static_cast<char16_t>(static_cast<unsigned char>(*p));
    const String::FormatArg args[] = {String::MakeFormatArg(_ulLine), String::FormatArg{}};
    String::FormatAppend(_szLine, u"(%lu)\r\n", String::ArgList{args, 1});
}

bool DebugLog::HandOver(const SYSTEMTIME& _st, const std::u16string& _szLine) {
    // False when no library is bound. The library's 0 counts as success; any other value returns
    // false.
    if (!m_cVxDbg.IsLoaded() || !m_cVxDbg.m_pfnTrace) return false;
    return m_cVxDbg.m_pfnTrace(m_pTraceHandle, &_st, pal::W(_szLine)) == 0;
}

// The level is checked again because TraceV can be called directly, and the settings may have
// changed since Trace's own check.
bool DebugLog::TraceV(const char* _pszFile, ULONG _ulLine, ULONG _ulLevel, const char16_t* _pszFormat,
                      const String::ArgList& _vArgs) {
    LastErrorKeeper keeper;
    if (const auto silent = SilentResult(_ulLevel)) return *silent;
    try {
        // One buffer for the whole line: header, message and source are formatted into it in
        // place, so a line of usual length costs a single allocation.
        std::u16string line;
        line.reserve(String::GetFormatBufferUnits());
        SYSTEMTIME st;
        m_pfnClock(&st);
        BuildHeader(line, st, _ulLevel);
        const size_t messageStart = line.size();
        // When formatting fails, any part of the message already written is cut off before the
        // marker is appended.
        if (!String::FormatAppend(line, _pszFormat, _vArgs)) {
            // Only formats chosen at run time get here; literal ones are checked when compiled.
            line.resize(messageStart);
            line += u"<format does not match its arguments> ";
            line += _pszFormat ? _pszFormat : u"(null)";
        }
        AppendSource(line, _pszFile, _ulLine);
        // The output lock covers only the hand-over; the line has already been formatted outside
        // it, without blocking other threads.
        SingleLock lock(&m_cOutputLock);
        return HandOver(st, line);
    } catch (...) {
        return false;  // no memory for the line: nothing is written
    }
}

// A null pointer or zero size returns false before the log's state is looked at, even when the log
// is closed.
bool DebugLog::DumpMemory(const char* _pszFile, ULONG _ulLine, ULONG _ulLevel, const void* _pData, size_t _size) {
    if (!_pData || _size == 0) return false;
    LastErrorKeeper keeper;
    // Unlike in TraceV, the lock is taken before the settings check, so the whole dump is built
    // while holding it.
    SingleLock lock(&m_cOutputLock);
    if (const auto silent = SilentResult(_ulLevel)) return *silent;
    try {
        std::u16string header = u">>> dump memory";
        size_t count = _size;
        if (count > kDumpLimit) {
            std::u16string note;
            // The note follows ">>> dump memory" with no space between them.
            String::Format(note, u"??? size too big, dump %d bytes only!", static_cast<int>(kDumpLimit));
            header += note;
            count = kDumpLimit;
        }
        SYSTEMTIME st;
        m_pfnClock(&st);
        std::u16string text;
        BuildHeader(text, st, _ulLevel);
        text += header;
        AppendSource(text, _pszFile, _ulLine);

        const auto* bytes = static_cast<const BYTE*>(_pData);
        // There is always one row more than count / 16. For 16 bytes, that gives 32 positions and
        // a second row of padding only. For 1800 bytes, it gives 113 rows, the last holding bytes
        // 1792 to 1799.
        const size_t positions = (count / 16 + 1) * 16;
        // Each row holds 16 hex cells of three units, a three-unit gap, 16 characters and CRLF,
        // which is 69 units.
        text.reserve(text.size() + positions / 16 * (16 * 3 + 3 + 16 + 2));
        static const char16_t kHex[] = u"0123456789abcdef";
        for (size_t row = 0; row < positions; row += 16) {
            for (size_t i = row; i < row + 16; ++i) {
                if (i < count) {
                    text += u' ';
                    text += kHex[bytes[i] >> 4];
                    text += kHex[bytes[i] & 0xF];
                } else {
                    // Three spaces stand for a missing byte, keeping the character column aligned.
                    text += u"   ";
                }
            }
            text += u"   ";
            for (size_t i = row; i < row + 16; ++i) {
                if (i >= count)
                    text += u' ';
                else
                    text += IsPrintable(bytes[i]) ? static_cast<char16_t>(bytes[i]) : u'.';
            }
            text += u"\r\n";
        }
        // The header and all rows go to the library in a single call, as one text with embedded
        // CRLFs.
        return HandOver(st, text);
    } catch (...) {
        return false;
    }
}

// A disabled log counts as open at once, because it has nothing to load. An enabled one stays
// closed until Attach has the library ready. The mask is stored either way.
void DebugLog::StoreSettings(bool _bEnabled, ULONG _ulLevelMask) {
    SingleLock settings(&m_cSettingsLock);
    if (!_bEnabled) m_bInitialized = true;
    m_bEnabled = _bEnabled;
    m_ulLevelMask = _ulLevelMask;
    PublishSettings();
}

bool DebugLog::LoadConfiguration(const Storage::Key& _key, DebugLogConfig& _config) {
    // The time and the session are filled in before storage is opened, so the record carries them
    // even when reading fails early.
    m_pfnClock(&_config.stReadTime);
    _config.bServiceSession = m_pfnServiceSession ? m_pfnServiceSession() : RunsInServiceSession();
    _config.szModuleName = m_szModuleName;
    const auto storage = MakeStorage(_key.GetStorageType());
    if (!storage) return false;

    bool enabled = false;
    // When nothing can be read, logging is off and the mask is kLogError.
    ULONG mask = kLogError;
    try {
        storage->Open(_key, _config.bServiceSession ? u"ServiceSession" : u"InteractiveSession");
        // The queries run in a fixed order, and the first one that throws skips every value after
        // it.
        enabled = storage->QueryValue(u"Enable", DWORD{0}) != 0;
        mask = storage->QueryValue(u"Level", DWORD{kLogError});
        _config.dwLogProcess = storage->QueryValue(u"LogProcess", DWORD{0});
        _config.dwLogUnitType = storage->QueryValue(u"LogUnitType", DWORD{0});
        std::u16string folder = storage->QueryValue(u"LogFolder", std::u16string{});
        // In the service session, the folder is used as read, with no expansion and no creation.
        if (!_config.bServiceSession) {
            folder = ExpandLogFolder(folder);
            // SHCreateDirectoryExW also creates missing parent folders. Its result is ignored, and
            // the folder is recorded as expanded.
            if (!folder.empty() && !IsDirectory(folder)) SHCreateDirectoryExW(nullptr, pal::W(folder), nullptr);
        }
        _config.szLogFolder = folder;
        _config.szLogPrefix = storage->QueryValue(u"LogPrefix", std::u16string{u"qlb"});
        _config.szLogFile = storage->QueryValue(u"LogFile", std::u16string{});
        _config.szLogExtension = storage->QueryValue(u"LogExtension", std::u16string{u"log"});
        _config.bRobust = storage->QueryValue(u"Robust", DWORD{0}) != 0;
        _config.bDebugger = storage->QueryValue(u"Debugger", DWORD{0}) != 0;
    } catch (const Storage::Exception&) {
        // Reading ends here; what was read stays, the rest keeps its defaults.
    }
    try {
        // Close has its own try, so a failed open or read still reaches StoreSettings.
        storage->Close(false);
    } catch (const Storage::Exception&) {
        // Nothing was open.
    }
    // The flags are stored after every read that completes, including a partial one.
    StoreSettings(enabled, mask);
    return true;
}

bool DebugLog::Attach(const std::u16string& _szLibraryFolder, DebugLogConfig& _config) {
    // Once the log is open, a second call skips loading and keeps the bound library. When logging
    // is disabled, the log is only marked open.
    if (!IsInitialized() && IsEnabled()) {
        const std::u16string folder = Library::ResolveLibraryFolder(_szLibraryFolder);
        if (folder.empty() || !m_cVxDbg.LoadFrom(folder) || !m_cVxDbg.IsLoaded()) {
            // This releases a module that loaded but lacked an entry point.
            if (m_cVxDbg.GetModule()) m_cVxDbg.Unload();
            return false;
        }
        const auto record = _config.Serialize();
        void* handle = nullptr;
        // A nonzero result or a null handle counts as a refusal. The library is unloaded and the
        // log stays closed, so Trace returns false.
        if (m_cVxDbg.m_pfnInitialize(&handle, record.data()) != 0 || !handle) {
            m_cVxDbg.Unload();
            return false;
        }
        // The handle is set before PublishSettings marks the log open.
        m_pTraceHandle = handle;
    }
    // The settings lock is taken after the library work, keeping the order: output lock first,
    // then settings lock.
    SingleLock settings(&m_cSettingsLock);
    m_bInitialized = true;
    PublishSettings();
    return true;
}

bool DebugLog::Initialize(const std::u16string& _szModuleName, const Storage::Key& _key,
                          const std::u16string& _szLibraryFolder) {
    // Holding the output lock across reading and attaching means no line is handed over while the
    // library is being loaded. It also serialises this call with Open and Uninitialize.
    SingleLock lock(&m_cOutputLock);
    // The name is set first, because LoadConfiguration copies it into the record.
    m_szModuleName = _szModuleName;
    DebugLogConfig config;
    if (!LoadConfiguration(_key, config)) return false;
    return Attach(_szLibraryFolder, config);
}

bool DebugLog::Open(const std::u16string& _szModuleName, const std::u16string& _szLibraryFolder, bool _bEnabled,
                    ULONG _ulLevelMask, DebugLogConfig _config) {
    SingleLock lock(&m_cOutputLock);
    m_szModuleName = _szModuleName;
    // _config is a copy; its time and module name are overwritten before it is serialised.
    m_pfnClock(&_config.stReadTime);
    _config.szModuleName = _szModuleName;
    StoreSettings(_bEnabled, _ulLevelMask);
    return Attach(_szLibraryFolder, _config);
}

bool DebugLog::Uninitialize() {
    SingleLock lock(&m_cOutputLock);
    if (!IsInitialized()) return false;
    // A disabled log never loaded the library, so for it only the flags are reset.
    if (m_cVxDbg.IsLoaded()) {
        m_cVxDbg.m_pfnUninitialize(m_pTraceHandle);
        m_pTraceHandle = nullptr;
        m_cVxDbg.Unload();
    }
    SingleLock settings(&m_cSettingsLock);
    // All three are cleared and published, so a later Trace returns false, as for a log never
    // opened.
    m_bInitialized = false;
    m_bEnabled = false;
    m_ulLevelMask = 0;
    PublishSettings();
    return true;
}

}  // namespace VxCommon
