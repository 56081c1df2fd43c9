/*
 * Builds session stores by hand and compares the figures and the Markdown, plain text and CSV
 * exports made from them with exact expected text. Small helpers fill in a configuration, a
 * sentence and a store entry, so a test spells out just the values it is about. Entries are
 * appended in order and the exporters read them back from the store; the CSV export also takes
 * latency stamps, which are matched to sentences by id. Dates are formatted with ICU's
 * process-wide locale and time zone, so tests that compare a date set those first.
 */
#include "kit/session/SessionCSVExporter.h"
#include "kit/session/SessionStore.h"
#include "kit/session/TranscriptExporter.h"

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <gtest/gtest.h>

#include <memory>

using namespace orvella;
using Stage = LatencyMetrics::Stage;

namespace {

SessionConfiguration configuration(SpokenLanguage language = SpokenLanguage::frFR) {
    SessionConfiguration c;
    c.language = language;
    return c;
}

// A negative end stands for "two seconds after the start", which is where ends such as 2.000 in
// the expected CSV rows come from.
FinalizedSegment sentence(std::string text, double start, std::optional<std::string> language = "fr",
                          double end = -1) {
    FinalizedSegment s;
    s.text = std::move(text);
    s.detectedLanguage = std::move(language);
    s.audioStart = start;
    s.audioEnd = end < 0 ? start + 2 : end;
    return s;
}

// The default outcome carries no simplified text, so it shows as a dash in the transcripts and as
// an empty field in the CSV.
SimplifiedSegment entry(FinalizedSegment segment,
                        SimplificationOutcome outcome = SimplificationOutcome::skipped(SkipReason::notRequested),
                        std::vector<Violation> soft = {},
                        SimplificationConfidence confidence = SimplificationConfidence::clean()) {
    return {std::move(segment), std::move(outcome), std::move(soft), std::move(confidence)};
}

// 2025-01-05 15:04:00 UTC.
const SessionStore::Date kStart = std::chrono::system_clock::time_point(std::chrono::seconds(1736089440));

// Fixes ICU's default locale and time zone so the "Date" line does not depend on the machine.
class IcuDefaults {
public:
    // The old defaults are saved in the initializer list, before the body replaces them. An object
    // must stay in scope until the text has been exported, since its destructor puts the old
    // values back.
    IcuDefaults(const char* locale, const char* zone)
        : savedLocale_(icu::Locale::getDefault()), savedZone_(icu::TimeZone::createDefault()) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(locale), status);
        // ICU takes ownership of the zone passed here, so it must not be deleted by the caller.
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(zone));
    }
    ~IcuDefaults() {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(savedLocale_, status);
        // release() gives the saved zone up to ICU. With get() both ICU and the unique_ptr would
        // delete it.
        icu::TimeZone::adoptDefault(savedZone_.release());
    }

private:
    icu::Locale savedLocale_;
    std::unique_ptr<icu::TimeZone> savedZone_;
};

// Splits at CRLF alone, so a bare line feed or carriage return inside a quoted field stays within
// its line. A quoted CRLF would be split, so test data must not contain one.
std::vector<std::string> csvLines(const std::string& csv) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    // The step first moves from past the CRLF and then searches from there; the order matters. For
    // "a\r\nb\r\n" from goes 0, 3, 6.
    for (auto at = csv.find("\r\n"); at != std::string::npos; from = at + 2, at = csv.find("\r\n", from))
        lines.push_back(csv.substr(from, at - from));
    // The last record must end in CRLF as well, which leaves from at the end of the text.
    EXPECT_EQ(from, csv.size()) << "text after the last CRLF";
    return lines;
}

// Fourteen columns. The tests compare whole rows, so a new or moved column changes the expected
// rows below too.
const std::string kHeader =
    "segment_index,audio_start_s,audio_end_s,verbatim,simplified,is_simplified,fallback_reason,"
    "is_english_reversion,soft_violations,tier1_latency_ms,tier2_latency_ms,simplify_duration_ms,confidence,"
    "flag_reasons";

}  // namespace

