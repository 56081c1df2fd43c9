#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace orvella {

// Opens once and stays open: waiters added before `finish` are resumed by it, in the order they
// were added; waiters added afterwards are resumed at once. Waiters run outside the lock, so they
// may call back into the latch.
class FinishLatch {
public:
    void finish();
    void addWaiter(std::function<void()> resume);
    bool isFinished() const;

private:
    mutable std::mutex lock_;
    bool isFinished_ = false;
    std::vector<std::function<void()>> waiters_;
};

}  // namespace orvella
