#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace orvella {

// Base of the system's typed errors. `localizedDescription` is what the interface prints after
// "Could not start the session: " and the like, and what the diagnostic log records.
class Error : public std::exception {
public:
    // The domain ("OrvellaKit.AudioCaptureError") and the case's position among its type's cases.
    Error(std::string domain, int code) : domain_(std::move(domain)), code_(code) {}

    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }

    // A type with text of its own overrides this; every other case is described by `describe`.
    virtual std::string localizedDescription() const { return describe(domain_, code_); }

    const char* what() const noexcept override;

    // One sentence saying what happened, for every case of the system's errors that has no text
    // of its own; a case it does not know still gets a sentence, naming type and case.
    static std::string describe(const std::string& domain, int code);

private:
    std::string domain_;
    int code_;
    mutable std::string what_;
};

// Thrown by cancelled operations.
class CancellationError : public Error {
public:
    CancellationError() : Error("Orvella.CancellationError", 0) {}
};

// JSON decoding failures, with the decoder's own description.
class DecodingError : public Error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };
    DecodingError(Kind kind, std::string debugDescription);

    Kind kind() const noexcept { return kind_; }
    const std::string& debugDescription() const noexcept { return debug_; }
    std::string localizedDescription() const override;

private:
    Kind kind_;
    std::string debug_;
};

// One line describing any error, as the interface prints it.
std::string errorDescription(const std::exception& error);
std::string errorDescription(std::exception_ptr error);

}  // namespace orvella
