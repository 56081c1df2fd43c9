/*
 * Builds the syntax tree from the lexer's tokens by recursive descent, looking at most one token
 * past the current one. parseBody gathers text, printed expressions and statements, and hands
 * control back to the statement that opened a block when it meets one of that statement's closing
 * keywords. Expressions descend through one function per precedence level, from parseExpression,
 * the loosest, to parsePrimary, with postfix operators and filters applied on the way back up. The
 * methods share the cursor pos_, and expression nodes with children go through nest, which bounds
 * their depth. The first error throws, so a tree is returned whole or not at all.
 */
#include "Parser.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace orvella::lm::tok::jinja {

namespace {

// A null child counts as 0, so callers can pass optional parts such as a missing else or slice
// bound unchecked.
int depthOf(const ExprPtr& e) { return e ? e->depth : 0; }

int depthOf(const std::vector<ExprPtr>& items) {
    int d = 0;
    for (const auto& e : items) d = std::max(d, depthOf(e));
    return d;
}

int depthOf(const CallArgs& args) {
    int d = depthOf(args.positional);
    for (const auto& [name, e] : args.named) d = std::max(d, depthOf(e));
    return d;
}

// Recursion and syntax-tree depth are both bounded: evaluating and freeing the tree recurse
// through it, and a chain such as x|f|f|f... is built without recursion.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    Body parseTemplate() {
        Body body = parseBody({});
        if (peek().type != Tok::Eof) error("unexpected '" + peek().value + "'");
        return body;
    }

