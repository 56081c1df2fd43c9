// Model container, greedy token iterator and streaming detokenizer.
#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_set>

#include "LanguageModel.h"
#include "runtime/common/Cancellation.h"
#include "runtime/common/Kernels.h"
#include "runtime/common/Safetensors.h"

namespace orvella::lm {

std::vector<int32_t> ModelContext::prepare(const std::vector<ChatMessage>& messages,
                                           const std::map<std::string, ContextValue>& additionalContext,
                                           std::stop_token stop) const {
    return tokenizer.applyChatTemplate(messages, additionalContext, std::move(stop));
}

namespace {

// Owns the model and tokenizer that ModelContext only refers to, so a context, and whatever a
// perform() closure keeps from it, must not outlive the container.
class FolderContainer final : public ModelContainer {
public:
    FolderContainer(std::unique_ptr<Model> model, std::shared_ptr<Tokenizer> tokenizer)
        : model_(std::move(model)), tokenizer_(std::move(tokenizer)) {}

protected:
    ModelContext context() override { return ModelContext{*model_, *tokenizer_, model_->config()}; }

private:
    std::unique_ptr<Model> model_;
    std::shared_ptr<Tokenizer> tokenizer_;
};

}  // namespace

std::shared_ptr<ModelContainer> ModelContainer::load(const std::filesystem::path& folder,
                                                     const TokenizerLoader& loader, int threads,
                                                     std::stop_token stop) {
    // The model loads first because the tokenizer loader needs its config for the vocabulary size.
    auto model = loadModel(folder, threads, stop);
    auto tokenizer = loader.load(folder, model->config());
    // The loader is given no stop token, so a stop requested while it ran is noticed here, ahead
    // of the null check.
    rt::throwIfStopped(stop);
    if (!tokenizer) throw rt::LoadError(folder.string() + ": the tokenizer loader returned nothing");
    return std::make_shared<FolderContainer>(std::move(model), std::move(tokenizer));
}

// Only the chunk that reaches the end of the tokens goes through forward(); earlier ones just fill
// the caches. With 1100 tokens and a step of 2000, the step is capped to 512 and the calls take
// 512, 512 and 76 tokens. An empty token list runs nothing and returns empty logits.
std::vector<float> prefillPrompt(Model& model, const std::vector<int32_t>& tokens, Caches& caches, int step,
                                 bool withLogits, std::stop_token stop) {
    if (step <= 0) throw std::invalid_argument("prefill: the step must be positive");
    const auto n = static_cast<std::size_t>(std::min(step, kMaxPrefillStep));
    // One offset per layer, taken before any chunk runs, so that a failure in a later chunk also
    // undoes the chunks that succeeded.
    std::vector<int64_t> held;
    for (const auto& c : caches) held.push_back(c->offset());
    std::vector<float> logits;
    try {
        for (std::size_t start = 0; start < tokens.size(); start += n) {
            rt::throwIfStopped(stop);
            const auto first = tokens.begin() + static_cast<std::ptrdiff_t>(start);
            const auto last = tokens.begin() + static_cast<std::ptrdiff_t>(std::min(tokens.size(), start + n));
            if (withLogits && last == tokens.end())
                logits = model.forward(std::vector<int32_t>(first, last), caches, stop);
            else
                model.prefill(std::vector<int32_t>(first, last), caches, stop);
        }
    } catch (...) {
        // A layer that failed half-way may hold more positions than the others: each goes back on its own.
        for (std::size_t i = 0; i < caches.size() && i < held.size(); ++i)
            caches[i]->trim(std::max<int64_t>(0, caches[i]->offset() - held[i]));
        throw;
    }
    return logits;
}

// Between calls, `logits` belong to the position before `pending`. Once `pending` is set they are
// used up, and next() must run that token through the model before it picks again.
struct TokenIterator::State {
    Model& model;
    Caches owned;
    // Points at the caller's caches or at `owned`. The state lives on the heap behind a shared
    // pointer, so the address of `owned` holds when the iterator is copied or moved; copies
    // advance the same state.
    Caches* caches = nullptr;
    GenerateParameters params;
    std::stop_token stop;
    std::vector<float> logits;
    std::optional<int32_t> pending;  // the last token handed out, not yet run through the model
    std::deque<int32_t> history;     // the repetition penalty's window
    int generated = 0;

    State(Model& m, Caches* c, const GenerateParameters& p, std::stop_token s)
        : model(m), caches(c), params(p), stop(std::move(s)) {}

    // A penalty of 0 counts as off, which also keeps next() from dividing by zero.
    bool penalising() const {
        return params.repetitionPenalty && *params.repetitionPenalty != 0.0f && params.repetitionContextSize > 0;
    }

