/*
 * Tests the shared DebugLog instance with a recording library loaded as the trace library, and
 * closes the log after each test so the next one starts closed. The cases check the exact line
 * layout under a fixed clock, level tags and masking, the caller's last error, dump layout and its
 * 1800-byte limit, and the failure paths that leave the log closed. A parameterised fixture writes
 * real registry or INI settings for both session kinds. It compares the whole record byte by byte
 * with one built independently. Separate tests cover placeholder expansion and the cutting of long
 * texts in the record.
 */
#include "common/VxCommon/VxComn_DebugLog.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/VxCommon/VxComn_Registry.h"
#include "common/VxCommon/tests/log_recorder.h"
#include "common/pal/tests/registry_test_support.h"
#include "common/pal/tests/test_support.h"

using VxCommon::DebugLog;
using vxtest::LogRecorder;

namespace {

class DebugLogTest : public ::testing::Test {
protected:
    // The instance is process-wide, so closing it here keeps state from passing to the next test.
    void TearDown() override { LogRecorder::CloseLog(); }
    DebugLog& log = DebugLog::Instance();
    LogRecorder recorder;
};

// Rebuilds the header that BuildHeader writes for the fixed clock's time, using the IDs of the
// test thread that traces.
std::u16string Prefix(const char16_t* tag, const std::u16string& module = u"Test") {
    std::u16string ids;
    VxCommon::String::Format(ids, u"%04x:%04x", GetCurrentProcessId(), GetCurrentThreadId());
    return u"03/02/2026 04:05:06.007 " + ids + u" " + tag + u" <" + module + u"> ";
}

// Nothing has been opened since the last TearDown, so the log is closed: the call returns false
// and the last error stays as set.
TEST_F(DebugLogTest, ClosedLogWritesNothingAndReturnsFalse) {
    SetLastError(1234);
    EXPECT_FALSE(VXLOG(VxCommon::kLogError, u"*** not written"));
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_FALSE(log.IsInitialized());
    EXPECT_TRUE(recorder.Lines().empty());
}

TEST_F(DebugLogTest, DisabledLogWritesNothingAndReturnsTrue) {
    // Opened disabled, the log is marked open at once, and Attach never loads the library.
    ASSERT_TRUE(log.Open(u"Test", LogRecorder::RecorderFolder(), false, 0x100));
    EXPECT_TRUE(log.IsInitialized());
    EXPECT_TRUE(VXLOG(VxCommon::kLogError, u"*** not written"));
    EXPECT_EQ(recorder.InitializeCalls(), 0) << "a disabled log loads no trace library";
    EXPECT_TRUE(recorder.Lines().empty());
}

TEST_F(DebugLogTest, LineFormatIsExact) {
    ASSERT_TRUE(LogRecorder::OpenLog(0x100));
    // clang-format off
    const ULONG line = __LINE__; VXLOG(VxCommon::kLogError, u"*** Handler::StartService() - Current Service State is not Stopped. [%d]", 2);
    // clang-format on
    const auto lines = recorder.Lines();
    ASSERT_EQ(lines.size(), 1u);
    std::u16string source;
    VxCommon::String::Format(source, u"VxComn_DebugLog_test.cpp(%lu)", line);
    EXPECT_EQ(lines[0], Prefix(u"!!!") + u"*** Handler::StartService() - Current Service State is not Stopped. [2] - " +
                            source + u"\r\n");
    // The library receives the same SYSTEMTIME that was written into the line.
    const SYSTEMTIME st = recorder.Time(0);
    EXPECT_EQ(st.wYear, 2026);
    EXPECT_EQ(st.wMilliseconds, 7) << "the library gets the time written into the line";
}

TEST_F(DebugLogTest, LevelTagsAndMask) {
    struct Case {
        ULONG level;
        const char16_t* tag;
    };
    const Case kCases[] = {{1, u".w."},       {0x10, u"@@@"}, {0x100, u"!!!"}, {0x1000, u"+++"},
                           {0x10000, u"###"}, {0x2, u"???"},  {0x11, u"???"}};
    ASSERT_TRUE(LogRecorder::OpenLog(0xFFFFFFFF));
    for (const auto& c : kCases) {
        recorder.Clear();
        EXPECT_TRUE(log.Trace("f.cpp", 1, c.level, u"m"));
        const auto lines = recorder.Lines();
        ASSERT_EQ(lines.size(), 1u) << c.level;
        EXPECT_EQ(lines[0], Prefix(c.tag) + u"m - f.cpp(1)\r\n") << c.level;
    }

    // Mask 0x11 writes levels 0x1 and 0x10. Level 0x100 is masked, so its call returns false.
    ASSERT_TRUE(LogRecorder::OpenLog(0x11));
    recorder.Clear();
    EXPECT_TRUE(log.Trace("f.cpp", 1, 0x1, u"trace"));
    EXPECT_TRUE(log.Trace("f.cpp", 2, 0x10, u"detail"));
    EXPECT_FALSE(log.Trace("f.cpp", 3, 0x100, u"*** failure"));
    EXPECT_EQ(recorder.Messages(), (std::vector<std::u16string>{u"trace", u"detail"}));
}

TEST_F(DebugLogTest, SourcePathLosesItsFolders) {
    ASSERT_TRUE(LogRecorder::OpenLog(0x100));
    // Both kinds of separator are stripped, leaving only the file name.
    log.Trace("C:\\src\\framework\\Frwk_Utility.cpp", 12, 0x100, u"x");
    log.Trace("/src/common/VxComn_Registry.cpp", 34, 0x100, u"y");
    const auto lines = recorder.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(u"x - Frwk_Utility.cpp(12)\r\n"), std::u16string::npos);
    EXPECT_NE(lines[1].find(u"y - VxComn_Registry.cpp(34)\r\n"), std::u16string::npos);
}

