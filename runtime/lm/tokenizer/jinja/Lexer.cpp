/*
 * Splits template source into a flat list of tokens that ends with an Eof token. The constructor
 * normalises newlines and records their offsets, then run alternates between literal text and tags
 * until the source ends. Text is held back until the tag after it is known, since that tag's kind
 * and sign decide how much trailing whitespace the text loses. The end of a tag in turn decides
 * where the next text begins. Malformed input leaves through fail, with no partial list returned.
 */
#include "Lexer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "Value.h"
#include "runtime/lm/tokenizer/Unicode.h"

namespace orvella::lm::tok::jinja {

namespace {

bool pythonSpaceAt(const std::string& s, std::size_t pos, std::size_t& length) {
    return unicode::isPythonSpace(unicode::next(s, pos, length));
}

// Walks forward, with end kept just past the last character that is not a space. "ab  " gives 2,
// and whitespace alone gives 0, so an empty string. Each step must have a length of at least one
// byte, or the loop would not advance.
std::string rstripSpace(const std::string& s) {
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        std::size_t length = 0;
        const bool space = pythonSpaceAt(s, pos, length);
        pos += length;
        if (!space) end = pos;
    }
    return s.substr(0, end);
}

// Returns s.size() when only whitespace is left, which run uses to tell that a line holds nothing
// before its tag.
std::size_t skipSpace(const std::string& s, std::size_t pos) {
    while (pos < s.size()) {
        std::size_t length = 0;
        if (!pythonSpaceAt(s, pos, length)) break;
        pos += length;
    }
    return pos;
}

class Lexer {
public:
    explicit Lexer(std::string source) : src_(normalise(std::move(source))) {
        for (std::size_t k = 0; k < src_.size(); ++k)
            if (src_[k] == '\n') newlines_.push_back(k);
    }

