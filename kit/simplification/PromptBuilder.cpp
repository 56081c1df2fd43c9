/*
 * Lays out the text a backend receives: examples, recent context, then the sentence as an open
 * question. First requests and retries share userPrompt, and a retry only appends the failed
 * answer and the feedback after it. The pack is the only state, and no call changes it.
 */
#include "kit/simplification/PromptBuilder.h"

#include "kit/core/Unicode.h"

namespace orvella {

namespace {

std::string replaceAll(std::string text, const std::string& placeholder, const std::string& replacement) {
    // The search resumes behind the inserted text, so a replacement that contains the placeholder
    // is not expanded again. The placeholder must not be empty.
    for (auto pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos + replacement.size()))
        text.replace(pos, placeholder.size(), replacement);
    return text;
}

}  // namespace

std::string PromptBuilder::userPrompt(const std::string& sentence, const std::vector<std::string>& context) const {
    std::string question = "Original: " + sentence + "\nRewritten:";
    // Without examples the prompt is the bare question, and the context is left out as well.
    if (pack_.fewShots.empty()) return question;

    std::vector<std::string> parts{"Examples:"};
    for (const auto& shot : pack_.fewShots)
        parts.push_back("Original: " + shot.source + "\nRewritten: " + shot.simplified);
    if (!context.empty()) {
        std::string part = "Earlier in the conversation (context only, do not rewrite):\n";
        // Five entries start at index 3, one entry at 0. The test prevents an unsigned wrap for
        // short lists.
        std::size_t first = context.size() > 2 ? context.size() - 2 : 0;
        for (std::size_t i = first; i < context.size(); ++i) {
            if (i > first) part += "\n";
            part += "- " + context[i];
        }
        parts.push_back(std::move(part));
    }
    parts.push_back(std::move(question));
    return unicode::join(parts, "\n\n");
}

SimplificationRequest PromptBuilder::makeRequest(const std::string& sentence,
                                                 const std::vector<std::string>& context) const {
    return {pack_.systemPrompt, userPrompt(sentence, context), sentence};
}

SimplificationRequest PromptBuilder::makeRetryRequest(const std::string& sentence,
                                                      const std::vector<std::string>& context,
                                                      const std::string& previousAttempt,
                                                      const std::vector<Violation>& violations) const {
    std::vector<std::string> details;
    details.reserve(violations.size());
    // Only the details reach the model, in the order given; rule names and severities do not.
    for (const auto& v : violations) details.push_back(v.detail);
    std::string feedback = replaceAll(pack_.retryPromptTemplate, "{violations}", unicode::join(details, "; "));
    return {pack_.systemPrompt,
            userPrompt(sentence, context) + "\n\nYour previous attempt was:\n" + previousAttempt + "\n\n" + feedback,
            sentence};
}

}  // namespace orvella
