#pragma once

#include "kit/core/SessionTypes.h"
#include "kit/simplification/FrameworkPack.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvella {

// Does a rewrite keep the sentence's key words, and is it not a copied example answer?
struct FidelityGuard {
    // The pack's language (never its baseLang).
    std::string language;

    explicit FidelityGuard(const FrameworkPack& pack);

    // A hard "unfaithful" violation, or nothing.
    std::optional<Violation> check(std::string_view output, std::string_view sentence,
                                   const std::vector<std::string>& context) const;

    // Words without the language's built-in stopwords and without short words that hold no digit.
    static std::vector<std::string> contentTokens(std::string_view text, std::string_view language);
    // At least 3 tokens, or 30 % of them, match some reference word.
    static bool isFaithful(const std::vector<std::string>& tokens, const std::vector<std::string>& reference);
    // Equal, same first six characters, or one of five or more characters inside the other. Symmetric.
    static bool tokensMatch(std::string_view t, std::string_view r);

private:
    struct FewShotEcho {
        std::string normalizedAnswer;
        std::vector<std::string> sourceContentTokens;
    };
    std::vector<FewShotEcho> fewShotEchoes_;
};

}  // namespace orvella
