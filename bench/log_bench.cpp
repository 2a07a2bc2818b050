// Cost of a trace call that writes nothing (closed log, disabled log, masked level), of one
// that writes a line through the real VxDbg64, and of one the library refuses once a full disk
// has closed its log. Counts heap allocations per call: the silent
// paths must make none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>

#include "common/VxCommon/VxComn_DebugLog.h"

namespace {
std::atomic<long> g_allocations{0};
}

// The replacement pair below is matched; GCC cannot see that through the inlined calls.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using VxCommon::DebugLog;

std::u16string BinaryFolder() {
    char16_t path[4096];
    const DWORD n = GetModuleFileNameW(nullptr, pal::W(path), 4096);
    std::u16string folder(path, n);
    folder.resize(folder.find_last_of(u"\\/") + 1);
    return folder;
}

void RunTraces(benchmark::State& state) {
    const long before = g_allocations.load();
    const HRESULT hResult = static_cast<HRESULT>(0x80040204);
    for (auto _ : state) {
        bool written =
            VXLOG(VxCommon::kLogTrace, u"*** Handler::StoreValue() - this->OnStoreValue() failed. [0x%08x]", hResult);
        benchmark::DoNotOptimize(written);
    }
    state.counters["allocs/call"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before) /
                                                       static_cast<double>(state.iterations()));
}

void BM_TraceClosedLog(benchmark::State& state) {
    DebugLog::Instance().Uninitialize();
    RunTraces(state);
}

void BM_TraceDisabledLog(benchmark::State& state) {
    DebugLog::Instance().Uninitialize();
    DebugLog::Instance().Open(u"Bench", BinaryFolder(), false, 0x100);
    RunTraces(state);
    DebugLog::Instance().Uninitialize();
}

void BM_TraceMaskedLevel(benchmark::State& state) {
    DebugLog::Instance().Uninitialize();
    VxCommon::DebugLogConfig config;
    const auto folder = std::filesystem::temp_directory_path() / "vx-log-bench";
    config.szLogFolder = folder.u16string();
    config.szLogPrefix = u"bench";
    if (!DebugLog::Instance().Open(u"Bench", BinaryFolder(), true, 0x100, config)) {
        state.SkipWithError("VxDbg64 not found beside the benchmark");
        return;
    }
    RunTraces(state);  // level 1 against mask 0x100
    DebugLog::Instance().Uninitialize();
}

void BM_TraceWrittenLine(benchmark::State& state) {
    DebugLog::Instance().Uninitialize();
    VxCommon::DebugLogConfig config;
    const auto folder = std::filesystem::temp_directory_path() / "vx-log-bench";
    config.szLogFolder = folder.u16string();
    config.szLogPrefix = u"bench";
    if (!DebugLog::Instance().Open(u"Bench", BinaryFolder(), true, 0x1, config)) {
        state.SkipWithError("VxDbg64 not found beside the benchmark");
        return;
    }
    RunTraces(state);
    DebugLog::Instance().Uninitialize();
    std::filesystem::remove_all(folder);
}

// The trace library after a full disk closed its log (the file is the full device): each call
// formats its line and is refused at once, with no write.
void BM_TraceAfterAFullDisk(benchmark::State& state) {
    DebugLog::Instance().Uninitialize();
    const auto folder = std::filesystem::temp_directory_path() / "vx-log-bench-full";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::filesystem::create_symlink("/dev/full", folder / "full.log");
    VxCommon::DebugLogConfig config;
    config.szLogFolder = folder.u16string();
    config.szLogFile = u"full";
    if (!DebugLog::Instance().Open(u"Bench", BinaryFolder(), true, 0x1, config)) {
        state.SkipWithError("VxDbg64 not found beside the benchmark");
        return;
    }
    VXLOG(VxCommon::kLogTrace, u"the line that finds the disk full");
    RunTraces(state);
    DebugLog::Instance().Uninitialize();
    std::filesystem::remove_all(folder);
}

BENCHMARK(BM_TraceClosedLog);
BENCHMARK(BM_TraceDisabledLog);
BENCHMARK(BM_TraceMaskedLevel);
BENCHMARK(BM_TraceWrittenLine);
BENCHMARK(BM_TraceAfterAFullDisk);

}  // namespace

BENCHMARK_MAIN();
