// POSIX only: two processes, each with its own handle and two threads, append to one file at
// once; a full disk closes the log.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "host/VxDbg64/vxdbg64_test_support.h"

namespace {

constexpr int kThreads = 2, kLines = 400;

// Each process writes kThreads x kLines lines tagged with its name; the child reports failure
// through its exit code.
bool WriteFrom(const std::string& tag, const VxCommon::DebugLogConfig& config) {
    vxtest::TraceLibrary lib;
    void* handle = lib.Open(config);
    if (!handle) return false;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i)
                if (lib.Trace(handle, {2026, 1, 1, 1, 0, 0, 0, 0}, vxtest::TestLine(tag, t, i)) != 0) ++failures;
        });
    for (auto& thread : threads) thread.join();
    lib.Close(handle);
    return failures == 0;
}

TEST(VxDbg64Processes, TwoProcessesNeverTearALine) {
    const auto folder = vxtest::MakeTempFolder("processes");
    VxCommon::DebugLogConfig config;
    config.szLogFolder = pal::FromUtf8(folder);
    config.szLogFile = u"shared";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(WriteFrom("child", config) ? 0 : 1);
    EXPECT_TRUE(WriteFrom("parent", config));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    vxtest::ExpectWholeLines(vxtest::ReadText(std::filesystem::path(folder) / "shared.log"),
                             {{"parent", kThreads}, {"child", kThreads}}, kLines);
    std::filesystem::remove_all(folder);
}

// The first line that cannot be written closes the log: the file is let go, and later lines
// fail with the same error at once, even once there is room again (here the link that led to
// the full device leads to a plain file).
TEST(VxDbg64Processes, AFullDiskClosesTheLog) {
    const auto folder = std::filesystem::path(vxtest::MakeTempFolder("full"));
    const auto link = folder / "full.log";
    std::filesystem::create_symlink("/dev/full", link);
    VxCommon::DebugLogConfig config;
    config.szLogFolder = pal::FromUtf8(folder.string());
    config.szLogFile = u"full";
    vxtest::TraceLibrary lib;
    void* handle = lib.Open(config);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lib.Trace(handle, {2026, 1, 1, 1, 0, 0, 0, 0}, u"no room\n"), ERROR_DISK_FULL);
    EXPECT_EQ(vxtest::OpenDescriptorsOf("/dev/full"), 0) << "the log file is still open";

    std::ofstream(folder / "room.log").flush();
    std::filesystem::remove(link);
    std::filesystem::create_symlink(folder / "room.log", link);
    EXPECT_EQ(lib.Trace(handle, {2026, 1, 1, 1, 0, 0, 0, 1}, u"room again\n"), ERROR_DISK_FULL);
    EXPECT_EQ(vxtest::ReadText(folder / "room.log"), "") << "a closed log wrote again";
    lib.Close(handle);
    std::filesystem::remove_all(folder);
}

}  // namespace
