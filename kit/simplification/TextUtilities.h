#pragma once

#include <string>
#include <string_view>
#include <vector>

// Text helpers shared by the guards and the engine.
namespace orvella::TextUtilities {

// Lower-case words (NFC) in text order, repeats kept: split at white space and trimmed of
// punctuation and symbols at both ends. A stretch written without spaces (Chinese, Japanese, Thai
// and the like) is cut into its words by the Unicode word-break rules.
std::vector<std::string> words(std::string_view text);

// Pieces ending after ".", "!", "?" or "…", trimmed of spaces and tabs, empty ones left out.
std::vector<std::string> sentences(std::string_view text);

// English syllable estimate: vowel groups, a silent final "e" taken off; 0 for a word without letters.
int syllableCount(std::string_view word);

// Shared character tests.
bool containsNumeric(std::string_view text);
std::string trimPunctuationAndSymbols(std::string_view text);

}  // namespace orvella::TextUtilities
