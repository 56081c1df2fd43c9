/*
 * Holds the segments in the order they were appended and works out figures from them on request.
 * An entry is appended first and may get its outcome replaced later by id. Nothing derived is
 * stored, so the reversion flag, duration and language share reflect whatever has been set by the
 * time of the call.
 */
#include "kit/session/SessionStore.h"

#include <algorithm>
#include <cmath>

namespace orvella {

SessionStore::SessionStore(SessionConfiguration configuration) : configuration_(std::move(configuration)) {}

void SessionStore::append(SimplifiedSegment segment) { segments_.push_back(std::move(segment)); }

void SessionStore::updateOutcome(const UUID& segmentId, SimplificationOutcome outcome,
                                 std::vector<Violation> softViolations, SimplificationConfidence confidence) {
    auto it = std::find_if(segments_.begin(), segments_.end(),
                           [&](const SimplifiedSegment& entry) { return entry.segment.id == segmentId; });
    if (it == segments_.end()) return;
    it->outcome = std::move(outcome);
    it->softViolations = std::move(softViolations);
    it->confidence = std::move(confidence);
}

// Only the start of the sentence counts: a span from 10 to 20 covers one starting at 10.0, even if
// it ends at 25, but not one starting at 20.0.
bool SessionStore::isInReversionSpan(const FinalizedSegment& segment) const {
    return std::any_of(reversionSpans_.begin(), reversionSpans_.end(), [&](const ReversionSpan& span) {
        return span.start <= segment.audioStart && segment.audioStart < span.end;
    });
}

std::optional<double> SessionStore::duration() const {
    if (!startedAt_ || !endedAt_) return std::nullopt;
    return std::chrono::duration<double>(*endedAt_ - *startedAt_).count();
}

std::string SessionStore::targetCode() const { return configuration_.language.baseCode(); }

std::optional<int> SessionStore::percentTargetLanguage() const {
    const std::string target = targetCode();
    int collected = 0, matches = 0;
    for (const auto& entry : segments_) {
        if (!entry.segment.detectedLanguage) continue;
        ++collected;
        if (*entry.segment.detectedLanguage == target) ++matches;
    }
    // Avoids a division by zero below.
    if (collected == 0) return std::nullopt;
    // The cast to double prevents integer division: 2 of 3 gives 66.67 and so 67, not 0.
    return static_cast<int>(std::round(static_cast<double>(matches) / collected * 100.0));
}

}  // namespace orvella
