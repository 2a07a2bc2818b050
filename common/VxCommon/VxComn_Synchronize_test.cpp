/*
 * Tests that SingleLock releases its lock when its scope ends by an exception, and that
 * CriticalSection lets its holder enter again while keeping other threads out.
 */
#include "common/VxCommon/VxComn_Synchronize.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

using VxCommon::CriticalSection;
using VxCommon::SingleLock;

namespace {

// Counts calls instead of locking, so the test can see each Lock matched by exactly one Unlock.
class CountingLock : public VxCommon::Synchronize::Base {
public:
    void Lock() override { ++locks; }
    void Unlock() override { ++unlocks; }
    int locks = 0;
    int unlocks = 0;
};

TEST(SingleLock, UnlocksWhenTheScopeEndsByException) {
    CountingLock lock;
    try {
        SingleLock guard(&lock);
        throw std::runtime_error("leave the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(lock.locks, 1);
    EXPECT_EQ(lock.unlocks, 1);
}

TEST(CriticalSection, ReentrantAndExclusive) {
    CriticalSection cs;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                SingleLock outer(&cs);
                SingleLock inner(&cs);  // the holder may enter again
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    // Four threads of 10000 increments each reach 40000 only if no increment is lost. A lock that
    // could not be entered twice would deadlock at inner.
    EXPECT_EQ(counter, 40000);
}

}  // namespace
