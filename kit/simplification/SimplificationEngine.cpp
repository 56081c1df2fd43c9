/*
 * Takes one segment from its spoken text to a final outcome. simplify filters the text, gets
 * answers through generate, judges them with evaluate and turns every failure into a fallback
 * reason. Its first loop spends one shared deadline and remembers the least faulty answer; the
 * second loop runs only if the first brought no text. generate puts each backend call on a thread
 * of its own and joins it before leaving, which keeps the references that thread uses valid.
 */
#include "kit/simplification/SimplificationEngine.h"

#include "kit/core/Errors.h"
#include "kit/core/Unicode.h"
#include "kit/simplification/FidelityGuard.h"
#include "kit/simplification/HesitationFilter.h"
#include "kit/simplification/TextUtilities.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace orvella {

namespace {

// A deadline that passed; the only error that reads as a timeout.
class TimeoutError : public Error {
public:
    TimeoutError() : Error("OrvellaKit.SimplificationEngine.TimeoutError", 0) {}
};

bool isBlank(const std::string& text) { return unicode::trimWhiteSpaceAndNewlines(text).empty(); }

// Hard violations of an accepted answer are reported through confidenceOf instead, so they are
// dropped here.
std::vector<Violation> softOnly(const std::vector<Violation>& violations) {
    std::vector<Violation> soft;
    for (const auto& v : violations)
        if (v.severity == Violation::Severity::soft) soft.push_back(v);
    return soft;
}

// Lists each broken rule once, in the order first met: two "numbers_changed" and one
// "wrong_language" give two names.
SimplificationConfidence confidenceOf(const std::vector<Violation>& hard) {
    if (hard.empty()) return SimplificationConfidence::clean();
    std::vector<std::string> rules;
    for (const auto& v : hard)
        if (std::find(rules.begin(), rules.end(), v.rule) == rules.end()) rules.push_back(v.rule);
    return SimplificationConfidence::lowConfidence(std::move(rules));
}

SimplifiedSegment result(const FinalizedSegment& segment, SimplificationOutcome outcome,
                         std::vector<Violation> soft = {},
                         SimplificationConfidence confidence = SimplificationConfidence::clean()) {
    return {segment, std::move(outcome), std::move(soft), std::move(confidence)};
}

// Rethrowing is the way to learn the type behind an exception_ptr, which must not be null. A
// CancellationError is not a timeout and so ends up as backendError.
FallbackReason reasonFor(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError&) {
        return FallbackReason::timeout;
    } catch (...) {
        return FallbackReason::backendError;
    }
}

}  // namespace

SimplificationEngine::SimplificationEngine(std::shared_ptr<SimplifierBackend> backend,
                                           std::shared_ptr<SimplifierBackend> escalationBackend,
                                           const FrameworkPack& pack, Config config)
    : backend_(std::move(backend)),
      escalationBackend_(std::move(escalationBackend)),
      promptBuilder_(pack),
      validators_(pack),
      config_(config),
      sessionLanguage_(pack.language) {}

SimplificationEngine::Evaluation SimplificationEngine::evaluate(const std::string& output, const std::string& sentence,
                                                                const std::vector<std::string>& context) const {
    Evaluation evaluation{output, validators_.validate(output, sentence, context), {}};
    // The hard violations are copied, so the full list stays complete and in order.
    for (const auto& v : evaluation.violations)
        if (v.severity == Violation::Severity::hard) evaluation.hard.push_back(v);
    return evaluation;
}

std::string SimplificationEngine::generate(const std::shared_ptr<SimplifierBackend>& backend,
                                           const SimplificationRequest& request, Instant deadline,
                                           std::stop_token token) const {
    if (!backend) throw std::invalid_argument("no simplifier backend");
    // Checked before the thread starts, so a stopped session never reaches the backend.
    if (token.stop_requested()) throw CancellationError();

    // Declared before the thread, so it is destroyed after the thread has been joined, also when
    // an exception unwinds this function.
    struct Race {
        std::mutex mutex;
        std::condition_variable_any finished;
        bool done = false;
        std::string text;
        std::exception_ptr error;
    } race;

    std::jthread call([&](std::stop_token callToken) {
        std::string text;
        std::exception_ptr error;
        // An exception that left the thread function would end the process, so it is stored and
        // rethrown by the waiting side.
        try {
            text = backend->simplify(request, callToken);
        } catch (...) {
            error = std::current_exception();
        }
        // Taken only after the backend has returned. Holding it during the call would block the
        // waiting loop from checking its deadline.
        std::lock_guard lock(race.mutex);
        race.text = std::move(text);
        race.error = error;
        race.done = true;
        race.finished.notify_all();
    });

    std::exception_ptr loser;
    {
        // The block around this lock must end before the join: the worker needs the mutex to store
        // its result, and joining while holding it would deadlock.
        std::unique_lock lock(race.mutex);
        // A finished result is looked at first, then the stop, then the deadline. A stop therefore
        // wins over a deadline that has passed as well.
        while (!race.done) {
            if (token.stop_requested()) {
                loser = std::make_exception_ptr(CancellationError());
                break;
            }
            auto remaining = deadline - ContinuousClock::now();
            if (remaining <= ContinuousClock::duration::zero()) {
                loser = std::make_exception_ptr(TimeoutError());
                break;
            }
            // Waits on the steady clock in short steps, so that a suspend cannot stretch the budget.
            auto step = std::min<ContinuousClock::duration>(remaining, std::chrono::milliseconds(100));
            // Wakes on a result, a stop request or the end of the step; the loop then checks
            // afresh which it was.
            race.finished.wait_until(lock, token, std::chrono::steady_clock::now() + step, [&] { return race.done; });
        }
    }

    // The race ends only when both sides have: a backend that ignores the stop holds us here.
    call.request_stop();
    call.join();
    // Once the call has lost, an answer that arrived during the join is discarded. After the join
    // the race can be read without the lock.
    if (loser) std::rethrow_exception(loser);
    if (race.error) std::rethrow_exception(race.error);
    return std::move(race.text);
}

