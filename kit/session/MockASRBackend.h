#pragma once

#include "kit/core/Interfaces.h"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvella {

// The recogniser of demo mode: reads a built-in script, a few words for every loud chunk
// (RMS at least 0.1), and re-reports the running transcript for quiet ones. Thread-safe.
class MockASRBackend : public ASRBackend {
public:
    struct ScriptLine {
        std::string text;
        std::optional<std::string> language;

        friend bool operator==(const ScriptLine&, const ScriptLine&) = default;
    };

    // A short French conversation with two English lines in the middle.
    static const std::vector<ScriptLine>& demoFrenchScript();

    MockASRBackend(std::vector<ScriptLine> script, int wordsPerChunk, bool loops);

    // Never throws.
    std::optional<ASREvent> process(const std::vector<float>& samples, double audioTime,
                                    std::stop_token token = {}) override;
    void reset() override;

private:
    std::optional<ASREvent> currentEvent(double audioTime) const;  // caller holds the mutex

    const std::vector<ScriptLine> script_;
    const int wordsPerChunk_;
    const bool loops_;

    mutable std::mutex mutex_;
    std::size_t lineIndex_ = 0;
    std::size_t wordIndex_ = 0;
    std::vector<std::string> transcript_;
    std::optional<std::string> currentLanguage_;
};

}  // namespace orvella
