/*
 * Feeds growing and revised speech hypotheses to a segmenter and checks which words leave it as
 * finished sentences and which stay in the live partial. Each ingest call carries the whole
 * hypothesis so far, not just the new words, so a result depends on the calls made before it.
 * Times are plain numbers passed in by the caller, and tick adds the length of the current
 * silence, so the checks need no clock or audio. The reversion detector comes last: it takes
 * finished segments in order and turns runs of English into time spans.
 */
#include "kit/core/Unicode.h"
#include "kit/session/ReversionDetector.h"
#include "kit/session/Segmenter.h"

#include <gtest/gtest.h>

#include <random>

using namespace orvella;

namespace {

const Segmenter::Config kPipelineConfig{0.5, 12.0};

std::vector<std::string> texts(const std::vector<FinalizedSegment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text);
    return out;
}

}  // namespace

TEST(Segmenter, CutsASentenceOnceItIsStable) {
    Segmenter segmenter(kPipelineConfig);
    // A word is stable once two successive reports agree on it and on all words before it. A first
    // report has nothing to agree with, so even a complete sentence stays pending.
    auto first = segmenter.ingest("Bonjour à tous.", "fr", 1.1);
    EXPECT_TRUE(first.finalized.empty());
    ASSERT_TRUE(first.partial);
    EXPECT_EQ(*first.partial, (PartialHypothesis{"Bonjour à tous.", "", 1.1}));

    // The first three words match the previous report and the third ends a sentence, so they are
    // cut. The segment starts at 1.1, when its words first appeared, and ends at 2.2, the time of
    // the call that cut it.
    auto second = segmenter.ingest("Bonjour à tous. Comment", "fr", 2.2);
    ASSERT_EQ(second.finalized.size(), 1u);
    EXPECT_EQ(second.finalized[0].text, "Bonjour à tous.");
    EXPECT_EQ(second.finalized[0].detectedLanguage, "fr");
    EXPECT_EQ(second.finalized[0].audioStart, 1.1);
    EXPECT_EQ(second.finalized[0].audioEnd, 2.2);
    EXPECT_EQ(*second.partial, (PartialHypothesis{"Comment", "", 2.2}));

    // The remaining word started a new segment at the second call's time.
    auto third = segmenter.ingest("Bonjour à tous. Comment ça va ?", std::nullopt, 3.3);
    EXPECT_EQ(third.partial->stableText, "Comment");
    // Repeating the report unchanged makes the remaining words stable, so the whole remainder is
    // cut and no partial is left.
    auto fourth = segmenter.ingest("Bonjour à tous. Comment ça va ?", std::nullopt, 4.4);
    ASSERT_EQ(fourth.finalized.size(), 1u);
    EXPECT_EQ(fourth.finalized[0].text, "Comment ça va ?");
    EXPECT_EQ(fourth.finalized[0].audioStart, 2.2);
    EXPECT_FALSE(fourth.partial);
}