    void remember(int32_t token) {
        if (!penalising()) return;
        history.push_back(token);
        while (static_cast<int>(history.size()) > params.repetitionContextSize) history.pop_front();
    }
};

TokenIterator::TokenIterator(const std::vector<int32_t>& prompt, Model& model, Caches* caches,
                             const GenerateParameters& params, std::stop_token stop) {
    if (prompt.empty()) throw std::invalid_argument("TokenIterator: empty prompt");
    if (params.temperature != 0.0f) throw std::invalid_argument("TokenIterator: only greedy decoding (temperature 0)");
    if (params.prefillStepSize <= 0) throw std::invalid_argument("TokenIterator: prefill step must be positive");
    // Written as a negated >= so that NaN is refused too.
    if (params.repetitionPenalty && !(*params.repetitionPenalty >= 0.0f))
        throw std::invalid_argument("TokenIterator: repetition penalty must not be negative");

    // The first layer's offset stands for all of them: the caches are expected to be in step.
    const int64_t held = caches && !caches->empty() ? caches->front()->offset() : 0;
    const int64_t limit = model.config().maxPositionEmbeddings;
    // With 100 positions cached, a prompt of 50 and maxTokens 48, this is 198. A negative
    // maxTokens counts as 0 here, and next() then yields nothing.
    const int64_t needed = held + static_cast<int64_t>(prompt.size()) + std::max(0, params.maxTokens);
    if (limit > 0 && needed > limit)
        throw PromptTooLongError("TokenIterator: a prompt of " + std::to_string(prompt.size()) + " tokens after " +
                                 std::to_string(held) + " cached positions, with up to " +
                                 std::to_string(params.maxTokens) + " generated tokens, would pass the model's " +
                                 "max_position_embeddings of " + std::to_string(limit));

    state_ = std::make_shared<State>(model, caches, params, std::move(stop));
    State& s = *state_;
    if (!s.caches) {
        s.owned = model.newCache(params);
        s.caches = &s.owned;
    }
    // The prompt's last logits are kept, so the first next() picks a token without a model call.
    s.logits = prefillPrompt(model, prompt, *s.caches, params.prefillStepSize, true, s.stop);
    // The window starts with the tokens this iterator was given (after any cached prefix).
    for (int32_t t : prompt) s.remember(t);
}

std::optional<int32_t> TokenIterator::next() {
    State& s = *state_;
    // Comes before the stop check, so a finished iterator returns none even after a stop.
    if (s.generated >= s.params.maxTokens) return std::nullopt;
    rt::throwIfStopped(s.stop);
    if (s.pending) {
        // Running the token only now means the last one yielded never costs a model call. This
        // overload takes no stop token, so a stop during the call is seen at the following next().
        s.logits = s.model.forward({*s.pending}, *s.caches);
        s.pending.reset();
    }
    std::vector<float>& logits = s.logits;
    if (s.penalising()) {
        // Each id in the window once, however often it occurs: positive logits shrink, negative ones grow.
        const float penalty = *s.params.repetitionPenalty;
        // The logits are changed in place, which is sound because each set is picked from once.
        // With a penalty of 1.5, a logit of 3 becomes 2 and one of -2 becomes -3.
        std::unordered_set<int32_t> seen(s.history.begin(), s.history.end());
        for (int32_t id : seen) {
            if (id < 0 || static_cast<std::size_t>(id) >= logits.size()) continue;
            float& l = logits[static_cast<std::size_t>(id)];
            l = l < 0 ? l * penalty : l / penalty;
        }
    }
    // The strict comparison below gives ties to the lowest id.
    int32_t best = 0;
    for (std::size_t i = 1; i < logits.size(); ++i)
        if (logits[i] > logits[static_cast<std::size_t>(best)]) best = static_cast<int32_t>(i);
    ++s.generated;
    // Remembered after the pick, so a token is penalised from the next step on.
    s.remember(best);
    s.pending = best;
    return best;
}

namespace {

// True when `text` ends inside a character: a replacement character (what decoders give for a
// partial byte sequence) or a UTF-8 lead byte whose continuation bytes are still missing.
bool endsMidCharacter(const std::string& text) {
    static const std::string replacement = "\xEF\xBF\xBD";
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, replacement) == 0) return true;
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
        const auto c = static_cast<unsigned char>(text[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
        // After E2 82, the lead E2 is found at back = 2 and needs 3 bytes, so the text is
        // incomplete; with AC added, back = 3 and it is complete. A byte that is no valid lead
        // counts as length 1 and is not waited for.
        std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return back < len;
    }
    return false;
}

}  // namespace

StreamingDetokenizer::StreamingDetokenizer(const Tokenizer& tokenizer) : tokenizer_(tokenizer) {}

// Decodes the whole current segment each time and returns what lies past the bytes already
// emitted. A text held back leaves emittedBytes_ alone, so the next complete piece includes it.
std::optional<std::string> StreamingDetokenizer::add(int32_t token) {
    tokens_.push_back(token);
    const std::string text = tokenizer_.decode(tokens_, false);
    if (endsMidCharacter(text)) return std::nullopt;
    std::string piece = text.size() > emittedBytes_ ? text.substr(emittedBytes_) : std::string();
    // A line break starts a new segment, so that each step decodes only the current line.
    if (!piece.empty() && piece.back() == '\n') {
        // Both must be reset together, since emittedBytes_ is an offset into the decoded text of
        // tokens_.
        tokens_.clear();
        emittedBytes_ = 0;
    } else {
        // Never moves back: if a decode comes out shorter than what was emitted, no bytes are
        // handed out twice.
        emittedBytes_ = std::max(emittedBytes_, text.size());
    }
    if (piece.empty()) return std::nullopt;
    return piece;
}

void setCacheLimit(std::size_t bytes) { rt::setScratchMemoryLimit(bytes); }

}  // namespace orvella::lm
