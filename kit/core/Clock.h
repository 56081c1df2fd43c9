#pragma once

#include <chrono>
#include <stop_token>

namespace orvella {

// A continuous clock: keeps counting while the machine sleeps (CLOCK_BOOTTIME).
struct ContinuousClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept;
};

using Instant = ContinuousClock::time_point;

// Seconds as a double, the unit the session's audio times use.
inline double seconds(ContinuousClock::duration d) { return std::chrono::duration<double>(d).count(); }
inline ContinuousClock::duration durationFromSeconds(double s) {
    return std::chrono::duration_cast<ContinuousClock::duration>(std::chrono::duration<double>(s));
}

// Sleeps until `deadline`; throws CancellationError as soon as `token` is stopped.
void sleepUntil(Instant deadline, std::stop_token token = {});
void sleepFor(ContinuousClock::duration duration, std::stop_token token = {});

}  // namespace orvella