TEST_F(DebugLogTest, LongMessageIsWrittenWhole) {
    ASSERT_TRUE(LogRecorder::OpenLog(0x100));
    const std::u16string text(700, u'z');
    // A long message is appended without truncation.
    log.Trace("f.cpp", 1, 0x100, u"%s", text);
    const auto messages = recorder.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], text);
}

TEST_F(DebugLogTest, TraceAndDumpKeepTheCallersLastError) {
    ASSERT_TRUE(LogRecorder::OpenLog(0x100));
    const BYTE bytes[4] = {1, 2, 3, 4};
    // Zero is included, so restoring the error is shown to be more than leaving a nonzero code
    // alone.
    for (DWORD code : {0u, 5u, 0xDEADu}) {
        SetLastError(code);
        log.Trace("f.cpp", 1, 0x100, u"written");
        EXPECT_EQ(GetLastError(), code);
        // The masked call returns from SilentResult before its argument is formatted.
        log.Trace("f.cpp", 1, 0x1, u"masked");
        EXPECT_EQ(GetLastError(), code);
        log.DumpMemory("f.cpp", 1, 0x100, bytes, sizeof bytes);
        EXPECT_EQ(GetLastError(), code);
    }
}

TEST_F(DebugLogTest, DumpOfSixteenBytesEndsWithAPaddingRow) {
    ASSERT_TRUE(LogRecorder::OpenLog(0x10));
    BYTE bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<BYTE>(0x41 + i);  // 'A'..'P'
    bytes[3] = 0x00;
    bytes[4] = 0x7F;
    // Sixteen bytes give two rows, the second all padding. Bytes 0x00 and 0x7F print as '.'.
    ASSERT_TRUE(log.DumpMemory("d.cpp", 9, 0x10, bytes, sizeof bytes));
    const auto lines = recorder.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::u16string expected = Prefix(u"@@@") + u">>> dump memory - d.cpp(9)\r\n" +
                                    u" 41 42 43 00 7f 46 47 48 49 4a 4b 4c 4d 4e 4f 50   ABC..FGHIJKLMNOP\r\n" +
                                    std::u16string(16 * 3, u' ') + u"   " + std::u16string(16, u' ') + u"\r\n";
    EXPECT_EQ(lines[0], expected);
}

