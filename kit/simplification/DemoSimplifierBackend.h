#pragma once

#include "kit/core/Interfaces.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace orvella {

// The simplifier of demo mode: drops filler words and cuts the sentence into short sentences at
// commas, semicolons, connector words or a word limit. Reads only the request's sentence, so
// retry prompts do not change its answer.
struct DemoSimplifierBackend : SimplifierBackend {
    using WordTable = std::unordered_map<std::string, std::unordered_set<std::string>>;

    DemoSimplifierBackend(std::string language, int maxWordsPerSentence)
        : language(std::move(language)), maxWordsPerSentence(maxWordsPerSentence) {}

    std::string language;     // bare language code, e.g. "fr"
    int maxWordsPerSentence;

    // Language code to lower-case words (NFC); built once, shared.
    static const WordTable& fillerWords();
    static const WordTable& connectorWords();

    // Never throws; an empty result means nothing was left to say.
    std::string simplify(const SimplificationRequest& request, std::stop_token token = {}) override;
};

}  // namespace orvella
