// Last error, time, process and thread identity, sleeping.
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "common/pal/win32api.h"

namespace {
// Each thread keeps its own last error, as on Win32; a new thread starts at ERROR_SUCCESS.
thread_local DWORD t_lastError = ERROR_SUCCESS;

// Process and thread ids are asked for on every log line; each is a system call, so both are
// kept once read. A forked child reads them afresh.
constexpr DWORD kUnread = 0;
// Shared by every thread and accessed through relaxed atomics. 0 (kUnread) means the id has not
// been read yet.
DWORD g_processId = kUnread;
thread_local DWORD t_threadId = kUnread;

// Runs in the child after fork. The child has a new pid, and its single thread has a new tid, so
// both cached ids must be read again.
void ForgetIdsInChild() {
    g_processId = kUnread;
    t_threadId = kUnread;
}

const int g_forkHandler = pthread_atfork(nullptr, nullptr, &ForgetIdsInChild);

void FillSystemTime(const struct tm& tm, long nanoseconds, SYSTEMTIME* st) {
    st->wYear = static_cast<WORD>(tm.tm_year + 1900);
    st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    st->wDay = static_cast<WORD>(tm.tm_mday);
    st->wHour = static_cast<WORD>(tm.tm_hour);
    st->wMinute = static_cast<WORD>(tm.tm_min);
    // A leap second (tm_sec 60) is reported as 59, so wSecond stays within 0..59.
    st->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    st->wMilliseconds = static_cast<WORD>(nanoseconds / 1000000);
}
}  // namespace

extern "C" {

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime) {
    if (!lpSystemTime) return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    FillSystemTime(tm, ts.tv_nsec, lpSystemTime);
}

void WINAPI GetSystemTime(LPSYSTEMTIME lpSystemTime) {
    if (!lpSystemTime) return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    FillSystemTime(tm, ts.tv_nsec, lpSystemTime);
}

DWORD WINAPI GetTickCount(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic milliseconds, so clock changes do not affect it. The cast to DWORD wraps every
    // 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000);
}

DWORD WINAPI GetCurrentProcessId(void) {
    (void)g_forkHandler;
    // Threads that race on the first call each store the same getpid value, so a relaxed load and
    // store are enough.
    const DWORD id = __atomic_load_n(&g_processId, __ATOMIC_RELAXED);
    if (id != kUnread) return id;
    const DWORD read = static_cast<DWORD>(getpid());
    __atomic_store_n(&g_processId, read, __ATOMIC_RELAXED);
    return read;
}

DWORD WINAPI GetCurrentThreadId(void) {
    if (t_threadId == kUnread) t_threadId = static_cast<DWORD>(syscall(SYS_gettid));
    return t_threadId;
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    struct timespec ts;
    ts.tv_sec = dwMilliseconds / 1000;
    ts.tv_nsec = static_cast<long>(dwMilliseconds % 1000) * 1000000L;
    // When interrupted, nanosleep writes the time left into ts, so the loop sleeps only the
    // remainder; for example, Sleep(1500) starts as 1 s plus 500000000 ns.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // extern "C"
