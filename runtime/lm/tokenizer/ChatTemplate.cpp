#include "ChatTemplate.h"

#include "jinja/Filters.h"
#include "jinja/Lexer.h"
#include "jinja/Parser.h"
#include "jinja/Syntax.h"

namespace orvella::lm::tok::jinja {

struct Template::Impl {
    Body body;
};

Template::Template(std::string source) : impl_(std::make_unique<Impl>()) {
    impl_->body = parse(lex(std::move(source)));
}

Template::~Template() = default;

Rendered Template::render(const ordered_json& trusted, const ordered_json& data) const {
    Context ctx;
    ctx.scopes.push_back(builtins());
    ctx.scopes.emplace_back();
    for (const auto& [key, value] : trusted.items()) ctx.set(key, fromJson(value, false));
    for (const auto& [key, value] : data.items()) ctx.set(key, fromJson(value, true));
    ctx.scopes.emplace_back();  // the template's own top-level assignments
    renderBody(impl_->body, ctx);
    return std::move(ctx.out);
}

}  // namespace orvella::lm::tok::jinja
