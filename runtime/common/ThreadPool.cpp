#include "ThreadPool.h"

#include <sched.h>

#include <algorithm>
#include <bit>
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
// How long a range of repeatable work may be overdue (beyond twice the time its first range took)
// before idle threads compute it again: far below the milliseconds for which the scheduler takes a
// thread away.
constexpr int64_t kRepeatAfterNs = 50000;
// The pool whose job this thread is running, so that a nested parallelFor runs inline.
thread_local const void* tlsInsidePool = nullptr;
}  // namespace

// The open job is one word: its id (upper 32 bits), whether its work is Repeatable (1 bit), its
// number of chunks (15 bits) and, for plain work, the next unclaimed chunk (16 bits). A thread
// claims a chunk by advancing the word, which fails once a later job is published. For plain work
// it reads the job's other fields only while it holds a claimed chunk: the caller cannot end the
// job before that chunk is done, so it never changes them under a reader. The caller returns as
// soon as all chunks are done; a worker that comes late finds nothing left to claim.
//
// Repeatable work keeps its job's fields itself (see there), since its job can end while a thread
// still holds a chunk. Its chunks are dealt out in consecutive runs, one per thread (its home),
// each a word of its own: the job id, the first chunk not yet taken and the end (16 bits each). A
// thread takes its home's chunks from the front, so that its reads run on through memory (this
// work streams weights), then from the back of the fullest home, so that the job ends in small
// pieces. Plain work keeps the claim order, which spreads chunks of uneven cost over the threads.
struct ThreadPool::Impl {
    using Fn = std::function<void(int64_t, int64_t)>;

