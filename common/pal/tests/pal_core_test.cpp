// Conformance of the platform layer's core calls. The same file runs against our POSIX layer
// and, in the Windows build, against the real API under Wine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/pal/tests/test_support.h"
#include "common/pal/win32api.h"

namespace {

// The step handshake forces the interleaving: the other thread sets 42 and parks, this thread sets
// 1234, and only then does the other thread read. If the last error were shared by the process,
// seenByOther would be 1234 instead of 42.
TEST(LastError, IsPerThread) {
    // Thread creation and joining may themselves set the last error (they do on Windows), so
    // both threads make their reads while the other is parked on a plain atomic.
    std::atomic<int> step{0};
    // seenByOther is a plain DWORD because join() orders the other thread's write before the
    // EXPECT that reads it.
    DWORD seenByOther = 0;
    std::thread other([&] {
        SetLastError(42);
        step = 1;
        while (step != 2) std::this_thread::yield();
        seenByOther = GetLastError();
        step = 3;
    });
    while (step != 1) std::this_thread::yield();
    SetLastError(1234);
    step = 2;
    while (step != 3) std::this_thread::yield();
    const DWORD seenHere = GetLastError();
    other.join();
    EXPECT_EQ(seenByOther, 42u);
    EXPECT_EQ(seenHere, 1234u);
}

// The owner enters twice, so the section is held with a count of two. Another thread's TryEnter
// must fail while it is held. It must succeed only after both leaves.
TEST(CriticalSection, IsReentrantForItsOwner) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    std::atomic<bool> otherGotIn{false};
    std::thread other([&] { otherGotIn = TryEnterCriticalSection(&cs) != FALSE; });
    other.join();
    EXPECT_FALSE(otherGotIn);
    // Both leaves are needed. After only one, the owner still holds the section and the `again`
    // thread would fail to enter.
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    std::thread again([&] {
        otherGotIn = TryEnterCriticalSection(&cs) != FALSE;
        // The second thread leaves whatever it entered, so DeleteCriticalSection runs on a section
        // nobody owns.
        if (otherGotIn) LeaveCriticalSection(&cs);
    });
    again.join();
    EXPECT_TRUE(otherGotIn);
    DeleteCriticalSection(&cs);
}

// Four threads each add 20000, giving 4 × 20000 = 80000. counter is a plain long, so any increment
// that ran outside exclusive ownership can lose an update and leave the total short.
TEST(CriticalSection, SerialisesIncrements) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
    DeleteCriticalSection(&cs);
}

TEST(Event, AutoResetReleasesOneWait) {
    // Auto-reset with an initial state of not signalled. A timeout of 0 polls the state without
    // blocking.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "auto-reset must clear the signal";
    EXPECT_TRUE(CloseHandle(event));
}

TEST(Event, ManualResetStaysSignalled) {
    // Manual reset, created already signalled. Successful waits do not consume the signal; only
    // ResetEvent clears it.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(event));
}

TEST(Event, TimeoutWaitsAtLeastTheTime) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
    // Only a lower bound is checked, so a slow machine cannot fail this test. The 5 ms margin
    // below 50 tolerates coarse timer resolution.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
    CloseHandle(event);
}

TEST(Event, WakesAWaitingThread) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD waitResult = WAIT_FAILED;
    std::thread waiter([&] { waitResult = WaitForSingleObject(event, INFINITE); });
    // The sleep lets the waiter block before SetEvent runs, so the test exercises a real wake. If
    // SetEvent came first, the auto-reset event would stay signalled and the wait would still
    // return WAIT_OBJECT_0.
    Sleep(20);
    SetEvent(event);
    waiter.join();
    EXPECT_EQ(waitResult, WAIT_OBJECT_0);
    CloseHandle(event);
}

