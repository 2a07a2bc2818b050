// Times the write and read patterns of one 100-item privacy configuration (registry_patterns.h)
// against whichever registry this build talks to: our SQLite store on POSIX, the real API on
// Windows (or under Wine). Prints "write_ms=<median> read_ms=<median>" and exits non-zero if
// any registry call failed. The anchor for the POSIX benchmark: scripts/bench-registry runs
// both builds and prints the ratios.
//
//   registry_timing [rounds]     (default 30)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/registry_patterns.h"

namespace {

template <class Pattern>
double MedianMs(int rounds, Pattern&& pattern, bool& ok) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        ok &= pattern();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const std::u16string path = pal::FromUtf8("Software\\VxBench\\" + std::to_string(GetCurrentProcessId()));
    bool ok = vxbench::WritePattern(HKEY_CURRENT_USER, path);  // warm-up: the key exists
    const double write = MedianMs(
        rounds, [&] { return vxbench::WritePattern(HKEY_CURRENT_USER, path); }, ok);
    ok &= vxbench::PrepareRead(HKEY_CURRENT_USER, path);
    const double read = MedianMs(
        rounds, [&] { return vxbench::ReadPattern(HKEY_CURRENT_USER, path); }, ok);
    RegDeleteKeyW(HKEY_CURRENT_USER, pal::W(path));
    std::printf("write_ms=%.3f read_ms=%.3f\n", write, read);
    if (!ok) std::fprintf(stderr, "a registry call failed\n");
    return ok ? 0 : 1;
}