TEST_F(DebugLogTest, DumpOfTwoThousandBytesIsCutAt1800) {
    ASSERT_TRUE(LogRecorder::OpenLog(0x10));
    std::vector<BYTE> bytes(2000, 0x2E);
    // Every byte is 0x2E, so each shown byte appears as the cell " 2e", and padding cells never
    // match.
    ASSERT_TRUE(log.DumpMemory("d.cpp", 9, 0x10, bytes.data(), bytes.size()));
    const auto lines = recorder.Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::u16string& text = lines[0];
    EXPECT_NE(text.find(u">>> dump memory??? size too big, dump 1800 bytes only! - d.cpp(9)\r\n"),
              std::u16string::npos);
    size_t rows = 0, bytesShown = 0;
    // Rows are counted from the end of the header's CRLF; each row's first 48 units are its hex
    // cells.
    for (size_t pos = text.find(u"\r\n") + 2; pos < text.size(); pos = text.find(u"\r\n", pos) + 2) {
        ++rows;
        const std::u16string row = text.substr(pos, 16 * 3);
        for (size_t i = 0; i < 16; ++i)
            if (row.substr(i * 3, 3) == u" 2e") ++bytesShown;
    }
    // 1800 / 16 = 112 rows, plus one more for the last 8 bytes.
    EXPECT_EQ(rows, 1800u / 16 + 1);
    EXPECT_EQ(bytesShown, 1800u);
}

TEST_F(DebugLogTest, DumpRefusesNullAndEmpty) {
    ASSERT_TRUE(LogRecorder::OpenLog(0x10));
    const BYTE b = 1;
    // These are refused before the settings check, so no line is written.
    EXPECT_FALSE(log.DumpMemory("d.cpp", 1, 0x10, nullptr, 4));
    EXPECT_FALSE(log.DumpMemory("d.cpp", 1, 0x10, &b, 0));
    EXPECT_TRUE(recorder.Lines().empty());
}

TEST_F(DebugLogTest, OpenFailsWithoutAUsableLibrary) {
    log.SetClock(&vxtest::FixedClock);
    // A folder without the library fails to load, and the log stays closed.
    EXPECT_FALSE(log.Open(u"Test", vxtest::BinaryFolder() + u"no-such-folder", true, 0x100));
    EXPECT_FALSE(log.IsInitialized());
    EXPECT_FALSE(VXLOG(VxCommon::kLogError, u"*** x"));

    // Two of the three entry points: loads, but is not a trace library.
    EXPECT_FALSE(log.Open(u"Test", vxtest::BinaryFolder() + u"partial", true, 0x100));
    EXPECT_FALSE(log.IsInitialized());

    // The recorder returns a failure from its initialize entry point, so Attach unloads it.
    recorder.Refuse(true);
    EXPECT_FALSE(log.Open(u"Test", LogRecorder::RecorderFolder(), true, 0x100));
    EXPECT_FALSE(log.IsInitialized());
    recorder.Refuse(false);
}

TEST_F(DebugLogTest, ConfigRecordAndUninitialize) {
    ASSERT_TRUE(LogRecorder::OpenLog(0x100, u"Orvexdal"));
    const BYTE* record = recorder.Config();
    // Offset 4 holds the year; offset 18 = 4 + 7 × 2 holds the milliseconds.
    EXPECT_EQ(record[4] | record[5] << 8, 2026) << "read time, year";
    EXPECT_EQ(record[18] | record[19] << 8, 7) << "read time, milliseconds";
    const char16_t name[] = u"Orvexdal";
    // The module name starts at offset 28; nine units include the terminator.
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(record[28 + 2 * i] | record[29 + 2 * i] << 8, name[i]);

    const int before = recorder.UninitializeCalls();
    // Closing calls the library's uninitialize entry exactly once.
    EXPECT_TRUE(log.Uninitialize());
    EXPECT_EQ(recorder.UninitializeCalls(), before + 1);
    EXPECT_FALSE(log.IsInitialized());
    EXPECT_FALSE(VXLOG(VxCommon::kLogError, u"*** after close"));
    EXPECT_FALSE(log.Uninitialize()) << "closing a closed log";
}

