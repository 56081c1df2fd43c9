/*
 * Cuts text into lower-case words and into sentences, and estimates syllables. It works on whole
 * characters supplied by the unicode helpers rather than on bytes. NumberGuard compares the
 * resulting words with its tables, so a change to how they are normalised affects its lookups.
 */
#include "kit/simplification/TextUtilities.h"

#include "kit/core/Unicode.h"

#include <algorithm>
#include <array>

namespace orvella::TextUtilities {

namespace {

bool hasScriptWithoutSpaces(std::string_view text) {
    const auto scalars = unicode::toScalars(text);
    return std::any_of(scalars.begin(), scalars.end(), unicode::isScriptWithoutSpaces);
}

void appendWord(std::vector<std::string>& out, std::string_view piece) {
    // A piece made of punctuation alone trims to nothing and yields no word.
    auto word = trimPunctuationAndSymbols(piece);
    if (!word.empty()) out.push_back(std::move(word));
}

bool isTerminator(const std::string& character) {
    static const std::array<std::string, 4> terminators{".", "!", "?", "\u2026"};
    const auto c = unicode::nfc(character);
    return std::find(terminators.begin(), terminators.end(), c) != terminators.end();
}

}  // namespace

std::string trimPunctuationAndSymbols(std::string_view text) {
    return unicode::trim(text, unicode::isPunctuationOrSymbol);
}

bool containsNumeric(std::string_view text) {
    for (const auto& c : unicode::characters(text))
        if (unicode::isNumeric(unicode::firstScalar(c))) return true;
    return false;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    // Normalising to NFC makes an accented letter compare equal however it was encoded.
    for (const auto& piece : unicode::splitOnWhiteSpace(unicode::nfc(unicode::lowercased(text)))) {
        // Without this, a Chinese or Japanese sentence would be one word.
        if (hasScriptWithoutSpaces(piece)) {
            for (const auto& part : unicode::wordBreakWords(piece)) appendWord(out, part);
        } else {
            appendWord(out, piece);
        }
    }
    return out;
}

std::vector<std::string> sentences(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    auto close = [&] {
        // The terminator stays with the text it ends: "Go! Now" gives "Go!" and "Now".
        auto piece = unicode::trimWhiteSpace(current);
        if (!piece.empty()) out.push_back(std::move(piece));
        current.clear();
    };
    for (const auto& character : unicode::characters(text)) {
        current += character;
        if (isTerminator(character)) close();
    }
    // Keeps a last sentence that has no terminator.
    close();
    return out;
}

int syllableCount(std::string_view word) {
    std::vector<std::string> letters;
    for (auto& c : unicode::characters(unicode::nfc(unicode::lowercased(word))))
        if (unicode::isLetter(unicode::firstScalar(c))) letters.push_back(std::move(c));
    if (letters.empty()) return 0;

    auto isVowel = [](const std::string& c) {
        return c.size() == 1 && std::string_view("aeiouy").find(c[0]) != std::string_view::npos;
    };
    int count = 0;
    bool inGroup = false;
    for (const auto& c : letters) {
        const bool vowel = isVowel(c);
        // Neighbouring vowels count once, so "beautiful" has three groups: "eau", "i" and "u".
        if (vowel && !inGroup) ++count;
        inGroup = vowel;
    }
    const bool endsWithE = letters.back() == "e";
    const bool endsWithLe = letters.size() >= 2 && letters[letters.size() - 2] == "l" && endsWithE;
    // A final "e" is taken as silent: "make" drops from 2 to 1. "table" keeps 2 because of its
    // "le", and "the" keeps its only vowel.
    if (endsWithE && !endsWithLe && count > 1) --count;
    // Letters without a vowel, as in "hmm", still count as one syllable; zero means no letters at
    // all.
    return std::max(count, 1);
}

}  // namespace orvella::TextUtilities
