#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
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

// After a pause past the spin time the workers sleep; a job must wake them. Each range waits for a
// second thread to run a range of the same job, so the job ends at once when a worker woke and only
// after the guard (and the test fails) when the caller was left to run every range alone. Plain and
// repeatable work open their jobs apart: both are checked.
TEST(ThreadPool, SleepingWorkersWakeForLaterJobs) {
    constexpr auto kGuard = std::chrono::seconds(20);  // far above any wake-up, however busy the machine
    ThreadPool pool(2);
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::thread::id> threads;
    std::chrono::steady_clock::time_point giveUp;
    const auto range = [&](int64_t, int64_t) {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        arrived.notify_all();
        arrived.wait_until(lock, giveUp, [&] { return threads.size() > 1; });
    };
    ThreadPool::Repeatable repeatable(range, [](int64_t, int64_t) {});
    for (bool plain : {true, false, true, false}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // 250 times the spin time
        {
            std::lock_guard lock(mutex);
            threads.clear();
            giveUp = std::chrono::steady_clock::now() + kGuard;
        }
        if (plain) {
            pool.parallelFor(8, range, 1, 1);
        } else {
            pool.parallelFor(8, repeatable, 1);
            repeatable.waitIdle();
        }
        std::lock_guard lock(mutex);
        ASSERT_GT(threads.size(), 1u) << (plain ? "plain" : "repeatable") << " work ran on the calling thread alone";
    }
}

// Repeatable work: a range whose thread is held up is computed again on another thread and
// published once; the call returns without waiting for the held thread, waitIdle waits for it.
TEST(ThreadPool, RepeatableWorkDoesNotWaitForAHeldThread) {
    std::atomic<bool> hold{true};
    std::atomic<int> held{0}, resumed{0}, published{0};
    thread_local std::vector<int> part;
    std::vector<int> out(64, -1);
    const auto caller = std::this_thread::get_id();
    ThreadPool::Repeatable work(
        [&](int64_t b, int64_t e) {
            if (std::this_thread::get_id() != caller && hold.load()) {
                ++held;
                hold.wait(true);
                ++resumed;
            }
            part.clear();
            for (int64_t i = b; i < e; ++i) part.push_back(static_cast<int>(3 * i + 1));
        },
        [&](int64_t b, int64_t e) {
            published += static_cast<int>(e - b);
            std::copy(part.begin(), part.end(), out.begin() + b);
        });
    ThreadPool pool(4);
    // Until a worker took a range: the caller may take them all before the workers wake, and on a
    // busy machine a worker may not run at all for a while.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         held.load() == 0 && std::chrono::steady_clock::now() < until;) {
        published = 0;
        pool.parallelFor(64, work, 1);
        ASSERT_EQ(published.load(), 64);
        for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], 3 * i + 1) << i;
    }
    ASSERT_GT(held.load(), 0);
    hold.store(false);
    hold.notify_all();
    work.waitIdle();
    EXPECT_EQ(resumed.load(), held.load());
    EXPECT_EQ(published.load(), 64);  // the late ones published nothing
}

// Many calls of one work with changing input, ranges computed again at once: each call publishes
// every range once, with the current input's result.
TEST(ThreadPool, RepeatableWorkAcrossCallsAndSizes) {
    std::vector<int> in(1000), out(1000);
    std::vector<std::atomic<int>> publishedAt(1000);
    thread_local std::vector<int> part;
    ThreadPool::Repeatable work(
        [&](int64_t b, int64_t e) {
            part.assign(in.begin() + b, in.begin() + e);
            for (int& v : part) v *= 2;
        },
        [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) publishedAt[i].fetch_add(1);
            std::copy(part.begin(), part.end(), out.begin() + b);
        });
    for (int threads : {1, 3}) {
        ThreadPool pool(threads);
        pool.setRepeatAfter(std::chrono::microseconds(0));
        for (int call = 0; call < 300; ++call) {
            const int64_t n = 1 + call * 7 % 1000;
            work.waitIdle();  // no late run reads `in` while it changes
            for (int64_t i = 0; i < n; ++i) in[i] = call * 1000 + static_cast<int>(i), publishedAt[i] = 0;
            pool.parallelFor(n, work, 2);
            for (int64_t i = 0; i < n; ++i) {
                ASSERT_EQ(out[i], 2 * in[i]) << "call " << call << " i " << i;
                ASSERT_EQ(publishedAt[i].load(), 1) << "call " << call << " i " << i;
            }
        }
        work.waitIdle();
    }
}
