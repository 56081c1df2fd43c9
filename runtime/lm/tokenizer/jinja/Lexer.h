#pragma once
// Template source to tokens: text between tags, and the tokens inside {{ }} and {% %}, with
// trim_blocks, lstrip_blocks and the "-"/"+" whitespace controls applied to the text.
#include <string>
#include <vector>

namespace orvella::lm::tok::jinja {

enum class Tok { Text, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, Eof };

struct Token {
    Tok type;
    std::string value;
    int line;
};

// Throws TemplateError for an unclosed tag, comment or string, or a character it does not know.
std::vector<Token> lex(std::string source);

}  // namespace orvella::lm::tok::jinja
