/*
 * Turns a session store into CSV text: a header line from columns, then one row per segment in
 * store order. csv fills an array of plain strings for a row, taking labels from outcomeLabel,
 * latencies from milliseconds and rule lists from joinRules. Quoting happens in one place, when
 * the row is written through csvField, so the helpers must return unquoted text.
 */
#include "kit/session/SessionCSVExporter.h"

#include "kit/core/Format.h"

#include "kit/core/Unicode.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace orvella::SessionCSVExporter {

namespace {

// A comma decimal separator would break the columns.
std::string threeDecimals(double value) { return fixedDecimals(value, 3); }

// Wraps the field in double quotes and doubles the quotes inside it, but only when needsQuoting
// asks for it: a "b", c becomes "a ""b"", c", while a b stays as it is.
std::string csvField(std::string_view field) {
    if (!needsQuoting(field)) return std::string(field);
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// The semicolon is not a character that needsQuoting looks for, so several rules share one column
// without forcing quotes. No violations give an empty field.
std::string joinRules(const std::vector<Violation>& violations) {
    std::vector<std::string> rules;
    rules.reserve(violations.size());
    for (const auto& v : violations) rules.push_back(v.rule);
    return unicode::join(rules, ";");
}

}  // namespace

// fallbackReason is read only for a verbatim fallback and skipReason only for a skip, so a value
// left in the other member has no effect.
std::string outcomeLabel(const SimplificationOutcome& outcome) {
    switch (outcome.kind) {
    case SimplificationOutcome::Kind::simplified: return {};
    case SimplificationOutcome::Kind::verbatimFallback:
        switch (outcome.fallbackReason) {
        case FallbackReason::timeout: return "timeout";
        case FallbackReason::retryFailed: return "retry_failed";
        case FallbackReason::wrongLanguage: return "wrong_language";
        case FallbackReason::unfaithful: return "unfaithful";
        case FallbackReason::backendError: return "backend_error";
        case FallbackReason::degradationSkip: return "degradation_skip";
        }
        break;
    case SimplificationOutcome::Kind::skipped:
        switch (outcome.skipReason) {
        case SkipReason::offTargetLanguage: return "skipped_off_target_language";
        case SkipReason::notRequested: return "not_requested";
        case SkipReason::fragment: return "skipped_fragment";
        }
        break;
    }
    // Reached when the kind or its reason matches no case above; the label is then empty, as for a
    // simplified sentence.
    return {};
}

bool needsQuoting(std::string_view field) { return field.find_first_of(",\"\r\n") != std::string_view::npos; }

std::string milliseconds(const std::optional<LatencyMetrics::StageMap>& stamps, LatencyMetrics::Stage from,
                         LatencyMetrics::Stage to) {
    if (!stamps) return {};
    auto a = stamps->find(from), b = stamps->find(to);
    if (a == stamps->end() || b == stamps->end()) return {};
    // Stamps are in seconds: 12.0 and 12.3456 differ by 345.6 ms, which gives 346.
    const double ms = std::round((b->second - a->second) * 1000.0);
    // Outside the integer range there is no whole number to write.
    if (!std::isfinite(ms) || std::fabs(ms) >= 9.2e18) return {};
    // The cast is defined only because the check above has turned away NaN, infinities and
    // magnitudes close to the long long limit of about 9.22e18.
    return std::to_string(static_cast<long long>(ms));
}

std::string csv(const SessionStore& store, const LatencyMetrics* metrics, bool includeTimings) {
    using Stage = LatencyMetrics::Stage;
    std::string out;
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c) out += ',';
        out += columns[c];
    }
    out += "\r\n";

    const auto& segments = store.segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const auto& entry = segments[i];
        const auto& segment = entry.segment;
        std::optional<LatencyMetrics::StageMap> stamps;
        // Without metrics the stamps stay unset, and milliseconds then returns an empty string for
        // each latency.
        if (metrics) stamps = metrics->stamps(segment.id);
        const bool simplified = entry.outcome.kind == SimplificationOutcome::Kind::simplified;

        // The order must match columns. An array of 14 accepts fewer initializers and fills the
        // rest with empty strings, so a dropped entry would still compile and shift the later
        // values under wrong headings.
        const std::array<std::string, 14> fields{
            std::to_string(i),
            threeDecimals(segment.audioStart),
            threeDecimals(segment.audioEnd),
            segment.text,
            simplified ? entry.outcome.text : std::string(),
            simplified ? "true" : "false",
            outcomeLabel(entry.outcome),
            store.isInReversionSpan(segment) ? "true" : "false",
            joinRules(entry.softViolations),
            includeTimings ? milliseconds(stamps, Stage::audioEnd, Stage::partialVisible) : std::string(),
            includeTimings ? milliseconds(stamps, Stage::audioEnd, Stage::simplifiedVisible) : std::string(),
            milliseconds(stamps, Stage::simplifyStart, Stage::simplifiedVisible),
            simplified ? (entry.confidence.isClean() ? "clean" : "low_confidence") : std::string(),
            unicode::join(entry.confidence.reasons(), ";"),
        };
        for (std::size_t c = 0; c < fields.size(); ++c) {
            if (c) out += ',';
            out += csvField(fields[c]);
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace orvella::SessionCSVExporter
