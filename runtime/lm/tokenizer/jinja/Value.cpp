/*
 * Implements what templates do with values: truth, comparison, length, iteration, slicing, and
 * conversion to text and JSON. Input enters through fromJson, which marks its strings as untrusted
 * or not, and leaves through toStr or toJson. The functions that walk nested values open a Nesting
 * level per call, so depth is bounded even for a value that contains itself, and most also charge
 * the thread's Budget. Strings are stored as bytes but counted, iterated and sliced by code point,
 * with codePointOffsets translating between the two.
 */
#include "Value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "runtime/lm/tokenizer/Unicode.h"

namespace orvella::lm::tok::jinja {

// Must not return: order, length and others have no return statement after calling it.
void fail(const std::string& message) { throw TemplateError(message); }

// Relies on v.name, which Context::lookup fills in for a name it does not find.
void undefinedError(const Value& v) { fail("'" + v.name + "' is undefined"); }

const char* kindName(const Value& v) {
    switch (v.kind) {
    case Kind::Undefined: return "undefined";
    case Kind::None: return "none";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::List: return "list";
    case Kind::Dict: return "dict";
    case Kind::Namespace: return "namespace";
    case Kind::Function: return "function";
    case Kind::Range: return "range";
    }
    return "value";
}

// Containers, strings and ranges count as true when they hold something. A namespace is true even
// when empty, and so is a float NaN, since NaN != 0 holds.
bool truthy(const Value& v) {
    switch (v.kind) {
    case Kind::Undefined:
    case Kind::None: return false;
    case Kind::Bool: return v.b;
    case Kind::Int: return v.i != 0;
    case Kind::Float: return v.f != 0;
    case Kind::String: return !v.s.text.empty();
    case Kind::List: return !v.list->empty();
    case Kind::Dict: return !v.dict->empty();
    case Kind::Namespace:
    case Kind::Function: return true;
    case Kind::Range: return v.count > 0;
    }
    return false;
}

Value Value::range(int64_t start, int64_t stop, int64_t step) {
    if (step == 0) fail("range() step cannot be zero");
    // The count in 128 bits: stop - start may not fit in 64.
    const __int128 span = step > 0 ? __int128{stop} - start : __int128{start} - stop;
    // Negated after widening, because the negative of INT64_MIN does not fit in 64 bits.
    const __int128 by = step > 0 ? __int128{step} : -__int128{step};
    // Rounds up, so a last partial step still counts: range(0, 10, 3) has span 10 and gives (10 +
    // 2) / 3 = 4 items, 0, 3, 6 and 9. For range(5, 0, -2) the span is 5 and the count 3. A span
    // of zero or less means an empty range.
    const __int128 count = span <= 0 ? 0 : (span + by - 1) / by;
    if (count > kMaxRange)
        fail("range() of more than " + std::to_string(kMaxRange) + " items (the sandbox's limit)");
    // Only start, step and count are stored; items are worked out when asked for, so a range costs
    // the same whatever its length.
    Value v = make(Kind::Range);
    v.i = start;
    v.step = step;
    v.count = static_cast<int64_t>(count);
    return v;
}

// Searches depth first and stops at the first marked string. Numbers, ranges and functions carry
// no marks.
bool anyUntrusted(const Value& v) {
    const Nesting nesting;
    Budget::charge();
    switch (v.kind) {
    case Kind::String: return v.s.anyUntrusted();
    case Kind::List:
        for (const Value& x : *v.list)
            if (anyUntrusted(x)) return true;
        return false;
    case Kind::Dict:
    case Kind::Namespace:
        for (const auto& [k, x] : *v.dict)
            if (anyUntrusted(x)) return true;
        return false;
    default: return false;
    }
}

std::string floatRepr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    const double a = std::fabs(x);
    // The limits follow Python's repr: 0.0001 stays fixed, while 0.00001 becomes 1e-05 and 1e16
    // becomes 1e+16. Without a precision, to_chars writes the shortest digits that read back as
    // the same double.
    const bool fixed = a == 0 || (a >= 1e-4 && a < 1e16);
    auto r = std::to_chars(buf, buf + sizeof buf, x, fixed ? std::chars_format::fixed : std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // Keeps a whole float apart from an integer: 3.0 comes out of to_chars as "3" and is written
    // "3.0".
    if (fixed && s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string stringRepr(const std::string& s) {
    // Python's choice of quotes: it's is written "it's" without escaping, but text with both kinds
    // of quote gets single quotes and its own single quotes are escaped.
    const bool doubleQuotes = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char quote = doubleQuotes ? '"' : '\'';
    std::string out(1, quote);
    // Unsigned, because as signed chars the bytes of multi-byte UTF-8 would be negative, pass the
    // c < 0x20 test and be escaped; this way they are copied unchanged.
    for (unsigned char c : s) {
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + quote;
}

namespace {

// Appends str() (or, when `quoted`, repr()) of v: bounded, since shared lists can print
// exponentially more than they hold.
void writePlain(const Value& v, bool quoted, std::string& out) {
    const Nesting nesting;
    Budget::charge();
    switch (v.kind) {
    case Kind::Undefined: break;
    case Kind::None: out += "None"; break;
    case Kind::Bool: out += v.b ? "True" : "False"; break;
    case Kind::Int: out += std::to_string(v.i); break;
    case Kind::Float: out += floatRepr(v.f); break;
    // Strings are the only kind that quoted affects. Elements of lists and dicts are written with
    // it set, so the string a prints as a, but a list holding it prints as ['a'].
    case Kind::String: out += quoted ? stringRepr(v.s.text) : v.s.text; break;
    case Kind::List:
        out += '[';
        for (std::size_t k = 0; k < v.list->size(); ++k) {
            if (k) out += ", ";
            writePlain((*v.list)[k], true, out);
        }
        out += ']';
        break;
    case Kind::Dict: {
        out += '{';
        bool first = true;
        for (const auto& [key, x] : *v.dict) {
            out += (first ? "" : ", ") + stringRepr(key) + ": ";
            writePlain(x, true, out);
            first = false;
        }
        out += '}';
        break;
    }
    case Kind::Namespace: out += "<Namespace>"; break;
    case Kind::Function: out += "<function>"; break;
    case Kind::Range:
        out += "range(" + std::to_string(v.i) + ", " + std::to_string(v.i + v.count * v.step) +
               (v.step == 1 ? ")" : ", " + std::to_string(v.step) + ")");
        break;
    }
    // Runs after each nested value, not just at the end, so output that multiplies through shared
    // lists stops soon after it passes the bound.
    checkStringSize(out.size());
}

}  // namespace

std::string plain(const Value& v) {
    std::string out;
    writePlain(v, false, out);
    return out;
}

std::string repr(const Value& v) {
    std::string out;
    writePlain(v, true, out);
    return out;
}

// A string keeps its marks byte by byte. Any other value becomes new text whose bytes no longer
// map to their sources, so one flag covers all of it: a single marked string inside a list decides
// for the whole printed list.
Str toStr(const Value& v) {
    if (v.kind == Kind::String) return v.s;
    return Str::derived(plain(v), anyUntrusted(v));
}

void jsonString(const std::string& s, std::string& out) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Appends to out, so the recursion fills one buffer. Spacing after commas and colons matches the
// default of Python's json.dumps.
void toJson(const Value& v, std::string& out) {
    const Nesting nesting;
    Budget::charge();
    // Tested on entry to each value, which covers what the values before it have written.
    checkStringSize(out.size());
    switch (v.kind) {
    case Kind::None: out += "null"; return;
    case Kind::Bool: out += v.b ? "true" : "false"; return;
    case Kind::Int: out += std::to_string(v.i); return;
    case Kind::Float:
        // JSON has no such numbers; these are the words Python's json module writes.
        out += std::isnan(v.f) ? "NaN" : std::isinf(v.f) ? (v.f > 0 ? "Infinity" : "-Infinity") : floatRepr(v.f);
        return;
    case Kind::String: jsonString(v.s.text, out); return;
    case Kind::List:
        out += '[';
        for (std::size_t k = 0; k < v.list->size(); ++k) {
            if (k) out += ", ";
            toJson((*v.list)[k], out);
        }
        out += ']';
        return;
    case Kind::Dict: {
        out += '{';
        bool first = true;
        for (const auto& [key, x] : *v.dict) {
            if (!first) out += ", ";
            first = false;
            jsonString(key, out);
            out += ": ";
            toJson(x, out);
        }
        out += '}';
        return;
    }
    // undefinedError throws, so control does not fall through to the next label.
    case Kind::Undefined: undefinedError(v);
    default: fail(std::string("a ") + kindName(v) + " cannot be written as JSON");
    }
}

bool equal(const Value& a, const Value& b) {
    const Nesting nesting;
    Budget::charge();
    // Comes before the test for equal kinds, so that 1 equals 1.0.
    if (a.isNumber() && b.isNumber()) {
        if (a.kind == Kind::Float || b.kind == Kind::Float) return a.number() == b.number();
        // Compared as integers, since a double cannot tell 9007199254740993 from 9007199254740992.
        return a.integral() == b.integral();
    }
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case Kind::Undefined:
    case Kind::None: return true;
    case Kind::String: return a.s.text == b.s.text;
    case Kind::List:
        if (a.list->size() != b.list->size()) return false;
        for (std::size_t k = 0; k < a.list->size(); ++k)
            if (!equal((*a.list)[k], (*b.list)[k])) return false;
        return true;
    case Kind::Dict:
        if (a.dict->size() != b.dict->size()) return false;
        // With sizes equal, finding each key of a in b is enough, so the order of keys does not
        // matter.
        for (const auto& [key, x] : *a.dict) {
            const Value* y = b.find(key);
            if (!y || !equal(x, *y)) return false;
        }
        return true;
    // Empty ranges are equal whatever their start and step: range(0) equals range(5, 5).
    case Kind::Range: return (a.count == 0 && b.count == 0) || (a.i == b.i && a.count == b.count && a.step == b.step);
    // Compares the pointers, not what they point to: two namespaces with the same entries differ
    // unless they share one dict.
    default: return a.dict == b.dict && a.fn == b.fn;
    }
}

// Only the sign of the result has meaning, as compare may return any magnitude. op serves the
// error message alone.
int order(const Value& a, const Value& b, const std::string& op) {
    if (a.isNumber() && b.isNumber()) {
        const double x = a.number(), y = b.number();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    // Byte order, which for valid UTF-8 is also code point order.
    if (a.kind == Kind::String && b.kind == Kind::String) return a.s.text.compare(b.s.text);
    if (a.isUndefined()) undefinedError(a);
    if (b.isUndefined()) undefinedError(b);
    fail(std::string("'") + op + "' cannot compare " + kindName(a) + " and " + kindName(b));
}

// Returns the byte position where each code point starts, plus the total size as a last entry, so
// that offsets[k + 1] - offsets[k] is the length of code point k, the final one included. For
// "aé", which takes 3 bytes, that is 0, 1, 3.
std::vector<std::size_t> codePointOffsets(const std::string& s) {
    // Charged before the vector is built, for the worst case of one offset per byte.
    Budget::chargeBytes(s.size() * sizeof(std::size_t));
    std::vector<std::size_t> offsets;
    for (std::size_t pos = 0; pos < s.size();) {
        offsets.push_back(pos);
        std::size_t length = 0;
        unicode::next(s, pos, length);
        pos += length;
    }
    offsets.push_back(s.size());
    return offsets;
}

std::size_t length(const Value& v) {
    switch (v.kind) {
    case Kind::Undefined: return 0;
    // Less one for the closing entry, so an empty string has length 0.
    case Kind::String: return codePointOffsets(v.s.text).size() - 1;
    case Kind::List: return v.list->size();
    case Kind::Dict:
    case Kind::Namespace: return v.dict->size();
    case Kind::Range: return static_cast<std::size_t>(v.count);
    default: fail(std::string("a ") + kindName(v) + " has no length");
    }
}

List iterate(const Value& v) {
    switch (v.kind) {
    // Looping over an undefined variable therefore runs zero times instead of failing.
    case Kind::Undefined: return {};
    // Copies the list, so adding to the original while the result is being walked does not disturb
    // the walk.
    case Kind::List: return *v.list;
    case Kind::Range: {
        // Paid before any item is made. The longest range, 100,000 items, costs 800,000 of the
        // 4,000,000 steps; it is also below kMaxListItems, so no size check is needed.
        Budget::chargeItems(static_cast<std::size_t>(v.count));
        List items;
        for (int64_t k = 0; k < v.count; ++k) items.push_back(Value::integer(v.rangeItem(k)));
        return items;
    }
    case Kind::Dict: {
        List keys;
        for (const auto& [key, x] : *v.dict) keys.push_back(Value::string(key));
        return keys;
    }
    case Kind::String: {
        List chars;
        const auto offsets = codePointOffsets(v.s.text);
        // A string may hold up to 4 MiB, far more characters than a list may hold items, so this
        // is checked before the list grows.
        checkListSize(offsets.size() - 1);
        Budget::chargeItems(offsets.size() - 1);
        for (std::size_t k = 0; k + 1 < offsets.size(); ++k)
            chars.push_back(Value::string(v.s.substr(offsets[k], offsets[k + 1] - offsets[k])));
        return chars;
    }
    default: fail(std::string("a ") + kindName(v) + " cannot be iterated");
    }
}

// Turns Python slice bounds into the positions to pick from n items, in picking order; a missing
// bound takes the default for the step's direction. With n = 5, [-3:] gives 2, 3, 4 and [::-1]
// gives 4, 3, 2, 1, 0.
std::vector<std::size_t> sliceIndices(std::size_t n, const std::optional<int64_t>& start, const std::optional<int64_t>& stop,
                                      const std::optional<int64_t>& step) {
    const int64_t len = static_cast<int64_t>(n);
    const int64_t st = step.value_or(1);
    if (st == 0) fail("slice step cannot be zero");
    auto clamp = [&](std::optional<int64_t> x, int64_t dflt) {
        if (!x) return dflt;
        // A negative bound counts from the end. The sum cannot overflow, as len is not negative.
        int64_t v = *x < 0 ? *x + len : *x;
        if (st > 0) return std::clamp<int64_t>(v, 0, len);
        // Going backwards, -1 stands for the place before the first item, so that item 0 can still
        // be picked. These limits keep each k pushed below within 0 to len - 1.
        return std::clamp<int64_t>(v, -1, len - 1);
    };
    const int64_t from = clamp(start, st > 0 ? 0 : len - 1);
    // The default -1 does not go through the lambda's count from the end; an explicit stop of -1
    // does, and with len = 5 becomes 4.
    const int64_t to = clamp(stop, st > 0 ? len : -1);
    std::vector<std::size_t> out;
    for (int64_t k = from; st > 0 ? k < to : k > to;) {
        out.push_back(static_cast<std::size_t>(k));
        Budget::charge();
        // A huge step may pass the 64-bit range; the next position would lie beyond the bound
        // anyway, so the slice is complete.
        if (__builtin_add_overflow(k, st, &k)) break;
    }
    return out;
}

// Builds a string from whole code points, in the order of picks. offsets must come from
// codePointOffsets on the same text, and each pick must be below offsets.size() - 1. For "aé",
// picks 1, 0 give "éa".
Str joinPieces(const Str& source, const std::vector<std::size_t>& offsets, const std::vector<std::size_t>& picks) {
    Str out;
    // Cuts from the Str and not from its bare text, which has no untrusted marks to carry over.
    for (std::size_t k : picks) out.append(source.substr(offsets[k], offsets[k + 1] - offsets[k]));
    return out;
}

// Hands the same flag down to each string value in the tree. Object members keep the order in
// which ordered_json holds them, which then shows when the dict is iterated or printed.
Value fromJson(const ordered_json& j, bool untrusted) {
    const Nesting nesting;
    switch (j.type()) {
    case ordered_json::value_t::null: return Value::none();
    case ordered_json::value_t::boolean: return Value::boolean(j.get<bool>());
    case ordered_json::value_t::number_integer:
    case ordered_json::value_t::number_unsigned: return Value::integer(j.get<int64_t>());
    case ordered_json::value_t::number_float: return Value::real(j.get<double>());
    case ordered_json::value_t::string: return Value::string(Str::derived(j.get<std::string>(), untrusted));
    case ordered_json::value_t::array: {
        List items;
        for (const auto& x : j) items.push_back(fromJson(x, untrusted));
        return Value::makeList(std::move(items));
    }
    case ordered_json::value_t::object: {
        Dict items;
        for (const auto& [k, x] : j.items()) items.emplace_back(k, fromJson(x, untrusted));
        return Value::makeDict(std::move(items));
    }
    // Reached by the library's binary and discarded types, which have no counterpart among
    // template values.
    default: return Value::none();
    }
}

}  // namespace orvella::lm::tok::jinja
