#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace orvella {

// Removes hesitation sounds and immediate word repeats from a finished sentence.
struct HesitationFilter {
    using WordTable = std::unordered_map<std::string, std::unordered_set<std::string>>;

    // Language code to lower-case hesitation words (NFC); built once, shared.
    static const WordTable& words();

    // `languageCode` is a bare code ("fr"); others find no hesitation words. When nothing was
    // removed, or everything, the text comes back unchanged with its own spacing.
    static std::string clean(const std::string& text, const std::string& languageCode);
};

}  // namespace orvella
