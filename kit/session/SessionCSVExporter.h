#pragma once

#include "kit/session/LatencyMetrics.h"
#include "kit/session/SessionStore.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace orvella {

// The diagnostics CSV: one row per sentence with times, texts, outcome, reversion flag, soft
// violations, latencies and confidence. Lines separated and ended by CRLF.
namespace SessionCSVExporter {

inline constexpr std::array<std::string_view, 14> columns{
    "segment_index",   "audio_start_s",     "audio_end_s",      "verbatim",         "simplified",
    "is_simplified",   "fallback_reason",   "is_english_reversion", "soft_violations", "tier1_latency_ms",
    "tier2_latency_ms", "simplify_duration_ms", "confidence",   "flag_reasons"};

// `metrics` may be null (every latency field empty). Without timings the two tier columns stay
// empty; simplify_duration_ms is written either way.
std::string csv(const SessionStore& store, const LatencyMetrics* metrics, bool includeTimings);

// "timeout", "retry_failed", ..., "not_requested"; empty for a simplified sentence.
std::string outcomeLabel(const SimplificationOutcome& outcome);
// A comma, double quote, carriage return or line feed makes a field quoted.
bool needsQuoting(std::string_view field);
// Whole milliseconds from one stage to the other, rounded half away from zero, sign kept; empty
// when either stamp is missing.
std::string milliseconds(const std::optional<LatencyMetrics::StageMap>& stamps, LatencyMetrics::Stage from,
                         LatencyMetrics::Stage to);

}  // namespace SessionCSVExporter

}  // namespace orvella
