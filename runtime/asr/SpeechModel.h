#pragma once
// The on-device speech-model runtime: the Nemotron streaming recogniser (FastConformer encoder,
// RNN-T decoder) in its published MLX folder format, on the CPU.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace orvella::asr {

// Decode settings as the backend passes them. A greedy CPU decoder uses maxTokens and language;
// the sampling fields are accepted and have no effect at temperature 0 (see the .cpp).
struct DecodeSettings {
    int maxTokens = 8192;
    float temperature = 0.0f;
    float topP = 0.95f;
    int topK = 0;
    bool verbose = false;
    std::string language;          // BCP-47 ("fr-FR"); selects the language prompt, "auto" when unknown
    double chunkDuration = 1200.0;
    double minChunkDuration = 1.0;
    float repetitionPenalty = 1.0f;
    int repetitionContextSize = 32;
};

struct DecodeOutput {
    std::string text;
};

class SpeechModel {
public:
    // Loads config.json, model.safetensors and tokenizer.model. Throws rt::LoadError
    // (runtime/common/Safetensors.h) naming the file and the field or tensor, or rt::Cancelled
    // (runtime/common/Cancellation.h) when `stop` is requested: it is checked between files and tensors.
    static std::unique_ptr<SpeechModel> load(const std::filesystem::path& folder, int threads = 0,
                                             std::stop_token stop = {});
    virtual ~SpeechModel() = default;

    // Text of the whole array of 16 kHz mono samples. Never throws for any input (empty, sub-frame).
    // One call at a time per model: the calls share the incremental state.
    // A call whose array extends the previous call's array reuses the work that the new samples
    // cannot change; the text equals a decode of the whole array from scratch.
    virtual DecodeOutput decode(const std::vector<float>& samples, const DecodeSettings& settings) = 0;

    // Forget incremental state (the next decode starts from scratch).
    virtual void resetIncrementalState() = 0;
};

}  // namespace orvella::asr