TEST_F(DebugLogTest, RunTimeFormatMismatchIsMarkedNotUndefined) {
    ASSERT_TRUE(LogRecorder::OpenLog(0x100));
    const VxCommon::String::FormatArg args[] = {VxCommon::String::MakeFormatArg(5)};
    // A number given for "%s" fails at run time. The marker and the raw format are written
    // instead, and the hand-over still succeeds.
    EXPECT_TRUE(log.TraceV("f.cpp", 1, 0x100, u"%s", VxCommon::String::ArgList{args, 1}));
    const auto messages = recorder.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], u"<format does not match its arguments> %s");
}

TEST_F(DebugLogTest, ScopeWritesEnterAndLeave) {
    ASSERT_TRUE(LogRecorder::OpenLog(0x1));
    { VXLOG_SCOPE(u"Handler::StartService()"); }
    EXPECT_EQ(recorder.Messages(),
              (std::vector<std::u16string>{u"[Enter] Handler::StartService()", u"[Leave] Handler::StartService()"}));
}

bool InServiceSession() { return true; }
bool InInteractiveSession() { return false; }

// Opening the log from its settings: a real registry store (or INI file), the recorder as the
// trace library, and the record's bytes compared with one built here independently. Each case
// runs as the service session's process and as an interactive one.
class DebugLogSettingsTest : public ::testing::TestWithParam<bool> {
protected:
    // Each test gets its own key path, the session answer comes from the parameter, and the clock
    // is fixed.
    void SetUp() override {
        m_path = vxtest::UniqueTestKeyPath("debuglog");
        m_bService = GetParam();
        log.SetSessionQuery(m_bService ? &InServiceSession : &InInteractiveSession);
        log.SetClock(&vxtest::FixedClock);
    }
    void TearDown() override {
        LogRecorder::CloseLog();
        // Clearing the query returns later tests to the platform's answer.
        log.SetSessionQuery(nullptr);
        vxtest::DeleteKeyTree(HKEY_CURRENT_USER, m_path);
    }
    const char16_t* Subkey() const { return m_bService ? u"ServiceSession" : u"InteractiveSession"; }
    // Storage type 0 is the registry.
    VxCommon::Storage::Key RegistryKey() const { return {kRegistry, HKEY_CURRENT_USER, m_path.c_str()}; }
    // The value is written below the session's subkey, which is created if needed.
    void Set(const std::u16string& name, DWORD value) {
        VxCommon::Storage::Registry r;
        r.Create(RegistryKey(), Subkey());
        r.SetValue(name, value);
        r.Close(false);
    }
    void Set(const std::u16string& name, const std::u16string& value) {
        VxCommon::Storage::Registry r;
        r.Create(RegistryKey(), Subkey());
        r.SetValue(name, value);
        r.Close(false);
    }
    bool Initialize(const VxCommon::Storage::Key& key) {
        return log.Initialize(u"Orvexdal", key, LogRecorder::RecorderFolder());
    }

    static constexpr DWORD kRegistry = 0;
    DebugLog& log = DebugLog::Instance();
    LogRecorder recorder;
    std::u16string m_path;
    bool m_bService = false;
};

// The record as the trace library must receive it, built byte by byte.
struct ExpectedRecord {
    std::array<BYTE, 2148> bytes{};
    void Word(size_t offset, unsigned value) {
        bytes[offset] = static_cast<BYTE>(value);
        bytes[offset + 1] = static_cast<BYTE>(value >> 8);
    }
    void Text(size_t offset, const std::u16string& text) {
        for (size_t i = 0; i < text.size(); ++i) Word(offset + 2 * i, text[i]);
    }
    ExpectedRecord(bool service, const std::u16string& module) {
        bytes[0] = service ? 1 : 0;
        // The fixed clock's fields in SYSTEMTIME order, at offsets 4 to 18.
        const unsigned time[8] = {2026, 2, 2, 3, 4, 5, 6, 7};  // FixedClock
        for (int i = 0; i < 8; ++i) Word(4 + 2 * i, time[i]);
        Text(28, module);
    }
};

