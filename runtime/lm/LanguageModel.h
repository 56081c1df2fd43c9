#pragma once
// The on-device language-model runtime: Qwen3 models in the published MLX 4-bit folder format,
// on the CPU. This is the surface the simplifier backend uses.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/common/Cancellation.h"
#include "tokenizer/Tokenizer.h"

namespace orvella::lm {

using tok::ChatMessage;
using tok::ContextValue;

using tok::MissingChatTemplateError;
using tok::Tokenizer;

struct ModelConfig;

// Builds a model's tokenizer from its folder.
class TokenizerLoader {
public:
    virtual ~TokenizerLoader() = default;
    // `config` is the model's: its vocabulary size bounds the token ids of the tokenizer files.
    virtual std::shared_ptr<Tokenizer> load(const std::filesystem::path& folder, const ModelConfig& config) const = 0;
};

// Affine quantisation of one module: `bits`-bit codes, one scale and bias per `groupSize` inputs.
struct QuantizationScheme {
    int groupSize = 64;
    int bits = 4;
};

struct ModelConfig {
    std::string modelType;  // "qwen3"
    int64_t hiddenSize = 0, numLayers = 0, intermediateSize = 0, numHeads = 0, numKVHeads = 0, headDim = 0;
    int64_t vocabSize = 0, maxPositionEmbeddings = 0;
    double rmsNormEps = 1e-6, ropeTheta = 1e6;
    bool tieWordEmbeddings = true;
    // From config.json, replaced by generation_config.json's when that file names any.
    std::set<int32_t> eosTokenIds;
    // The top-level quantisation block; none for an unquantised model.
    std::optional<QuantizationScheme> quantization;
    // Per-module entries of that block, by module path ("model.layers.3.mlp.down_proj"):
    // none means the module is stored unquantised.
    std::map<std::string, std::optional<QuantizationScheme>> moduleQuantization;
};

// Reads config.json (and generation_config.json when present) from a model folder.
// Throws rt::LoadError naming the file and the field.
ModelConfig loadModelConfig(const std::filesystem::path& folder);

// One attention layer's keys and values.
class KVCache {
public:
    virtual ~KVCache() = default;
    virtual int64_t offset() const = 0;   // positions held
    // Drops n positions from the end (clamped to offset); the memory they took goes back to the system.
    virtual void trim(int64_t n) = 0;
};
using Caches = std::vector<std::unique_ptr<KVCache>>;

// The most tokens one model call of a prefill takes. The model checks a stop between its layers,
// so a stop waits for one layer of such a call at most.
inline constexpr int kMaxPrefillStep = 512;

struct GenerateParameters {
    int maxTokens = 48;
    std::optional<float> repetitionPenalty;  // none: no penalty
    int repetitionContextSize = 20;
    int prefillStepSize = 512;                // tokens per model call, at most kMaxPrefillStep
    float temperature = 0.0f;                 // only greedy (0) is supported
};

// A prompt that would run past the positions the model supports (or a caller's smaller cap),
// refused before any of it runs.
class PromptTooLongError : public std::length_error {
public:
    using std::length_error::length_error;
};

class Model {
public:
    virtual ~Model() = default;
    virtual const ModelConfig& config() const = 0;
    virtual Caches newCache(const GenerateParameters&) const = 0;
    // Runs the model on tokens (a batch of one) at the caches' offset; the caches advance by n.
    // Returns the logits of the last position (vocabSize floats).
    virtual std::vector<float> forward(const std::vector<int32_t>& tokens, Caches& caches) = 0;
    // The same without the logits: fills the caches only (prefill chunks whose output nobody reads).
    virtual void prefill(const std::vector<int32_t>& tokens, Caches& caches) = 0;
    // The same two with `stop` checked while they run (at least before they start), throwing
    // rt::Cancelled; the caches of the layers already run then hold the new positions.
    virtual std::vector<float> forward(const std::vector<int32_t>& tokens, Caches& caches,
                                       const std::stop_token& stop) {
        rt::throwIfStopped(stop);
        return forward(tokens, caches);
    }
    virtual void prefill(const std::vector<int32_t>& tokens, Caches& caches, const std::stop_token& stop) {
        rt::throwIfStopped(stop);
        prefill(tokens, caches);
    }
    virtual int64_t prefilledTokens() const = 0;  // total tokens run through forward() and prefill(), for tests
};

// Runs `tokens` into the caches in model calls of at most min(step, kMaxPrefillStep) tokens, with
// `stop` checked before and within each (rt::Cancelled). Returns the last position's logits when `withLogits`,
// otherwise nothing. On any failure, a stop included, the caches are trimmed back to the positions
// they held.
std::vector<float> prefillPrompt(Model& model, const std::vector<int32_t>& tokens, Caches& caches, int step,
                                 bool withLogits, std::stop_token stop = {});

// Loads the model of a folder (config.json and model*.safetensors) without a tokenizer. The weights
// stay in the mapped files. threads = 0: one per physical core. A stop request is honoured between
// files and tensors: the load ends with rt::Cancelled (runtime/common/Cancellation.h).
std::unique_ptr<Model> loadModel(const std::filesystem::path& folder, int threads = 0, std::stop_token stop = {});

// What a model container hands to the closure of `perform`.
struct ModelContext {
    Model& model;
    const Tokenizer& tokenizer;
    const ModelConfig& config;
    // The chat template applied to the messages: the prompt token ids. rt::Cancelled once `stop` is
    // requested, also while the template renders.
    std::vector<int32_t> prepare(const std::vector<ChatMessage>& messages,
                                 const std::map<std::string, ContextValue>& additionalContext,
                                 std::stop_token stop = {}) const;
};

class ModelContainer {
public:
    // Loads config.json and the weights from the folder, and the tokenizer through the loader.
    // Throws rt::LoadError (runtime/common/Safetensors.h) naming the file and field or tensor, or
    // rt::Cancelled when `stop` is requested (checked between files and tensors).
    static std::shared_ptr<ModelContainer> load(const std::filesystem::path& folder, const TokenizerLoader& loader,
                                                int threads = 0, std::stop_token stop = {});