    std::vector<std::thread> threads;
    // Lines apart: idle threads keep reading `job` and `finished`, while `done`, `entering` and the
    // homes change with every chunk.
    alignas(64) std::atomic<uint64_t> job{0};
    alignas(64) std::atomic<uint32_t> done{0};  // chunks of the open job finished
    std::atomic<uint32_t> callerWaiting{0};     // the caller sleeps on `done`
    std::atomic<int> sleepers{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable wake;
    std::mutex callers;  // one job at a time when several threads share the pool

    // The open job's fields (see above).
    const Fn* fn = nullptr;
    int64_t n = 0, chunk = 1;
    // Repeatable work: the open job's work while its caller is inside parallelFor (null after),
    // threads between reading that pointer and counting themselves in the work, the last repeatable
    // job whose ranges have all been published, and when its first range was.
    std::atomic<Repeatable*> rep{nullptr};
    std::atomic<int> entering{0};
    alignas(64) std::atomic<uint64_t> finished{0};
    std::atomic<int64_t> firstDone{0};  // nanoseconds after opening
    std::atomic<int64_t> repeatAfter{kRepeatAfterNs};  // nanoseconds
    // Each thread's home for repeatable work (see above), on a cache line of its own.
    struct alignas(64) Home {
        std::atomic<uint64_t> word{0};
    };
    std::unique_ptr<Home[]> homes;


    // Publishes job `word` and wakes the workers that sleep.
    void open(uint64_t word) {
        job.store(word);
        if (sleepers.load() > 0) {
            { std::lock_guard lock(mutex); }
            wake.notify_all();
        }
    }

    // One bit for each range of r's open job.
    static uint64_t allRanges(const Repeatable& r) {
        return r.chunks_ == 64 ? ~uint64_t{0} : (uint64_t{1} << r.chunks_) - 1;
    }

    static int64_t now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    // The work of repeatable job `word`, counted in its running_; null (not counted) when that job
    // is no longer the work's open job.
    Repeatable* enter(uint64_t word) {
        entering.fetch_add(1);
        Repeatable* r = rep.load();
        if (r) r->running_.fetch_add(1);
        entering.fetch_sub(1);
        if (!r) return nullptr;
        if (r->job_.load() == id(word)) return r;
        r->running_.fetch_sub(1);
        return nullptr;
    }

    // Computes range c of r's open job, and publishes it unless another thread has begun to.
    void runRange(Repeatable& r, uint32_t c) {
        const int64_t b = static_cast<int64_t>(c) * r.chunk_, e = std::min(r.n_, b + r.chunk_);
        r.compute_(b, e);
        const uint64_t bit = uint64_t{1} << c;
        if (r.publishing_.fetch_or(bit) & bit) return;
        r.publish_(b, e);
        const uint64_t all = allRanges(r);
        if (((r.doneMask_.fetch_or(bit) | bit) & all) == all) finished.store(r.job_.load());
        int64_t none = 0;
        if (firstDone.load(std::memory_order_relaxed) == 0)
            firstDone.compare_exchange_strong(none, std::max<int64_t>(1, now() - r.opened_));
    }

    // Takes a chunk of job `jobId` from home h: its first one, or its last; -1 when none is left.
    int64_t take(int h, uint64_t jobId, bool first) {
        std::atomic<uint64_t>& a = homes[h].word;
        for (uint64_t w = a.load(std::memory_order_acquire);;) {
            const uint32_t f = front(w), e = end(w);
            if (id(w) != jobId || f >= e) return -1;
            if (a.compare_exchange_weak(w, first ? w + (1u << 16) : w - 1, std::memory_order_acq_rel))
                return first ? f : e - 1;
        }
    }

    // The home with the most chunks of job `jobId` left; -1 when all are empty.
    int fullestHome(uint64_t jobId) const {
        int best = -1;
        uint32_t most = 0;
        for (int h = 0, count = static_cast<int>(threads.size()) + 1; h < count; ++h) {
            const uint64_t w = homes[h].word.load(std::memory_order_relaxed);
            if (id(w) == jobId && end(w) > front(w) && end(w) - front(w) > most) most = end(w) - front(w), best = h;
        }
        return best;
    }

    // Deals repeatable job `jobId`'s chunks out to the homes, before the job is published.
    void deal(uint64_t jobId, uint32_t chunks) {
        const int count = static_cast<int>(threads.size()) + 1;
        for (int h = 0; h < count; ++h) {
            const uint64_t f = uint64_t{chunks} * h / count, e = uint64_t{chunks} * (h + 1) / count;
            homes[h].word.store((jobId << 32) | (f << 16) | e, std::memory_order_relaxed);
        }
    }

    // Runs chunks of repeatable job `word` until none is left to take: home `self`'s from the front,
    // then the fullest home's from the back.
    void claimRepeatable(uint64_t word, int self) {
        const uint64_t jobId = id(word);
        Repeatable* r = nullptr;
        for (int h = self;;) {
            int64_t c = h == self ? take(self, jobId, true) : -1;
            if (c < 0) {
                if ((h = fullestHome(jobId)) < 0) break;
                if ((c = take(h, jobId, false)) < 0) continue;
            }
            if (!r && !(r = enter(word))) return;
            runRange(*r, static_cast<uint32_t>(c));
        }
        if (r) r->running_.fetch_sub(1);
    }

    // All chunks of repeatable job `word` are taken: until each is published, compute again those
    // whose thread is overdue (the scheduler may have taken it away), spreading the threads over them.
    void repeatOverdue(uint64_t word, int seed) {
        const int64_t idleSince = now();
        for (int spins = 0;; ++spins) {
            if (id(job.load(std::memory_order_acquire)) != id(word) || finished.load() == id(word)) return;
            const int64_t wait = repeatAfter.load(std::memory_order_relaxed), typical = firstDone.load();
            if (wait > 0 && (typical == 0 || spins % 16 != 0 || now() - idleSince <= wait + 2 * typical)) {
                ORVELLA_PAUSE();
                continue;
            }
            Repeatable* r = enter(word);
            if (!r) return;
            // Ranges nobody has begun to publish; one that is being published is only waited for.
            const uint64_t undone = ~r->publishing_.load() & allRanges(*r);
            if (undone != 0) {
                uint64_t bits = undone;  // the seed-th of them, counting round
                for (int k = seed % std::popcount(undone); k > 0; --k) bits &= bits - 1;
                runRange(*r, static_cast<uint32_t>(std::countr_zero(bits)));
            } else {
                ORVELLA_PAUSE();
            }
            r->running_.fetch_sub(1);
        }
    }

    static uint64_t id(uint64_t word) { return word >> 32; }
    static bool repeatable(uint64_t word) { return (word >> 31) & 1; }
    static uint32_t chunks(uint64_t word) { return static_cast<uint32_t>(word >> 16) & 0x7FFF; }
    static uint32_t next(uint64_t word) { return static_cast<uint32_t>(word) & 0xFFFF; }
    static uint32_t front(uint64_t home) { return static_cast<uint32_t>(home >> 16) & 0xFFFF; }
    static uint32_t end(uint64_t home) { return static_cast<uint32_t>(home) & 0xFFFF; }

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

    // Repeatable work may still have ranges to run again once all are taken.
    bool hasWork(uint64_t word, uint64_t seen) const {
        return id(word) != seen && (next(word) < chunks(word) || repeatable(word));
    }

    void worker(int index) {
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
            if (repeatable(w)) {
                claimRepeatable(w, index);
                repeatOverdue(w, index);
            } else {
                runChunks(w);
            }
            tlsInsidePool = nullptr;
            seen = id(w);
        }
    }
};

