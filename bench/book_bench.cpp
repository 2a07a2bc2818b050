// What the block book adds to each data-carrying request the ICAP service decides: the hold
// lookup in the shared SQLite book (with 1,000 clients on record, as a busy household or small
// office never reaches), recording a held request, recording a block with its escalation, and
// the flood rule's count on typical bodies. Compare the lookup with the scan itself (scanner_bench,
// engine_bench: tens of microseconds per request) and the chain's per-request cost (about 500 µs
// at 2,000 requests/s on two cores).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <string>

#include "host/book/block_book.h"
#include "host/book/item_shape.h"

namespace {

const int64_t kNow = 1'800'000'000;

std::string Folder() {
    static const std::string folder = [] {
        char dir[] = "/var/tmp/vx-book-bench-XXXXXX";
        return std::string(mkdtemp(dir));
    }();
    return folder;
}

book::BlockBook& Book() {
    static book::BlockBook* book = [] {
        auto* b = new book::BlockBook(Folder() + "/book.db", {});
        // 1,000 clients with a block each, half of them still held.
        for (int i = 0; i < 1000; ++i)
            b->RecordBlock(
                {kNow - (i % 2 ? 10 : 100000), "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                 "www.s" + std::to_string(i) + ".test", "s" + std::to_string(i) + ".test", "Phone", "POST",
                 book::Answer::kBlock},
                "HTTP/1.1 301 Moved Permanently\r\nLocation: http://blocked.orvexdal.invalid/x\r\n");
        return b;
    }();
    return *book;
}

void BM_Lookup_NotHeld(benchmark::State& state) {
    auto& book = Book();
    for (auto _ : state) benchmark::DoNotOptimize(book.Check("192.0.2.99", "shop.example", kNow));
}
BENCHMARK(BM_Lookup_NotHeld);

void BM_Lookup_Held(benchmark::State& state) {
    auto& book = Book();
    for (auto _ : state) benchmark::DoNotOptimize(book.Check("10.1.0.1", "shop.example", kNow));
}
BENCHMARK(BM_Lookup_Held);

void BM_RecordHeld(benchmark::State& state) {
    auto& book = Book();
    for (auto _ : state)
        book.Record({kNow, "10.1.0.1", "www.shop.example", "shop.example", "Phone", "POST", book::Answer::kLockout});
}
BENCHMARK(BM_RecordHeld);

void BM_RecordBlock(benchmark::State& state) {
    auto& book = Book();
    int64_t n = 0;
    for (auto _ : state)
        book.RecordBlock(
            {kNow + n++, "10.2.0.1", "www.shop.example", "shop.example", "Phone", "POST", book::Answer::kBlock},
            "HTTP/1.1 301 Moved Permanently\r\n");
}
BENCHMARK(BM_RecordBlock);

const std::vector<book::ItemShape> kShapes = {{"Phone", 7, 0, 0}, {"Card", 16, 0, 0}, {"Name", 0, 2, 11}};

std::string FormPost() {
    return "name=Jo&comment=Thanks+for+the+quick+delivery%2C+order+48213377+arrived+on+2026-12-12&rating=5&page=2";
}

std::string JsonBody(size_t records) {
    std::ostringstream out;
    out << "{\"items\":[";
    for (size_t i = 0; i < records; ++i)
        out << (i ? "," : "") << "{\"id\":" << 48213377 + i * 13
            << ",\"created\":\"2026-12-13T10:15:00Z\",\"title\":\"Item " << i << " of the order\"}";
    out << "]}";
    return out.str();
}

void BM_FloodRule_FormPost(benchmark::State& state) {
    const std::string body = FormPost();
    for (auto _ : state) benchmark::DoNotOptimize(book::Flooded(body, kShapes, 400));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FloodRule_FormPost);

void BM_FloodRule_Json64K(benchmark::State& state) {
    const std::string body = JsonBody(900);
    for (auto _ : state) benchmark::DoNotOptimize(book::Flooded(body, kShapes, 400));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FloodRule_Json64K);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(Folder());
    return 0;
}
