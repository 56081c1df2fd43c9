#pragma once
// The recogniser behind SpeechModel. Its extra methods expose the stages for tests and benchmarks.
#include <memory>
#include <optional>
#include <vector>

#include "Encoder.h"
#include "FrontEnd.h"
#include "ModelConfig.h"
#include "Pieces.h"
#include "SpeechModel.h"
#include "ThreadPool.h"
#include "Transducer.h"

namespace orvella::asr {

class NemotronModel final : public SpeechModel {
public:
    NemotronModel(const std::filesystem::path& folder, int threads, const std::stop_token& stop = {});
    ~NemotronModel() override;

    DecodeOutput decode(const std::vector<float>& samples, const DecodeSettings& settings) override;
    void resetIncrementalState() override;

    // Stages of a decode from scratch.
    std::vector<float> features(const std::vector<float>& samples);                 // frames x features
    std::vector<float> encode(const std::vector<float>& samples, const std::string& language,
                              bool withPrompt);                                     // frames x d
    std::vector<int> tokenIds(const std::vector<float>& samples, const std::string& language);

    int promptIndex(const std::string& language) const { return promptIndexFor(config_, language); }
    const ModelConfig& config() const { return config_; }
    const Pieces& pieces() const { return *pieces_; }
    int threads() const { return pool_->size(); }
    void setThreads(int threads) { pool_ = std::make_unique<rt::ThreadPool>(threads); }
    // Encoder frames the last decode took over from the one before (0 when it started from scratch).
    int64_t lastReusedFrames() const { return lastReused_; }
    // Ids the last decode emitted, language tags included.
    const std::vector<int>& lastTokens() const { return lastTokens_; }

private:
    struct Snapshot {
        EncoderState encoder;
        DecoderState decoder;
        // The subsampler's output from frame encoder.pos on (frames x d), as far as it depends
        // only on samples an extension of the array keeps.
        std::vector<float> subsampled;
    };
    struct Run;
    void run(Run& r);
    void applyPrompt(float* x, int64_t n, int prompt) const;

    ModelConfig config_;
    std::unique_ptr<rt::ThreadPool> pool_;
    std::unique_ptr<FrontEnd> frontEnd_;
    std::unique_ptr<Pieces> pieces_;
    std::unique_ptr<Encoder> encoder_;
    std::unique_ptr<Transducer> transducer_;
    Linear prompt1_, prompt2_;
    std::vector<float> promptBias_;  // numPrompts x promptHidden: b1 + the prompt's column of W1

    // What the last decode leaves for the next one.
    struct Last {
        bool valid = false;
        std::vector<float> samples;  // kept when invalid, as a buffer
        int prompt = 0;
        int maxTokens = 0;
        std::optional<Snapshot> snapshot;  // at the last frame the array's extensions cannot change
    };
    void forgetLast();
    // The encoder state of a snapshot no longer needed, kept for the next decode from scratch: its
    // key caches have grown to their working size, which fresh ones would grow to again page by page.
    void keepSpare(std::optional<Snapshot>& snapshot);
    EncoderState spare_;
    Last last_;
    int64_t lastReused_ = 0;
    std::vector<int> lastTokens_;
};

}  // namespace orvella::asr
