#pragma once
// The bounds a template renders within. A model folder's template is untrusted input: as in the
// model makers' own sandbox, range() stops at 100,000 items; and since integers here have 64 bits
// and stack and memory are finite, arithmetic is checked, and nesting, sizes and the total work of
// one rendering are bounded, so that a hostile template ends in TemplateError, never in a crash.
#include <cstddef>
#include <cstdint>
#include <stop_token>

namespace orvella::lm::tok::jinja {

inline constexpr int64_t kMaxRange = 100'000;
// Nesting of statements, of expressions and of values: far above what chat templates use, far
// below what the stack holds.
inline constexpr int kMaxNesting = 200;
// Any string, and the rendered text.
inline constexpr std::size_t kMaxStringBytes = std::size_t{4} << 20;
inline constexpr std::size_t kMaxListItems = std::size_t{1} << 18;
// Work units of one rendering: one per expression or statement evaluated, a few per list item made
// and one per 16 bytes of string made. The Qwen3 template over a short conversation takes a few
// thousand.
inline constexpr uint64_t kMaxSteps = 4'000'000;
inline constexpr uint64_t kStepsPerItem = 8;
inline constexpr uint64_t kBytesPerStep = 16;

// The work budget of the rendering running on this thread.
class Budget {
public:
    explicit Budget(std::stop_token stop);
    ~Budget();
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Counts work; throws TemplateError when the budget is spent and rt::Cancelled when the
    // rendering is stopped. Outside a rendering (while parsing) it counts nothing.
    static void charge(uint64_t units = 1);
    static void chargeItems(std::size_t n) { charge(n * kStepsPerItem); }
    static void chargeBytes(std::size_t n) { charge(n / kBytesPerStep); }

private:
    std::stop_token stop_;
    uint64_t steps_ = 0;
    Budget* previous_;
};

// One level of recursion (parsing, evaluating, walking a value); throws TemplateError past
// kMaxNesting levels on this thread.
class Nesting {
public:
    Nesting();
    ~Nesting();
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;
};

// Throws TemplateError when a string or a list would pass its bound.
void checkStringSize(std::size_t bytes);
void checkListSize(std::size_t items);

// 64-bit integer arithmetic that fails on overflow instead of wrapping or trapping. Division and
// remainder round towards negative infinity, as Python's do.
int64_t checkedAdd(int64_t a, int64_t b);
int64_t checkedSub(int64_t a, int64_t b);
int64_t checkedMul(int64_t a, int64_t b);
int64_t checkedNeg(int64_t a);
int64_t floorDiv(int64_t a, int64_t b);
int64_t floorMod(int64_t a, int64_t b);
int64_t checkedPow(int64_t base, int64_t exponent);  // exponent >= 0

}  // namespace orvella::lm::tok::jinja
