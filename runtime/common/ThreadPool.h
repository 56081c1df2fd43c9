#pragma once
// Worker threads for the kernels. Workers sleep (no spinning past a short while) so that a busy
// machine does not collapse throughput; the caller's thread takes part in every job.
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

    static int physicalCores();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvella::rt
