#include "kit/core/Errors.h"

namespace orvella {

const char* Error::what() const noexcept {
    try {
        what_ = localizedDescription();
    } catch (...) {
        return "orvella::Error";
    }
    return what_.c_str();
}

std::string Error::genericDescription(const std::string& domain, int code) {
    return "The operation couldn\u2019t be completed. (" + domain + " error " + std::to_string(code) + ".)";
}

std::string CancellationError::localizedDescription() const {
    return genericDescription(domain(), code());
}

DecodingError::DecodingError(Kind kind, std::string debugDescription)
    : Error("Swift.DecodingError", static_cast<int>(kind)), kind_(kind), debug_(std::move(debugDescription)) {}

std::string DecodingError::localizedDescription() const {
    switch (kind_) {
    case Kind::dataCorrupted:
        return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
    case Kind::keyNotFound:
    case Kind::valueNotFound:
        return "The data couldn\u2019t be read because it is missing.";
    case Kind::typeMismatch:
        return "The data couldn\u2019t be read because it isn\u2019t in the correct format.";
    }
    return genericDescription(domain(), code());
}

std::string errorDescription(const std::exception& error) {
    if (auto* e = dynamic_cast<const Error*>(&error)) return e->localizedDescription();
    return error.what();
}

std::string errorDescription(std::exception_ptr error) {
    if (!error) return "Unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return errorDescription(e);
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace orvella