TEST(Segmenter, StableCutsTable) {
    struct Case {
        const char* name;
        std::string before, after;
        std::vector<std::string> finalized;
        std::string pending;
    };
    // In the first case "A b. D e!" is stable and holds two sentence ends, which gives two
    // segments. In the second "A b. D" is stable, so the cut falls after "b." and "D e." waits
    // although it ends a sentence. In the third the reports part at the last word, before any
    // sentence end. In the last the no-break space separates words like other white space.
    const Case cases[] = {
        {"two sentences in one call", "A b. D e!", "A b. D e! F", {"A b.", "D e!"}, "F"},
        {"only up to the last stable end", "A b. D", "A b. D e.", {"A b."}, "D e."},
        {"a revised word stops the stable prefix", "Il fait beau.", "Il fait chaud.", {}, "Il fait chaud."},
        {"whitespace runs make no empty words", "  A\u00A0b.\t ", "A b.  c", {"A b."}, "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Segmenter segmenter(kPipelineConfig);
        segmenter.ingest(c.before, std::nullopt, 1.0);
        auto out = segmenter.ingest(c.after, std::nullopt, 2.0);
        EXPECT_EQ(texts(out.finalized), c.finalized);
        // Sentences cut by one call share the start of the pending run; the second gets no start
        // of its own.
        for (const auto& s : out.finalized) {
            EXPECT_EQ(s.audioStart, 1.0);
            EXPECT_EQ(s.audioEnd, 2.0);
        }
        ASSERT_TRUE(out.partial);
        EXPECT_EQ(out.partial->text, c.pending);
    }
}

TEST(Segmenter, SentenceEnds) {
    struct Case {
        const char* token;
        bool end;
    };
    // Closing quotes and brackets after the terminator are looked past, but a token made of
    // closers alone is no end. Abbreviations such as "Dr." do count as ends, while the point in
    // "3.5" does not, since a digit follows it.
    const Case cases[] = {
        {"tous.", true},      {"quoi?", true},        {"non!", true},     {"alors\u2026", true},
        {"\u00ABOui.\u00BB", true}, {"(oui\u2026)", true}, {"[fin.]'\"", true}, {"Dr.", true},
        {"etc.", true},       {"3.5", false},         {"\u00BB)", false}, {"oui", false},
        {"", false},          {"fin.\u0301", false},  // a terminator carrying a combining mark
    };
    for (const auto& c : cases) EXPECT_EQ(Segmenter::isSentenceEnd(c.token), c.end) << c.token;
}

TEST(Segmenter, MaximumDurationCutsEverythingPending) {
    Segmenter segmenter(kPipelineConfig);
    segmenter.ingest("A.", "fr", 0.0);
    // The hypothesis keeps changing, so nothing is stable; just before 12 s nothing is cut.
    auto early = segmenter.ingest("A, b", std::nullopt, 11.99);
    EXPECT_TRUE(early.finalized.empty());
    // The previous report began with "A,", so no word is stable and the 12 s limit alone causes
    // the cut. It takes the unfinished "C" too and does not split at "A." or "B.". The start and
    // the language still come from the first call, although its text was revised since.
    auto out = segmenter.ingest("A. B. C", std::nullopt, 12.0);
    ASSERT_EQ(out.finalized.size(), 1u);
    EXPECT_EQ(out.finalized[0].text, "A. B. C");
    EXPECT_EQ(out.finalized[0].audioStart, 0.0);
    EXPECT_EQ(out.finalized[0].audioEnd, 12.0);
    EXPECT_EQ(out.finalized[0].detectedLanguage, "fr");
    EXPECT_FALSE(out.partial);
}

TEST(Segmenter, PauseCutsEverythingPendingAsOneSegment) {
    Segmenter segmenter(kPipelineConfig);
    EXPECT_EQ(segmenter.tick(5.0, 1.0), Segmenter::Output{});  // nothing pending

    segmenter.ingest("Oui. Non", std::nullopt, 1.0);
    // A tick without a cut still returns the current partial, so a caller can show its output
    // directly.
    auto quiet = segmenter.tick(0.49, 1.5);
    EXPECT_TRUE(quiet.finalized.empty());
    EXPECT_EQ(quiet.partial->text, "Oui. Non");

    // A pause cut ignores both stability and sentence ends: after a single report, "Oui. Non"
    // leaves as one segment.
    auto paused = segmenter.tick(0.5, 1.6);
    ASSERT_EQ(paused.finalized.size(), 1u);
    EXPECT_EQ(paused.finalized[0].text, "Oui. Non");
    EXPECT_EQ(paused.finalized[0].audioStart, 1.0);
    EXPECT_EQ(paused.finalized[0].audioEnd, 1.6);
    EXPECT_FALSE(paused.partial);
    EXPECT_EQ(segmenter.tick(1.0, 2.0), Segmenter::Output{});
}

TEST(Segmenter, FlushAndShrinkingHypotheses) {
    Segmenter segmenter(kPipelineConfig);
    EXPECT_FALSE(segmenter.flush(0.5));

    segmenter.ingest("Un deux. trois", std::nullopt, 1.0);
    segmenter.ingest("Un deux. trois", std::nullopt, 2.0);  // cuts "Un deux."
    // Shrinking to the finalized words or fewer yields nothing until it grows past them again.
    auto shrunk = segmenter.ingest("Un", std::nullopt, 3.0);
    EXPECT_EQ(shrunk, Segmenter::Output{});
    // The two finalized words are skipped by count, so the third word is what becomes pending.
    auto regrown = segmenter.ingest("Un deux. quatre", std::nullopt, 4.0);
    EXPECT_EQ(regrown.partial->text, "quatre");

    auto last = segmenter.flush(5.0);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, "quatre");
    // The start is still 2.0, when the earlier cut left "trois" pending. Neither the shrunken
    // report at 3.0 nor the new word at 4.0 moves it.
    EXPECT_EQ(last->audioStart, 2.0);
    EXPECT_EQ(last->audioEnd, 5.0);
    EXPECT_FALSE(segmenter.flush(6.0));
}