TEST(SessionStore, AppendUpdateAndDuration) {
    SessionStore store(configuration());
    EXPECT_FALSE(store.duration());
    store.setStartedAt(kStart);
    // A duration needs both ends of the session; with the start alone there is still none.
    EXPECT_FALSE(store.duration());
    store.setEndedAt(kStart + std::chrono::milliseconds(125'900));
    EXPECT_DOUBLE_EQ(*store.duration(), 125.9);

    // Appended twice on purpose: both entries share one id, and the update below must change just
    // the first of them.
    auto twice = sentence("Bonjour.", 1);
    store.append(entry(twice));
    store.append(entry(twice));
    store.updateOutcome(twice.id, SimplificationOutcome::simplified("Salut."), {{"readability", Violation::Severity::soft, "x"}},
                        SimplificationConfidence::lowConfidence({"unfaithful"}));
    // A fresh id matches no entry, so this update must leave the store as it is.
    store.updateOutcome(UUID(), SimplificationOutcome::verbatimFallback(FallbackReason::timeout), {}, {});

    ASSERT_EQ(store.segments().size(), 2u);
    EXPECT_EQ(store.segments()[0].segment, twice);
    EXPECT_EQ(store.segments()[0].outcome, SimplificationOutcome::simplified("Salut."));
    EXPECT_EQ(store.segments()[0].softViolations.size(), 1u);
    EXPECT_EQ(store.segments()[0].confidence.reasons(), std::vector<std::string>{"unfaithful"});
    EXPECT_EQ(store.segments()[1], entry(twice));
}

TEST(SessionStore, ReversionSpanBoundaries) {
    SessionStore store(configuration());
    store.setReversionSpans({{10.0, 20.0}, {30.0, 31.0}});
    struct Case {
        double start;
        bool inside;
    };
    // Spans are half open: a sentence starting at 10.0 is inside, one starting at 20.0 is not.
    for (auto c : {Case{9.999, false}, Case{10.0, true}, Case{19.999, true}, Case{20.0, false}, Case{30.5, true},
                   Case{31.0, false}}) {
        // Only the start matters, wherever the sentence ends.
        EXPECT_EQ(store.isInReversionSpan(sentence("x", c.start, "en", 100.0)), c.inside) << c.start;
    }
}

TEST(SessionStore, PercentTargetLanguage) {
    struct Case {
        const char* name;
        SpokenLanguage language;
        std::vector<std::optional<std::string>> detected;
        std::optional<int> expected;
    };
    auto repeat = [](std::vector<std::optional<std::string>> head, int n, std::optional<std::string> value) {
        head.insert(head.end(), n, value);
        return head;
    };
    // Sentences without a language are left out of the total, so the first case is 2 of 3, or
    // 66.7, rounded to 67. Halves go up: 1 of 8 is 12.5 and gives 13, 1 of 200 is 0.5 and gives 1,
    // while 1 of 201 falls just below and gives 0. With no detected language there is no figure at
    // all, rather than 0. "pt-BR" is not counted as a match for "pt", hence 50.
    const Case cases[] = {
        {"2 of 3, one without language", SpokenLanguage::frFR, {"fr", "fr", "en", std::nullopt}, 67},
        {"1 of 8 rounds half up", SpokenLanguage::frFR, repeat({"fr"}, 7, "en"), 13},
        {"1 of 200", SpokenLanguage::frFR, repeat({"fr"}, 199, "en"), 1},
        {"1 of 201", SpokenLanguage::frFR, repeat({"fr"}, 200, "en"), 0},
        {"no language at all", SpokenLanguage::frFR, {std::nullopt, std::nullopt}, std::nullopt},
        {"no sentences", SpokenLanguage::frFR, {}, std::nullopt},
        {"two-letter code of a regional language", SpokenLanguage::ptBR, {"pt", "pt-BR"}, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionStore store(configuration(c.language));
        for (const auto& language : c.detected) store.append(entry(sentence("x", 0, language)));
        EXPECT_EQ(store.percentTargetLanguage(), c.expected);
    }
}

TEST(TranscriptExporter, EmptyStore) {
    SessionStore store(configuration());
    // Lines without a value are left out: no date, duration or percentage appears. The Markdown
    // table keeps its header even without rows, and the CSV below keeps its header line.
    EXPECT_EQ(TranscriptExporter::markdown(store),
              "# Orvella \u2014 Transcript\n"
              "\n"
              "- **Language:** Fran\u00E7ais (France)\n"
              "- **Framework:** FALC (Facile \u00E0 Lire et \u00E0 Comprendre)\n"
              "\n"
              "| Time | Verbatim | Simplified |\n"
              "|---|---|---|\n");
    EXPECT_EQ(TranscriptExporter::plainText(store),
              "Orvella \u2014 Transcript\n"
              "\n"
              "Language: Fran\u00E7ais (France)\n"
              "Framework: FALC (Facile \u00E0 Lire et \u00E0 Comprendre)\n");
    EXPECT_EQ(SessionCSVExporter::csv(store, nullptr, true), kHeader + "\r\n");
}

TEST(TranscriptExporter, FullTranscripts) {
    // Must come before the exports, which read the default locale and zone when they format the
    // date.
    IcuDefaults defaults("de_DE", "UTC");
    SessionStore store(configuration());
    store.setStartedAt(kStart);
    store.setEndedAt(kStart + std::chrono::milliseconds(125'900));
    store.setReversionSpans({{100.0, 110.0}});
    store.append(entry(sentence("Il a dit | non.", 3.7), SimplificationOutcome::simplified("Il dit | non.")));
    store.append(entry(sentence("Sorry, what?", 65.2, "en")));  // English outside any span
    store.append(entry(sentence("Donc | voil\u00E0.", 100.0),
                       SimplificationOutcome::verbatimFallback(FallbackReason::timeout)));
    store.append(entry(sentence("Fin.", 110.0, std::nullopt)));  // at the span's end: outside

    // The second row is marked EN for its detected language, the third for its start inside the
    // span although it was detected as French. A fallback repeats the verbatim text behind a
    // marker, and a skipped sentence gets a dash. Pipes are escaped because they would otherwise
    // end a table cell. The duration of 125.9 s drops its fraction and reads 2 min 5 s.
    EXPECT_EQ(TranscriptExporter::markdown(store),
              "# Orvella \u2014 Transcript\n"
              "\n"
              "- **Date:** 05.01.2025, 15:04\n"
              "- **Duration:** 2 min 5 s\n"
              "- **Language:** Fran\u00E7ais (France)\n"
              "- **Framework:** FALC (Facile \u00E0 Lire et \u00E0 Comprendre)\n"
              "- **Target language:** 67% of detected segments\n"
              "\n"
              "| Time | Verbatim | Simplified |\n"
              "|---|---|---|\n"
              "| [00:03] | Il a dit \\| non. | Il dit \\| non. |\n"
              "| [01:05] EN | Sorry, what? | \u2014 |\n"
              "| [01:40] EN | Donc \\| voil\u00E0. | \u2261 Donc \\| voil\u00E0. |\n"
              "| [01:50] | Fin. | \u2014 |\n");
    // Plain text has no table, so pipes stay as they are.
    EXPECT_EQ(TranscriptExporter::plainText(store),
              "Orvella \u2014 Transcript\n"
              "\n"
              "Date: 05.01.2025, 15:04\n"
              "Duration: 2 min 5 s\n"
              "Language: Fran\u00E7ais (France)\n"
              "Framework: FALC (Facile \u00E0 Lire et \u00E0 Comprendre)\n"
              "Target language: 67% of detected segments\n"
              "\n"
              "[00:03] V: Il a dit | non.\n"
              "        S: Il dit | non.\n"
              "\n"
              "[01:05] [EN] V: Sorry, what?\n"
              "        S: \u2014\n"
              "\n"
              "[01:40] [EN] V: Donc | voil\u00E0.\n"
              "        S: \u2261 Donc | voil\u00E0.\n"
              "\n"
              "[01:50] V: Fin.\n"
              "        S: \u2014\n");

    // The reversion column tests the span alone.
    const auto lines = csvLines(SessionCSVExporter::csv(store, nullptr, true));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_NE(lines[2].find(",not_requested,false,"), std::string::npos) << lines[2];
    EXPECT_NE(lines[3].find(",timeout,true,"), std::string::npos) << lines[3];
}

TEST(TranscriptExporter, DateFollowsLocaleAndTimeZone) {
    {
        // The inner blocks make the first guard restore the defaults before the second one saves
        // and replaces them.
        IcuDefaults defaults("en_US", "America/New_York");
        SessionStore store(configuration());
        store.setStartedAt(kStart);
        const auto pairs = TranscriptExporter::metadataPairs(store);
        ASSERT_EQ(pairs.front().first, "Date");
        // The same instant reads 10:04 in New York and 16:04 in Paris. The character before AM is
        // a narrow no-break space, not a plain one.
        EXPECT_EQ(pairs.front().second, "Jan 5, 2025, 10:04\u202FAM");
    }
    {
        IcuDefaults defaults("fr_FR", "Europe/Paris");
        SessionStore store(configuration());
        store.setStartedAt(kStart);
        EXPECT_EQ(TranscriptExporter::metadataPairs(store).front().second, "5 janv. 2025, 16:04");
    }
}

TEST(TranscriptExporter, MetadataFigures) {
    SessionStore store(configuration(SpokenLanguage::itIT));
    store.setStartedAt(kStart);
    store.setEndedAt(kStart + std::chrono::seconds(42));
    const auto pairs = TranscriptExporter::metadataPairs(store);
    // No sentences were added, so there is no percentage pair. The date pair comes first but is
    // not compared, as its text depends on the machine's locale and zone here.
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"Duration", "0 min 42 s"}));
    EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"Language", "Italiano (Italian)"}));
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"Framework", "Easy-to-Read / Plain Language"}));
}

