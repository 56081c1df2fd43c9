// The per-buffer path of a live session and the guards that judge every rewrite attempt.
#include "kit/session/CaptionPipeline.h"
#include "kit/session/MockASRBackend.h"
#include "kit/session/Segmenter.h"
#include "kit/simplification/DemoSimplifierBackend.h"
#include "kit/simplification/FrameworkPack.h"
#include "kit/simplification/ValidatorSuite.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <numbers>

using namespace orvella;

namespace {

class IdleSource : public AudioSource {
public:
    SampleStream start() override { return stream_; }
    void stop() override { stream_->finish(); }

private:
    SampleStream stream_ = AsyncStream<SampleBuffer>::make();
};

SampleBuffer tone(std::size_t samples, float amplitude) {
    SampleBuffer buffer(samples);
    for (std::size_t i = 0; i < samples; ++i)
        buffer[i] = amplitude * float(std::sin(2 * std::numbers::pi * 220.0 * double(i) / 16000.0));
    return buffer;
}

// One second of speech-like audio in 0.1 s buffers through detector, chunker, the scripted
// recogniser and the segmenter: must stay far below one second.
void PipelineSecondOfAudio(benchmark::State& state) {
    const auto pack = FrameworkPack::load("falc");
    const SessionConfiguration configuration{SpokenLanguage::frFR, AudioSourceKind::microphone(), true,
                                             SimplificationMode::onDemand};
    auto pipeline = std::make_shared<CaptionPipeline>(
        configuration, std::make_shared<IdleSource>(),
        std::make_shared<MockASRBackend>(MockASRBackend::demoFrenchScript(), 4, true),
        std::make_shared<DemoSimplifierBackend>(pack.language, pack.thresholds.maxWordsSoft), nullptr, pack,
        SimplificationEngine::Config::onDemand, std::nullopt, [] { return ThermalState::nominal; });
    auto outputs = pipeline->start();
    const SampleBuffer speech = tone(1600, 0.3f);
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) pipeline->processBuffer(speech);
    }
    pipeline->stop();
}
BENCHMARK(PipelineSecondOfAudio)->Unit(benchmark::kMicrosecond);

// Late in a long session the recogniser reports the whole transcript after every chunk.
void SegmenterLongHypothesis(benchmark::State& state) {
    std::string hypothesis;
    for (int i = 0; i < state.range(0); ++i) hypothesis += (i % 12 == 11) ? "fin. " : "mot ";
    for (auto _ : state) {
        Segmenter segmenter(CaptionPipeline::kSegmenterConfig);
        benchmark::DoNotOptimize(segmenter.ingest(hypothesis, std::string("fr"), 1.0));
        benchmark::DoNotOptimize(segmenter.ingest(hypothesis + "encore", std::string("fr"), 2.1));
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(SegmenterLongHypothesis)->RangeMultiplier(4)->Range(64, 4096)->Complexity()->Unit(benchmark::kMicrosecond);

// Every attempt of the engine is judged by the whole suite inside its time budget.
void ValidatorSuiteFrench(benchmark::State& state) {
    const ValidatorSuite validators(FrameworkPack::load("falc"));
    const std::string sentence =
        "Alors euh la semaine dernière on est partis visiter la médina de Casablanca avec mes cousins "
        "et nous avons mangé vingt-trois pâtisseries.";
    const std::string output =
        "La semaine dernière, nous avons visité la médina de Casablanca. Nous étions avec mes cousins. "
        "Nous avons mangé 23 pâtisseries.";
    const std::vector<std::string> context{"Bonjour tout le monde.", "Je suis très contente de vous retrouver."};
    for (auto _ : state) benchmark::DoNotOptimize(validators.validate(output, sentence, context));
}
BENCHMARK(ValidatorSuiteFrench)->Unit(benchmark::kMicrosecond);

}  // namespace

// Google Benchmark's main, but what it does not know is refused as the other benchmarks refuse it
// (its own main exits 1 without the usage).
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);  // takes its own options out, answers --help itself
    if (argc > 1) {
        std::fprintf(stderr, "%s: unknown argument '%s'\n", argv[0], argv[1]);
        benchmark::PrintDefaultHelp();
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
