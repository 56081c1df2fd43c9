#pragma once

#include "kit/core/SessionTypes.h"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// Constructions each easy-language framework discourages, reported as soft violations.
namespace orvella::GrammarRules {

using WordSet = std::unordered_set<std::string>;

// `sourceWords` is the set of TextUtilities::words of the sentence that was rewritten: forms the
// sentence already used are tolerated where a rule says so.
std::vector<Violation> french(std::string_view output, const WordSet& sourceWords);
std::vector<Violation> german(std::string_view output, const WordSet& sourceWords);
std::vector<Violation> english(std::string_view output);
std::vector<Violation> spanish(std::string_view output, const WordSet& sourceWords);

// Word tables (lower case, NFC), built once and shared.
const WordSet& frenchSubjunctiveForms();
const WordSet& frenchEtreForms();
const WordSet& germanKonjunktivForms();
const WordSet& germanWerdenForms();
const WordSet& englishBeForms();
const WordSet& englishIrregularParticiples();
const WordSet& spanishSubjunctiveForms();
const WordSet& spanishSerForms();

}  // namespace orvella::GrammarRules
