#pragma once
// Tiny Qwen3 folders made by tools/make_tiny_qwen3.py, the PyTorch reference of
// tools/qwen3_reference.py, and a byte-level stand-in tokenizer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/lm/LanguageModel.h"

namespace orvella::lm::testing {

// Runs a shell command; its standard output (and error) in `output`. Returns the exit status.
int runCommand(const std::string& command, std::string* output = nullptr);

// Writes a tiny model with the generator's flags (see the generator's header). Throws on failure.
void makeTinyModel(const std::filesystem::path& folder, const std::string& flags = "");

// A tiny model made once per test program for these flags, removed when the program ends.
const std::filesystem::path& sharedTinyModel(const std::string& flags);

// Empty when /usr/bin/python3 can import torch and numpy; otherwise the reason.
std::string referenceMissing();

struct ReferenceJob {
    std::filesystem::path folder;
    std::vector<int32_t> prompt;
    int steps = 0;
    std::optional<float> repetitionPenalty;
    int repetitionContext = 20;
    bool kvHalf = true;  // keys and values rounded to half floats, as the runtime caches them
};
struct ReferenceResult {
    std::vector<float> logits;  // last prompt position
    std::vector<int32_t> greedy;
    double minGap = 0;          // smallest top-1 minus top-2 logit over the greedy steps
};
std::vector<ReferenceResult> runReference(const std::vector<ReferenceJob>& jobs);

// Runs f once per instruction set this processor can run (rt::cpu::available()), each under a trace
// naming it, then returns to the environment's choice; stops after a fatal failure.
void forEachCpuTarget(const std::function<void()>& f);

// Rewrites the JSON header of a safetensors file in place (the data stays as it is).
void editSafetensorsHeader(const std::filesystem::path& file, const std::function<void(nlohmann::json&)>& edit);
void editJson(const std::filesystem::path& file, const std::function<void(nlohmann::json&)>& edit);

// Ids 0..255 are the bytes; 256 is "<|im_end|>"; other ids decode to nothing.
class ByteTokenizer : public Tokenizer {
public:
    std::vector<int32_t> encode(const std::string& text, bool) const override;
    std::string decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const override;
    std::optional<int32_t> tokenToId(const std::string& token) const override;
    std::optional<std::string> eosToken() const override { return "<|im_end|>"; }
    // "role: content\n" per message, then "assistant: ".
    std::vector<int32_t> applyChatTemplate(const std::vector<ChatMessage>& messages,
                                           const std::map<std::string, ContextValue>& context,
                                           std::stop_token stop = {}) const override;
    std::string renderChatTemplate(const std::vector<ChatMessage>& messages, const std::map<std::string, ContextValue>&,
                                   bool addGenerationPrompt = true, std::stop_token = {}) const override;
};

class ByteTokenizerLoader : public TokenizerLoader {
public:
    std::shared_ptr<Tokenizer> load(const std::filesystem::path&, const ModelConfig&) const override {
        return std::make_shared<ByteTokenizer>();
    }
};

// Skips the test, or fails it when ORVELLA_REQUIRE_REFERENCES is set.
#define ORVELLA_LM_REFERENCE_MISSING(why)                                                        \
    do {                                                                                         \
        if (std::getenv("ORVELLA_REQUIRE_REFERENCES")) FAIL() << "reference missing: " << (why); \
        GTEST_SKIP() << "reference missing: " << (why);                                          \
    } while (0)

}  // namespace orvella::lm::testing
