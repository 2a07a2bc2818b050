// The registry traffic of one 100-item privacy configuration on the POSIX store (a temporary
// file on disk, as named by ORVEXDAL_REGISTRY; the benchmark makes one when it is unset).
// scripts/bench-registry runs this and the same patterns under Wine, and prints the ratios.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench/registry_patterns.h"

namespace {

const std::u16string kPath = u"Software\\VxBench\\Configuration";

void EnsureStore() {
    const char* configured = std::getenv("ORVEXDAL_REGISTRY");
    if (configured && configured[0]) return;
    // /var/tmp: on disk, so fsync costs what it costs for the real store.
    const auto folder = std::filesystem::path("/var/tmp") / ("vx-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(folder);
    setenv("ORVEXDAL_REGISTRY", (folder / "registry.db").c_str(), 1);
}

void BM_WriteConfiguration(benchmark::State& state) {
    EnsureStore();
    if (!vxbench::WritePattern(HKEY_CURRENT_USER, kPath)) state.SkipWithError("registry write failed");
    for (auto _ : state)
        if (!vxbench::WritePattern(HKEY_CURRENT_USER, kPath)) state.SkipWithError("registry write failed");
    state.counters["calls"] = 502;
}

void BM_ReadConfiguration(benchmark::State& state) {
    EnsureStore();
    if (!vxbench::PrepareRead(HKEY_CURRENT_USER, kPath)) state.SkipWithError("registry write failed");
    for (auto _ : state)
        if (!vxbench::ReadPattern(HKEY_CURRENT_USER, kPath)) state.SkipWithError("registry read failed");
    state.counters["calls"] = 403;
}

BENCHMARK(BM_WriteConfiguration)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadConfiguration)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
