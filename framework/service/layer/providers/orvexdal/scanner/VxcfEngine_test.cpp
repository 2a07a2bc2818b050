// The production engine against the reference: random key sets and texts built for heavy
// overlap, and many threads scanning one table while the candidate pool grows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framework/service/layer/providers/orvexdal/scanner/ScannerTestSupport.h"

using scantest::Key;
using scantest::Record;

namespace {

struct Workload {
    std::vector<Key> keys;
    std::vector<std::string> texts;
};

// Keys of 4 to 70 bytes over a small alphabet (some planted in the texts, some duplicated
// under another id, some prefixes or extensions of others) and texts full of near misses.
Workload RandomWorkload(std::mt19937& rng, const std::string& alphabet, size_t keyCount, size_t textCount) {
    auto pick = [&](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
    auto randomBytes = [&](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += alphabet[pick(0, alphabet.size() - 1)];
        return s;
    };
    Workload w;
    uint32_t nextId = uint32_t(pick(0, 1000));
    while (w.keys.size() < keyCount) {
        const size_t len = pick(0, 3) == 0 ? pick(4, 70) : pick(4, 9);
        std::string bytes;
        switch (pick(0, 3)) {
            case 0:  // the same bytes under a new id
                if (!w.keys.empty()) {
                    bytes = w.keys[pick(0, w.keys.size() - 1)].bytes;
                    break;
                }
                [[fallthrough]];
            case 1:  // a prefix or an extension of another key
                if (!w.keys.empty()) {
                    const std::string& other = w.keys[pick(0, w.keys.size() - 1)].bytes;
                    bytes = pick(0, 1) ? other.substr(0, std::max<size_t>(4, pick(4, other.size())))
                                       : other + randomBytes(pick(1, 5));
                    break;
                }
                [[fallthrough]];
            default: bytes = randomBytes(len);
        }
        w.keys.push_back({nextId, bytes.substr(0, 70)});
        nextId += uint32_t(pick(1, 3));
    }
    for (size_t t = 0; t < textCount; ++t) {
        std::string text;
        const size_t target = pick(0, 3) == 0 ? pick(0, 8) : pick(9, 400);
        while (text.size() < target) {
            if (pick(0, 2) == 0) {
                const std::string& k = w.keys[pick(0, w.keys.size() - 1)].bytes;
                text += pick(0, 2) ? k : k.substr(0, pick(1, k.size()));
            } else {
                text += randomBytes(pick(1, 12));
            }
        }
        w.texts.push_back(text.substr(0, target));
    }
    return w;
}

TEST(EngineDifferential, ProductionEqualsReferenceRecordForRecord) {
    const std::string kAlphabets[] = {"ab", std::string("ab\0c", 4), "abcdefgh", std::string("\x00\xff", 2)};
    vxcf::pool::Init();
    size_t records = 0;
    for (uint32_t seed = 1; seed <= 240; ++seed) {
        std::mt19937 rng(seed);
        const std::string& alphabet = kAlphabets[seed % std::size(kAlphabets)];
        const Workload w = RandomWorkload(rng, alphabet, 1 + seed % 40, 6);
        scantest::Table reference(vxcf::ReferenceEngine());
        scantest::Table production(vxcf::ProductionEngine());
        ASSERT_EQ(reference.AddAll(w.keys), vxcf::kOk);
        ASSERT_EQ(production.AddAll(w.keys), vxcf::kOk);
        for (const std::string& text : w.texts) {
            int refCode = 0, prodCode = 0;
            const auto expected = reference.Scan(text, &refCode);
            const auto actual = production.Scan(text, &prodCode);
            ASSERT_EQ(refCode, vxcf::kOk);
            ASSERT_EQ(prodCode, vxcf::kOk);
            ASSERT_EQ(actual, expected) << "seed " << seed << ", text of " << text.size() << " bytes";
            ASSERT_EQ(scantest::Sorted(expected), scantest::BruteForce(w.keys, text)) << "seed " << seed;
            records += expected.size();
        }
    }
    EXPECT_GT(records, 10000u) << "the workloads really overlap";
    vxcf::pool::Term();
}

// Adding keys leaves room for more; compacting a finished table gives it back and changes
// nothing a scan finds.
TEST(EngineDifferential, CompactingKeepsEveryMatch) {
    vxcf::pool::Init();
    std::mt19937 rng(7);
    const Workload w = RandomWorkload(rng, "abcdefgh", 300, 6);
    scantest::Table table(vxcf::ProductionEngine());
    for (const scantest::Key& k : w.keys) {
        if (k.bytes.size() >= vxcf::kMinKeyLength) {
            ASSERT_EQ(table.Add(k.id, k.bytes), vxcf::kOk);
        }
    }
    std::vector<std::vector<scantest::Record>> before;
    for (const std::string& text : w.texts) before.push_back(table.Scan(text));
    const size_t grown = vxcf_keyTableBytes(table.Get());
    table.Compact();
    EXPECT_LT(vxcf_keyTableBytes(table.Get()), grown);
    for (size_t i = 0; i < w.texts.size(); ++i) EXPECT_EQ(table.Scan(w.texts[i]), before[i]) << "text " << i;
    vxcf::pool::Term();
}

// The production engine derives each class's gram width and stride from its shortest key and
// reads the text's last windows with short loads. For every shortest length of either class,
// a key at every offset of texts of every length up to a few strides, the text ending inside
// or right after it, is reported exactly where it is: a wrong stride, gram width or end load
// loses an occurrence at some offset.
TEST(EngineDifferential, EveryClassShapeFindsKeysAtEveryOffset) {
    const std::string kFill = "xyzxyzwxyzzyxw";
    for (uint32_t shortest = vxcf::kMinKeyLength; shortest <= 24; ++shortest) {
        std::vector<Key> keys;
        for (uint32_t extra : {0u, 1u, 7u, 19u}) {
            std::string bytes;
            for (uint32_t i = 0; i < shortest + extra; ++i) bytes += char('a' + (i * 7 + extra) % 26);
            keys.push_back({uint32_t(keys.size() + 1), bytes});
        }
        scantest::Table production(vxcf::ProductionEngine());
        ASSERT_EQ(production.AddAll(keys), vxcf::kOk);
        for (const Key& k : keys)
            for (size_t before = 0; before <= 17; ++before)
                for (size_t after = 0; after <= 9; ++after) {
                    const std::string text = kFill.substr(0, before % kFill.size()) +
                                             std::string(before / kFill.size(), 'q') + k.bytes + kFill.substr(0, after);
                    for (size_t cut : {text.size(), text.size() - after - 1}) {
                        const std::string t = text.substr(0, cut);
                        ASSERT_EQ(scantest::Sorted(production.Scan(t)), scantest::BruteForce(keys, t))
                            << "shortest " << shortest << ", key of " << k.bytes.size() << " bytes at " << before
                            << ", text of " << t.size();
                    }
                }
    }
}

// One id naming two different keys is outside what the reference answers exactly (it follows
// a candidate through any key's grams under the same id); the production engine still
// reports each key exactly where it occurs.
TEST(EngineDifferential, ProductionIsExactWhenIdsAreShared) {
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        Workload w = RandomWorkload(rng, "abc", 2 + seed % 20, 4);
        for (Key& k : w.keys) k.id %= 3;
        scantest::Table production(vxcf::ProductionEngine());
        ASSERT_EQ(production.AddAll(w.keys), vxcf::kOk);
        for (const std::string& text : w.texts)
            ASSERT_EQ(scantest::Sorted(production.Scan(text)), scantest::BruteForce(w.keys, text)) << "seed " << seed;
    }
}

TEST(EngineConcurrency, ThreadsShareOneTableWhileThePoolGrows) {
    vxcf::pool::Term();
    ASSERT_EQ(vxcf::pool::Init(), vxcf::kOk);
    std::mt19937 rng(99);
    Workload w = RandomWorkload(rng, "ab", 60, 24);
    // Many keys sharing a first gram keep well over 100 candidates open per scan.
    for (uint32_t i = 0; i < 120; ++i) w.keys.push_back({5000 + i, "abab" + std::to_string(i)});
    w.texts.push_back(std::string(300, 'a') + "abab1" + std::string(200, 'b'));

    for (const vxcf::Engine* engine : {&vxcf::ReferenceEngine(), &vxcf::ProductionEngine()}) {
        SCOPED_TRACE(engine->pszName);
        scantest::Table table(*engine);
        ASSERT_EQ(table.AddAll(w.keys), vxcf::kOk);
        std::vector<std::vector<Record>> expected;
        for (const auto& text : w.texts) expected.push_back(table.Scan(text));

        constexpr int kThreads = 4;
        std::vector<int> mismatches(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int round = 0; round < 6; ++round)
                    for (size_t i = 0; i < w.texts.size(); ++i) {
                        int code = 0;
                        const size_t k = (i + size_t(t) * 7) % w.texts.size();
                        if (table.Scan(w.texts[k], &code) != expected[k] || code != vxcf::kOk) ++mismatches[t];
                    }
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
    }
    const auto stats = vxcf::pool::GetStats();
    EXPECT_GT(stats.blocks, 1u) << "the pool grew under the threads";
    EXPECT_EQ(stats.freeCandidates, stats.blocks * vxcf::pool::kBlockCandidates) << "every candidate came back";
    vxcf::pool::Term();
}

}  // namespace
