#pragma once

#include "kit/core/Errors.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace orvella {

// How a stream buffers elements that the consumer has not read yet.
struct BufferingPolicy {
    enum class Kind { unbounded, bufferingNewest, bufferingOldest };
    Kind kind = Kind::unbounded;
    std::size_t limit = 0;

    static BufferingPolicy unbounded() { return {}; }
    static BufferingPolicy newest(std::size_t n) { return {Kind::bufferingNewest, n}; }
    static BufferingPolicy oldest(std::size_t n) { return {Kind::bufferingOldest, n}; }
};

// A single-consumer channel between threads. The producer yields (never blocks, so audio
// callbacks may yield) and finishes, optionally with an error; the consumer's `next` blocks until
// an element, the end (empty optional) or the error (rethrown once the buffer is drained).
// Share it through `std::shared_ptr`: both sides hold the same object.
template <typename T>
class AsyncStream {
public:
    explicit AsyncStream(BufferingPolicy policy = BufferingPolicy::unbounded()) : policy_(policy) {}

    static std::shared_ptr<AsyncStream> make(BufferingPolicy policy = BufferingPolicy::unbounded()) {
        return std::make_shared<AsyncStream>(policy);
    }

    AsyncStream(const AsyncStream&) = delete;
    AsyncStream& operator=(const AsyncStream&) = delete;

    // Returns false when the element was not buffered (stream finished, or an oldest-N buffer full).
    bool yield(T value) {
        {
            std::lock_guard lock(mutex_);
            if (finished_) return false;
            switch (policy_.kind) {
            case BufferingPolicy::Kind::unbounded:
                break;
            case BufferingPolicy::Kind::bufferingNewest:
                if (policy_.limit == 0) return false;
                while (buffer_.size() >= policy_.limit) buffer_.pop_front();
                break;
            case BufferingPolicy::Kind::bufferingOldest:
                if (buffer_.size() >= policy_.limit) return false;
                break;
            }
            buffer_.push_back(std::move(value));
        }
        cv_.notify_all();
        return true;
    }

    void finish() { finishWith(nullptr); }
    void finish(std::exception_ptr error) { finishWith(std::move(error)); }

    // The next element; empty at the end of the stream or when `token` is stopped. Rethrows the
    // finishing error after every buffered element has been read.
    std::optional<T> next(std::stop_token token = {}) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, token, [&] { return !buffer_.empty() || finished_; });
        if (!buffer_.empty()) {
            T value = std::move(buffer_.front());
            buffer_.pop_front();
            return value;
        }
        if (finished_ && error_) {
            auto error = std::exchange(error_, nullptr);
            lock.unlock();
            std::rethrow_exception(error);
        }
        return std::nullopt;
    }

    // Called once when the stream finishes (by either side).
    void setOnTermination(std::function<void()> handler) {
        bool runNow = false;
        {
            std::lock_guard lock(mutex_);
            if (finished_) runNow = true;
            else onTermination_ = std::move(handler);
        }
        if (runNow && handler) handler();
    }

    bool isFinished() const {
        std::lock_guard lock(mutex_);
        return finished_;
    }

private:
    void finishWith(std::exception_ptr error) {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            if (finished_) return;
            finished_ = true;
            error_ = std::move(error);
            handler = std::move(onTermination_);
        }
        cv_.notify_all();
        if (handler) handler();
    }

    BufferingPolicy policy_;
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<T> buffer_;
    bool finished_ = false;
    std::exception_ptr error_;
    std::function<void()> onTermination_;
};

template <typename T>
using StreamPtr = std::shared_ptr<AsyncStream<T>>;

}  // namespace orvella
