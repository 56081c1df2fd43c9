#pragma once
// A language model that runs another one and calls a hook before each of its model calls: tests
// stop a prefill at a known step with it.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "runtime/lm/LanguageModel.h"

namespace orvella::testing {

class ObservedModel : public lm::Model {
public:
    explicit ObservedModel(lm::Model& inner) : inner_(inner) {}

    // Called with the call's token count; set it while no call runs.
    std::function<void(std::size_t tokens)> onCall;

    const lm::ModelConfig& config() const override { return inner_.config(); }
    lm::Caches newCache(const lm::GenerateParameters& p) const override { return inner_.newCache(p); }
    std::vector<float> forward(const std::vector<int32_t>& tokens, lm::Caches& caches) override {
        if (onCall) onCall(tokens.size());
        return inner_.forward(tokens, caches);
    }
    void prefill(const std::vector<int32_t>& tokens, lm::Caches& caches) override {
        if (onCall) onCall(tokens.size());
        inner_.prefill(tokens, caches);
    }
    std::vector<float> forward(const std::vector<int32_t>& tokens, lm::Caches& caches,
                               const std::stop_token& stop) override {
        if (onCall) onCall(tokens.size());
        return inner_.forward(tokens, caches, stop);
    }
    void prefill(const std::vector<int32_t>& tokens, lm::Caches& caches, const std::stop_token& stop) override {
        if (onCall) onCall(tokens.size());
        inner_.prefill(tokens, caches, stop);
    }
    int64_t prefilledTokens() const override { return inner_.prefilledTokens(); }

private:
    lm::Model& inner_;
};

// Another container's model and tokenizer, with the model observed.
class ObservedContainer : public lm::ModelContainer {
public:
    explicit ObservedContainer(std::shared_ptr<lm::ModelContainer> inner) : inner_(std::move(inner)) {
        inner_->perform([this](lm::ModelContext& c) {
            model_.emplace(c.model);
            tokenizer_ = &c.tokenizer;
            return 0;
        });
    }
    ObservedModel& model() { return *model_; }

protected:
    lm::ModelContext context() override { return lm::ModelContext{*model_, *tokenizer_, model_->config()}; }

private:
    std::shared_ptr<lm::ModelContainer> inner_;
    std::optional<ObservedModel> model_;
    const lm::Tokenizer* tokenizer_ = nullptr;
};

}  // namespace orvella::testing
