/*
 * Gathers everything wrong with a rewrite into one list of violations. The constructor takes the
 * framework, word limits and language from the pack and builds the guards from them; validate then
 * runs the length check, the guards and the grammar rules chosen by framework, appending each
 * result in call order.
 */
#include "kit/simplification/ValidatorSuite.h"

#include "kit/core/Unicode.h"
#include "kit/simplification/GrammarRules.h"
#include "kit/simplification/TextUtilities.h"

namespace orvella {

namespace {

std::string validatedLanguage(const FrameworkPack& pack) { return pack.baseLang.value_or(pack.language); }

// Overloaded with the list form below, so validate can add a check's result whichever of the two
// it returns; an empty optional adds nothing.
void append(std::vector<Violation>& out, std::optional<Violation> violation) {
    if (violation) out.push_back(std::move(*violation));
}

void append(std::vector<Violation>& out, std::vector<Violation> violations) {
    for (auto& v : violations) out.push_back(std::move(v));
}

}  // namespace

// Members initialise in the header's declaration order, so language must stay declared before
// languageGuard and numberGuard, which read it.
ValidatorSuite::ValidatorSuite(const FrameworkPack& pack)
    : framework(pack.framework),
      thresholds(pack.thresholds),
      language(validatedLanguage(pack)),
      languageGuard(language, pack.stopwords.value_or(std::vector<std::string>{})),
      fidelityGuard(pack),
      numberGuard(language) {}

std::vector<Violation> ValidatorSuite::sentenceLengthViolations(std::string_view output) const {
    std::vector<Violation> out;
    for (const auto& sentence : TextUtilities::sentences(output)) {
        const auto n = static_cast<long long>(unicode::splitOnWhiteSpace(sentence).size());
        // The hard limit is tested first so that a sentence gets one violation at most. With
        // limits 15 and 20, 22 words give hard, 18 give soft and exactly 15 give none.
        if (n > thresholds.maxWordsHard)
            out.push_back({"sentence_length", Violation::Severity::hard,
                           std::to_string(n) + " words (max " + std::to_string(thresholds.maxWordsHard) +
                               ") \u2014 split into shorter sentences"});
        else if (n > thresholds.maxWordsSoft)
            out.push_back({"sentence_length", Violation::Severity::soft,
                           std::to_string(n) + " words (target " + std::to_string(thresholds.maxWordsSoft) + ")"});
    }
    return out;
}

std::vector<Violation> ValidatorSuite::validate(std::string_view output, std::string_view sentence,
                                                const std::vector<std::string>& context) const {
    std::vector<Violation> out = sentenceLengthViolations(output);
    append(out, languageGuard.check(output));
    append(out, fidelityGuard.check(output, sentence, context));
    append(out, numberGuard.check(output, sentence, context));

    // A lambda, so the source sentence is split only for frameworks whose rules compare against
    // it.
    const auto sourceWords = [&] {
        const auto words = TextUtilities::words(sentence);
        return GrammarRules::WordSet(words.begin(), words.end());
    };
    switch (framework) {
    case SimplificationFramework::falc: append(out, GrammarRules::french(output, sourceWords())); break;
    case SimplificationFramework::leichteSprache: append(out, GrammarRules::german(output, sourceWords())); break;
    case SimplificationFramework::easyEnglish: append(out, GrammarRules::english(output)); break;
    case SimplificationFramework::lecturaFacil: append(out, GrammarRules::spanish(output, sourceWords())); break;
    case SimplificationFramework::easyToRead: break;
    }
    return out;
}

}  // namespace orvella
