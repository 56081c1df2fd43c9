#pragma once
// Tokens to the syntax tree: the statements and the expression grammar of Jinja that chat
// templates use.
#include <vector>

#include "Lexer.h"
#include "Syntax.h"

namespace orvella::lm::tok::jinja {

// Throws TemplateError (naming the line) for syntax it does not know.
Body parse(std::vector<Token> tokens);

}  // namespace orvella::lm::tok::jinja
