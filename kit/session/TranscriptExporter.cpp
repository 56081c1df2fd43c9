/*
 * Renders a session store as a Markdown table or as plain text blocks. Both renderers begin with
 * the title and the pairs from metadataPairs, then walk the segments in store order and join the
 * collected lines with line feeds. They share timeStamp, isEnglishMarked and simplifiedCell, which
 * takes the text treatment as a function pointer because only the table needs its pipes escaped.
 */
#include "kit/session/TranscriptExporter.h"

#include "kit/core/Unicode.h"

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>

namespace orvella::TranscriptExporter {

namespace {

constexpr const char* kTitle = "Orvella \u2014 Transcript";
constexpr const char* kEmDash = "\u2014";
constexpr const char* kVerbatimMark = "\u2261 ";

// Truncates toward zero; a value outside the integer range (or not a number) must not be UB.
std::int64_t wholeSeconds(double seconds) {
    // Clamping cannot bring NaN into range, so it is caught first; infinities become 0 here too.
    if (!std::isfinite(seconds)) return 0;
    constexpr double limit = 9.2e18;
    return static_cast<std::int64_t>(std::clamp(seconds, -limit, limit));
}

// Returns nothing when ICU cannot create a formatter, and metadataPairs then leaves out the date.
std::optional<std::string> formatDate(SessionStore::Date date) {
    // The default locale and time zone are the user's (LANG and TZ, unless the application set them).
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort));
    if (!format) return std::nullopt;
    // UDate is a double counting milliseconds since the Unix epoch, which is also the epoch of
    // system_clock.
    const auto millis = std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(millis), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

// A bare pipe would end the table cell, so a|b becomes a\|b.
std::string escapePipes(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '|') out += '\\';
        out += c;
    }
    return out;
}

// The renderer for plain text, where a pipe has no special meaning.
std::string unchanged(const std::string& text) { return text; }

// The rewrite, the sentence as spoken after "≡ ", or a dash when nothing was attempted.
std::string simplifiedCell(const SimplifiedSegment& entry, std::string (*render)(const std::string&)) {
    switch (entry.outcome.kind) {
    case SimplificationOutcome::Kind::simplified: return render(entry.outcome.text);
    case SimplificationOutcome::Kind::verbatimFallback: return kVerbatimMark + render(entry.segment.text);
    case SimplificationOutcome::Kind::skipped: break;
    }
    return kEmDash;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> metadataPairs(const SessionStore& store) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (store.startedAt()) {
        if (auto date = formatDate(*store.startedAt())) pairs.emplace_back("Date", *date);
    }
    if (auto duration = store.duration()) {
        // Hours are not split off: 3725.9 s is cut to 3725 and shown as 62 min 5 s.
        const std::int64_t s = wholeSeconds(*duration);
        pairs.emplace_back("Duration", std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s");
    }
    const auto language = store.configuration().language;
    pairs.emplace_back("Language", language.displayName());
    pairs.emplace_back("Framework", language.framework().displayName());
    if (auto percent = store.percentTargetLanguage())
        pairs.emplace_back("Target language", std::to_string(*percent) + "% of detected segments");
    return pairs;
}

// Two digits are a minimum width, so 65.9 gives 01:05 and 6000 gives 100:00. The buffer has room
// for two 64-bit numbers of up to 20 characters each.
std::string timeStamp(double audioTime) {
    const std::int64_t t = wholeSeconds(audioTime);
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", static_cast<long long>(t / 60),
                  static_cast<long long>(t % 60));
    return buffer;
}

bool isEnglishMarked(const SessionStore& store, const FinalizedSegment& segment) {
    if (store.isInReversionSpan(segment)) return true;
    // An absent detected language compares unequal to "en", so such a sentence can be marked only
    // through a span.
    return segment.detectedLanguage == "en" && store.targetCode() != "en";
}

std::string markdown(const SessionStore& store) {
    std::vector<std::string> lines{std::string("# ") + kTitle, ""};
    for (const auto& [key, value] : metadataPairs(store)) lines.push_back("- **" + key + ":** " + value);
    // The blank line ends the metadata list, so that the table starts as a block of its own.
    lines.push_back("");
    lines.push_back("| Time | Verbatim | Simplified |");
    lines.push_back("|---|---|---|");
    for (const auto& entry : store.segments()) {
        const auto& segment = entry.segment;
        std::string row = "| [";
        row += timeStamp(segment.audioStart) + "]" + (isEnglishMarked(store, segment) ? " EN" : "");
        row += " | " + escapePipes(segment.text) + " | " + simplifiedCell(entry, escapePipes) + " |";
        lines.push_back(std::move(row));
    }
    // The join puts nothing after the last row, so the final line feed is added here.
    return unicode::join(lines, "\n") + "\n";
}

std::string plainText(const SessionStore& store) {
    std::vector<std::string> lines{kTitle, ""};
    for (const auto& [key, value] : metadataPairs(store)) lines.push_back(key + ": " + value);
    lines.push_back("");
    for (const auto& entry : store.segments()) {
        const auto& segment = entry.segment;
        std::string verbatim = "[";
        verbatim += timeStamp(segment.audioStart) + "]" + (isEnglishMarked(store, segment) ? " [EN]" : "");
        verbatim += " V: " + segment.text;
        lines.push_back(std::move(verbatim));
        // Eight spaces place S: under V: when the stamp has the usual five characters and no [EN]
        // follows it.
        lines.push_back(std::string("        S: ") + simplifiedCell(entry, unchanged));
        lines.push_back("");
    }
    // The last line is an empty string, with or without segments, so the join itself already ends
    // the text with a line feed.
    return unicode::join(lines, "\n");
}

}  // namespace orvella::TranscriptExporter
