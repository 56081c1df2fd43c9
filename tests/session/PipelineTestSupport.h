#pragma once

#include "kit/core/AsyncStream.h"
#include "kit/core/Interfaces.h"
#include "kit/session/CaptionPipeline.h"
#include "kit/simplification/FrameworkPack.h"
#include "kit/simplification/SimplificationEngine.h"
#include "tests/support/Guard.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvella::pipelinetest {

constexpr std::size_t kChunk = 17'600;

// Constant amplitude 0.3: voiced for the detector and loud for the scripted recogniser.
inline SampleBuffer loud(std::size_t samples) { return SampleBuffer(samples, 0.3f); }
inline SampleBuffer quiet(std::size_t samples) { return SampleBuffer(samples, 0.0f); }

// A one-shot signal between threads.
class Signal {
public:
    void notify() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    // True once notified; false when `token` stopped first.
    bool wait(std::stop_token token = {}) {
        std::unique_lock lock(mutex_);
        return cv_.wait(lock, token, [&] { return set_; });
    }
    bool isSet() {
        std::lock_guard lock(mutex_);
        return set_;
    }

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool set_ = false;
};

// A source whose buffers the test hands over itself.
class HandFedSource : public AudioSource {
public:
    SampleStream start() override {
        if (failStart) throw std::runtime_error("no such device");
        return stream_;
    }
    void stop() override {
        ++stopCalls;
        stream_->finish();
    }
    void feed(SampleBuffer buffer) { stream_->yield(std::move(buffer)); }
    void end() { stream_->finish(); }
    void fail() { stream_->finish(std::make_exception_ptr(std::runtime_error("device lost"))); }

    bool failStart = false;
    std::atomic<int> stopCalls{0};

private:
    SampleStream stream_ = AsyncStream<SampleBuffer>::make();
};

// A recogniser whose answer to each call the test decides; records the audio times it was given.
class FakeRecognizer : public ASRBackend {
public:
    using Answer = std::function<std::optional<ASREvent>(int call, double audioTime)>;

    explicit FakeRecognizer(Answer answer) : answer_(std::move(answer)) {}

    // Reports these hypotheses in turn, then keeps repeating the last one.
    static std::shared_ptr<FakeRecognizer> reporting(
        std::vector<std::pair<std::string, std::optional<std::string>>> reports) {
        return std::make_shared<FakeRecognizer>([reports](int call, double time) -> std::optional<ASREvent> {
            const auto& [text, language] = reports[std::min<std::size_t>(call, reports.size() - 1)];
            return ASREvent{text, time, language};
        });
    }

    std::optional<ASREvent> process(const std::vector<float>&, double audioTime, std::stop_token) override {
        int call = 0;
        {
            std::lock_guard lock(mutex_);
            call = static_cast<int>(times_.size());
            times_.push_back(audioTime);
        }
        return answer_(call, audioTime);
    }
    void reset() override {}

    std::vector<double> callTimes() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    Answer answer_;
    mutable std::mutex mutex_;
    std::vector<double> times_;
};

// A recogniser whose every call waits until the test releases it or the call is cancelled, as a
// slow model would; it reports nothing.
class BlockingRecognizer : public ASRBackend {
public:
    std::optional<ASREvent> process(const std::vector<float>&, double, std::stop_token token) override {
        ++calls;
        entered.notify();
        release.wait(token);
        ++returned;
        return std::nullopt;
    }
    void reset() override {}

    Signal entered;
    Signal release;
    std::atomic<int> calls{0};
    std::atomic<int> returned{0};
};

// A simplifier that records every request and answers with `reply`, optionally waiting for the
// test first (a cancelled wait gives up).
class RecordingSimplifier : public SimplifierBackend {
public:
    explicit RecordingSimplifier(std::string reply = "Le texte est simple.") : reply_(std::move(reply)) {}

    std::string simplify(const SimplificationRequest& request, std::stop_token token) override {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        if (hold) {
            entered.notify();
            if (!release.wait(token)) throw CancellationError();
        }
        return reply_;
    }

    std::vector<SimplificationRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    // With `hold` set, every call signals `entered` and then waits for `release`.
    bool hold = false;
    Signal entered;
    Signal release;

private:
    std::string reply_;
    mutable std::mutex mutex_;
    std::vector<SimplificationRequest> requests_;
};

inline const FrameworkPack& falcPack() {
    static const FrameworkPack pack = FrameworkPack::load(SimplificationFramework::falc);
    return pack;
}

inline SessionConfiguration frenchSession(SimplificationMode mode = SimplificationMode::onDemand,
                                          bool languageDetection = true) {
    return {SpokenLanguage::frFR, AudioSourceKind::microphone(), languageDetection, mode};
}

// One attempt per sentence, so every backend answer becomes the result as it stands.
inline SimplificationEngine::Config singleAttempt() { return {orvella::testing::kGuard, 0, 0}; }

struct PipelineSetup {
    SessionConfiguration configuration = frenchSession();
    std::shared_ptr<HandFedSource> source = std::make_shared<HandFedSource>();
    std::shared_ptr<ASRBackend> asr;
    std::shared_ptr<SimplifierBackend> simplifier = std::make_shared<RecordingSimplifier>();
    std::optional<double> maxCaptionLag;
    ThermalState thermal = ThermalState::nominal;

    std::shared_ptr<CaptionPipeline> make() const {
        return std::make_shared<CaptionPipeline>(configuration, source, asr, simplifier, nullptr, falcPack(),
                                                 singleAttempt(), maxCaptionLag,
                                                 [thermal = thermal] { return thermal; });
    }
};

// What a stream holds right now, without waiting.
template <typename T>
std::vector<T> available(const StreamPtr<T>& stream) {
    std::stop_source now;
    now.request_stop();
    std::vector<T> items;
    while (auto item = stream->next(now.get_token())) items.push_back(std::move(*item));
    return items;
}

// Everything up to the stream's end.
template <typename T>
std::vector<T> untilFinished(const StreamPtr<T>& stream) {
    std::vector<T> items;
    while (auto item = stream->next()) items.push_back(std::move(*item));
    return items;
}

inline std::vector<std::string> texts(const std::vector<FinalizedSegment>& segments) {
    std::vector<std::string> result;
    for (const auto& s : segments) result.push_back(s.text);
    return result;
}

inline std::vector<std::string> texts(const std::vector<SimplifiedSegment>& entries) {
    std::vector<std::string> result;
    for (const auto& e : entries) result.push_back(e.segment.text);
    return result;
}

// (kind, detail) of every degradation event, as the metrics export them.
inline std::vector<std::pair<std::string, std::string>> degradations(const LatencyMetrics& metrics) {
    std::vector<std::pair<std::string, std::string>> events;
    const auto document = nlohmann::json::parse(metrics.exportJSON());
    for (const auto& e : document["degradationEvents"])
        events.emplace_back(e["kind"].get<std::string>(), e["detail"].get<std::string>());
    return events;
}

}  // namespace orvella::pipelinetest