private:
    // Clamped to the last token, the Eof that lex appends, so looking past the end keeps yielding
    // Eof. An empty token list would break this, as size() - 1 wraps around.
    const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
    const Token& take() { return tokens_[std::min(pos_++, tokens_.size() - 1)]; }
    [[noreturn]] void error(const std::string& message) const {
        fail(message + " at line " + std::to_string(peek().line));
    }
    // Raises a new node's depth to hold these children.
    template <class... Children>
    void nest(Expr& node, const Children&... children) const {
        // Takes the maximum with the present depth, so a node that gains children one by one, such
        // as Compare or DictExpr, can be passed in repeatedly. Children of depth 3 and 1 make the
        // node at least 4 deep.
        node.depth = std::max(node.depth, 1 + std::max({0, depthOf(children)...}));
        if (node.depth > kMaxNesting) error("an expression nested more than " + std::to_string(kMaxNesting) + " levels deep");
    }
    // The minus sign is a token of its own, so the limit is 9223372036854775807 for negated
    // literals too; one more is an error, not a wrapped value.
    int64_t integerLiteral(const std::string& digits) const {
        int64_t x = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), x);
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
            error("the integer " + digits + " does not fit in 64 bits");
        return x;
    }
    bool isOp(const char* op, std::size_t ahead = 0) const { return peek(ahead).type == Tok::Op && peek(ahead).value == op; }
    // Keywords arrive as plain Name tokens and are told apart by spelling; the type check keeps a
    // string literal such as 'if' from matching.
    bool isName(const char* name, std::size_t ahead = 0) const {
        return peek(ahead).type == Tok::Name && peek(ahead).value == name;
    }
    bool skipOp(const char* op) {
        if (!isOp(op)) return false;
        ++pos_;
        return true;
    }
    bool skipName(const char* name) {
        if (!isName(name)) return false;
        ++pos_;
        return true;
    }
    void expectOp(const char* op) {
        if (!skipOp(op)) error(std::string("expected '") + op + "'");
    }
    std::string expectName() {
        if (peek().type != Tok::Name) error("expected a name");
        return take().value;
    }
    void expect(Tok type, const char* what) {
        if (peek().type != type) error(std::string("expected ") + what);
        ++pos_;
    }

    // Statements up to a block whose keyword is in `stops` (left unconsumed, after its "{%").
    Body parseBody(const std::vector<std::string>& stops) {
        Body body;
        while (true) {
            const Token& t = peek();
            if (t.type == Tok::Eof) {
                // Names the last stop as the missing one, so callers list their end keyword last:
                // an open if reports endif, not elif.
                if (!stops.empty()) error("missing '{% " + stops.back() + " %}'");
                return body;
            }
            if (t.type == Tok::Text) {
                body.push_back(std::make_unique<TextNode>(take().value));
            } else if (t.type == Tok::VarBegin) {
                ++pos_;
                auto node = std::make_unique<PrintNode>();
                node->expr = parseExpression();
                expect(Tok::VarEnd, "'}}'");
                body.push_back(std::move(node));
            } else if (t.type == Tok::BlockBegin) {
                if (peek(1).type == Tok::Name &&
                    std::find(stops.begin(), stops.end(), peek(1).value) != stops.end()) {
                    ++pos_;
                    return body;
                }
                ++pos_;
                body.push_back(parseStatement());
            } else {
                error("unexpected token");
            }
        }
    }

    // The statements up to and including "{% end %}".
    Body parseBlockTo(const char* end) {
        Body body = parseBody({end});
        take();
        expect(Tok::BlockEnd, "'%}'");
        return body;
    }

    std::unique_ptr<Node> parseStatement() {
        // Blocks nest by parseBody and parseStatement calling each other, so one guard here covers
        // every nested statement.
        const Nesting nesting;
        const std::string keyword = expectName();
        if (keyword == "if") return parseIf();
        if (keyword == "for") return parseFor();
        if (keyword == "set") return parseSet();
        if (keyword == "break" || keyword == "continue") {
            expect(Tok::BlockEnd, "'%}'");
            return std::make_unique<FlowNode>(keyword == "break" ? Context::Flow::Break : Context::Flow::Continue);
        }
        if (keyword == "generation") {  // marks assistant text for training masks; renders its body
            expect(Tok::BlockEnd, "'%}'");
            auto node = std::make_unique<Sequence>();
            node->body = parseBlockTo("endgeneration");
            return node;
        }
        // Steps back so that the error reports the keyword's own line. A closing keyword with no
        // open block, such as a stray endif, also lands here.
        --pos_;
        error("unsupported statement '" + keyword + "'");
    }

    // {% if a %}x{% elif b %}y{% else %}z{% endif %} gives the branches (a, x) and (b, y) with z
    // in otherwise. After else only endif is a stop, so a later elif is rejected as an unsupported
    // statement.
    std::unique_ptr<Node> parseIf() {
        auto node = std::make_unique<IfNode>();
        ExprPtr condition = parseExpression();
        expect(Tok::BlockEnd, "'%}'");
        while (true) {
            Body body = parseBody({"elif", "else", "endif"});
            node->branches.emplace_back(std::move(condition), std::move(body));
            const std::string keyword = take().value;
            if (keyword == "elif") {
                condition = parseExpression();
                expect(Tok::BlockEnd, "'%}'");
                continue;
            }
            expect(Tok::BlockEnd, "'%}'");
            if (keyword == "else") node->otherwise = parseBlockTo("endif");
            return node;
        }
    }

    std::unique_ptr<Node> parseFor() {
        auto node = std::make_unique<ForNode>();
        do node->targets.push_back(expectName());
        while (skipOp(","));
        if (!skipName("in")) error("expected 'in'");
        // parseOr rather than parseExpression: the latter would read a following if as a
        // conditional expression, and the check below could no longer see it.
        node->iterable = parseOr();
        if (isName("if") || isName("recursive")) error("loop filters and recursive loops are not supported");
        expect(Tok::BlockEnd, "'%}'");
        node->body = parseBody({"else", "endfor"});
        const std::string keyword = take().value;
        expect(Tok::BlockEnd, "'%}'");
        if (keyword == "else") node->otherwise = parseBlockTo("endfor");
        return node;
    }

    std::unique_ptr<Node> parseSet() {
        auto node = std::make_unique<SetNode>();
        node->name = expectName();
        if (skipOp(".")) node->attribute = expectName();
        // Reached with anything but = after the target, so {% set x %} and {% set a, b = c %} both
        // stop here.
        if (!skipOp("=")) error("block assignments and multiple targets are not supported");
        node->value = parseExpression();
        expect(Tok::BlockEnd, "'%}'");
        return node;
    }

    ExprPtr parseExpression() {
        const Nesting nesting;
        ExprPtr e = parseOr();
        while (skipName("if")) {
            auto c = std::make_unique<Conditional>();
            c->then = std::move(e);
            c->condition = parseOr();
            // Recursing for the else part makes chains group to the right: a if p else b if q else
            // c reads as a if p else (b if q else c). Without an else, otherwise stays null.
            if (skipName("else")) c->otherwise = parseExpression();
            nest(*c, c->then, c->condition, c->otherwise);
            e = std::move(c);
        }
        return e;
    }

    ExprPtr parseOr() { return parseLogic(false); }
    ExprPtr parseAnd() { return parseLogic(true); }

    // Serves both levels: operands of or are and-chains, operands of and are not-expressions, so a
    // or b and c groups as a or (b and c). Equal operators group to the left.
    ExprPtr parseLogic(bool isAnd) {
        auto operand = [&] { return isAnd ? parseNot() : parseAnd(); };
        ExprPtr e = operand();
        while (skipName(isAnd ? "and" : "or")) {
            auto l = std::make_unique<Logic>();
            l->left = std::move(e);
            l->right = operand();
            l->isAnd = isAnd;
            nest(*l, l->left, l->right);
            e = std::move(l);
        }
        return e;
    }

    // Sits above the comparisons, so not a == b negates the whole a == b.
    ExprPtr parseNot() {
        if (skipName("not")) {
            const Nesting nesting;
            auto n = std::make_unique<Not>();
            n->operand = parseNot();
            nest(*n, n->operand);
            return n;
        }
        return parseCompare();
    }

    ExprPtr parseCompare() {
        ExprPtr e = parseMath1();
        auto c = std::make_unique<Compare>();
        while (true) {
            std::string op;
            if (isOp("==") || isOp("!=") || isOp("<") || isOp(">") || isOp("<=") || isOp(">=")) {
                op = take().value;
            } else if (skipName("in")) {
                op = "in";
            } else if (isName("not") && isName("in", 1)) {
                pos_ += 2;
                op = "not in";
            } else {
                break;
            }
            // A chain stays one node: 1 < x <= 5 has first 1 and rest (<, x), (<=, 5).
            c->rest.emplace_back(op, parseMath1());
            // e still owns the first operand here; it moves into the node only once the loop has
            // shown that there is a comparison.
            nest(*c, e, c->rest.back().second);
        }
        if (c->rest.empty()) return e;
        c->first = std::move(e);
        return c;
    }

    ExprPtr binary(const std::string& op, ExprPtr left, ExprPtr right) {
        auto b = std::make_unique<Binary>();
        b->op = op;
        b->left = std::move(left);
        b->right = std::move(right);
        nest(*b, b->left, b->right);
        return b;
    }

    ExprPtr parseMath1() {
        ExprPtr e = parseConcat();
        while (isOp("+") || isOp("-")) {
            const std::string op = take().value;
            // The order in which the arguments are evaluated does not matter, since parseConcat
            // does not touch e. Wrapping the old e as the left side groups 10 - 3 - 2 as (10 - 3)
            // - 2.
            e = binary(op, std::move(e), parseConcat());
        }
        return e;
    }

    // ~ binds tighter than + and looser than *, so a + b ~ c * d groups as a + (b ~ (c * d)).
    ExprPtr parseConcat() {
        ExprPtr e = parseMath2();
        while (skipOp("~")) e = binary("~", std::move(e), parseMath2());
        return e;
    }

    ExprPtr parseMath2() {
        ExprPtr e = parsePow();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            const std::string op = take().value;
            e = binary(op, std::move(e), parsePow());
        }
        return e;
    }

    // Groups to the left, unlike Python's own operator: 2 ** 3 ** 2 becomes (2 ** 3) ** 2. A sign
    // is read as part of the operand, so -2 ** 2 is (-2) ** 2.
    ExprPtr parsePow() {
        ExprPtr e = parseUnary(true);
        while (skipOp("**")) e = binary("**", std::move(e), parseUnary(true));
        return e;
    }

    // withFilter is false for the operand of a sign, so filters wait for the signed value: -x|abs
    // filters -x. They still bind tighter than binary operators, and a + b|f filters b alone.
    ExprPtr parseUnary(bool withFilter) {
        ExprPtr e;
        if (skipOp("-")) {
            const Nesting nesting;
            auto n = std::make_unique<Negate>();
            n->operand = parseUnary(false);
            nest(*n, n->operand);
            e = std::move(n);
        } else if (skipOp("+")) {
            const Nesting nesting;
            e = parseUnary(false);
        } else {
            e = parsePostfix(parsePrimary());
        }
        if (withFilter) e = parseFilters(std::move(e));
        return e;
    }

    ExprPtr parsePrimary() {
        const Token t = take();
        switch (t.type) {
        case Tok::Name:
            if (t.value == "true" || t.value == "True") return std::make_unique<Literal>(Value::boolean(true));
            if (t.value == "false" || t.value == "False") return std::make_unique<Literal>(Value::boolean(false));
            if (t.value == "none" || t.value == "None") return std::make_unique<Literal>(Value::none());
            return std::make_unique<Name>(t.value);
        case Tok::String: {
            std::string s = t.value;
            while (peek().type == Tok::String) s += take().value;
            return std::make_unique<Literal>(Value::string(s));
        }
        case Tok::Int: return std::make_unique<Literal>(Value::integer(integerLiteral(t.value)));
        case Tok::Float: return std::make_unique<Literal>(Value::real(std::strtod(t.value.c_str(), nullptr)));
        case Tok::Op:
            if (t.value == "(") {
                if (skipOp(")")) return std::make_unique<ListExpr>();
                ExprPtr e = parseExpression();
                if (isOp(",")) {  // a tuple: a list for every use here
                    // Only a comma makes a list: (x) is x itself, (x,) a list of one. The loop
                    // below stops at a ) after a comma, which allows the trailing one.
                    auto list = std::make_unique<ListExpr>();
                    list->items.push_back(std::move(e));
                    while (skipOp(",") && !isOp(")")) list->items.push_back(parseExpression());
                    nest(*list, list->items);
                    e = std::move(list);
                }
                expectOp(")");
                return e;
            }
            if (t.value == "[") {
                auto list = std::make_unique<ListExpr>();
                while (!isOp("]")) {
                    list->items.push_back(parseExpression());
                    if (!skipOp(",")) break;
                }
                expectOp("]");
                nest(*list, list->items);
                return list;
            }
            if (t.value == "{") {
                auto dict = std::make_unique<DictExpr>();
                while (!isOp("}")) {
                    ExprPtr key = parseExpression();
                    expectOp(":");
                    dict->items.emplace_back(std::move(key), parseExpression());
                    nest(*dict, dict->items.back().first, dict->items.back().second);
                    if (!skipOp(",")) break;
                }
                expectOp("}");
                return dict;
            }
            break;
        default: break;
        }
        // Operators that start no expression and tokens that are no value both end here; stepping
        // back gives the error the line of the rejected token.
        --pos_;
        error("unexpected '" + t.value + "'");
    }

    CallArgs parseCallArgs() {  // after "("
        CallArgs args;
        while (!isOp(")")) {
            // == is a token of its own, so f(a == b) is positional and only f(a=b) is named.
            if (peek().type == Tok::Name && isOp("=", 1)) {
                std::string name = take().value;
                ++pos_;
                args.named.emplace_back(std::move(name), parseExpression());
            } else {
                args.positional.push_back(parseExpression());
            }
            if (!skipOp(",")) break;
        }
        expectOp(")");
        return args;
    }

    // Wraps e once per suffix from left to right: a.b[0](c) becomes a call on item 0 of the
    // attribute b of a.
    ExprPtr parsePostfix(ExprPtr e) {
        // Every node built here holds e.
        while (true) {
            if (skipOp(".")) {
                auto g = std::make_unique<GetAttr>();
                g->object = std::move(e);
                if (peek().type == Tok::Int) {  // x.0 means x[0]
                    auto item = std::make_unique<GetItem>();
                    item->object = std::move(g->object);
                    item->key = std::make_unique<Literal>(Value::integer(integerLiteral(take().value)));
                    nest(*item, item->object);
                    e = std::move(item);
                    continue;
                }
                g->name = expectName();
                nest(*g, g->object);
                e = std::move(g);
            } else if (skipOp("[")) {
                ExprPtr start, stop, step;
                bool slice = false;
                // Without a colon an index is required, as parseExpression rejects the empty x[],
                // so the key below is never null. In a slice each omitted part stays null: x[::2]
                // sets step alone.
                if (!isOp(":")) start = parseExpression();
                if (skipOp(":")) {
                    slice = true;
                    if (!isOp(":") && !isOp("]")) stop = parseExpression();
                    if (skipOp(":") && !isOp("]")) step = parseExpression();
                }
                expectOp("]");
                if (slice) {
                    auto s = std::make_unique<Slice>();
                    s->object = std::move(e);
                    s->start = std::move(start);
                    s->stop = std::move(stop);
                    s->step = std::move(step);
                    nest(*s, s->object, s->start, s->stop, s->step);
                    e = std::move(s);
                } else {
                    auto g = std::make_unique<GetItem>();
                    g->object = std::move(e);
                    g->key = std::move(start);
                    nest(*g, g->object, g->key);
                    e = std::move(g);
                }
            } else if (skipOp("(")) {
                auto c = std::make_unique<Call>();
                c->callee = std::move(e);
                c->args = parseCallArgs();
                nest(*c, c->callee, c->args);
                e = std::move(c);
            } else {
                return e;
            }
        }
    }

    // Filters and tests share one loop and apply in written order: x|f is g tests the filtered
    // value, and a | after a test filters its result.
    ExprPtr parseFilters(ExprPtr e) {
        while (true) {
            if (skipOp("|")) {
                auto f = std::make_unique<Filter>();
                f->value = std::move(e);
                f->name = expectName();
                if (skipOp("(")) f->args = parseCallArgs();
                nest(*f, f->value, f->args);
                e = std::move(f);
            } else if (skipName("is")) {
                auto t = std::make_unique<Test>();
                t->value = std::move(e);
                t->negated = skipName("not");
                if (peek().type == Tok::Name) {
                    t->name = take().value;
                } else if (peek().type == Tok::Op && peek().value == "==") {
                    t->name = take().value;
                } else {
                    error("expected a test name");
                }
                if (skipOp("(")) {
                    t->args = parseCallArgs();
                } else if (peek().type == Tok::String || peek().type == Tok::Int || peek().type == Tok::Float ||
                           (peek().type == Tok::Name && !isName("and") && !isName("or") && !isName("else") &&
                            !isName("if") && !isName("in") && !isName("not") && !isName("is"))) {
                    // One argument may follow without parentheses, as in x is divisibleby 3. The
                    // keywords ruled out above belong to the surrounding expression, as in x is
                    // defined and y. Filters are not read into the argument, so a following |
                    // applies to the test.
                    t->args.positional.push_back(parsePostfix(parsePrimary()));
                }
                nest(*t, t->value, t->args);
                e = std::move(t);
            } else {
                return e;
            }
        }
    }

    // Not changed after construction, so the references that peek and take hand out stay valid
    // while pos_ moves.
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
};

}  // namespace

Body parse(std::vector<Token> tokens) { return Parser(std::move(tokens)).parseTemplate(); }

}  // namespace orvella::lm::tok::jinja
