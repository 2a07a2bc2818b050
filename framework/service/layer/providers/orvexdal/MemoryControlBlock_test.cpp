/*
 * Tests MemoryControlBlock<Generation> as a store of published generations with reference counts.
 * AddGetObject publishes a new generation and returns it referenced, ReleaseObject gives a
 * reference back, and AddRefNewestObject references the newest one. A superseded generation is
 * destroyed through the block's deleter once its last reference is released, while the newest
 * stays at count zero. WaitForDeleteObject removes every generation once none is referenced. A
 * deleter that counts destructions in a global atomic, reset before each test, lets every test
 * check how many generations went, including while scanner threads read during publication.
 */
#include "framework/service/layer/providers/orvexdal/MemoryControlBlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// A generation stand-in: every element equals m_nValue in a whole object.
struct Generation {
    // Fills 64 elements with the value, so a scan that sees a half-built or half-freed object
    // finds an element that differs from m_nValue.
    explicit Generation(int _nValue) : m_nValue(_nValue), m_vData(64, _nValue) {}
    virtual ~Generation() = default;
    int m_nValue;
    std::vector<int> m_vData;
};

// Counts every generation the block destroys, because the block is built with CountDestroyed as
// its deleter.
std::atomic<int> g_nDestroyed{0};
void CountDestroyed(Generation*) { ++g_nDestroyed; }

class MemoryControlBlockTest : public ::testing::Test {
protected:
    // The counter is a global that outlives each fixture, so it must start at zero for every test.
    void SetUp() override { g_nDestroyed = 0; }
    // gtest builds a new fixture for each test, so every test starts with an empty block.
    MemoryControlBlock<Generation> block{&CountDestroyed};
};

// Trace: generation 1 is published and released and stays (count 1). A scan then holds it while
// generation 2 is published, so two exist until the scan's release destroys generation 1.
TEST_F(MemoryControlBlockTest, OlderGenerationsGoWhenTheirLastReferenceIsGivenBack) {
    Generation* pFirst = block.AddGetObject(Generation(1));
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(pFirst->m_nValue, 1);
    EXPECT_TRUE(block.ReleaseObject(pFirst));
    EXPECT_EQ(block.GetObjectCount(), 1u) << "the newest stays with count 0";

    Generation* pScan = block.AddRefNewestObject();  // a scan on generation 1
    ASSERT_EQ(pScan, pFirst);
    Generation* pSecond = block.AddGetObject(Generation(2));
    EXPECT_TRUE(block.ReleaseObject(pSecond));
    EXPECT_EQ(block.GetObjectCount(), 2u) << "the scan still holds generation 1";
    EXPECT_EQ(block.AddRefNewestObject(), pSecond) << "new scans see the new generation";
    EXPECT_TRUE(block.ReleaseObject(pSecond));

    // Generation 1 is destroyed here, at its last release, and not when generation 2 was
    // published.
    EXPECT_TRUE(block.ReleaseObject(pScan));
    EXPECT_EQ(block.GetObjectCount(), 1u);
    EXPECT_EQ(g_nDestroyed, 1);

    // Two publications in a row leave one generation.
    block.ReleaseObject(block.AddGetObject(Generation(3)));
    // Generations 2 and 3 are superseded with no reference held, so each goes at once and only
    // generation 4 remains.
    block.ReleaseObject(block.AddGetObject(Generation(4)));
    EXPECT_EQ(block.GetObjectCount(), 1u);
    EXPECT_EQ(block.AddRefNewestObject()->m_nValue, 4);
}

// ReleaseObject answers false for null and for a pointer the block never handed out.
// AddRefNewestObject answers null before anything is published.
TEST_F(MemoryControlBlockTest, ReleaseOfUnknownObjects) {
    Generation stranger(9);
    EXPECT_FALSE(block.ReleaseObject(nullptr));
    EXPECT_FALSE(block.ReleaseObject(&stranger));
    EXPECT_EQ(block.AddRefNewestObject(), nullptr) << "empty block";
}

TEST_F(MemoryControlBlockTest, WaitDeletesEverythingOnceUnreferenced) {
    // With nothing stored, the wait has nothing to delete and returns false.
    EXPECT_FALSE(block.WaitForDeleteObject(10)) << "nothing to wait for";
    block.ReleaseObject(block.AddGetObject(Generation(1)));
    Generation* pHeld = block.AddRefNewestObject();
    block.ReleaseObject(block.AddGetObject(Generation(2)));
    block.ReleaseObject(pHeld);
    // Generation 1 went when pHeld was released. The wait deletes generation 2, the newest at
    // count zero, which makes two destructions and leaves an empty block.
    EXPECT_TRUE(block.WaitForDeleteObject(10));
    EXPECT_EQ(block.GetObjectCount(), 0u);
    EXPECT_EQ(g_nDestroyed, 2);
    EXPECT_FALSE(block.WaitForDeleteObject(10)) << "a second stop finds nothing";
}

// The release runs on another thread 50 ms after the wait begins. With an INFINITE poll period,
// the wait can only return if that release wakes it.
TEST_F(MemoryControlBlockTest, WaitEndsWhenTheLastScanReleasesNotAtThePoll) {
    block.ReleaseObject(block.AddGetObject(Generation(1)));
    Generation* pHeld = block.AddRefNewestObject();
    std::atomic<bool> bReleased{false};
    std::thread scan([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Set before the release, so the flag is already true whenever the wait returns because of
        // it.
        bReleased = true;
        block.ReleaseObject(pHeld);
    });
    // An endless poll period: only the release can end this wait.
    EXPECT_TRUE(block.WaitForDeleteObject(INFINITE));
    EXPECT_TRUE(bReleased);
    EXPECT_EQ(block.GetObjectCount(), 0u);
    scan.join();
}

TEST_F(MemoryControlBlockTest, ScansSeeWholeGenerationsWhilePublishing) {
    // Generation 0 is published before the scanners start, so AddRefNewestObject never returns
    // null inside their loops.
    block.ReleaseObject(block.AddGetObject(Generation(0)));
    std::atomic<bool> bStop{false};
    std::atomic<int> nTorn{0};
    std::vector<std::thread> scans;
    for (int t = 0; t < 4; ++t) {
        scans.emplace_back([&] {
            // Starts at 0 to match generation 0. Values only grow, so any drop means a scan saw an
            // older generation after a newer one.
            int nLast = 0;
            while (!bStop) {
                Generation* p = block.AddRefNewestObject();
                for (int v : p->m_vData)
                    if (v != p->m_nValue) ++nTorn;
                if (p->m_nValue < nLast) ++nTorn;  // never an older one than already seen
                nLast = p->m_nValue;
                block.ReleaseObject(p);
            }
        });
    }
    constexpr int kPublications = 2000;
    // Each publication supersedes the previous one. Generations 0 to 1999 must each be destroyed
    // exactly once, leaving generation 2000, so 2000 destructions and one object are expected.
    for (int n = 1; n <= kPublications; ++n) block.ReleaseObject(block.AddGetObject(Generation(n)));
    bStop = true;
    for (auto& scan : scans) scan.join();
    EXPECT_EQ(nTorn, 0);
    EXPECT_EQ(block.GetObjectCount(), 1u);
    EXPECT_EQ(g_nDestroyed, kPublications) << "every older generation destroyed once";
}

}  // namespace
