#pragma once

#include "kit/core/SessionTypes.h"
#include "kit/session/ReversionDetector.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvella {

// The in-memory record of one session. No lock: the pipeline writes it while the session runs
// and hands it over only after its stop.
class SessionStore {
public:
    using Date = std::chrono::system_clock::time_point;

    explicit SessionStore(SessionConfiguration configuration);

    const SessionConfiguration& configuration() const { return configuration_; }
    const std::optional<Date>& startedAt() const { return startedAt_; }
    const std::optional<Date>& endedAt() const { return endedAt_; }
    const std::vector<SimplifiedSegment>& segments() const { return segments_; }
    const std::vector<ReversionSpan>& reversionSpans() const { return reversionSpans_; }

    void setStartedAt(std::optional<Date> date) { startedAt_ = date; }
    void setEndedAt(std::optional<Date> date) { endedAt_ = date; }
    void setReversionSpans(std::vector<ReversionSpan> spans) { reversionSpans_ = std::move(spans); }

    void append(SimplifiedSegment segment);
    // Replaces the result of the first entry with this id (its sentence stays); no entry, no change.
    void updateOutcome(const UUID& segmentId, SimplificationOutcome outcome, std::vector<Violation> softViolations,
                       SimplificationConfidence confidence);

    // Some span has start <= the sentence's audioStart < end.
    bool isInReversionSpan(const FinalizedSegment& segment) const;
    // endedAt - startedAt in seconds; nothing unless both are set.
    std::optional<double> duration() const;
    // Share of the sentences with a detected language that are in the target language, in whole
    // percent rounded half away from zero; nothing when no sentence has a language.
    std::optional<int> percentTargetLanguage() const;
    // The session language's two-letter code ("fr" for fr-FR, "pt" for pt-BR).
    std::string targetCode() const;

private:
    SessionConfiguration configuration_;
    std::optional<Date> startedAt_;
    std::optional<Date> endedAt_;
    std::vector<SimplifiedSegment> segments_;
    std::vector<ReversionSpan> reversionSpans_;
};

}  // namespace orvella
