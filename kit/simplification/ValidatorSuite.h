#pragma once

#include "kit/core/SessionTypes.h"
#include "kit/simplification/FidelityGuard.h"
#include "kit/simplification/FrameworkPack.h"
#include "kit/simplification/LanguageGuard.h"
#include "kit/simplification/NumberGuard.h"

#include <string>
#include <string_view>
#include <vector>

namespace orvella {

// Judges one rewrite against the session's pack. Built once per session; never fails.
struct ValidatorSuite {
    SimplificationFramework framework;
    FrameworkPack::Thresholds thresholds;
    // The pack's baseLang when present, else its language.
    std::string language;
    LanguageGuard languageGuard;
    FidelityGuard fidelityGuard;
    NumberGuard numberGuard;

    explicit ValidatorSuite(const FrameworkPack& pack);

    // Length, language, fidelity, numbers and names, then the framework's grammar rules; no check
    // short-circuits another. `context` holds the earlier sentences, oldest first.
    std::vector<Violation> validate(std::string_view output, std::string_view sentence,
                                    const std::vector<std::string>& context) const;

    // One violation per sentence over the soft or hard limit, counting the pieces between white space.
    std::vector<Violation> sentenceLengthViolations(std::string_view output) const;
};

}  // namespace orvella
