#pragma once

#include "kit/core/SessionTypes.h"
#include "kit/simplification/FrameworkPack.h"

#include <string>
#include <vector>

namespace orvella {

// Turns a sentence into the request a simplifier backend receives. Every request of a session
// begins with the same text (system prompt, then the examples) so a backend can cache that prefix.
class PromptBuilder {
public:
    explicit PromptBuilder(FrameworkPack pack) : pack_(std::move(pack)) {}

    const FrameworkPack& pack() const { return pack_; }

    // `context`: earlier sentences, oldest first; only the last two are shown.
    std::string userPrompt(const std::string& sentence, const std::vector<std::string>& context) const;

    SimplificationRequest makeRequest(const std::string& sentence, const std::vector<std::string>& context) const;

    // The first prompt followed by the previous attempt and the pack's retry feedback, in which
    // "{violations}" stands for the violations' details.
    SimplificationRequest makeRetryRequest(const std::string& sentence, const std::vector<std::string>& context,
                                           const std::string& previousAttempt,
                                           const std::vector<Violation>& violations) const;

private:
    FrameworkPack pack_;
};

}  // namespace orvella
