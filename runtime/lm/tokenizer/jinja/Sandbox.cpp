/*
 * Holds the limits that one rendering runs under. Constructing a Budget makes it the thread's
 * current one, and the static charge calls from the evaluator and the value functions then find it
 * without being passed a reference. Nesting counts live recursion levels on the same thread.
 * Failures leave through fail, so the arithmetic helpers return only results that fit in 64 bits.
 */
#include "Sandbox.h"

#include <string>

#include "Value.h"
#include "runtime/common/Cancellation.h"

namespace orvella::lm::tok::jinja {

namespace {

// Per thread: several threads may render at once, each its own template call.
thread_local Budget* currentBudget = nullptr;
thread_local int currentNesting = 0;

[[noreturn]] void overflow() { fail("integer overflow (integers here have 64 bits)"); }

}  // namespace

// Keeps the budget that was current, so a rendering started inside another hands control back when
// it ends; budgets must therefore be destroyed in reverse order of creation.
Budget::Budget(std::stop_token stop) : stop_(std::move(stop)), previous_(currentBudget) { currentBudget = this; }

Budget::~Budget() { currentBudget = previous_; }

void Budget::charge(uint64_t units) {
    Budget* b = currentBudget;
    if (!b) return;
    // Checked on each charge, so long work can be cancelled only where it charges.
    rt::throwIfStopped(b->stop_);
    b->steps_ += units;
    if (b->steps_ > kMaxSteps) fail("the template takes more than " + std::to_string(kMaxSteps) + " steps");
}

Nesting::Nesting() {
    if (++currentNesting > kMaxNesting) {
        // A constructor that throws gets no destructor call, so the level is given back here.
        --currentNesting;
        fail("nested more than " + std::to_string(kMaxNesting) + " levels deep");
    }
}

Nesting::~Nesting() { --currentNesting; }

void checkStringSize(std::size_t bytes) {
    if (bytes > kMaxStringBytes) fail("a string of more than " + std::to_string(kMaxStringBytes) + " bytes");
}

void checkListSize(std::size_t items) {
    if (items > kMaxListItems) fail("a list of more than " + std::to_string(kMaxListItems) + " items");
}

int64_t checkedAdd(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) overflow();
    return r;
}

int64_t checkedSub(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_sub_overflow(a, b, &r)) overflow();
    return r;
}

int64_t checkedMul(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) overflow();
    return r;
}

int64_t checkedNeg(int64_t a) { return checkedSub(0, a); }

int64_t floorDiv(int64_t a, int64_t b) {
    if (b == 0) fail("division by zero");
    if (b == -1) return checkedNeg(a);  // INT64_MIN / -1 traps
    int64_t q = a / b;
    // C++ truncates towards zero: -7 / 2 gives -3 with a remainder, and the differing signs lower
    // it to -4.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int64_t floorMod(int64_t a, int64_t b) {
    if (b == 0) fail("division by zero");
    if (b == -1) return 0;  // INT64_MIN % -1 traps
    const int64_t r = a % b;
    // Gives the result the divisor's sign: -7 % 3 is -1 in C++, and adding 3 makes it 2.
    return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

int64_t checkedPow(int64_t base, int64_t exponent) {
    // Bases 0, 1 and -1 never overflow, so the loop below would run for the whole exponent.
    if (base == 0) return exponent == 0 ? 1 : 0;
    if (base == 1) return 1;
    if (base == -1) return exponent % 2 == 0 ? 1 : -1;
    int64_t r = 1;
    for (int64_t k = 0; k < exponent; ++k) r = checkedMul(r, base);  // |base| >= 2: at most 63 rounds
    return r;
}

}  // namespace orvella::lm::tok::jinja
