#pragma once
// Time limits in tests. A test waits for what it is waiting for (an event, a state); a time limit
// is only a last guard against a hang, far above any real run, so that a busy machine with two
// cores never reaches it. Sanitizer builds run many times slower: their guards scale
// (ORVELLA_TEST_TIME_SCALE, set by the build).
#include <chrono>

#ifndef ORVELLA_TEST_TIME_SCALE
#define ORVELLA_TEST_TIME_SCALE 1
#endif

namespace orvella::testing {

inline constexpr int kTimeScale = ORVELLA_TEST_TIME_SCALE;

// The usual guard of a wait: a minute (scaled).
inline constexpr std::chrono::milliseconds kGuard = std::chrono::seconds(60) * kTimeScale;

// A longer guard, for a wait on a whole model's work, scaled as the others.
constexpr std::chrono::milliseconds guard(std::chrono::milliseconds limit) { return limit * kTimeScale; }

}  // namespace orvella::testing
