#pragma once

#include "kit/core/SessionTypes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvella {

// A rewrite must not bring numbers the sentence and its context never said, nor swap a name.
struct NumberGuard {
    using NumberWordTable = std::map<std::string, std::unordered_map<std::string, std::int64_t>>;

    // The pack's baseLang when present, else its language.
    std::string language;

    explicit NumberGuard(std::string language) : language(std::move(language)) {}

    // One hard "numbers_changed" violation naming invented numbers and a replaced name, or nothing.
    std::optional<Violation> check(std::string_view output, std::string_view sentence,
                                   const std::vector<std::string>& context) const;
    // The sentence's name that went missing while the output brought a new one; never for German.
    std::optional<std::string> replacedName(std::string_view output, std::string_view sentence,
                                            const std::vector<std::string>& context) const;

    // The values of `numberValues` plus the compounds their neighbours form.
    static std::set<std::int64_t> numberSet(std::string_view text, std::string_view language);
    // Numbers written with digits or as words, in text order.
    static std::vector<std::int64_t> numberValues(std::string_view text, std::string_view language);
    // The runs of decimal digits of one word; runs of 13 or more characters are dropped.
    static std::vector<std::int64_t> digitRuns(std::string_view word);
    // Capitalised words that do not start a sentence, in text order, repeats kept.
    static std::vector<std::string> properNames(std::string_view text);

    // Tables, built once and shared.
    static const NumberWordTable& numberWords();
    static const std::unordered_set<std::string>& joinerWords();
    static const std::set<std::int64_t>& multipliers();
    static const std::unordered_set<std::string>& firstPersonForms();
};

}  // namespace orvella
