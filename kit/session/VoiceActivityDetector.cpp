/*
 * Collects samples, cuts them into whole frames and counts the samples in voiced frames and those
 * since the last one. process updates these counters and returns status, which converts them to
 * seconds and a speech flag.
 */
#include "kit/session/VoiceActivityDetector.h"

#include "kit/session/AudioLevel.h"

#include <algorithm>

namespace orvella {

VoiceActivityDetector::VoiceActivityDetector(Config config) : config_(config) {}

VoiceActivityDetector::Status VoiceActivityDetector::process(std::span<const float> samples) {
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    // A non-positive frame length would never consume anything.
    const auto frame = static_cast<std::size_t>(std::max(1, config_.frameLength));
    std::size_t offset = 0;
    while (pending_.size() - offset >= frame) {
        const float rms = rootMeanSquare(std::span<const float>(pending_.data() + offset, frame));
        // A level exactly at the threshold counts as voiced.
        if (config_.energyThreshold <= rms) {
            samplesSinceVoice_ = 0;
            hasHeardSpeech_ = true;
            voicedSampleCount_ += static_cast<std::int64_t>(frame);
        } else {
            samplesSinceVoice_ += static_cast<std::int64_t>(frame);
        }
        offset += frame;
    }
    // Removes the analysed frames in one go: with frames of 480, 1000 pending samples leave 40 for
    // the next call.
    if (offset > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset));
    return status();
}

VoiceActivityDetector::Status VoiceActivityDetector::status() const {
    Status s;
    s.trailingSilence = static_cast<double>(samplesSinceVoice_) / kSampleRate;
    // Silence is 0 before any audio arrives, so without hasHeardSpeech_ a fresh detector could
    // report speech.
    s.isSpeechActive = hasHeardSpeech_ && s.trailingSilence < config_.hangoverDuration;
    return s;
}

double VoiceActivityDetector::totalVoicedDuration() const {
    return static_cast<double>(voicedSampleCount_) / kSampleRate;
}

}  // namespace orvella
