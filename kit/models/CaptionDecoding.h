#pragma once

#include <string>
#include <string_view>
#include <vector>

// The text rules of the language-model simplifier: when generation may stop, and how the raw
// generated text becomes a one-line rewrite. Pure functions; characters are user-perceived ones.
namespace orvella::CaptionDecoding {

enum class DecodingStyle {
    firstSentence,  // may end at the end of the first complete sentence
    singleLine,     // ends only at a line break or a repeated sentence
};

// Whether generation should end now, given the whole text generated so far.
bool reachedStop(std::string_view text, DecodingStyle style);
inline bool reachedSentenceStop(std::string_view text) { return reachedStop(text, DecodingStyle::firstSentence); }

// Clean-up, applied in this order by the simplifier.
std::string stripThinkBlock(std::string_view text);
std::string firstLine(std::string_view text);
std::string collapseRepeatedSentences(std::string_view text);

// Pieces each closed by a terminator (".", "!", "?", "…"), white space kept; a last piece may
// have none.
std::vector<std::string> splitSentences(std::string_view text);
// True when the last two complete sentences are the same, ignoring case.
bool endsWithRepeatedSentence(std::string_view text);

}  // namespace orvella::CaptionDecoding
