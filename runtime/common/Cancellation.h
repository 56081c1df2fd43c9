#pragma once
// How the runtimes end work that its caller no longer wants: long operations take a stop token and
// check it between steps of bounded cost, throwing Cancelled.
#include <stdexcept>
#include <stop_token>

namespace orvella::rt {

class Cancelled : public std::runtime_error {
public:
    Cancelled() : std::runtime_error("the operation was stopped") {}
};

inline void throwIfStopped(const std::stop_token& stop) {
    if (stop.stop_requested()) throw Cancelled();
}

}  // namespace orvella::rt
