#pragma once

#include "kit/core/Errors.h"

#include <cstdint>

namespace orvella {

// The error of every audio source. It has no text of its own: Error::describe gives each case its
// sentence.
class AudioCaptureError : public Error {
public:
    enum class Kind { tapCreationFailed, aggregateDeviceFailed, permissionDenied, deviceUnavailable, formatUnavailable };

    // The status is the sound server's error code, or 0 when the call succeeded but gave no object.
    static AudioCaptureError tapCreationFailed(std::int32_t status) { return {Kind::tapCreationFailed, status}; }
    static AudioCaptureError aggregateDeviceFailed(std::int32_t status) { return {Kind::aggregateDeviceFailed, status}; }
    static AudioCaptureError permissionDenied() { return {Kind::permissionDenied, 0}; }
    static AudioCaptureError deviceUnavailable() { return {Kind::deviceUnavailable, 0}; }
    static AudioCaptureError formatUnavailable() { return {Kind::formatUnavailable, 0}; }

    Kind kind() const noexcept { return kind_; }
    // The payload of the two status cases; 0 for the others.
    std::int32_t status() const noexcept { return status_; }

    friend bool operator==(const AudioCaptureError& a, const AudioCaptureError& b) {
        return a.kind_ == b.kind_ && a.status_ == b.status_;
    }

private:
    AudioCaptureError(Kind kind, std::int32_t status)
        : Error("OrvellaKit.AudioCaptureError", static_cast<int>(kind)), kind_(kind), status_(status) {}

    Kind kind_;
    std::int32_t status_;
};

}  // namespace orvella
