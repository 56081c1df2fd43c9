#pragma once

#include "kit/core/SessionTypes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace orvella {

// Turns the recogniser's running hypothesis into the live partial line and finished sentences.
// A sentence is cut once every pending word up to its final punctuated word is unchanged in two
// successive hypotheses; a pause, the maximum duration or the end of the audio cuts whatever is
// pending. Not thread-safe: its owner calls it one call at a time.
class Segmenter {
public:
    struct Config {
        double pauseThreshold = 0;      // trailing silence (s) that finalizes everything pending
        double maxSegmentDuration = 0;  // age (s) at which pending speech is finalized as one segment

        friend bool operator==(const Config&, const Config&) = default;
    };

    struct Output {
        std::optional<PartialHypothesis> partial;  // absent when no word is pending
        std::vector<FinalizedSegment> finalized;   // in text order; one call's share start and end

        friend bool operator==(const Output&, const Output&) = default;
    };

    explicit Segmenter(Config config);

    // One recogniser report: the whole hypothesis, its language (if any) and its audio time.
    // Recognised text enters the session here: control characters other than white space are
    // dropped.
    Output ingest(const std::string& hypothesis, const std::optional<std::string>& language, double time);
    // The silence check after each buffer.
    Output tick(double trailingSilence, double time);
    // The end of the audio: everything pending as one segment, or nothing.
    std::optional<FinalizedSegment> flush(double time);

    const Config& config() const { return config_; }

    // Whether a word ends a sentence: its last character, past closing quotes and brackets, is
    // ".", "!", "?" or "…".
    static bool isSentenceEnd(const std::string& token);

private:
    std::vector<FinalizedSegment> finalize(std::size_t upper, bool split, double time);
    std::optional<PartialHypothesis> makePartial(double time) const;
    static std::vector<std::vector<std::string>> splitSentences(const std::vector<std::string>& tokens);

    Config config_;
    std::vector<std::string> tokens_;
    std::vector<std::string> previousTokens_;
    std::size_t finalizedTokenCount_ = 0;
    std::optional<double> segmentStartTime_;
    std::optional<std::string> currentLanguage_;
};

}  // namespace orvella
