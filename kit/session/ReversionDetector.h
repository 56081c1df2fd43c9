#pragma once

#include "kit/core/SessionTypes.h"

#include <optional>
#include <string>
#include <vector>

namespace orvella {

// A stretch in which the speaker fell back to English: from the start of its first English
// sentence to the end of its last (audio seconds).
struct ReversionSpan {
    double start = 0;
    double end = 0;

    friend bool operator==(const ReversionSpan&, const ReversionSpan&) = default;
};

// Watches the detected language of each finished sentence: two English sentences in a row open a
// reversion, two target-language sentences in a row close it. A value type; one per session.
class ReversionDetector {
public:
    // `targetLanguage` is the session's two-letter code, such as "fr".
    explicit ReversionDetector(std::string targetLanguage);

    // Takes the next finished sentence into account; returns whether a reversion is in progress.
    bool observe(const FinalizedSegment& segment);
    // Closes a reversion still in progress at the end of the session.
    void finish();

    bool isActive() const { return isActive_; }
    const std::vector<ReversionSpan>& spans() const { return spans_; }
    const std::string& targetLanguage() const { return targetLanguage_; }
    bool isEnglishSession() const { return isEnglishSession_; }

private:
    void clearPending();
    void closeSpan();

    std::string targetLanguage_;
    bool isEnglishSession_;
    int consecutiveEnglish_ = 0;
    int consecutiveTarget_ = 0;
    std::optional<double> pendingStart_;
    std::optional<double> lastEnglishEnd_;
    bool isActive_ = false;
    std::vector<ReversionSpan> spans_;
};

}  // namespace orvella
