#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ThreadPool.h"

using orvella::rt::ThreadPool;

TEST(ThreadPool, EveryIndexRunsOnceAcrossManyJobs) {
    ThreadPool pool(4);
    EXPECT_EQ(pool.size(), 4);
    for (int64_t n : {1, 2, 3, 7, 100, 1001}) {
        for (int rep = 0; rep < 50; ++rep) {
            std::vector<std::atomic<int>> hits(n);
            pool.parallelFor(n, [&](int64_t b, int64_t e) {
                ASSERT_LT(b, e);
                for (int64_t i = b; i < e; ++i) hits[i].fetch_add(1);
            }, 3);
            for (int64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n " << n << " i " << i;
        }
    }
    pool.parallelFor(0, [](int64_t, int64_t) { FAIL(); });
    // With a largest range: every range within [minChunk, maxChunk] but the last, which may be shorter.
    std::atomic<int64_t> covered{0};
    pool.parallelFor(1000, [&](int64_t b, int64_t e) {
        EXPECT_LE(e - b, 4);
        if (e != 1000) {
            EXPECT_EQ(e - b, 4);
        }
        covered += e - b;
    }, 4, 4);
    EXPECT_EQ(covered.load(), 1000);
}

TEST(ThreadPool, NestedAndConcurrentCallersComplete) {
    ThreadPool pool(3);
    std::atomic<int64_t> total{0};
    auto job = [&] {
        for (int rep = 0; rep < 200; ++rep)
            pool.parallelFor(16, [&](int64_t b, int64_t e) {
                pool.parallelFor(e - b, [&](int64_t b2, int64_t e2) { total += e2 - b2; });
            });
    };
    std::thread other(job);
    job();
    other.join();
    EXPECT_EQ(total.load(), 2 * 200 * 16);
}

TEST(ThreadPool, SleepingWorkersWakeForLaterJobs) {
    ThreadPool pool(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the spin: workers asleep
    std::atomic<int> ranges{0};
    pool.parallelFor(1000, [&](int64_t, int64_t) { ++ranges; });
    EXPECT_GT(ranges.load(), 1);
    EXPECT_GE(ThreadPool::physicalCores(), 1);
}
