// Character-set expansion of a privacy configuration: 100 private texts of 5 to 40 characters
// in mixed scripts, each converted into every multibyte character set of the "CharSetEntry"
// table (23 bits), as one configuration build does. Reports milliseconds per configuration
// and the ratio to the 20 ms budget; the per-bit runs show where the time goes, and the raw
// ICU run is the floor the platform layer is measured against.
#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/privacy_texts.h"
#include "framework/service/layer/providers/orvexdal/CharSetConverter.h"

namespace {

constexpr DWORD kMultiByteBits[] = {
    0x00000002, 0x00000008, 0x00000010, 0x00000020, 0x00000040, 0x00000080, 0x00000100, 0x00000200,
    0x00000400, 0x00000800, 0x00001000, 0x00010000, 0x00020000, 0x00040000, 0x00080000, 0x00100000,
    0x00200000, 0x00400000, 0x00800000, 0x01000000, 0x02000000, 0x04000000, 0x08000000,
};
constexpr double kBudgetMs = 20.0;

using vxbench::Texts;

size_t ConvertConfiguration() {
    size_t bytes = 0;
    std::string out;
    for (const auto& text : Texts()) {
        CCharSetConverter converter(text);
        for (DWORD bit : kMultiByteBits)
            if (converter.ConvertToMB(bit, out)) bytes += out.size();
    }
    return bytes;
}

// Milliseconds per configuration and the share of the 20 ms budget, measured around the loop.
class BudgetReport {
public:
    explicit BudgetReport(benchmark::State& state) : m_state(state), m_start(std::chrono::steady_clock::now()) {}
    ~BudgetReport() {
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count() /
            static_cast<double>(std::max<benchmark::IterationCount>(m_state.iterations(), 1));
        m_state.counters["ms_per_config"] = ms;
        m_state.counters["of_budget"] = ms / kBudgetMs;
    }

private:
    benchmark::State& m_state;
    std::chrono::steady_clock::time_point m_start;
};

// The host thread has converted before: its converters are open.
void BM_Configuration(benchmark::State& state) {
    ConvertConfiguration();  // this thread's converters are open before timing starts
    BudgetReport report(state);
    for (auto _ : state) benchmark::DoNotOptimize(ConvertConfiguration());
}
BENCHMARK(BM_Configuration)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fresh host thread: every converter is opened on the way (thread start included).
void BM_ConfigurationOnNewThread(benchmark::State& state) {
    BudgetReport report(state);
    for (auto _ : state) {
        size_t bytes = 0;
        std::thread worker([&] { bytes = ConvertConfiguration(); });
        worker.join();
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_ConfigurationOnNewThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// One character set for all 100 texts.
void BM_CharSet(benchmark::State& state) {
    const DWORD bit = static_cast<DWORD>(state.range(0));
    state.SetLabel("code page " + std::to_string(CCharSetConverter::CodePageOf(bit)));
    std::string out;
    for (auto _ : state) {
        for (const auto& text : Texts()) {
            CCharSetConverter converter(text);
            benchmark::DoNotOptimize(converter.ConvertToMB(bit, out));
        }
    }
}
BENCHMARK(BM_CharSet)->Unit(benchmark::kMicrosecond)->Apply([](benchmark::internal::Benchmark* b) {
    for (DWORD bit : kMultiByteBits) b->Arg(bit);
});

// The floor: the ICU converters called directly, no Win32 layer, no trimming, no logging.
void BM_RawIcuConfiguration(benchmark::State& state) {
    static const char* const kNames[] = {
        "US-ASCII",    "UTF-8",       "ISO-8859-1",  "ISO-8859-2",  "ISO-8859-3", "ISO-8859-4",
        "ISO-8859-5",  "ISO-8859-6",  "ISO-8859-7",  "ISO-8859-8",  "ISO-8859-9", "ISO-8859-15",
        "ISO-2022-JP", "ISO-2022-KR", "ISO-2022-CN", "ISO-2022-CN", "EUC-JP",     "EUC-KR",
        "Big5",        "Shift_JIS",   "Big5",        "GB2312",      "HZ",
    };
    std::vector<UConverter*> converters;
    for (const char* name : kNames) {
        UErrorCode err = U_ZERO_ERROR;
        converters.push_back(ucnv_open(name, &err));
    }
    char buffer[512];
    BudgetReport report(state);
    for (auto _ : state) {
        size_t bytes = 0;
        for (const auto& text : Texts())
            for (UConverter* c : converters) {
                UErrorCode err = U_ZERO_ERROR;
                bytes += static_cast<size_t>(
                    ucnv_fromUChars(c, buffer, sizeof buffer, text.data(), static_cast<int32_t>(text.size()), &err));
            }
        benchmark::DoNotOptimize(bytes);
    }
    for (UConverter* c : converters) ucnv_close(c);
}
BENCHMARK(BM_RawIcuConfiguration)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