ThreadPool::ThreadPool(int threads) : impl_(std::make_unique<Impl>()) {
    if (threads <= 0) threads = physicalCores();
    impl_->homes = std::make_unique<Impl::Home[]>(static_cast<std::size_t>(threads));
    for (int i = 1; i < threads; ++i) impl_->threads.emplace_back([this, i] { impl_->worker(i); });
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
    chunk = std::max(chunk, (n + 0x7FFE) / 0x7FFF);  // the job word counts chunks in 15 bits
    const auto chunks = static_cast<uint32_t>((n + chunk - 1) / chunk);
    p.fn = &fn;
    p.n = n;
    p.chunk = chunk;
    p.done.store(0, std::memory_order_relaxed);
    const uint64_t word = ((Impl::id(p.job.load()) + 1) << 32) | (uint64_t{chunks} << 16);
    p.open(word);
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

void ThreadPool::Repeatable::waitIdle() {
    job_.store(0);
    // Rarely waits: only for a thread that the scheduler took away in the middle of a range.
    while (running_.load() > 0) ORVELLA_PAUSE();
}

void ThreadPool::parallelFor(int64_t n, Repeatable& work, int64_t minChunk) {
    if (n <= 0) return;
    minChunk = std::max<int64_t>(minChunk, 1);
    Impl& p = *impl_;
    work.waitIdle();
    if (size() == 1 || n <= minChunk || tlsInsidePool == &p) {
        work.compute_(0, n);
        work.publish_(0, n);
        return;
    }
    std::lock_guard callerLock(p.callers);
    tlsInsidePool = &p;
    // Up to 32 ranges (the mask, one bit a range in doneMask_, holds 64): each thread reads its
    // home's ranges as one stream, and small ranges make an even end. Each range costs a few
    // atomic operations on lines every thread writes; with 64 ranges, decode at 8 threads ran
    // 5-10 % slower.
    const int64_t chunk = std::max(minChunk, (n + 31) / 32);
    work.n_ = n;
    work.chunk_ = chunk;
    work.chunks_ = static_cast<uint32_t>((n + chunk - 1) / chunk);
    work.publishing_.store(0);
    work.doneMask_.store(0);
    work.opened_ = Impl::now();
    p.firstDone.store(0);
    const uint64_t jobId = std::max<uint64_t>(1, (Impl::id(p.job.load()) + 1) & 0xFFFFFFFF);  // 0: closed
    work.job_.store(jobId);
    p.rep.store(&work);
    const uint64_t word = (jobId << 32) | (uint64_t{1} << 31) | (uint64_t{work.chunks_} << 16);
    p.deal(jobId, work.chunks_);
    p.open(word);
    p.claimRepeatable(word, 0);
    p.repeatOverdue(word, 0);
    // From here on nobody may find the work through the pool: it may be gone once we return.
    p.rep.store(nullptr);
    while (p.entering.load() > 0) ORVELLA_PAUSE();
    tlsInsidePool = nullptr;
}

void ThreadPool::setRepeatAfter(std::chrono::microseconds wait) {
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    impl_->repeatAfter.store(std::max<int64_t>(0, ns));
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