TEST(Segmenter, LanguageStaysWithItsPendingRun) {
    Segmenter segmenter(kPipelineConfig);
    segmenter.ingest("Hello", "en", 1.0);
    // A report without a language does not clear the one already known for the pending words. The
    // cut does: "again" belongs to a new run and gets no language from "Hello there".
    segmenter.ingest("Hello there", std::nullopt, 2.0);
    auto first = segmenter.tick(0.5, 3.0);
    ASSERT_EQ(first.finalized.size(), 1u);
    EXPECT_EQ(first.finalized[0].detectedLanguage, "en");

    segmenter.ingest("Hello there again", std::nullopt, 4.0);
    auto second = segmenter.flush(5.0);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->text, "again");
    EXPECT_FALSE(second->detectedLanguage);
}

// Random growing hypotheses with revised tails and random silences: every word reported must end
// up in exactly one finished sentence, in order, and the live line must show exactly the rest.
TEST(Segmenter, FuzzNoWordIsLostOrDuplicated) {
    // The words mix sentence ends, closers, a decimal and multi-byte letters. None contains white
    // space, so splitting a joined text gives the same words back.
    const std::vector<std::string> vocabulary{"le",    "chat", "dort.", "Oui!",   "vraiment?", "\u00ABNon.\u00BB",
                                              "3.5",   "euh",  "(bon\u2026)", "Dr.", "maison",    "\u00E9t\u00E9"};
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Returns an index from 0 to n - 1. n must be at least 1, because n - 1 would wrap around
        // at 0.
        auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
        Segmenter segmenter(kPipelineConfig);
        std::vector<std::string> hypothesis;
        std::vector<std::string> emitted;
        double time = 0;
        double lastEnd = 0;

        // Reads time and hypothesis by reference, so both must be up to date before the call. A
        // failed ASSERT leaves just this lambda, and the step loop goes on.
        auto check = [&](const Segmenter::Output& out) {
            for (const auto& s : out.finalized) {
                // Sentences of one call share their times; a later call's never start earlier.
                EXPECT_EQ(s.audioStart, out.finalized.front().audioStart);
                EXPECT_EQ(s.audioEnd, time);
                EXPECT_LE(s.audioStart, s.audioEnd);
                EXPECT_GE(s.audioStart, lastEnd);
                auto words = unicode::splitOnWhiteSpace(s.text);
                ASSERT_FALSE(words.empty());
                emitted.insert(emitted.end(), words.begin(), words.end());
            }
            // Updated after the loop, so that segments of one output are compared with the end of
            // an earlier call and not with each other.
            if (!out.finalized.empty()) lastEnd = time;
            // The size is checked first, because the comparison below would otherwise read past
            // the end of the hypothesis.
            ASSERT_LE(emitted.size(), hypothesis.size());
            for (std::size_t i = 0; i < emitted.size(); ++i) ASSERT_EQ(emitted[i], hypothesis[i]) << "word " << i;
            const std::vector<std::string> rest(hypothesis.begin() + static_cast<std::ptrdiff_t>(emitted.size()),
                                                hypothesis.end());
            if (rest.empty()) {
                EXPECT_FALSE(out.partial);
            } else {
                ASSERT_TRUE(out.partial);
                EXPECT_EQ(out.partial->text, unicode::join(rest, " "));
                EXPECT_EQ(out.partial->text.compare(0, out.partial->stableText.size(), out.partial->stableText), 0);
            }
        };

        for (int step = 0; step < 400; ++step) {
            time += 0.1 * static_cast<double>(1 + pick(12));
            const auto action = pick(10);
            if (action < 6) {
                // The recogniser appends words, and sometimes revises words it has not yet seen cut.
                if (pick(4) == 0 && hypothesis.size() > emitted.size()) {
                    // The cut point lies between the first word not yet emitted and the last word,
                    // so at least one pending word is dropped and emitted words stay untouched.
                    const auto from = emitted.size() + pick(hypothesis.size() - emitted.size());
                    hypothesis.resize(from);
                }
                for (auto n = pick(4); n > 0; --n) hypothesis.push_back(vocabulary[pick(vocabulary.size())]);
                // Extra white space around and between words must not matter.
                std::string report = " ";
                report += unicode::join(hypothesis, "  ") + "\n";
                check(segmenter.ingest(report, std::nullopt, time));
            } else if (action < 8) {
                check(segmenter.ingest(unicode::join(hypothesis, " "), std::nullopt, time));  // unchanged report
            } else {
                // Silences run from 0 to 0.78 s, on both sides of the 0.5 s pause limit.
                check(segmenter.tick(0.02 * static_cast<double>(pick(40)), time));
            }
        }
        time += 1;
        if (auto last = segmenter.flush(time)) check({std::nullopt, {*last}});
        // Also covers a flush that returns nothing, which is right only if all words were emitted
        // before.
        EXPECT_EQ(emitted, hypothesis);
    }
}

