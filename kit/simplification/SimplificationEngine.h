#pragma once

#include "kit/core/Clock.h"
#include "kit/core/Interfaces.h"
#include "kit/core/SessionTypes.h"
#include "kit/simplification/FrameworkPack.h"
#include "kit/simplification/PromptBuilder.h"
#include "kit/simplification/ValidatorSuite.h"

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace orvella {

// Turns one finished sentence into a simplified one: skip rules, the backend under a time budget,
// validation, retries with the hard violations fed back, and fallbacks. Holds no state between
// calls; concurrent calls are safe when the backends are.
class SimplificationEngine {
public:
    struct Config {
        ContinuousClock::duration generationBudget{};
        int maxRetries = 0;        // not negative
        int noOutputRetries = 0;   // not negative

        // 8 s, 2 retries, 2 no-output retries.
        static const Config onDemand;
    };

    struct Evaluation {
        std::string output;
        std::vector<Violation> violations;  // all of them, in validation order
        std::vector<Violation> hard;
    };

    // `escalationBackend` may be null; it is used only for the last no-output attempt.
    SimplificationEngine(std::shared_ptr<SimplifierBackend> backend,
                         std::shared_ptr<SimplifierBackend> escalationBackend, const FrameworkPack& pack,
                         Config config);

    // Never throws. `context`: texts of earlier sentences, oldest first. Once `token` is stopped,
    // every remaining attempt fails at once as a backend error.
    SimplifiedSegment simplify(const FinalizedSegment& segment, const std::vector<std::string>& context,
                               bool degraded, std::stop_token token = {}) const;

    Evaluation evaluate(const std::string& output, const std::string& sentence,
                        const std::vector<std::string>& context) const;

    // Runs the backend on its own thread against the deadline. Returns its text, rethrows its
    // error, throws a timeout error when the deadline comes first and CancellationError when
    // `token` is stopped first; the loser is asked to stop and always joined before returning.
    std::string generate(const std::shared_ptr<SimplifierBackend>& backend, const SimplificationRequest& request,
                         Instant deadline, std::stop_token token = {}) const;

    const std::shared_ptr<SimplifierBackend>& backend() const { return backend_; }
    const std::shared_ptr<SimplifierBackend>& escalationBackend() const { return escalationBackend_; }
    const PromptBuilder& promptBuilder() const { return promptBuilder_; }
    const ValidatorSuite& validators() const { return validators_; }
    const Config& config() const { return config_; }
    const std::string& sessionLanguage() const { return sessionLanguage_; }

private:
    std::shared_ptr<SimplifierBackend> backend_;
    std::shared_ptr<SimplifierBackend> escalationBackend_;
    PromptBuilder promptBuilder_;
    ValidatorSuite validators_;
    Config config_;
    std::string sessionLanguage_;
};

inline const SimplificationEngine::Config SimplificationEngine::Config::onDemand{std::chrono::seconds(8), 2, 2};

}  // namespace orvella
