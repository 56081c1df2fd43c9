#pragma once

#include "kit/core/Interfaces.h"
#include "kit/core/VoiceActivityConfig.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvella {

// Classifies fixed frames of 16 kHz mono audio as voiced or silent by their RMS energy.
// Not thread-safe: one owner feeds it.
class VoiceActivityDetector {
public:
    using Config = VoiceActivityConfig;

    struct Status {
        bool isSpeechActive = false;
        double trailingSilence = 0;  // seconds

        friend bool operator==(const Status&, const Status&) = default;
    };

    explicit VoiceActivityDetector(Config config);

    // Feeds a buffer of any length; a frame straddling two buffers is analysed once complete.
    Status process(std::span<const float> samples);
    // The status after the last buffer, without processing anything.
    Status status() const;

    double totalVoicedDuration() const;
    std::int64_t voicedSampleCount() const { return voicedSampleCount_; }
    std::int64_t samplesSinceVoice() const { return samplesSinceVoice_; }
    bool hasHeardSpeech() const { return hasHeardSpeech_; }
    const Config& config() const { return config_; }
    double sampleRate() const { return kSampleRate; }


private:
    Config config_;
    std::int64_t samplesSinceVoice_ = 0;
    bool hasHeardSpeech_ = false;
    std::vector<float> pending_;
    std::int64_t voicedSampleCount_ = 0;
};

}  // namespace orvella