    std::vector<Token> run() {
        bool lineStarting = true;
        std::size_t pos = 0;
        while (pos < src_.size()) {
            const std::size_t open = findOpen(pos);
            std::string text = src_.substr(pos, open == std::string::npos ? std::string::npos : open - pos);
            if (open == std::string::npos) {
                emitText(text, pos);
                break;
            }
            const char kind = src_[open + 1];
            // A sign directly after the opener is always whitespace control and not part of the
            // expression, so {{-1}} lexes the number 1 with no minus. 0 means no sign, also when
            // the source ends right after the opener.
            const char sign = open + 2 < src_.size() && (src_[open + 2] == '-' || src_[open + 2] == '+') ? src_[open + 2] : 0;
            if (sign == '-') {
                text = rstripSpace(text);
            } else if (kind != '{' && sign != '+') {  // lstrip_blocks
                // For "a\n  " before a block, lineStart is 2 and only spaces follow, so the text
                // is cut to "a\n". With no newline in the text, lineStart is 0 and counts as a
                // line start only if lineStarting is set; the space in {{ x }} {% if y %} is
                // therefore kept.
                const std::size_t lineStart = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
                if ((lineStart > 0 || lineStarting) && lineStart < text.size() &&
                    skipSpace(text, lineStart) == text.size())
                    text.resize(lineStart);
            }
            emitText(text, pos);
            std::size_t after = 0;
            if (kind == '#') {
                const std::size_t close = src_.find("#}", open + 2);
                if (close == std::string::npos) fail("unclosed comment at line " + std::to_string(lineAt(open)));
                after = tagEnd(close, close > open + 2 && src_[close - 1] == '-', true, 2);
            } else {
                after = lexTag(open, kind, sign ? 3 : 2);
            }
            // True if the last tag, with the whitespace it swallowed, ended on a newline, so that
            // the next text begins a line.
            lineStarting = after > 0 && src_[after - 1] == '\n';
            pos = after;
        }
        // The parser clamps its reads to the last token, so the list must end in Eof even for an
        // empty template.
        tokens_.push_back({Tok::Eof, "", lineAt(src_.size())});
        return std::move(tokens_);
    }

private:
    // Newlines become "\n"; one trailing newline is dropped.
    static std::string normalise(std::string s) {
        // A \r\n pair becomes one newline and so does a lone \r, which lets lineAt and the block
        // rules look for \n alone. "a\r\n\r\n" ends up as "a\n".
        std::string out;
        out.reserve(s.size());
        for (std::size_t k = 0; k < s.size(); ++k) {
            if (s[k] == '\r') {
                out += '\n';
                if (k + 1 < s.size() && s[k + 1] == '\n') ++k;
            } else {
                out += s[k];
            }
        }
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // By a search over the line starts: counting every time would make lexing quadratic.
    int lineAt(std::size_t pos) const {
        return 1 + static_cast<int>(std::lower_bound(newlines_.begin(), newlines_.end(), pos) - newlines_.begin());
    }

    // A { followed by anything else is plain text. A hit guarantees a byte at k + 1, so run may
    // read the tag's kind without a bounds check.
    std::size_t findOpen(std::size_t from) const {
        for (std::size_t k = src_.find('{', from); k != std::string::npos; k = src_.find('{', k + 1))
            if (k + 1 < src_.size() && (src_[k + 1] == '{' || src_[k + 1] == '%' || src_[k + 1] == '#')) return k;
        return std::string::npos;
    }

    void emitText(const std::string& text, std::size_t pos) {
        if (!text.empty()) tokens_.push_back({Tok::Text, text, lineAt(pos)});
    }

    // Past the closing delimiter at `close` (of `width` bytes) with the whitespace rules applied.
    std::size_t tagEnd(std::size_t close, bool minus, bool block, std::size_t width) const {
        std::size_t after = close + width;
        // A minus takes all following whitespace, newlines included, so the single-newline rule
        // below is not needed. Tags of the {{ }} kind pass block as false and keep their newline.
        if (minus) return skipSpace(src_, after);
        if (block && after < src_.size() && src_[after] == '\n') ++after;  // trim_blocks
        return after;
    }

    std::size_t lexTag(std::size_t open, char kind, std::size_t openWidth) {
        const int line = lineAt(open);
        tokens_.push_back({kind == '{' ? Tok::VarBegin : Tok::BlockBegin, "", line});
        const std::string closer = kind == '{' ? "}}" : "%}";
        std::size_t pos = open + openWidth;
        int braces = 0;
        while (true) {
            while (pos < src_.size() && std::isspace(static_cast<unsigned char>(src_[pos]))) ++pos;
            if (pos >= src_.size()) fail("unclosed tag at line " + std::to_string(line));
            // The closer counts only outside braces. In {{ {'a': {'b': 1}} }} braces is 2 at the
            // first }}, so it becomes two } operators that end the dicts, and the later }} ends
            // the tag.
            const bool atCloser = braces == 0 && src_.compare(pos, 2, closer) == 0;
            const bool minusCloser = braces == 0 && src_[pos] == '-' && src_.compare(pos + 1, 2, closer) == 0;
            if (atCloser || minusCloser) {
                const std::size_t close = atCloser ? pos : pos + 1;
                tokens_.push_back({kind == '{' ? Tok::VarEnd : Tok::BlockEnd, "", line});
                return tagEnd(close, minusCloser, kind == '%', 2);
            }
            const char c = src_[pos];
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                std::size_t end = pos;
                while (end < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[end])) || src_[end] == '_')) ++end;
                tokens_.push_back({Tok::Name, src_.substr(pos, end - pos), line});
                pos = end;
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                std::size_t end = pos;
                bool isFloat = false;
                while (end < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[end])) || src_[end] == '_')) ++end;
                // The dot joins the number only if a digit follows: 1.5 is one Float, while in 1.x
                // the 1 stays an Int and the dot an operator.
                if (end + 1 < src_.size() && src_[end] == '.' && std::isdigit(static_cast<unsigned char>(src_[end + 1]))) {
                    isFloat = true;
                    ++end;
                    while (end < src_.size() && std::isdigit(static_cast<unsigned char>(src_[end]))) ++end;
                }
                if (end < src_.size() && (src_[end] == 'e' || src_[end] == 'E')) {
                    std::size_t e = end + 1;
                    if (e < src_.size() && (src_[e] == '+' || src_[e] == '-')) ++e;
                    if (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) {
                        isFloat = true;
                        end = e;
                        while (end < src_.size() && std::isdigit(static_cast<unsigned char>(src_[end]))) ++end;
                    }
                }
                std::string number = src_.substr(pos, end - pos);
                number.erase(std::remove(number.begin(), number.end(), '_'), number.end());
                tokens_.push_back({isFloat ? Tok::Float : Tok::Int, number, line});
                pos = end;
            } else if (c == '\'' || c == '"') {
                tokens_.push_back({Tok::String, readString(pos), line});
            } else {
                static const char* const twoChar[] = {"==", "!=", "<=", ">=", "//", "**"};
                std::string op(1, c);
                for (const char* t : twoChar)
                    if (src_.compare(pos, 2, t) == 0) op = t;
                if (std::string("+-*/%~|.,:()[]{}<>=!").find(c) == std::string::npos)
                    fail(std::string("unexpected character '") + c + "' at line " + std::to_string(line));
                if (op == "{") ++braces;
                if (op == "}") --braces;
                tokens_.push_back({Tok::Op, op, line});
                pos += op.size();
            }
        }
    }

    // A quoted literal with Python's escapes; pos moves past it.
    std::string readString(std::size_t& pos) const {
        const char quote = src_[pos++];
        std::string out;
        while (true) {
            if (pos >= src_.size()) fail("unclosed string");
            const char c = src_[pos++];
            if (c == quote) return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos >= src_.size()) fail("unclosed string");
            const char e = src_[pos++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'v': out += '\v'; break;
            case 'a': out += '\a'; break;
            case '0': out += '\0'; break;
            case '\\': out += '\\'; break;
            case '\'': out += '\''; break;
            case '"': out += '"'; break;
            case '\n': break;
            case 'x':
            case 'u':
            case 'U': {
                const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                // Checked first so that the range given to from_chars stays inside src_.
                // from_chars may stop early at a character that is not a hex digit, which the
                // r.ptr comparison below turns into an error.
                if (pos + digits > src_.size()) fail("bad escape in string");
                uint32_t cp = 0;
                const auto r = std::from_chars(src_.data() + pos, src_.data() + pos + digits, cp, 16);
                if (r.ec != std::errc() || r.ptr != src_.data() + pos + digits || cp > 0x10FFFF)
                    fail("bad escape in string");
                pos += digits;
                unicode::append(out, static_cast<char32_t>(cp));
                break;
            }
            default:
                // An unknown escape keeps its backslash: '\d' yields two characters.
                out += '\\';
                out += e;
            }
        }
    }

    std::string src_;
    std::vector<std::size_t> newlines_;
    std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> lex(std::string source) { return Lexer(std::move(source)).run(); }

}  // namespace orvella::lm::tok::jinja