TEST(ReversionDetector, SpansOpenAndClose) {
    struct Case {
        const char* name;
        std::string target;
        std::vector<std::optional<std::string>> languages;
        std::vector<bool> states;
        bool finish;
        std::vector<ReversionSpan> spans;
    };
    // Sentence i runs from 10i to 10i + 5.
    const Case cases[] = {
        {"en en opens, two fr close", "fr", {"en", "en", "fr", "fr"}, {false, true, true, false}, false, {{0, 15}}},
        {"one fr does not close", "fr", {"en", "en", "fr", "en", "fr", "fr"},
         {false, true, true, true, true, false}, false, {{0, 35}}},
        {"alternating never opens", "fr", {"en", "fr", "en", "fr"}, {false, false, false, false}, false, {}},
        {"no language neither extends nor interrupts", "fr", {"en", std::nullopt, "en"}, {false, false, true}, false,
         {}},
        {"a third language keeps it open", "fr", {"en", "en", "de", "fr", "fr"}, {false, true, true, true, false},
         false, {{0, 15}}},
        {"a third language breaks a pending run", "fr", {"en", "de", "en", "fr"}, {false, false, false, false},
         false, {}},
        {"finish closes", "fr", {"en", "en"}, {false, true}, true, {{0, 15}}},
        {"finish without a reversion", "fr", {"en"}, {false}, true, {}},
        {"an English session never reverts", "en", {"en", "en", "en", "fr", "fr"},
         {false, false, false, false, false}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReversionDetector detector(c.target);
        for (std::size_t i = 0; i < c.languages.size(); ++i) {
            FinalizedSegment segment;
            segment.detectedLanguage = c.languages[i];
            segment.audioStart = 10.0 * static_cast<double>(i);
            segment.audioEnd = segment.audioStart + 5;
            EXPECT_EQ(detector.observe(segment), c.states[i]) << "sentence " << i;
        }
        if (c.finish) {
            detector.finish();
            EXPECT_FALSE(detector.isActive());
        }
        // A span is listed once it has closed. In the case with a missing language the detector
        // ends active, yet the list is still empty.
        EXPECT_EQ(detector.spans(), c.spans);
    }
}
