#pragma once
// Worker threads for the kernels. Workers sleep (no spinning past a short while) so that a busy
// machine does not collapse throughput; the caller's thread takes part in every job.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace orvella::rt {

class ThreadPool {
public:
    // threads = 0: the number of physical cores.
    explicit ThreadPool(int threads = 0);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    int size() const;  // including the calling thread
    // Runs fn(begin, end) over [0, n) split into contiguous ranges (at least minChunk long; at most
    // maxChunk when it is set, else a few ranges per thread), one call per range, and waits. fn must
    // not throw. Callers on several threads take turns; a nested call from inside fn runs inline.
    void parallelFor(int64_t n, const std::function<void(int64_t begin, int64_t end)>& fn, int64_t minChunk = 1,
                     int64_t maxChunk = 0);

    // Work in two steps per range: compute(begin, end) works out the range's result and keeps it to
    // itself (thread-local memory), publish(begin, end) then writes it where the caller reads it,
    // on the same thread. On a busy machine the scheduler takes a thread away for milliseconds,
    // often while it computes a range; idle threads then compute that range again instead of waiting,
    // and whichever thread finishes first publishes it: each range is published exactly once.
    // compute must read only what stays unchanged until waitIdle() returns, since a run that was
    // taken away may go on after parallelFor returned (its result is then dropped).
    class Repeatable {
    public:
        using Fn = std::function<void(int64_t begin, int64_t end)>;
        Repeatable(Fn compute, Fn publish) : compute_(std::move(compute)), publish_(std::move(publish)) {}
        Repeatable(const Repeatable&) = delete;
        Repeatable& operator=(const Repeatable&) = delete;
        // Until no thread computes a range any more (then the work may be changed or destroyed).
        void waitIdle();
        ~Repeatable() { waitIdle(); }

    private:
        friend class ThreadPool;
        Fn compute_, publish_;
        // A thread counts itself in `running_`, then checks that `job_` is the job it means: the
        // caller sets `job_` to 0 before it waits for `running_` to drop to 0, so that no thread
        // starts a run of old work while the caller changes the work's data.
        std::atomic<int> running_{0};
        std::atomic<uint64_t> job_{0};
        // The open job: set while job_ is 0.
        int64_t n_ = 0, chunk_ = 1;
        uint32_t chunks_ = 0;
        int64_t opened_ = 0;                   // steady-clock nanoseconds
        // Ranges a thread has begun to publish, and ranges published (one bit each), on a cache line
        // apart from what idle threads read.
        alignas(64) std::atomic<uint64_t> publishing_{0};
        std::atomic<uint64_t> doneMask_{0};
    };
    // Runs work over [0, n) as parallelFor does (at most 64 ranges) and returns once every range is
    // published. Waits first for the work's runs from its previous call.
    void parallelFor(int64_t n, Repeatable& work, int64_t minChunk = 1);
    // How long a range may be overdue before idle threads compute it again (tests set 0 to make
    // them do so at once).
    void setRepeatAfter(std::chrono::microseconds wait);

    static int physicalCores();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvella::rt
