// The trace library through the real loader: file naming, roll-over by the lines' own time,
// failures, and writers that share a file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "common/VxCommon/VxComn_DebugLog.h"
#include "host/VxDbg64/vxdbg64_test_support.h"

namespace {

using vxtest::TraceLibrary;

// The logs subfolder is not made by the test, so the read below finds the file only if opening the
// log creates the folder; the name joins prefix and file name, "qlb" + "Orvexdal" + ".log".
TEST(VxDbg64, DebugLogLinesLandInTheNamedFile) {
    const auto folder = vxtest::MakeTempFolder("vxdbg");
    VxCommon::DebugLogConfig config;
    config.szLogFolder = std::filesystem::path(folder).u16string() + u"/logs";
    config.szLogPrefix = u"qlb";
    config.szLogFile = u"Orvexdal";
    config.szLogExtension = u"log";
    auto& log = VxCommon::DebugLog::Instance();
    ASSERT_TRUE(log.Open(u"Orvexdal", vxtest::BinaryFolder(), true, 0x110, config));
    // The %d is formatted into the line, and the non-ASCII characters, given as UTF-16, must reach
    // the file as their UTF-8 bytes.
    VXLOG(VxCommon::kLogError, u"*** first line [%d] \u00e9\U0001F600", 1);
    VXLOG(VxCommon::kLogTrace, u"masked");
    VXLOG(VxCommon::kLogDetail, u"*** second line");
    ASSERT_TRUE(log.Uninitialize());

    const std::string text = vxtest::ReadText(std::filesystem::path(folder) / "logs" / "qlbOrvexdal.log");
    // An error-level line is expected as "!!!", the module name in angle brackets, the formatted
    // text, then " - " and this source file's name; the detail line gets "@@@" instead.
    EXPECT_NE(text.find("!!! <Orvexdal> *** first line [1] \xC3\xA9\xF0\x9F\x98\x80 - vxdbg64_test.cpp("),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("@@@ <Orvexdal> *** second line - vxdbg64_test.cpp("), std::string::npos) << text;
    // The trace-level line must be absent, and only the two other lines may end in a newline.
    EXPECT_EQ(text.find("masked"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
    std::filesystem::remove_all(folder);
}

TEST(VxDbg64, FileNamesFollowTheSettings) {
    TraceLibrary lib;
    // SYSTEMTIME fields run year, month, day of week, day, hour, minute, second, milliseconds:
    // this is 2026-03-02 at 07:08, which the expected names carry as 20260302 and -07.
    const SYSTEMTIME at{2026, 3, 1, 2, 7, 8, 9, 10};
    const std::string pid = std::to_string(GetCurrentProcessId());
    struct Case {
        const char16_t* prefix;
        const char16_t* file;
        const char16_t* extension;
        DWORD process;
        DWORD unitType;
        std::string expected;
    };
    // Each expected name traces the rules: a non-empty file name replaces the date, unit type 1
    // appends "-HH" while 0, 2 and 77 give a daily name, a non-zero process value appends "_" and
    // the process id, and an empty extension becomes "log"; so {x, one, txt, 5, 1} gives
    // "xone_<pid>.txt", with no hour.
    const Case kCases[] = {
        {u"qlb", u"", u"log", 0, 0, "qlb20260302.log"}, {u"qlb", u"Orvexdal", u"log", 0, 0, "qlbOrvexdal.log"},
        {u"", u"", u"", 0, 0, "20260302.log"},          {u"x", u"", u"txt", 1, 0, "x20260302_" + pid + ".txt"},
        {u"x", u"", u"txt", 0, 1, "x20260302-07.txt"},  {u"x", u"", u"txt", 0, 2, "x20260302.txt"},
        {u"x", u"", u"txt", 0, 77, "x20260302.txt"},    {u"x", u"one", u"txt", 5, 1, "xone_" + pid + ".txt"},
    };
    for (const auto& c : kCases) {
        const auto folder = vxtest::MakeTempFolder("naming");
        VxCommon::DebugLogConfig config;
        config.szLogFolder = pal::FromUtf8(folder);
        config.szLogPrefix = c.prefix;
        config.szLogFile = c.file;
        config.szLogExtension = c.extension;
        config.dwLogProcess = c.process;
        config.dwLogUnitType = c.unitType;
        void* handle = lib.Open(config);
        ASSERT_NE(handle, nullptr) << c.expected;
        EXPECT_EQ(lib.Trace(handle, at, u"line\r\n"), 0);
        lib.Close(handle);
        // The sorted listing must hold exactly the one file, and its bytes must be the line as
        // given, "\r\n" included.
        EXPECT_EQ(vxtest::FileNames(folder), std::vector<std::string>{c.expected});
        EXPECT_EQ(vxtest::ReadText(std::filesystem::path(folder) / c.expected), "line\r\n");
        std::filesystem::remove_all(folder);
    }
}

TEST(VxDbg64, ANewFileForEachDayOrHourOfTheLines) {
    TraceLibrary lib;
    for (DWORD unitType : {0u, 1u}) {
        const auto folder = vxtest::MakeTempFolder("rollover");
        VxCommon::DebugLogConfig config;
        config.szLogFolder = pal::FromUtf8(folder);
        config.szLogPrefix = u"r";
        config.dwLogUnitType = unitType;
        void* handle = lib.Open(config);
        ASSERT_NE(handle, nullptr);
        // Only the lines' own times pick the file: a (22:59) and b (23:59) share the day file of
        // 2026-12-31 but not its hour files, and c at midnight opens the next day's or hour's
        // file.
        EXPECT_EQ(lib.Trace(handle, {2026, 12, 4, 31, 22, 59, 59, 999}, u"a\n"), 0);
        EXPECT_EQ(lib.Trace(handle, {2026, 12, 4, 31, 23, 59, 59, 999}, u"b\n"), 0);
        EXPECT_EQ(lib.Trace(handle, {2027, 1, 5, 1, 0, 0, 0, 0}, u"c\n"), 0);
        lib.Close(handle);
        if (unitType == 0) {
            EXPECT_EQ(vxtest::FileNames(folder), (std::vector<std::string>{"r20261231.log", "r20270101.log"}));
            EXPECT_EQ(vxtest::ReadText(std::filesystem::path(folder) / "r20261231.log"), "a\nb\n");
        } else {
            EXPECT_EQ(vxtest::FileNames(folder),
                      (std::vector<std::string>{"r20261231-22.log", "r20261231-23.log", "r20270101-00.log"}));
        }
        std::filesystem::remove_all(folder);
    }
}

TEST(VxDbg64, UnwritableFolderFailsTheCallNotTheCaller) {
    TraceLibrary lib;
    const auto folder = vxtest::MakeTempFolder("vxdbg");
    const auto blocker = std::filesystem::path(folder) / "file";
    std::ofstream(blocker) << "x";
    VxCommon::DebugLogConfig config;
    config.szLogFolder = (blocker / "sub").u16string();  // a folder below a plain file
    EXPECT_EQ(lib.Open(config), nullptr) << "no first file: refused";
    auto& log = VxCommon::DebugLog::Instance();
    // DebugLog::Open reports the library's refusal as false and leaves the log uninitialised.
    EXPECT_FALSE(log.Open(u"Orvexdal", vxtest::BinaryFolder(), true, 0x100, config));
    EXPECT_FALSE(log.IsInitialized());

    // A folder that goes away while the log is open: that line fails, the next day's too,
    // and writing resumes once the folder is back.
    const auto logs = std::filesystem::path(folder) / "logs";
    config.szLogFolder = logs.u16string();
    void* handle = lib.Open(config);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lib.Trace(handle, {2026, 5, 1, 1, 0, 0, 0, 0}, u"kept\n"), 0);
    std::filesystem::remove_all(logs);
    // A plain file at the folder's path keeps the library from making the folder again, so both
    // lines of the new day fail.
    std::ofstream(logs) << "not a folder";
    EXPECT_NE(lib.Trace(handle, {2026, 5, 2, 2, 0, 0, 0, 0}, u"lost\n"), 0);
    EXPECT_NE(lib.Trace(handle, {2026, 5, 2, 2, 0, 0, 0, 1}, u"lost\n"), 0);
    std::filesystem::remove(logs);
    std::filesystem::create_directory(logs);
    EXPECT_EQ(lib.Trace(handle, {2026, 5, 2, 2, 0, 0, 0, 2}, u"back\n"), 0);
    lib.Close(handle);
    // Only "back" is read: the first day's file went with the removed folder, and neither failed
    // line reached the day's file later.
    EXPECT_EQ(vxtest::ReadText(logs / "20260502.log"), "back\n");
    std::filesystem::remove_all(folder);
}

// Four threads on two handles (as two modules would) append to one file: every line arrives
// whole and once.
TEST(VxDbg64, ThreadsNeverTearALine) {
    TraceLibrary lib;
    const auto folder = vxtest::MakeTempFolder("threads");
    VxCommon::DebugLogConfig config;
    config.szLogFolder = pal::FromUtf8(folder);
    config.szLogFile = u"shared";
    // Two handles on the same settings share one file name; threads 0 and 2 write through the
    // first, 1 and 3 through the second (t % 2).
    void* handles[2] = {lib.Open(config), lib.Open(config)};
    ASSERT_TRUE(handles[0] && handles[1]);
    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                EXPECT_EQ(lib.Trace(handles[t % 2], {2026, 1, 1, 1, 0, 0, 0, 0}, vxtest::TestLine("t", t, i)), 0);
        });
    for (auto& thread : threads) thread.join();
    lib.Close(handles[0]);
    lib.Close(handles[1]);
    // Tag "t" with writers 0 to 3, each 500 lines: 2000 whole lines in all.
    vxtest::ExpectWholeLines(vxtest::ReadText(std::filesystem::path(folder) / "shared.log"), {{"t", kThreads}}, kLines);
    std::filesystem::remove_all(folder);
}

}  // namespace
