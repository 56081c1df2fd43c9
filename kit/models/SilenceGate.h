#pragma once

#include "kit/core/Interfaces.h"
#include "kit/core/VoiceActivityConfig.h"

#include <cstdint>
#include <span>
#include <vector>

namespace orvella {

// Decides which recogniser chunks reach the speech model, carries a short pre-roll of a rejected
// chunk into the next admitted one, and measures the voiced audio of the current window.
// A plain value: its owner serialises access.
class SilenceGate {
public:
    struct Config {
        VoiceActivityConfig vad;  // only the frame length and the energy threshold are used
        std::int64_t minVoicedFramesPerChunk = 5;
        double preRollDuration = 0.3;
        std::int64_t minImplausibleWordCount = 3;
        double minVoicedForLongTail = 0.3;

        // The recogniser backend's configuration.
        static Config standard();
        friend bool operator==(const Config&, const Config&) = default;
    };

    struct Decision {
        enum Kind { admit, reject };
        Kind kind = reject;
        std::vector<float> samples;  // admit: the pre-roll followed by the chunk

        static Decision makeAdmit(std::vector<float> samples) { return {admit, std::move(samples)}; }
        static Decision makeReject() { return {reject, {}}; }
        friend bool operator==(const Decision& a, const Decision& b) {
            return a.kind == b.kind && (a.kind == reject || a.samples == b.samples);
        }
    };

    explicit SilenceGate(Config config);

    static std::int64_t voicedFrameCount(std::span<const float> samples, int frameLength, float energyThreshold);

    Decision evaluate(std::span<const float> chunk);
    bool isPlausibleTail(std::int64_t wordCount) const;
    void clearWindow() { windowVoicedDuration_ = 0; }
    void reset();

    const Config& config() const { return config_; }
    double sampleRate() const { return sampleRate_; }
    const std::vector<float>& preRoll() const { return preRoll_; }
    std::int64_t carriedVoicedFrames() const { return carriedVoicedFrames_; }
    double windowVoicedDuration() const { return windowVoicedDuration_; }

private:
    Config config_;
    double sampleRate_ = kSampleRate;
    std::vector<float> preRoll_;
    std::int64_t carriedVoicedFrames_ = 0;
    double windowVoicedDuration_ = 0;
};

}  // namespace orvella