    // Exclusive use of the model and its caches while fn runs. Waiting for another caller's fn ends
    // with rt::Cancelled once `stop` is requested.
    template <class F>
    auto perform(F&& fn, std::stop_token stop = {}) {
        const Turn turn(*this, stop);
        ModelContext ctx = context();
        return fn(ctx);
    }

    virtual ~ModelContainer() = default;

protected:
    virtual ModelContext context() = 0;

private:
    // One caller's use of the model, from a wait that a stop can end.
    class Turn {
    public:
        Turn(ModelContainer& c, const std::stop_token& stop) : c_(c) {
            std::unique_lock lock(c_.mutex_);
            if (!c_.free_.wait(lock, stop, [this] { return !c_.busy_; })) throw rt::Cancelled();
            c_.busy_ = true;
        }
        ~Turn() {
            {
                std::lock_guard lock(c_.mutex_);
                c_.busy_ = false;
            }
            c_.free_.notify_one();
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

    private:
        ModelContainer& c_;
    };

    std::mutex mutex_;
    std::condition_variable_any free_;
    bool busy_ = false;
};

// Greedy tokens: prefills `prompt` (see prefillPrompt above), then yields one token per next() (none
// after maxTokens). With `caches` given (they must outlive the iterator), generation continues
// from them; otherwise fresh caches are made. A yielded token enters the caches when the next one is
// asked for. The repetition penalty covers the last repetitionContextSize of the prompt tokens given
// here and the tokens yielded, each id once: a positive logit is divided by the penalty, a negative
// one multiplied. Throws std::invalid_argument for an empty prompt or a temperature other than 0,
// PromptTooLongError before any work when the cached positions, the prompt and maxTokens would pass
// the model's max_position_embeddings, and rt::Cancelled from the prefill or next() once `stop` is
// requested (a stopped prefill leaves the given caches as they were).
class TokenIterator {
public:
    TokenIterator(const std::vector<int32_t>& prompt, Model& model, Caches* caches, const GenerateParameters& params,
                  std::stop_token stop = {});
    std::optional<int32_t> next();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Text from tokens as they come: a piece only once a UTF-8 character is complete.
class StreamingDetokenizer {
public:
    explicit StreamingDetokenizer(const Tokenizer& tokenizer);
    std::optional<std::string> add(int32_t token);

private:
    const Tokenizer& tokenizer_;
    std::vector<int32_t> tokens_;
    std::size_t emittedBytes_ = 0;
};

// The reusable scratch memory cap (the equivalent of a GPU buffer-cache limit).
void setCacheLimit(std::size_t bytes);

}  // namespace orvella::lm