TEST(TranscriptExporter, TimeStamps) {
    struct Case {
        double time;
        const char* stamp;
    };
    // Minutes do not roll over into hours: 3725.8 s is 62 minutes and 5.8 s, written 62:05.
    // Fractions are dropped, not rounded, so 59.99 stays 00:59. Minutes are padded to two digits
    // but may grow to three.
    for (auto c : {Case{0, "00:00"}, Case{59.99, "00:59"}, Case{3725.8, "62:05"}, Case{4503, "75:03"},
                   Case{6000, "100:00"}})
        EXPECT_EQ(TranscriptExporter::timeStamp(c.time), c.stamp) << c.time;
}

TEST(TranscriptExporter, EnglishMarkByLanguageOnlyInOtherSessions) {
    SessionStore french(configuration());
    SessionStore english(configuration(SpokenLanguage::enUS));
    const auto spoken = sentence("Hello there.", 1, "en");
    EXPECT_TRUE(TranscriptExporter::isEnglishMarked(french, spoken));
    EXPECT_FALSE(TranscriptExporter::isEnglishMarked(english, spoken));

    english.append(entry(spoken));
    // The time stamp is followed directly by the cell border, which shows that no EN mark was put
    // in between.
    EXPECT_NE(TranscriptExporter::markdown(english).find("| [00:01] | Hello there. |"), std::string::npos);
    EXPECT_NE(TranscriptExporter::plainText(english).find("[00:01] V: Hello there."), std::string::npos);
}

