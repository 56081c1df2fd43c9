#pragma once

#include "kit/core/UUID.h"

#include <filesystem>
#include <string>

namespace orvella {

// One line of the automatic queue's captions: the rewrite, or the sentence as spoken.
struct CaptionLine {
    UUID id;  // the sentence's id; a merged batch has a new one
    std::string text;
    bool isSimplified = false;

    friend bool operator==(const CaptionLine&, const CaptionLine&) = default;
};

// What the pipeline reports beside text: the input level of each accepted buffer, and the
// English-reversion state after each change.
struct PipelineEvent {
    enum class Kind { inputLevel, reversionChanged };

    Kind kind = Kind::inputLevel;
    float level = 0;              // inputLevel only, 0 to 1
    bool reversionActive = false; // reversionChanged only

    static PipelineEvent inputLevel(float level) { return {Kind::inputLevel, level, false}; }
    static PipelineEvent reversionChanged(bool active) { return {Kind::reversionChanged, 0, active}; }

    friend bool operator==(const PipelineEvent& a, const PipelineEvent& b) {
        if (a.kind != b.kind) return false;
        return a.kind == Kind::inputLevel ? a.level == b.level : a.reversionActive == b.reversionActive;
    }
};

// How hot the machine runs; the numbers are the ones degradation details print.
enum class ThermalState { nominal = 0, fair = 1, serious = 2, critical = 3 };

// The hottest state any thermal zone under `thermalRoot` has reached, judged by the zone's trip
// points: an active (fan) trip gives fair, a passive (throttling) trip serious, a hot or critical
// trip critical. Nominal when nothing there can be read. Never throws.
ThermalState readThermalState(const std::filesystem::path& thermalRoot);
// The machine's state from /sys/class/thermal.
ThermalState processThermalState();

}  // namespace orvella
