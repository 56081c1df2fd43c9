#pragma once

#include "kit/core/SessionTypes.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace orvella {

// Does a rewrite read as the session's language? Stopword votes decide.
struct LanguageGuard {
    // Language code to lower-case stopwords (NFC).
    using StopwordMap = std::map<std::string, std::unordered_set<std::string>>;

    std::string expectedLanguage;
    StopwordMap stopwordMap;
    int minimumTokens = 4;

    // The extra words are lower-cased and added to `expectedLanguage`'s set.
    LanguageGuard(std::string expectedLanguage, const std::vector<std::string>& extraStopwords);

    // A hard "wrong_language" violation when another language clearly out-votes the expected one.
    std::optional<Violation> check(std::string_view text) const;

    // "fr", "en", "de" and "es"; built once, shared.
    static const StopwordMap& builtinStopwords();
};

}  // namespace orvella
