/*
 * Defines the tree a template becomes and the state it runs against. Nodes render into a Context,
 * and the expressions they own evaluate to Values, looking names up in the same Context. Bodies
 * and child expressions are held by unique_ptr, so each subtree has one owner and the whole tree
 * goes with its root. Evaluation and rendering are const: what changes during a run lives in the
 * Context, which needs at least one scope before anything is set.
 */
#pragma once
// The syntax tree of a template: expressions that evaluate to values and nodes that render text,
// and the context they run in (scopes, output, loop controls).
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Value.h"

namespace orvella::lm::tok::jinja {

struct Context;

struct Expr {
    virtual ~Expr() = default;
    // Counts the step in the rendering's budget.
    Value eval(Context& ctx) const {
        Budget::charge();
        return evaluate(ctx);
    }
    int depth = 1;  // of the tree below, bounded by the parser

private:
    // Private here, so a call through an ExprPtr has to go through eval and its step is counted.
    virtual Value evaluate(Context& ctx) const = 0;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Node {
    virtual ~Node() = default;
    virtual void render(Context& ctx) const = 0;
};
using Body = std::vector<std::unique_ptr<Node>>;

// Scopes run from outermost to innermost, and out collects the text together with its untrusted
// marks.
struct Context {
    std::vector<std::unordered_map<std::string, Value>> scopes;
    Rendered out;
    // Any value but Normal makes renderBody stop early, which is how a break deep inside nested
    // nodes reaches its loop.
    enum class Flow { Normal, Break, Continue } flow = Flow::Normal;

    // Searches from the innermost scope outwards, so an inner name hides an outer one. A missing
    // name is no error here: the undefined value carries the name, for undefinedError to report if
    // the value is later used where it may not be.
    Value lookup(const std::string& name) const {
        for (auto it = scopes.rbegin(); it != scopes.rend(); ++it)
            if (auto found = it->find(name); found != it->end()) return found->second;
        return Value::undefined(name);
    }
    // Writes to the innermost scope only; an outer variable of the same name is hidden, not
    // changed.
    void set(const std::string& name, Value v) { scopes.back()[name] = std::move(v); }
    void write(const Str& s) {
        // Tested before appending, so the output never grows past the bound.
        if (out.text.size() + s.text.size() > kMaxStringBytes)
            fail("the rendered text passes " + std::to_string(kMaxStringBytes) + " bytes");
        out.text += s.text;
        // An empty mark vector means that nothing in s is marked. Padding with false keeps
        // out.untrusted as long as out.text: 3 unmarked bytes after 5 give 8 marks.
        if (s.untrusted.empty())
            out.untrusted.resize(out.text.size(), false);
        else
            out.untrusted.insert(out.untrusted.end(), s.untrusted.begin(), s.untrusted.end());
    }
};

// Renders the nodes in order up to a break or continue.
void renderBody(const Body& body, Context& ctx);

struct Literal : Expr {
    Value value;
    explicit Literal(Value v) : value(std::move(v)) {}
    Value evaluate(Context&) const override;
};

struct Name : Expr {
    std::string name;
    explicit Name(std::string n) : name(std::move(n)) {}
    Value evaluate(Context& ctx) const override;
};

struct ListExpr : Expr {
    std::vector<ExprPtr> items;
    Value evaluate(Context& ctx) const override;
};

struct DictExpr : Expr {
    std::vector<std::pair<ExprPtr, ExprPtr>> items;
    Value evaluate(Context& ctx) const override;
};

// The name is fixed in the tree, whereas GetItem has an expression for its key.
struct GetAttr : Expr {
    ExprPtr object;
    std::string name;
    Value evaluate(Context& ctx) const override;
};

struct GetItem : Expr {
    ExprPtr object, key;
    Value evaluate(Context& ctx) const override;
};

struct Slice : Expr {
    ExprPtr object, start, stop, step;
    Value evaluate(Context& ctx) const override;
};

struct CallArgs {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> named;
    void eval(Context& ctx, Args& args, Kwargs& kwargs) const;
};

struct Call : Expr {
    ExprPtr callee;
    CallArgs args;
    Value evaluate(Context& ctx) const override;
};

struct Filter : Expr {
    ExprPtr value;
    std::string name;
    CallArgs args;
    Value evaluate(Context& ctx) const override;
};

struct Test : Expr {
    ExprPtr value;
    std::string name;
    bool negated = false;
    CallArgs args;
    Value evaluate(Context& ctx) const override;
};

struct Not : Expr {
    ExprPtr operand;
    Value evaluate(Context& ctx) const override;
};

struct Negate : Expr {
    ExprPtr operand;
    Value evaluate(Context& ctx) const override;
};

// Serves both operators. isAnd has no default, so whoever builds the node must set it.
struct Logic : Expr {
    ExprPtr left, right;
    bool isAnd;
    Value evaluate(Context& ctx) const override;
};

struct Conditional : Expr {
    ExprPtr then, condition, otherwise;
    Value evaluate(Context& ctx) const override;
};

// Holds a chain: a < b < c is first = a with rest = (<, b), (<, c), each operator stored beside
// its right operand.
struct Compare : Expr {
    ExprPtr first;
    std::vector<std::pair<std::string, ExprPtr>> rest;
    Value evaluate(Context& ctx) const override;
};

struct Binary : Expr {
    std::string op;
    ExprPtr left, right;
    Value evaluate(Context& ctx) const override;
};

struct TextNode : Node {
    std::string text;
    explicit TextNode(std::string t) : text(std::move(t)) {}
    void render(Context& ctx) const override;
};

struct PrintNode : Node {
    ExprPtr expr;
    void render(Context& ctx) const override;
};

// Branches pair a condition with its body and keep their order, which matters when more than one
// condition holds.
struct IfNode : Node {
    std::vector<std::pair<ExprPtr, Body>> branches;
    Body otherwise;
    void render(Context& ctx) const override;
};

struct ForNode : Node {
    std::vector<std::string> targets;
    ExprPtr iterable;
    Body body, otherwise;
    void render(Context& ctx) const override;
};

struct SetNode : Node {
    std::string name, attribute;
    ExprPtr value;
    void render(Context& ctx) const override;
};

struct FlowNode : Node {
    Context::Flow flow;
    explicit FlowNode(Context::Flow f) : flow(f) {}
    void render(Context& ctx) const override;
};

// Lets several nodes stand where a single Node is expected.
struct Sequence : Node {
    Body body;
    void render(Context& ctx) const override;
};

}  // namespace orvella::lm::tok::jinja
