#include "ThreadPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ORVELLA_PAUSE() _mm_pause()
#elif defined(__aarch64__)
#define ORVELLA_PAUSE() asm volatile("yield")
#else
#define ORVELLA_PAUSE() ((void)0)
#endif

namespace orvella::rt {

namespace {
// How long a worker polls for the next job before it sleeps. Decode issues a job every few
// microseconds, so a short spin avoids a futex round trip per matrix; beyond it, sleeping leaves
// the core to whoever else needs it.
constexpr auto kSpinTime = std::chrono::microseconds(200);
// The pool whose job this thread is running, so that a nested parallelFor runs inline.
thread_local const void* tlsInsidePool = nullptr;
}  // namespace

// The open job is one word: its id (upper 32 bits), its number of chunks (16 bits) and the next
// unclaimed chunk (16 bits). A thread claims a chunk by advancing the word, which fails once a later
// job is published, and reads the job's other fields only while it holds a claimed chunk: the caller
// cannot end the job before that chunk is done, so it never changes them under a reader. The caller
// returns as soon as all chunks are done; a worker that comes late finds nothing left to claim.
struct ThreadPool::Impl {
    using Fn = std::function<void(int64_t, int64_t)>;

    std::vector<std::thread> threads;
    std::atomic<uint64_t> job{0};
    std::atomic<uint32_t> done{0};           // chunks of the open job finished
    std::atomic<uint32_t> callerWaiting{0};  // the caller sleeps on `done`
    std::atomic<int> sleepers{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable wake;
    std::mutex callers;  // one job at a time when several threads share the pool

    // The open job's fields (see above).
    const Fn* fn = nullptr;
    int64_t n = 0, chunk = 1;

    static uint64_t id(uint64_t word) { return word >> 32; }
    static uint32_t chunks(uint64_t word) { return static_cast<uint32_t>(word >> 16) & 0xFFFF; }
    static uint32_t next(uint64_t word) { return static_cast<uint32_t>(word) & 0xFFFF; }

    // Claims and runs chunks of job `word` until none is left.
    void runChunks(uint64_t word) {
        const uint64_t jobId = id(word);
        for (;;) {
            if (id(word) != jobId || next(word) >= chunks(word)) return;
            if (!job.compare_exchange_weak(word, word + 1, std::memory_order_acquire)) continue;
            const int64_t b = static_cast<int64_t>(next(word)) * chunk;
            (*fn)(b, std::min(n, b + chunk));
            if (done.fetch_add(1) + 1 == chunks(word) && callerWaiting.load()) done.notify_one();
            word = job.load(std::memory_order_acquire);
        }
    }

    bool hasWork(uint64_t word, uint64_t seen) const { return id(word) != seen && next(word) < chunks(word); }

    void worker() {
        uint64_t seen = 0;
        for (;;) {
            uint64_t w = job.load(std::memory_order_acquire);
            if (!hasWork(w, seen)) {
                const auto until = std::chrono::steady_clock::now() + kSpinTime;
                int spins = 0;
                for (;;) {
                    w = job.load(std::memory_order_acquire);
                    if (hasWork(w, seen) || stop.load(std::memory_order_relaxed)) break;
                    ORVELLA_PAUSE();
                    // No sched_yield here: on a busy machine the scheduler then gives the core to
                    // another thread for its whole slice (milliseconds), and the worker is missing
                    // when the next job comes; decode beside busy threads kept half the speed it
                    // kept with yielding. Past kSpinTime the worker sleeps.
                    if (++spins % 64 == 0 && std::chrono::steady_clock::now() > until) {
                        sleepers.fetch_add(1);
                        std::unique_lock lock(mutex);
                        wake.wait(lock, [&] { return stop.load() || hasWork(job.load(), seen); });
                        sleepers.fetch_sub(1);
                        break;
                    }
                }
                if (stop.load()) return;
                continue;
            }
            tlsInsidePool = this;
            runChunks(w);
            tlsInsidePool = nullptr;
            seen = id(w);
        }
    }
};

ThreadPool::ThreadPool(int threads) : impl_(std::make_unique<Impl>()) {
    if (threads <= 0) threads = physicalCores();
    for (int i = 1; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->worker(); });
}

ThreadPool::~ThreadPool() {
    impl_->stop.store(true);
    {
        std::lock_guard lock(impl_->mutex);
    }
    impl_->wake.notify_all();
    for (auto& t : impl_->threads) t.join();
}

int ThreadPool::size() const { return static_cast<int>(impl_->threads.size()) + 1; }

void ThreadPool::parallelFor(int64_t n, const std::function<void(int64_t, int64_t)>& fn, int64_t minChunk,
                             int64_t maxChunk) {
    if (n <= 0) return;
    minChunk = std::max<int64_t>(minChunk, 1);
    const int threads = size();
    Impl& p = *impl_;
    if (threads == 1 || n <= minChunk || tlsInsidePool == &p) {
        fn(0, n);
        return;
    }
    std::lock_guard callerLock(p.callers);
    tlsInsidePool = &p;
    // A few chunks per thread, so that a thread the scheduler takes away (busy machine) leaves
    // its share to the others instead of holding up the whole job.
    const int64_t target = static_cast<int64_t>(threads) * 4;
    int64_t chunk = std::max(minChunk, (n + target - 1) / target);
    if (maxChunk > 0) chunk = std::max(minChunk, std::min(chunk, maxChunk));
    chunk = std::max(chunk, (n + 0xFFFE) / 0xFFFF);  // the job word counts chunks in 16 bits
    const auto chunks = static_cast<uint32_t>((n + chunk - 1) / chunk);
    p.fn = &fn;
    p.n = n;
    p.chunk = chunk;
    p.done.store(0, std::memory_order_relaxed);
    const uint64_t word = ((Impl::id(p.job.load()) + 1) << 32) | (uint64_t{chunks} << 16);
    p.job.store(word);  // open
    if (p.sleepers.load() > 0) {
        { std::lock_guard lock(p.mutex); }
        p.wake.notify_all();
    }
    p.runChunks(word);
    for (int spins = 0; p.done.load(std::memory_order_acquire) < chunks;) {
        if (++spins < 2048) {
            ORVELLA_PAUSE();
            continue;
        }
        // A worker still holds a chunk: sleep, leaving the core to it if the machine is full (measured
        // a little faster with busy threads beside than yielding; the same unloaded, within noise).
        p.callerWaiting.store(1);
        for (uint32_t d; (d = p.done.load()) < chunks;) p.done.wait(d);
        p.callerWaiting.store(0);
    }
    tlsInsidePool = nullptr;
}

int ThreadPool::physicalCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    }
    if (cpus.empty()) return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // SMT siblings share a core: count distinct sibling sets among the CPUs we may run on.
    std::set<std::string> cores;
    for (int c : cpus) {
        std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(c) + "/topology/thread_siblings_list");
        std::string siblings;
        if (!std::getline(in, siblings)) siblings = "cpu" + std::to_string(c);
        cores.insert(siblings);
    }
    return static_cast<int>(cores.size());
}

}  // namespace orvella::rt