SimplifiedSegment SimplificationEngine::simplify(const FinalizedSegment& segment,
                                                 const std::vector<std::string>& context, bool degraded,
                                                 std::stop_token token) const {
    try {
        // A segment with no detected language is let through.
        if (segment.detectedLanguage && *segment.detectedLanguage != sessionLanguage_)
            return result(segment, SimplificationOutcome::skipped(SkipReason::offTargetLanguage));

        const std::string cleaned = HesitationFilter::clean(segment.text, sessionLanguage_);
        // Both skip rules come before the degraded check, so a fragment is reported as skipped in
        // degraded mode too.
        if (TextUtilities::words(cleaned).size() < 4 || FidelityGuard::contentTokens(cleaned, sessionLanguage_).size() < 2)
            return result(segment, SimplificationOutcome::skipped(SkipReason::fragment));

        if (degraded) return result(segment, SimplificationOutcome::verbatimFallback(FallbackReason::degradationSkip));

        auto attempt = [&](const std::shared_ptr<SimplifierBackend>& backend, const SimplificationRequest& request,
                           Instant deadline) -> std::string {
            // Avoids starting a backend call when earlier attempts have already used up the
            // budget.
            if (ContinuousClock::now() >= deadline) throw TimeoutError();
            return generate(backend, request, deadline, token);
        };

        // Primary loop: every attempt shares one deadline; retries are built from the latest answer.
        const Instant deadline = ContinuousClock::now() + config_.generationBudget;
        SimplificationRequest request = promptBuilder_.makeRequest(cleaned, context);
        std::optional<Evaluation> best;
        FallbackReason reason = FallbackReason::retryFailed;
        // The count starts at zero, so maxRetries of 2 allows three attempts.
        for (int count = 0;; ++count) {
            std::string output;
            try {
                output = attempt(backend_, request, deadline);
            } catch (...) {
                // A thrown error ends this loop at once, but an answer kept in best is still used
                // below.
                reason = reasonFor(std::current_exception());
                break;
            }
            // A blank answer uses up an attempt and leaves the request as it was.
            if (!isBlank(output)) {
                auto evaluation = evaluate(output, cleaned, context);
                // Soft violations do not cause a retry. With no hard ones present, the full list
                // holds just those to report.
                if (evaluation.hard.empty())
                    return result(segment, SimplificationOutcome::simplified(output), evaluation.violations);
                // Must come before the next line, which may move the evaluation away.
                request = promptBuilder_.makeRetryRequest(cleaned, context, output, evaluation.hard);
                // The strict comparison keeps the earlier answer on a tie: with 2, 1 and 1 hard
                // violations the second attempt stays.
                if (!best || evaluation.hard.size() < best->hard.size()) best = std::move(evaluation);
            }
            if (count >= config_.maxRetries) {
                reason = FallbackReason::retryFailed;
                break;
            }
        }

        // A flawed answer is preferred to the spoken text, even when the loop ended in a timeout.
        if (best)
            return result(segment, SimplificationOutcome::simplified(best->output), softOnly(best->violations),
                          confidenceOf(best->hard));

        // No text at all: fresh budgets, the last attempt on the larger model when there is one.
        for (int i = 0; i < config_.noOutputRetries; ++i) {
            bool last = i == config_.noOutputRetries - 1;
            const auto& backend = last && escalationBackend_ ? escalationBackend_ : backend_;
            std::string output;
            try {
                // The request is still the first one here: a retry request is only built together
                // with a best answer, and there is none.
                output = attempt(backend, request, ContinuousClock::now() + config_.generationBudget);
            } catch (...) {
                reason = reasonFor(std::current_exception());
                // Unlike the first loop, an error moves on to the next round, since each has its
                // own budget.
                continue;
            }
            if (isBlank(output)) continue;
            // The first text that is not blank is accepted, whatever its violations; hard ones
            // only lower the confidence.
            auto evaluation = evaluate(output, cleaned, context);
            return result(segment, SimplificationOutcome::simplified(output), softOnly(evaluation.violations),
                          confidenceOf(evaluation.hard));
        }

        // Carries the reason of the latest error. Blank answers in the second loop leave it
        // unchanged.
        return result(segment, SimplificationOutcome::verbatimFallback(reason));
    } catch (...) {
        // Only an internal failure (no memory, no thread) gets here; the sentence stands as spoken.
        return result(segment, SimplificationOutcome::verbatimFallback(FallbackReason::backendError));
    }
}

}  // namespace orvella
