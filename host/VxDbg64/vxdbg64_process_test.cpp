// POSIX only: two processes, each with its own handle and two threads, append to one file at
// once; a full disk closes the log; files are private and a link at their name is refused.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
// fail with the same error at once, even once there is room again. The child process runs out
// of room through its file size limit.
TEST(VxDbg64Processes, AFullDiskClosesTheLog) {
    const auto folder = std::filesystem::path(vxtest::MakeTempFolder("full"));
    VxCommon::DebugLogConfig config;
    config.szLogFolder = pal::FromUtf8(folder.string());
    config.szLogFile = u"full";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{0, RLIM_INFINITY};
        vxtest::TraceLibrary lib;
        void* handle = lib.Open(config);
        if (!handle || setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        const int first = lib.Trace(handle, {2026, 1, 1, 1, 0, 0, 0, 0}, u"no room\n");
        int failures = first == 0 ? 1 : 0;
        failures |= vxtest::OpenDescriptorsOf(folder / "full.log") == 0 ? 0 : 2;  // the file is let go
        limit.rlim_cur = RLIM_INFINITY;
        setrlimit(RLIMIT_FSIZE, &limit);
        failures |= lib.Trace(handle, {2026, 1, 1, 1, 0, 0, 0, 1}, u"room again\n") == first ? 0 : 4;
        lib.Close(handle);
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the line was written; 2: the file is still open; 4: a closed log wrote "
                                         "again or failed otherwise; 10: no handle";
    EXPECT_EQ(vxtest::ReadText(folder / "full.log"), "");
    std::filesystem::remove_all(folder);
}

// The log holds item names and URL paths: its folder and files are private whatever the umask,
// and a link that another account put at the day's file name closes the log instead of
// leading its lines into the link's target.
TEST(VxDbg64Processes, LogFilesArePrivateAndALinkAtTheirNameClosesTheLog) {
    const auto folder = std::filesystem::path(vxtest::MakeTempFolder("private"));
    const mode_t savedMask = umask(0);
    VxCommon::DebugLogConfig config;
    config.szLogFolder = pal::FromUtf8((folder / "logs" / "day").string());
    config.szLogPrefix = u"qlb";
    vxtest::TraceLibrary lib;
    void* handle = lib.Open(config);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(lib.Trace(handle, {2026, 3, 1, 2, 0, 0, 0, 0}, u"first day\n"), 0);
    const auto mode = [](const std::filesystem::path& path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    EXPECT_EQ(mode(folder / "logs"), 0700u);
    EXPECT_EQ(mode(folder / "logs" / "day"), 0700u);
    EXPECT_EQ(mode(folder / "logs" / "day" / "qlb20260302.log"), 0600u);

    const auto target = folder / "shadow";
    std::ofstream(target) << "root's own\n";
    std::filesystem::create_symlink(target, folder / "logs" / "day" / "qlb20260303.log");
    EXPECT_EQ(lib.Trace(handle, {2026, 3, 2, 3, 0, 0, 0, 0}, u"next day\n"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(lib.Trace(handle, {2026, 3, 2, 4, 0, 0, 0, 0}, u"a day later\n"), ERROR_ACCESS_DENIED)
        << "the log stays closed";
    lib.Close(handle);
    umask(savedMask);
    EXPECT_EQ(vxtest::ReadText(target), "root's own\n");
    EXPECT_EQ(vxtest::ReadText(folder / "logs" / "day" / "qlb20260302.log"), "first day\n");
    EXPECT_FALSE(std::filesystem::exists(folder / "logs" / "day" / "qlb20260304.log"));
    std::filesystem::remove_all(folder);
}

}  // namespace
