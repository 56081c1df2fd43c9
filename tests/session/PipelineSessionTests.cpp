// A whole demo session, headless: the demo tone drives the scripted recogniser through the
// pipeline, a sentence is simplified on request, and the record exports every sentence.
#include "PipelineTestSupport.h"

#include "kit/audio/SyntheticAudioSource.h"
#include "kit/session/MockASRBackend.h"
#include "kit/session/SessionCSVExporter.h"
#include "kit/session/TranscriptExporter.h"
#include "kit/simplification/DemoSimplifierBackend.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orvella {
namespace {

using namespace pipelinetest;
using namespace std::string_literals;
using Sentence = std::pair<std::string, std::optional<std::string>>;

TEST(PipelineSession, DemoConversationFromToneToExport) {
    // The demo source: 3.3 s of tone, 1.1 s of pause. Unpaced, so eight rounds take no real time.
    SyntheticAudioSource demo({SyntheticAudioSource::Phase::speech(3.3), SyntheticAudioSource::Phase::silence(1.1)},
                              8, false, 0.3f);
    // The test hands the demo's buffers over one at a time, so it can watch the live line and
    // the events (which keep only the newest) between them.
    auto source = std::make_shared<HandFedSource>();
    const FrameworkPack& pack = falcPack();
    auto pipeline = std::make_shared<CaptionPipeline>(
        frenchSession(), source, std::make_shared<MockASRBackend>(MockASRBackend::demoFrenchScript(), 4, true),
        std::make_shared<DemoSimplifierBackend>(pack.language, pack.thresholds.maxWordsSoft), nullptr, pack,
        SimplificationEngine::Config::onDemand, std::nullopt, [] { return ThermalState::nominal; });
    const auto outputs = pipeline->start();

    std::vector<std::string> liveLine;
    std::vector<bool> reversions;
    auto takeEvent = [&](const PipelineEvent& e) {
        if (e.kind == PipelineEvent::Kind::reversionChanged) reversions.push_back(e.reversionActive);
    };
    auto demoBuffers = demo.start();
    while (auto buffer = demoBuffers->next()) {
        source->feed(std::move(*buffer));
        while (auto event = outputs.events->next()) {  // up to this buffer's level
            takeEvent(*event);
            if (event->kind == PipelineEvent::Kind::inputLevel) break;
        }
        for (const auto& p : available(outputs.partials)) liveLine.push_back(p.text);
    }
    source->end();
    pipeline->drain();
    for (const auto& e : available(outputs.events)) takeEvent(e);
    for (const auto& p : available(outputs.partials)) liveLine.push_back(p.text);

    // Words show up on the live line while the tone plays; each pause clears it exactly once.
    ASSERT_FALSE(liveLine.empty());
    EXPECT_NE(liveLine.front(), "");
    EXPECT_EQ(liveLine.back(), "");
    EXPECT_EQ(std::count(liveLine.begin(), liveLine.end(), ""), 8);
    for (std::size_t i = 1; i < liveLine.size(); ++i) EXPECT_FALSE(liveLine[i].empty() && liveLine[i - 1].empty());

    // Each tone burst reads twelve words at most; a pause or a repeated sentence end cuts them.
    // A sentence cut by the chunk that starts the next script line carries that line's language.
    const std::vector<Sentence> expected{
        {"Bonjour tout le monde, je suis très contente de vous retrouver aujourd'hui.", "fr"},
        {"Alors euh la semaine dernière on est partis visiter la médina de", "fr"},
        {"Casablanca avec mes cousins.", "fr"},
        {"Il faudrait que tu viennes nous rendre visite", "fr"},
        {"dès que l'occasion se présentera.", "en"},
        {"Sorry I did not", "en"},
        {"understand can you repeat that please.", "en"},
        {"Okay let me just", "en"},
        {"say it in English quickly.", "fr"},
        {"D'accord, on reprend en", "fr"},
        {"français maintenant, doucement.", "fr"},
        {"La conférence a été annulée par les organisateurs", "fr"},
        {"en raison des intempéries.", "fr"},
        {"Bonjour tout le monde, je suis très contente", "fr"},  // the script starts over
    };
    const auto segments = available(outputs.segments);
    std::vector<Sentence> heard;
    for (const auto& s : segments) heard.emplace_back(s.text, s.detectedLanguage);
    EXPECT_EQ(heard, expected);
    ASSERT_EQ(segments.size(), expected.size());

    // The second English sentence in a row turns the reversion on, the second French one off.
    EXPECT_EQ(reversions, (std::vector<bool>{true, false}));

    // Asking for the first sentence runs the engine with the demo simplifier.
    auto simplified = pipeline->simplifyOnDemand(segments[0].id);
    ASSERT_TRUE(simplified.has_value());
    EXPECT_EQ(simplified->outcome.kind, SimplificationOutcome::Kind::simplified);
    ASSERT_TRUE(simplified->outcome.displayText().has_value());
    EXPECT_NE(*simplified->outcome.displayText(), segments[0].text);
    // English in a French session is not rewritten.
    auto english = pipeline->simplifyOnDemand(segments[5].id);
    ASSERT_TRUE(english.has_value());
    EXPECT_EQ(english->outcome, SimplificationOutcome::skipped(SkipReason::offTargetLanguage));

    auto store = pipeline->stop();
    EXPECT_FALSE(outputs.segments->next().has_value());
    ASSERT_EQ(store->segments().size(), expected.size());
    EXPECT_EQ(store->segments()[0].outcome, simplified->outcome);
    EXPECT_EQ(store->reversionSpans(),
              (std::vector<ReversionSpan>{{segments[4].audioStart, segments[7].audioEnd}}));
    EXPECT_TRUE(pipeline->metrics()->stamps(segments[0].id).contains(LatencyMetrics::Stage::partialVisible));

    const std::string markdown = TranscriptExporter::markdown(*store);
    const std::string csv = SessionCSVExporter::csv(*store, pipeline->metrics().get(), true);
    for (const auto& [text, language] : expected) {
        EXPECT_NE(markdown.find(text), std::string::npos) << text;
        EXPECT_NE(csv.find(text), std::string::npos) << text;
    }
    EXPECT_NE(markdown.find(*simplified->outcome.displayText()), std::string::npos);
}

TEST(PipelineSession, ControlCharactersFromTheRecogniserNeverReachTheRecordOrTheExports) {
    // NUL, backspace, escape, DEL and a C1 control inside words; a tab and a line break between them.
    const std::string noisy = "Bon\0jour\b tout\x1b[0m le\tmonde\x7f,\nje suis\xc2\x9b l\xc3\xa0."s;
    PipelineSetup setup;
    setup.asr = FakeRecognizer::reporting({{noisy, "fr"}});
    auto pipeline = setup.make();
    const auto outputs = pipeline->start();
    for (int i = 0; i < 3; ++i) setup.source->feed(loud(kChunk));
    setup.source->end();
    pipeline->drain();

    const std::string clean = "Bonjour tout[0m le monde, je suis l\xc3\xa0.";
    for (const auto& p : available(outputs.partials)) EXPECT_EQ(p.text.find_first_of(std::string("\0\b\x1b\x7f", 4)), std::string::npos);
    auto store = pipeline->stop();
    ASSERT_EQ(store->segments().size(), 1u);
    EXPECT_EQ(store->segments()[0].segment.text, clean);

    const std::string markdown = TranscriptExporter::markdown(*store);
    const std::string csv = SessionCSVExporter::csv(*store, pipeline->metrics().get(), true);
    for (const std::string& exported : {markdown, csv, TranscriptExporter::plainText(*store)}) {
        EXPECT_NE(exported.find(clean), std::string::npos) << exported;
        for (std::size_t i = 0; i < exported.size(); ++i) {
            const auto byte = static_cast<unsigned char>(exported[i]);
            EXPECT_FALSE((byte < 0x20 && byte != '\n' && byte != '\r' && byte != '\t') || byte == 0x7F) << "at " << i;
            EXPECT_FALSE(byte == 0xC2 && i + 1 < exported.size() && (exported[i + 1] & 0xE0) == 0x80) << "at " << i;
        }
    }
}

}  // namespace
}  // namespace orvella
