// AES-128-CBC throughput: our Rijndael against OpenSSL's libcrypto (AES-NI where the CPU has it),
// on 64-byte messages (what the product enciphers) and 64-KiB buffers. Each iteration is one
// whole message as the cipher converter runs it: set the key and vector, convert, finish.
// The ratios (ours / OpenSSL, by throughput) are printed after the table.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/VxCommon/VxComn_Rijndael.h"

using VxCommon::Cryptograph::Rijndael;

namespace {

// Both implementations use this same 16-byte AES-128 key, so each side does the same work.
const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// The CBC vector is set again at the start of every iteration, so each message is enciphered from
// the same starting state.
const unsigned char kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Fills a fixed pattern where byte i is (i * 31 + 7) mod 256; for example, byte 1 is 38. Both
// sizes used, 64 and 65536, are whole multiples of 16.
std::vector<BYTE> Input(size_t size) {
    std::vector<BYTE> in(size);
    for (size_t i = 0; i < size; ++i) in[i] = static_cast<BYTE>(i * 31 + 7);
    return in;
}

// Each iteration times one whole message: initialize with key and vector, convert, then
// uninitialize.
void Ours(benchmark::State& state, DWORD direction) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::vector<BYTE> in = Input(size);
    // The 16 spare bytes leave room for one extra block beyond the input.
    std::vector<BYTE> out(size + 16);
    Rijndael cipher;
    for (auto _ : state) {
        size_t written = 0;
        cipher.Initialize(direction, kKey, 16, Rijndael::kModeCbc, kIv, 16, nullptr);
        // A failed conversion marks the run as an error, and RatioReporter then leaves that run
        // out of the ratios.
        if (!cipher.Convert(in.data(), size, out.data(), out.size(), &written, nullptr)) state.SkipWithError("Convert");
        cipher.UnInitialize(nullptr);
        benchmark::DoNotOptimize(out.data());
        benchmark::DoNotOptimize(written);
    }
    // The bytes_per_second counter that RatioReporter reads comes from this total of iterations
    // times message size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The context is allocated once, outside the timed loop; each iteration only resets the key and
// vector and then converts.
void OpenSsl(benchmark::State& state, int encrypt) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::vector<BYTE> in = Input(size);
    std::vector<BYTE> out(size + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The cipher type is fixed here. The later init passes a null cipher, which keeps this type
    // and changes only the key and vector.
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, nullptr, nullptr, encrypt);
    for (auto _ : state) {
        int n1 = 0, n2 = 0;
        // Whole blocks and no padding block, as our cipher does for multiples of 16.
        EVP_CipherInit_ex(ctx, nullptr, nullptr, kKey, kIv, encrypt);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        // Final writes after the n1 bytes that Update produced. With whole blocks and no padding
        // it adds nothing.
        if (EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(size)) != 1 ||
            EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) != 1)
            state.SkipWithError("EVP");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Encrypt_Ours(benchmark::State& state) { Ours(state, Rijndael::kEncrypt); }
void BM_Encrypt_OpenSSL(benchmark::State& state) { OpenSsl(state, 1); }
void BM_Decrypt_Ours(benchmark::State& state) { Ours(state, Rijndael::kDecrypt); }
void BM_Decrypt_OpenSSL(benchmark::State& state) { OpenSsl(state, 0); }

// These arguments produce run names such as BM_Encrypt_Ours/65536, which are exactly the names
// PrintRatios looks up.
BENCHMARK(BM_Encrypt_Ours)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_Encrypt_OpenSSL)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_Decrypt_Ours)->Arg(64)->Arg(64 << 10);
BENCHMARK(BM_Decrypt_OpenSSL)->Arg(64)->Arg(64 << 10);

// Keeps the throughput of every run so the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the median stands for the name; otherwise the one run.
        for (const auto& run : runs) {
            if (run.error_occurred) continue;
            // A median result takes precedence. Once a name has a median, later single runs of
            // that name no longer overwrite its throughput.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            const auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            const std::string name = run.run_name.str();
            if (median || !m_fromMedian.count(name)) m_throughput[name] = it->second.value;
            if (median) m_fromMedian.insert(name);
        }
    }
    // Pairs our run and the OpenSSL run by name for each direction and size. A pair is skipped if
    // either run is missing or OpenSSL's throughput is zero; a ratio above 1 means ours is faster.
    void PrintRatios() const {
        std::printf("\nAES-128-CBC, ours / OpenSSL (%s), by throughput:\n", OpenSSL_version(OPENSSL_VERSION));
        for (const char* direction : {"Encrypt", "Decrypt"}) {
            for (const char* size : {"64", "65536"}) {
                const std::string ours = std::string("BM_") + direction + "_Ours/" + size;
                const std::string peer = std::string("BM_") + direction + "_OpenSSL/" + size;
                const auto a = m_throughput.find(ours), b = m_throughput.find(peer);
                if (a == m_throughput.end() || b == m_throughput.end() || b->second == 0) continue;
                std::printf("  %-8s %6s B: ours %8.1f MiB/s, OpenSSL %8.1f MiB/s, ratio %.3f\n", direction, size,
                            a->second / 1048576.0, b->second / 1048576.0, a->second / b->second);
            }
        }
    }

private:
    // Maps each run name to its bytes per second.
    std::map<std::string, double> m_throughput;
    // Holds the names whose throughput came from a median.
    std::set<std::string> m_fromMedian;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Exits with status 1, before any benchmark runs, if an argument is left unrecognized.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    // Every run goes through the reporter, so the ratios printed afterwards cover all of them.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
