#pragma once

#include "kit/core/Interfaces.h"

#include <stop_token>
#include <thread>
#include <vector>

namespace orvella {

// A 220 Hz tone and silence in a fixed pattern: the demo source, needing no device and no model.
class SyntheticAudioSource : public AudioSource {
public:
    struct Phase {
        enum class Kind { speech, silence };
        Kind kind = Kind::silence;
        double seconds = 0;

        static Phase speech(double seconds) { return {Kind::speech, seconds}; }
        static Phase silence(double seconds) { return {Kind::silence, seconds}; }
        friend bool operator==(const Phase&, const Phase&) = default;
    };

    SyntheticAudioSource(std::vector<Phase> pattern, int repeats, bool paced, float speechAmplitude);
    // Ends and joins the generating task.
    ~SyntheticAudioSource() override;

    // Never throws: starts the generating task with the settings as they are now.
    SampleStream start() override;
    void stop() override;

    const std::vector<Phase>& pattern() const { return pattern_; }
    int repeats() const { return repeats_; }
    bool paced() const { return paced_; }
    float speechAmplitude() const { return speechAmplitude_; }

private:
    std::vector<Phase> pattern_;
    int repeats_;
    bool paced_;
    float speechAmplitude_;
    std::vector<std::jthread> tasks_;  // the last is the current one
};

}  // namespace orvella
