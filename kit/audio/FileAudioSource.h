#pragma once

#include "kit/audio/FinishLatch.h"
#include "kit/core/Errors.h"
#include "kit/core/Interfaces.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace orvella {

class AudioConverter;

// The decoder's own error when a file cannot be opened or read: FFmpeg's error code, with its
// text for diagnostics. Described by Error::describe, in a sentence for the codes a user meets.
class AudioFileError : public Error {
public:
    AudioFileError(int averror, std::string message)
        : Error("FFmpeg.AVError", averror), message_(std::move(message)) {}
    static AudioFileError fromCode(int averror);

    int averror() const noexcept { return code(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// An audio file, or the audio track of a movie, delivered as if it were live.
class FileAudioSource : public AudioSource {
public:
    enum class Pacing {
        realtime,  // buffer n no earlier than n × bufferDuration after reading started
        fast,      // as quickly as the file is read
    };

    // No file access yet. `limit` caps the delivered audio at round(limit × 16,000) samples.
    FileAudioSource(std::filesystem::path url, Pacing pacing, std::optional<double> limit, double bufferDuration);
    // Ends and joins every reading task.
    ~FileAudioSource() override;

    // Opens the file (throws AudioFileError when it cannot, AudioCaptureError::formatUnavailable
    // when no converter can be made) and starts the reading task.
    SampleStream start() override;
    // Cancels the reading task: its stream finishes without an error, even in the middle of a sleep.
    void stop() override;
    // Returns once the reading task has ended (at once if it already has), or when `token` stops.
    void waitUntilFinished(std::stop_token token = {});

    const std::filesystem::path& url() const { return url_; }
    Pacing pacing() const { return pacing_; }
    std::optional<double> limit() const { return limit_; }
    double bufferDuration() const { return bufferDuration_; }
    // max(1, round(16,000 × bufferDuration)), halves away from zero.
    std::int64_t samplesPerBuffer() const;
    // round(limit × 16,000), 0 when negative; none without a limit.
    std::optional<std::int64_t> sampleLimit() const;

private:
    struct Reader;
    static std::optional<SampleBuffer> drainConverter(AudioConverter& converter);

    std::filesystem::path url_;
    Pacing pacing_;
    std::optional<double> limit_;
    double bufferDuration_;
    std::shared_ptr<FinishLatch> latch_ = std::make_shared<FinishLatch>();
    // The last is the current task; a second start leaves the first running.
    std::vector<std::jthread> tasks_;
};

}  // namespace orvella
