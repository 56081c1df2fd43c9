#pragma once
// A small Jinja interpreter for chat templates: the statements, expressions, filters and
// tests that model chat templates use, rendered as the common model libraries render them
// (trim_blocks, lstrip_blocks, loop controls, a JSON filter without HTML escaping).
// Every output byte remembers whether it came from the template or from caller data, so
// that special-token texts inside the data can be kept from becoming control tokens.
// A template is untrusted: it renders inside the bounds of jinja/Sandbox.h.
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tokenizer.h"

namespace orvella::lm::tok::jinja {

using ordered_json = nlohmann::ordered_json;

class TemplateError : public TokenizerError {
public:
    using TokenizerError::TokenizerError;
};

struct Rendered {
    std::string text;
    std::vector<bool> untrusted;  // one flag per byte of text: it came from caller data
};

class Template {
public:
    // Throws TemplateError for syntax it does not know or nesting past the sandbox's bound. Every
    // error message starts with `origin` (the file the template came from).
    explicit Template(std::string source, std::string origin = "chat template");
    ~Template();
    // The variables are the members of both objects; strings inside `data` are marked untrusted.
    // Throws TemplateError (also for raise_exception() and for passing a bound of the sandbox), and
    // rt::Cancelled (runtime/common/Cancellation.h) once `stop` is requested.
    Rendered render(const ordered_json& trusted, const ordered_json& data, std::stop_token stop = {}) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvella::lm::tok::jinja
