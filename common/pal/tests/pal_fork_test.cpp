// POSIX only: the ids the layer keeps once read are read afresh in a forked child.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/pal/win32api.h"

namespace {

TEST(ProcessIds, AForkedChildSeesItsOwnIds) {
    ASSERT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));  // read and kept here
    ASSERT_EQ(GetCurrentThreadId(), static_cast<DWORD>(syscall(SYS_gettid)));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool own = GetCurrentProcessId() == static_cast<DWORD>(getpid()) &&
                         GetCurrentThreadId() == static_cast<DWORD>(syscall(SYS_gettid));
        _exit(own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

}  // namespace