TEST(SessionCSVExporter, QuotingAndNumbers) {
    SessionStore store(configuration());
    store.append(entry(sentence("Oui, il a dit \"non\"\net puis\rrien", 12.34, "fr", 14.0)));
    store.append(entry(sentence("Sans rien", 0.0005, "fr", 1.0)));
    const auto lines = csvLines(SessionCSVExporter::csv(store, nullptr, true));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], kHeader);
    // The comma, quotes and line breaks force the field into quotes, and the quotes inside are
    // doubled. The line breaks themselves are kept unchanged.
    EXPECT_EQ(lines[1], "0,12.340,14.000,\"Oui, il a dit \"\"non\"\"\net puis\rrien\",,false,not_requested,false,,,,,,");
    // Times have three decimals, so 0.0005 comes out as 0.001.
    EXPECT_EQ(lines[2], "1,0.001,1.000,Sans rien,,false,not_requested,false,,,,,,");

    // A pipe needs no quoting here, unlike in the Markdown table, and an empty field stays bare.
    for (const char* plain : {"a b", "l'avis", "x|y", ""}) EXPECT_FALSE(SessionCSVExporter::needsQuoting(plain));
    for (const char* quoted : {"a,b", "\"", "a\nb", "a\rb"}) EXPECT_TRUE(SessionCSVExporter::needsQuoting(quoted));
}

