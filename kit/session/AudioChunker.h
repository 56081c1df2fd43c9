#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace orvella {

// Cuts a stream of 16 kHz samples into chunks of exactly 1.1 s, the recogniser's unit.
// Not thread-safe: one owner feeds it.
class AudioChunker {
public:
    static constexpr std::size_t kChunkSamples = 17'600;
    static constexpr double kChunkDuration = 1.1;

    // The complete chunks the buffer finishes, oldest first; the remainder waits for the next call.
    std::vector<std::vector<float>> append(std::span<const float> samples);
    // The remainder padded with zeros to a whole chunk, or nothing when empty; empties the buffer.
    std::optional<std::vector<float>> flush();

    std::size_t bufferedSampleCount() const { return buffer_.size(); }

private:
    std::vector<float> buffer_;
};

}  // namespace orvella