TEST(Handles, UnknownHandlesFailWithInvalidHandle) {
    // This is a handle value that no call in this test created.
    HANDLE bogus = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ff0));
    // The last error is cleared before each call, so the following check sees what that call set
    // and not a leftover from an earlier one.
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(SetEvent(bogus));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(bogus));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// Only loose ranges are checked, because the actual values depend on when and where the test runs.
// wDayOfWeek counts from 0, so 6 is the largest valid value.
TEST(Identity, TimeAndIdsAreSane) {
    SYSTEMTIME st{};
    GetLocalTime(&st);
    EXPECT_GE(st.wYear, 2024);
    EXPECT_GE(st.wMonth, 1);
    EXPECT_LE(st.wMonth, 12);
    EXPECT_LE(st.wDayOfWeek, 6);
    EXPECT_LE(st.wHour, 23);
    EXPECT_LE(st.wMilliseconds, 999);
    EXPECT_NE(GetCurrentProcessId(), 0u);
    DWORD otherThread = GetCurrentThreadId();
    // The temporary thread is joined before the comparison, so reading otherThread afterwards is
    // ordered after its write.
    std::thread([&] { otherThread = GetCurrentThreadId(); }).join();
    EXPECT_NE(otherThread, GetCurrentThreadId());
}

// Loader ----------------------------------------------------------------------------------

std::vector<DWORD> g_reasons;
// Observe is a plain function pointer that carries no context, so the reasons it receives go to a
// global vector.
void Observe(DWORD reason) { g_reasons.push_back(reason); }

std::u16string TestLibPath() { return vxtest::BinaryFolder() + u"PalTestLib.dll"; }

TEST(Loader, MissingLibraryIsModNotFound) {
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(pal::W(vxtest::BinaryFolder() + u"NoSuchLibrary.dll")), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Loader, LoadsResolvesAndCallsDllMain) {
    const auto path = TestLibPath();
    HMODULE first = LoadLibraryW(pal::W(path));
    ASSERT_NE(first, nullptr) << GetLastError();
    // Loading the same path a second time returns the same handle and adds a reference. That is
    // why FreeLibrary is called twice further down.
    HMODULE second = LoadLibraryW(pal::W(path));
    EXPECT_EQ(first, second) << "the same library has one module handle";

    using Add = int (*)(int, int);
    auto add = pal::ProcAs<Add>(GetProcAddress(first, "PalTestAdd"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);

    auto attachCount = pal::ProcAs<int (*)()>(GetProcAddress(first, "PalTestAttachCount"));
    ASSERT_NE(attachCount, nullptr);
    EXPECT_EQ(attachCount(), 1) << "DllMain sees one process attach however often it is loaded";

    SetLastError(0);
    EXPECT_EQ(GetProcAddress(first, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // Names the library does not export itself are not found through it.
    EXPECT_EQ(GetProcAddress(first, "GetLastError"), nullptr);

    char16_t name[1024];
    // On success, n is the length without the terminator, so it sizes the std::u16string exactly.
    const DWORD n = GetModuleFileNameW(first, pal::W(name), 1024);
    ASSERT_GT(n, 0u);
    std::u16string file(name, n);
    EXPECT_NE(file.find(u"PalTestLib"), std::u16string::npos);

    auto setObserver = pal::ProcAs<void (*)(void (*)(DWORD))>(GetProcAddress(first, "PalTestSetObserver"));
    ASSERT_NE(setObserver, nullptr);
    setObserver(&Observe);
    // The vector is cleared after the observer is installed, so only reasons reported by the
    // FreeLibrary calls below are counted.
    g_reasons.clear();
    // Two loads mean two references. Freeing one leaves the library loaded, so no reason arrives.
    // The second free drops the last reference and must report exactly one DLL_PROCESS_DETACH.
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_TRUE(g_reasons.empty()) << "still loaded once";
    EXPECT_TRUE(FreeLibrary(first));
    ASSERT_EQ(g_reasons.size(), 1u);
    EXPECT_EQ(g_reasons[0], static_cast<DWORD>(DLL_PROCESS_DETACH));
}

TEST(Loader, ForwardSlashesAndCaseOfExtensionWork) {
    std::u16string path = TestLibPath();
    for (auto& c : path)
        if (c == u'\\') c = u'/';
    // The last four units are replaced, which relies on TestLibPath ending in ".dll" as it is
    // built above.
    path.replace(path.size() - 4, 4, u".DLL");
    HMODULE module = LoadLibraryW(pal::W(path));
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