// ASSERT stops at the first differing byte and reports its offset.
void ExpectRecord(const BYTE* actual, const ExpectedRecord& expected) {
    for (size_t i = 0; i < expected.bytes.size(); ++i)
        ASSERT_EQ(actual[i], expected.bytes[i]) << "record byte at offset " << i;
}

TEST_P(DebugLogSettingsTest, EverySettingReachesItsOffset) {
    // The folder already exists and needs no expansion, so it reaches the record unchanged in both
    // sessions.
    const std::u16string folder = pal::FromUtf8(vxtest::MakeTempFolder("logdir"));
    Set(u"Enable", 1);
    Set(u"Level", 0x11);
    Set(u"LogProcess", 0x01020304);
    Set(u"LogUnitType", 2);
    Set(u"LogFolder", folder);
    Set(u"LogPrefix", u"pre");
    Set(u"LogFile", u"f\u00e9");
    Set(u"LogExtension", u"txt");
    // Any nonzero value is stored as 1.
    Set(u"Robust", 9);
    Set(u"Debugger", 1);
    ASSERT_TRUE(Initialize(RegistryKey()));
    EXPECT_TRUE(log.IsEnabled());
    EXPECT_EQ(log.GetLevelMask(), 0x11u);

    ExpectedRecord expected(m_bService, u"Orvexdal");
    expected.bytes[1] = 1;  // Robust
    expected.bytes[2] = 1;  // Debugger
    // LogProcess at offset 20 is written low word first.
    expected.Word(20, 0x0304);
    expected.Word(22, 0x0102);
    expected.Word(24, 2);
    expected.Text(92, folder);
    expected.Text(612, u"pre");
    expected.Text(1124, u"f\u00e9");
    expected.Text(1636, u"txt");
    ExpectRecord(recorder.Config(), expected);

    // Mask 0x11 writes the detail line and masks the error line.
    EXPECT_TRUE(VXLOG(VxCommon::kLogDetail, u"detail"));
    EXPECT_FALSE(VXLOG(VxCommon::kLogError, u"*** masked"));
    EXPECT_EQ(recorder.Messages(), std::vector<std::u16string>{u"detail"});
    std::filesystem::remove_all(pal::ToUtf8(folder));
}

TEST_P(DebugLogSettingsTest, WithoutSettingsTheLogIsOpenAndSilent) {
    // With no subkey, the read fails at once. The defaults leave the log open but disabled, with
    // mask 0x100.
    ASSERT_TRUE(Initialize(RegistryKey()));
    EXPECT_TRUE(log.IsInitialized());
    EXPECT_FALSE(log.IsEnabled());
    EXPECT_EQ(log.GetLevelMask(), 0x100u);
    EXPECT_TRUE(VXLOG(VxCommon::kLogError, u"*** not written"));
    EXPECT_EQ(recorder.InitializeCalls(), 0);
    EXPECT_TRUE(recorder.Lines().empty());
}

TEST_P(DebugLogSettingsTest, AMissingValueEndsTheReadingAndKeepsWhatWasRead) {
    Set(u"Enable", 1);
    // Because "Level" is missing, its query throws: Enable stays read, the mask keeps its default,
    // and the prefix field stays zero.
    Set(u"LogPrefix", u"never read");  // comes after the missing "Level"
    ASSERT_TRUE(Initialize(RegistryKey()));
    EXPECT_TRUE(log.IsEnabled());
    EXPECT_EQ(log.GetLevelMask(), 0x100u);
    ExpectRecord(recorder.Config(), ExpectedRecord(m_bService, u"Orvexdal"));
}

TEST_P(DebugLogSettingsTest, IniFileGivesItsDefaultsForMissingEntries) {
    const std::string folder = vxtest::MakeTempFolder("logini");
    const std::u16string folderW = pal::FromUtf8(folder);
    // The section has no Level entry, yet LogFile after it is still read. Missing INI entries give
    // their defaults instead of ending the reading.
    std::ofstream(folder + "/log.ini") << "[" << pal::ToUtf8(Subkey()) << "]\nEnable=1\nLogFile=one\n";
    ASSERT_TRUE(Initialize(VxCommon::Storage::Key(1, folderW.c_str(), u"log.ini")));
    EXPECT_EQ(log.GetLevelMask(), 0x100u);
    ExpectedRecord expected(m_bService, u"Orvexdal");
    // The prefix and extension defaults from LoadConfiguration appear here because those entries
    // are missing.
    expected.Text(612, u"qlb");
    expected.Text(1124, u"one");
    expected.Text(1636, u"log");
    ExpectRecord(recorder.Config(), expected);
    std::filesystem::remove_all(folder);
}

