#pragma once
// The tokenizer library: byte-level BPE from a model folder's tokenizer.json and
// tokenizer_config.json, and the chat template (chat_template.jinja or the config's key).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace orvella::lm::tok {

class TokenizerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The folder has no chat template. Distinct so that callers can map it.
class MissingChatTemplateError : public TokenizerError {
public:
    MissingChatTemplateError() : TokenizerError("the model's tokenizer has no chat template") {}
};

struct ChatMessage {
    std::string role;
    std::string content;
};

// A value the template may read from the additional context (enable_thinking and friends).
using ContextValue = std::variant<bool, int64_t, std::string>;

// The tokenizer a model context uses. Every operation may be called from several threads at once.
class Tokenizer {
public:
    // Reads tokenizer.json, tokenizer_config.json and chat_template.jinja (when present), each under
    // its size limit. Token ids must be below `vocabSize` (config.json's) plus the number of added
    // tokens; without it, below 2^20. Throws TokenizerError naming the file and field for missing,
    // unreadable or out-of-bounds files and for a pipeline other than the Qwen2/Qwen3 byte-level
    // BPE one (it would encode differently), and TemplateError (ChatTemplate.h) for a template it
    // cannot parse.
    static std::shared_ptr<Tokenizer> fromFolder(const std::filesystem::path& folder,
                                                 std::optional<int64_t> vocabSize = std::nullopt);
    virtual ~Tokenizer() = default;

    // Added-token texts are matched as single ids before splitting (as the reference encoders do).
    virtual std::vector<int32_t> encode(const std::string& text, bool addSpecialTokens) const = 0;
    virtual std::string decode(const std::vector<int32_t>& ids, bool skipSpecialTokens) const = 0;
    virtual std::optional<int32_t> tokenToId(const std::string& token) const = 0;
    virtual std::optional<std::string> eosToken() const = 0;

    // Renders the chat template (add_generation_prompt true, no tools) and encodes it. Special tokens
    // come from the template only: special-token texts inside message contents are encoded as
    // ordinary text. Throws MissingChatTemplateError when the folder has no template, TemplateError
    // (naming the file) when it fails or renders no text, and rt::Cancelled once `stop` is requested.
    virtual std::vector<int32_t> applyChatTemplate(const std::vector<ChatMessage>& messages,
                                                   const std::map<std::string, ContextValue>& context,
                                                   std::stop_token stop = {}) const = 0;
    // The rendered template text, for tests against a reference renderer.
    virtual std::string renderChatTemplate(const std::vector<ChatMessage>& messages,
                                           const std::map<std::string, ContextValue>& context,
                                           bool addGenerationPrompt = true, std::stop_token stop = {}) const = 0;
};

}  // namespace orvella::lm::tok