TEST(SessionCSVExporter, Latencies) {
    struct Case {
        const char* name;
        std::vector<std::pair<Stage, double>> stamps;
        bool timings;
        std::string tier1, tier2, simplify;
    };
    // The first tier runs from audioEnd to partialVisible, the second from audioEnd to
    // simplifiedVisible, and the simplification time from simplifyStart to simplifiedVisible. With
    // stamps 2.0, 2.5, 3.0 and 4.2 that gives 500, 2200 and 1200 ms. The half cases use 1.0625
    // because it is exact in binary, so 62.5 ms is a true tie. A missing stamp gives an empty
    // field, not 0.
    const Case cases[] = {
        {"250 ms", {{Stage::audioEnd, 10.0}, {Stage::partialVisible, 10.25}}, true, "250", "", ""},
        {"a half rounds away from zero", {{Stage::audioEnd, 1.0}, {Stage::partialVisible, 1.0625}}, true, "63", "", ""},
        {"negative keeps its sign", {{Stage::audioEnd, 1.0625}, {Stage::partialVisible, 1.0}}, true, "-63", "", ""},
        {"never stamped", {}, true, "", "", ""},
        {"all three",
         {{Stage::audioEnd, 2.0}, {Stage::partialVisible, 2.5}, {Stage::simplifyStart, 3.0}, {Stage::simplifiedVisible, 4.2}},
         true, "500", "2200", "1200"},
        {"timings off keep the simplification time",
         {{Stage::audioEnd, 2.0}, {Stage::partialVisible, 2.5}, {Stage::simplifyStart, 3.0}, {Stage::simplifiedVisible, 4.2}},
         false, "", "", "1200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionStore store(configuration());
        LatencyMetrics metrics;
        const auto s = sentence("x", 0);
        // The stamps are stored under this sentence's id, so the same sentence has to be appended
        // to the store for the export to find them.
        for (const auto& [stage, time] : c.stamps) metrics.record(s.id, stage, time);
        store.append(entry(s));
        const auto lines = csvLines(SessionCSVExporter::csv(store, &metrics, c.timings));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "0,0.000,2.000,x,,false,not_requested,false,," + c.tier1 + "," + c.tier2 + "," +
                                c.simplify + ",,");
    }

    // Without metrics every latency field is empty.
    SessionStore store(configuration());
    store.append(entry(sentence("x", 0)));
    EXPECT_EQ(csvLines(SessionCSVExporter::csv(store, nullptr, true))[1], "0,0.000,2.000,x,,false,not_requested,false,,,,,,");
}

TEST(SessionCSVExporter, OutcomesConfidenceAndFlags) {
    struct Case {
        SimplificationOutcome outcome;
        const char* label;
    };
    // A simplified sentence has an empty label, because the column explains why a simplification
    // is absent.
    const Case labels[] = {
        {SimplificationOutcome::simplified("s"), ""},
        {SimplificationOutcome::verbatimFallback(FallbackReason::timeout), "timeout"},
        {SimplificationOutcome::verbatimFallback(FallbackReason::retryFailed), "retry_failed"},
        {SimplificationOutcome::verbatimFallback(FallbackReason::wrongLanguage), "wrong_language"},
        {SimplificationOutcome::verbatimFallback(FallbackReason::unfaithful), "unfaithful"},
        {SimplificationOutcome::verbatimFallback(FallbackReason::backendError), "backend_error"},
        {SimplificationOutcome::verbatimFallback(FallbackReason::degradationSkip), "degradation_skip"},
        {SimplificationOutcome::skipped(SkipReason::offTargetLanguage), "skipped_off_target_language"},
        {SimplificationOutcome::skipped(SkipReason::notRequested), "not_requested"},
        {SimplificationOutcome::skipped(SkipReason::fragment), "skipped_fragment"},
    };
    for (const auto& c : labels) EXPECT_EQ(SessionCSVExporter::outcomeLabel(c.outcome), c.label);

    SessionStore store(configuration());
    // Violations are listed by name, joined with semicolons; their detail text "d" does not reach
    // the CSV.
    store.append(entry(sentence("Phrase longue.", 1), SimplificationOutcome::simplified("Phrase courte."),
                       {{"readability", Violation::Severity::soft, "d"}, {"sentence_length", Violation::Severity::soft, "d"}},
                       SimplificationConfidence::lowConfidence({"unfaithful", "numbers_changed"})));
    store.append(entry(sentence("Oui.", 2), SimplificationOutcome::simplified("Oui.")));
    store.append(entry(sentence("Non.", 3), SimplificationOutcome::verbatimFallback(FallbackReason::wrongLanguage)));
    const auto lines = csvLines(SessionCSVExporter::csv(store, nullptr, false));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "0,1.000,3.000,Phrase longue.,Phrase courte.,true,,false,readability;sentence_length,,,,"
                        "low_confidence,unfaithful;numbers_changed");
    EXPECT_EQ(lines[2], "1,2.000,4.000,Oui.,Oui.,true,,false,,,,,clean,");
    // The entry holds a clean confidence by default, but the field is empty because the sentence
    // was not simplified. The simplified row above it does print "clean".
    EXPECT_EQ(lines[3], "2,3.000,5.000,Non.,,false,wrong_language,false,,,,,,");
}
