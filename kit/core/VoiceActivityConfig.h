#pragma once

namespace orvella {

// How 16 kHz mono audio is cut into frames and when a frame counts as voiced: the voice activity
// detector (session) and the recogniser's silence gate (models) both judge audio by it.
struct VoiceActivityConfig {
    int frameLength = 0;          // samples per analysis frame
    float energyThreshold = 0;    // frame RMS at or above which the frame is voiced
    double hangoverDuration = 0;  // seconds after the last voiced frame that still count as speech

    friend bool operator==(const VoiceActivityConfig&, const VoiceActivityConfig&) = default;
};

}  // namespace orvella