TEST_P(DebugLogSettingsTest, UnknownStorageTypeFails) {
    Set(u"Enable", 1);
    // Type 2 has no storage, so Initialize fails before any flag is stored.
    EXPECT_FALSE(log.Initialize(u"Orvexdal", VxCommon::Storage::Key(2, HKEY_CURRENT_USER, m_path.c_str()),
                                LogRecorder::RecorderFolder()));
    EXPECT_FALSE(log.IsInitialized());
    EXPECT_EQ(recorder.InitializeCalls(), 0);
}

TEST_P(DebugLogSettingsTest, AnUnusableLibraryLeavesTheLogClosed) {
    Set(u"Enable", 1);
    Set(u"Level", 0x100);
    const std::u16string kFolders[] = {vxtest::BinaryFolder() + u"no-such-folder", vxtest::BinaryFolder() + u"partial",
                                       LogRecorder::RecorderFolder()};
    // The three folders in turn cover a missing library, a library lacking an entry point, and one
    // that refuses to initialise.
    recorder.Refuse(true);  // the last folder holds the recorder, refusing
    for (const auto& folder : kFolders) {
        EXPECT_FALSE(log.Initialize(u"Orvexdal", RegistryKey(), folder)) << pal::ToUtf8(folder);
        EXPECT_FALSE(log.IsInitialized());
        // The enabled flag is stored, but the snapshot lacks "initialized", so the call returns
        // false.
        EXPECT_FALSE(VXLOG(VxCommon::kLogError, u"*** not written"));
    }
    recorder.Refuse(false);
    EXPECT_TRUE(recorder.Lines().empty());
}

TEST_P(DebugLogSettingsTest, FolderIsExpandedAndCreatedOutsideTheServiceSession) {
    Set(u"Enable", 1);
    Set(u"Level", 0x100);
    Set(u"LogProcess", 0);
    Set(u"LogUnitType", 0);  // the reading stops at the first missing value
    Set(u"LogFolder", u"%localappdatalow%\\VxTest-" + pal::FromUtf8(std::to_string(GetCurrentProcessId())));
    ASSERT_TRUE(Initialize(RegistryKey()));
    const BYTE* record = recorder.Config();
    std::u16string folder;
    // Reads UTF-16 units from offset 92 up to the first zero unit.
    for (size_t i = 92; record[i] | record[i + 1]; i += 2)
        folder += static_cast<char16_t>(record[i] | record[i + 1] << 8);
    if (m_bService) {
        // In the service session, the lower-case placeholder stays as it was read.
        EXPECT_EQ(folder.substr(0, 18), u"%localappdatalow%\\") << "used as read";
    } else {
        // The expected folder is the expanded placeholder followed by the last path segment.
        EXPECT_EQ(folder, VxCommon::ExpandLogFolder(u"%LocalAppDataLow%") + folder.substr(folder.rfind(u'\\')));
        const DWORD attributes = GetFileAttributesW(pal::W(folder));
        EXPECT_TRUE(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
        std::u16string native = folder;
        // A path beginning with '/' has its backslashes turned into '/' before std::filesystem
        // removes the empty folder.
        if (native[0] == u'/')
            for (auto& c : native)
                if (c == u'\\') c = u'/';
        std::filesystem::remove(std::filesystem::path(native));
    }
}

// Names each instance after the session it imitates.
INSTANTIATE_TEST_SUITE_P(Sessions, DebugLogSettingsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "ServiceSession" : "InteractiveSession");
                         });

