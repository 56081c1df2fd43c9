#pragma once
// The values a chat template computes with: Python's None, bool, int, float, str, list and dict,
// Jinja's undefined, namespaces and callables. Strings remember which bytes came from caller data.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Sandbox.h"
#include "runtime/lm/tokenizer/ChatTemplate.h"

namespace orvella::lm::tok::jinja {

// Throws TemplateError with the message.
[[noreturn]] void fail(const std::string& message);

// A string whose bytes remember whether they came from caller data.
struct Str {
    std::string text;
    std::vector<bool> untrusted;  // empty: no byte is untrusted

    bool anyUntrusted() const {
        for (bool u : untrusted)
            if (u) return true;
        return false;
    }
    void append(const Str& other) {
        checkStringSize(text.size() + other.text.size());
        Budget::chargeBytes(other.text.size());
        if (!untrusted.empty() || !other.untrusted.empty()) {
            untrusted.resize(text.size(), false);
            if (other.untrusted.empty())
                untrusted.resize(text.size() + other.text.size(), false);
            else
                untrusted.insert(untrusted.end(), other.untrusted.begin(), other.untrusted.end());
        }
        text += other.text;
    }
    Str substr(std::size_t from, std::size_t length) const {
        Str s{text.substr(from, length), {}};
        if (!untrusted.empty())
            s.untrusted.assign(untrusted.begin() + from, untrusted.begin() + from + s.text.size());
        return s;
    }
    // A string computed from inputs: untrusted as a whole when any input byte was.
    static Str derived(std::string text, bool untrusted) {
        checkStringSize(text.size());
        Budget::chargeBytes(text.size());
        Str s{std::move(text), {}};
        if (untrusted) s.untrusted.assign(s.text.size(), true);
        return s;
    }
};

struct Value;
using List = std::vector<Value>;
using Dict = std::vector<std::pair<std::string, Value>>;
using Args = std::vector<Value>;
using Kwargs = std::vector<std::pair<std::string, Value>>;
using Function = std::function<Value(Args&, Kwargs&)>;

struct Value {
    enum class Kind { Undefined, None, Bool, Int, Float, String, List, Dict, Namespace, Function, Range };
    Kind kind = Kind::Undefined;
    bool b = false;
    int64_t i = 0;  // also the first item of a range
    int64_t step = 0, count = 0;  // a range's, which is walked without being built
    double f = 0;
    Str s;
    std::shared_ptr<List> list;
    std::shared_ptr<Dict> dict;  // Dict and Namespace
    std::shared_ptr<Function> fn;
    std::string name;  // what an undefined value was called

    static Value undefined(std::string name) {
        Value v;
        v.name = std::move(name);
        return v;
    }
    static Value none() { return make(Kind::None); }
    static Value boolean(bool x) {
        Value v = make(Kind::Bool);
        v.b = x;
        return v;
    }
    static Value integer(int64_t x) {
        Value v = make(Kind::Int);
        v.i = x;
        return v;
    }
    static Value real(double x) {
        Value v = make(Kind::Float);
        v.f = x;
        return v;
    }
    static Value string(Str x) {
        Value v = make(Kind::String);
        v.s = std::move(x);
        return v;
    }
    static Value string(std::string x) { return string(Str{std::move(x), {}}); }
    static Value makeList(List items = {}) {
        checkListSize(items.size());
        Budget::chargeItems(items.size());
        Value v = make(Kind::List);
        v.list = std::make_shared<List>(std::move(items));
        return v;
    }
    static Value makeDict(Dict items = {}, Kind kind = Kind::Dict) {
        Value v = make(kind);
        v.dict = std::make_shared<Dict>(std::move(items));
        return v;
    }
    // Python's range(); fails past kMaxRange items, as the model makers' sandbox does.
    static Value range(int64_t start, int64_t stop, int64_t step);
    int64_t rangeItem(int64_t k) const { return i + k * step; }  // cannot overflow: the item is in the range
    static Value function(Function f) {
        Value v = make(Kind::Function);
        v.fn = std::make_shared<Function>(std::move(f));
        return v;
    }

    bool isUndefined() const { return kind == Kind::Undefined; }
    bool isNumber() const { return kind == Kind::Int || kind == Kind::Float || kind == Kind::Bool; }
    double number() const { return kind == Kind::Float ? f : static_cast<double>(kind == Kind::Bool ? b : i); }
    int64_t integral() const { return kind == Kind::Bool ? b : i; }
    const Value* find(const std::string& key) const {
        if (!dict) return nullptr;
        for (const auto& [k, v] : *dict)
            if (k == key) return &v;
        return nullptr;
    }

private:
    static Value make(Kind k) {
        Value v;
        v.kind = k;
        return v;
    }
};

using Kind = Value::Kind;

using Kind = Value::Kind;

[[noreturn]] void undefinedError(const Value& v);
const char* kindName(const Value& v);
bool truthy(const Value& v);
bool anyUntrusted(const Value& v);
// Python's str() of a value (what {{ }} prints) and its repr().
std::string plain(const Value& v);
std::string repr(const Value& v);
Str toStr(const Value& v);
// json.dumps(x, ensure_ascii=False): ", " and ": " separators, keys in order.
void toJson(const Value& v, std::string& out);
bool equal(const Value& a, const Value& b);
// <0, 0, >0 for numbers and strings.
int order(const Value& a, const Value& b, const std::string& op);
// Byte offsets of the code points of s, with s.size() at the end.
std::vector<std::size_t> codePointOffsets(const std::string& s);
std::size_t length(const Value& v);
// The items a for loop walks.
List iterate(const Value& v);
// Python's slice and index rules over n items.
std::vector<std::size_t> sliceIndices(std::size_t n, const std::optional<int64_t>& start,
                                      const std::optional<int64_t>& stop, const std::optional<int64_t>& step);
Str joinPieces(const Str& source, const std::vector<std::size_t>& offsets, const std::vector<std::size_t>& picks);
// The caller's variables; strings inside are untrusted when `untrusted`.
Value fromJson(const ordered_json& j, bool untrusted);

}  // namespace orvella::lm::tok::jinja
