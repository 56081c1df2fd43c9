#pragma once

#include <cmath>
#include <span>

namespace orvella {

// Root mean square of a block of samples, squares summed one by one in 32-bit float in sample
// order (the thresholds are tuned to that arithmetic); 0 for an empty block.
inline float rootMeanSquare(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (float s : samples) sum += s * s;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace orvella