// Without a test's answer the session is the platform's: both builds report NT 6.1, so the
// process's session decides.
TEST(DebugLogSession, ThePlatformsSessionChoosesTheSettings) {
    DWORD session = 1;
    ASSERT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
    const bool service = session == 0;
    const std::u16string path = vxtest::UniqueTestKeyPath("debuglog");
    const VxCommon::Storage::Key key(0, HKEY_CURRENT_USER, path.c_str());
    VxCommon::Storage::Registry r;
    r.Create(key, service ? u"ServiceSession" : u"InteractiveSession");
    r.SetValue(u"Enable", DWORD{1});
    r.SetValue(u"Level", DWORD{0x10});
    r.Close(false);
    DebugLog& log = DebugLog::Instance();
    LogRecorder recorder;
    EXPECT_TRUE(log.Initialize(u"Orvexdal", key, LogRecorder::RecorderFolder()));
    EXPECT_TRUE(log.IsEnabled());
    EXPECT_EQ(log.GetLevelMask(), 0x10u);
    ASSERT_NE(recorder.Config(), nullptr);
    // Byte 0 of the record is 1 exactly when the process's session is 0.
    EXPECT_EQ(recorder.Config()[0], service ? 1 : 0);
    LogRecorder::CloseLog();
    vxtest::DeleteKeyTree(HKEY_CURRENT_USER, path);
}

TEST(DebugLogFolder, OnlyTheExactPlaceholderIsExpanded) {
    PWSTR known = nullptr;
    ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppDataLow, 0, nullptr, &known), S_OK);
    const std::u16string base = pal::U(known);
    CoTaskMemFree(known);
    struct Case {
        const char16_t* folder;
        std::u16string expanded;
    };
    // The placeholder in any case, followed by anything or nothing, is expanded. A different name,
    // a missing second '%', a longer name, a placeholder not at the start, and "" all stay
    // unchanged.
    const Case kCases[] = {
        {u"%LocalAppDataLow%", base},
        {u"%LOCALAPPDATALOW%\\Velmora\\Logs", base + u"\\Velmora\\Logs"},
        {u"%localAppDataLow%Logs", base + u"Logs"},
        {u"%LocalAppData%\\Logs", u"%LocalAppData%\\Logs"},
        {u"%LocalAppDataLow\\Logs", u"%LocalAppDataLow\\Logs"},
        {u"%LocalAppDataLowX%\\Logs", u"%LocalAppDataLowX%\\Logs"},
        {u"Logs\\%LocalAppDataLow%", u"Logs\\%LocalAppDataLow%"},
        {u"", u""},
    };
    for (const auto& c : kCases) EXPECT_EQ(VxCommon::ExpandLogFolder(c.folder), c.expanded) << pal::ToUtf8(c.folder);
}

TEST(DebugLogRecord, LongTextsAreCutAtACharacterBoundaryAndTerminated) {
    VxCommon::DebugLogConfig config;
    config.szModuleName = std::u16string(40, u'm');
    // 258 units of 'a' and then a surrogate pair make 260 units, while the folder field holds 259
    // units plus a terminator.
    config.szLogFolder = std::u16string(258, u'a') + u"\U0001F600";  // the pair would end at unit 260
    config.szLogPrefix = std::u16string(300, u'p');
    const auto bytes = config.Serialize();
    const auto unit = [&](size_t offset) { return bytes[offset] | bytes[offset + 1] << 8; };
    EXPECT_EQ(unit(28 + 2 * 30), u'm');
    // Forty units are cut to 31, followed by the terminator at offset 28 + 62.
    EXPECT_EQ(unit(28 + 2 * 31), 0) << "31 units and the terminator";
    EXPECT_EQ(unit(92 + 2 * 257), u'a');
    EXPECT_EQ(unit(92 + 2 * 258), 0) << "the high surrogate is not kept alone";
    EXPECT_EQ(unit(92 + 2 * 259), 0);
    EXPECT_EQ(unit(612 + 2 * 254), u'p');
    EXPECT_EQ(unit(612 + 2 * 255), 0);
    // Offset 1124 is the start of the file field, just past the prefix, which was cut to 255
    // units.
    EXPECT_EQ(unit(1124), 0) << "the next field starts untouched";
}

}  // namespace
