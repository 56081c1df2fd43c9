#pragma once

#include "kit/core/Interfaces.h"

#include <cstdint>
#include <memory>
#include <optional>

extern "C" {
#include <libavutil/samplefmt.h>
}

struct SwrContext;

namespace orvella {

// A PCM format as FFmpeg lays samples out.
struct AudioFormat {
    int sampleRate = 0;
    int channelCount = 0;
    std::uint64_t channelMask = 0;  // 0: the usual layout for the channel count
    AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// The stateful converter of one capture (libswresample): filter history and fractional position
// carry over from buffer to buffer, so a capture converts as one continuous signal.
class AudioConverter {
public:
    // A converter from `input` to the target format; null when none can be made.
    static std::unique_ptr<AudioConverter> make(const AudioFormat& input);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const AudioFormat& inputFormat() const { return input_; }

    // Converts `frameCount` frames (one pointer per plane, or one for interleaved samples) into at
    // most `capacity` output frames; input that does not fit stays buffered for the next call.
    // With no input (null planes) it flushes what it holds: the end of the signal. Empty on failure.
    std::optional<SampleBuffer> convert(const std::uint8_t* const* planes, int frameCount, int capacity);

private:
    AudioConverter(SwrContext* context, AudioFormat input) : context_(context), input_(input) {}

    SwrContext* context_;
    AudioFormat input_;
};

// The one format of every sample stream, and the conversion into it.
namespace AudioResampler {

// 32-bit float, 16,000 Hz, one channel.
const AudioFormat& targetFormat();

// One input buffer through the capture's converter, into an output buffer of the exact rate ratio
// plus 64 frames. Empty when the conversion fails.
std::optional<SampleBuffer> convert(const std::uint8_t* const* planes, int frameCount, AudioConverter& converter);

}  // namespace AudioResampler

}  // namespace orvella
