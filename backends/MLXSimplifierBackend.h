#pragma once

#include "kit/core/Interfaces.h"
#include "kit/models/CaptionDecoding.h"
#include "kit/simplification/FrameworkPack.h"
#include "runtime/lm/LanguageModel.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace orvella {

// The language-model simplifier: a small quantised Qwen3 model on the device, greedy decoding
// with a warmed cache for the part of the prompt every request shares.
class MLXSimplifierBackend final : public SimplifierBackend {
public:
    static constexpr std::size_t kScratchMemoryLimit = 536870912;  // 512 MiB
    // The longest prompt a request may have, in tokens. A real one (the longest pack's system prompt,
    // context sentences and a sentence) stays far below; a longer one could not be prefilled within
    // the engine's time budget, so it is refused before it takes the model from the next click.
    static constexpr std::size_t kMaxPromptTokens = 4096;

    // Loads a model folder; ends with rt::Cancelled once the stop token is requested.
    using ContainerLoader = std::function<std::shared_ptr<lm::ModelContainer>(const std::filesystem::path& folder,
                                                                              int threads, std::stop_token stop)>;

    // Loads nothing. `threads` = 0: one per physical core. `loader` defaults to the folder's model
    // and tokenizer.
    MLXSimplifierBackend(std::filesystem::path modelDirectory, CaptionDecoding::DecodingStyle decodingStyle,
                         int maxTokens, float repetitionPenalty, int repetitionContextSize, int threads = 0,
                         ContainerLoader loader = {});
    // Stops a load in progress and waits for its thread.
    ~MLXSimplifierBackend() override;

    // Loads the model and warms the prompt-prefix cache with the pack the engine will use.
    // A stopped token ends every wait of these with CancellationError: for the load, for the model
    // (another caller's generation) and, a step of at most lm::kMaxPrefillStep tokens at a time, the
    // prefill.
    void warmUp(const FrameworkPack& pack, std::stop_token token = {});
    std::string simplify(const SimplificationRequest& request, std::stop_token token) override;

    // The single model load: every caller waits for the same one; a failed load is forgotten.
    // Stopping a caller does not stop the load; destroying the backend does.
    std::shared_ptr<lm::ModelContainer> loadContainer(std::stop_token token = {});
    // One greedy generation; the raw text. A prompt longer than kMaxPromptTokens (or than the model's
    // positions) throws lm::PromptTooLongError before any work.
    std::string generate(const SimplificationRequest& request, const lm::GenerateParameters& parameters,
                         std::stop_token token = {});

    const lm::GenerateParameters& generateParameters() const { return generateParameters_; }
    CaptionDecoding::DecodingStyle decodingStyle() const { return decodingStyle_; }
    const std::filesystem::path& modelDirectory() const { return modelDirectory_; }

    // For tests: the warmed prefix's token count (0 when none) and how the warm-up prefilled it.
    std::size_t promptPrefixTokenCount();
    std::vector<std::size_t> lastWarmUpChunkSizes();
    int loadsStarted();

private:
    struct PromptPrefix {
        std::vector<int32_t> tokens;
        int64_t offset = 0;
        lm::Caches cache;
    };

    void warmUpPrefix(const FrameworkPack& pack, const std::stop_token& token);
    std::string generateText(const SimplificationRequest& request, const lm::GenerateParameters& parameters,
                             const std::stop_token& token);

    // The prompt tokens of a request: system prompt with " /no_think", the user prompt, no thinking.
    static std::vector<int32_t> chatInput(const lm::ModelContext& context, const SimplificationRequest& request,
                                          const std::stop_token& token);

    const std::filesystem::path modelDirectory_;
    const lm::GenerateParameters generateParameters_;
    const CaptionDecoding::DecodingStyle decodingStyle_;
    const int threads_;
    const ContainerLoader loader_;

    std::mutex mutex_;
    std::shared_future<std::shared_ptr<lm::ModelContainer>> loadTask_;
    std::jthread loadThread_;
    int loadsStarted_ = 0;
    std::shared_ptr<PromptPrefix> promptPrefix_;
    bool loggedPrefixMismatch_ = false;
    std::vector<std::size_t> lastWarmUpChunkSizes_;
};

}  // namespace orvella
