#pragma once

#include "kit/models/CaptionDecoding.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace orvella {

// How a simplifier model generates.
struct SimplifierProfile {
    bool usesLeanPack = false;  // given the framework pack without its few-shot examples
    CaptionDecoding::DecodingStyle decodingStyle = CaptionDecoding::DecodingStyle::firstSentence;
    std::int64_t maxTokens = 48;  // new tokens per generation

    static const SimplifierProfile stock;      // (false, firstSentence, 48)
    static const SimplifierProfile fineTuned;  // (true, singleLine, 128)
    static const SimplifierProfile& forModel(bool isFineTuned);

    friend bool operator==(const SimplifierProfile&, const SimplifierProfile&) = default;
};

// The rule that prefers the fine-tuned models.
struct SimplifierPolicy {
    SimplifierPolicy() = delete;

    // The first two characters of the language code, lower-cased, are in `enabledLanguages`, and
    // a fine-tuned model is installed.
    static bool usesFineTuned(std::string_view languageCode, const std::set<std::string>& enabledLanguages,
                              bool fineTunedInstalled);
};

}  // namespace orvella
