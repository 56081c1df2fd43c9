#pragma once

// What the captures on the sound server share: a client of their own, the converter into the
// sample stream, and the end of that stream when the server goes away. Private to the audio
// sources.

#include "kit/audio/AudioResampler.h"
#include "kit/audio/PulseClient.h"
#include "kit/core/Interfaces.h"

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvella::pulse {

// Everything but construction, `start` steps and destruction runs on the client's loop thread,
// under its lock. A derived capture's destructor releases its streams and callbacks with the lock
// held, then calls `disconnect`, so that no loop work outlives the members it refers to.
class Capture {
public:
    virtual ~Capture();

    // Connects; false with the server's error code. From then on, losing the server ends the
    // sample stream with AudioCaptureError.deviceUnavailable.
    bool connect(const Properties& properties, int& error);
    // Lock held: the converter from interleaved float samples; false when none can be made.
    bool makeConverter(std::uint32_t rate, int channels);

    Client& client() { return *client_; }
    // Lock held, before the first stream opens: the stream to deliver to. The owner finishes it
    // after releasing the capture; it is finished at once when the server is already gone.
    void setContinuation(SampleStream stream);

protected:
    bool connected() const { return client_ != nullptr; }
    // Ends the client and joins its loop thread.
    void disconnect() { client_.reset(); }
    // Interleaved samples into the sample stream.
    void deliver(const std::vector<float>& samples);
    // Set once the capture is torn down or the server is gone: nothing more is delivered.
    bool closing = false;

private:
    void lose();

    std::unique_ptr<Client> client_;
    SampleStream continuation_;
    bool lost_ = false;
    std::unique_ptr<AudioConverter> converter_;
    int channels_ = 0;
};

// The server's default input, followed as it changes: the default source (a microphone; a sink's
// monitor is never taken for one) or the default sink's monitor (what the system plays). When the
// default changes, or its device goes, the capture re-attaches to the new default device without
// ending the sample stream; the stream's format stays the one found at start.
class DefaultInputCapture : public Capture {
public:
    enum class Kind { source, sinkMonitor };
    struct Device {
        std::string source;  // the source to record
        pa_sample_spec sampleSpec{};
        pa_channel_map channelMap{};
    };

    DefaultInputCapture(Kind kind, std::string streamName);
    ~DefaultInputCapture() override;

    // Lock held: the default device now, or none (with the server's error code, 0 when it just
    // has none). The sample format is float at the device's rate; a sink monitor is taken as stereo.
    std::optional<Device> findDefault(int& error);
    // Lock held: records from `device` (found by findDefault) in deliveries of about
    // `fragmentFrames`, and follows the default from now on. False with the server's error code
    // when the stream does not start.
    bool start(const Device& device, std::size_t fragmentFrames, int& error);

private:
    struct Lookup;
    using Found = std::function<void(std::optional<Device>, int error)>;
    void lookUp(Found found);
    void finishLookup(Lookup& lookup, std::optional<Device> device, int error);
    void cancelLookups();
    static void onServerInfo(pa_context*, const pa_server_info* info, void* data);
    static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* data);
    static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* data);

    bool attach(const std::string& source, int& error);
    void release();
    // Looks for the default device and moves to it when it is another one; `changed`: after a
    // change on the server.
    void follow(bool changed);
    // Tries the default again a little later: a device can refuse for a moment while it
    // appears or goes. Bounded per change of the server, so a refusing device is not hammered.
    void retryLater();
    static void onRetry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self);

    Kind kind_;
    std::string streamName_;
    std::size_t fragmentFrames_ = 0;
    pa_sample_spec sampleSpec_{};
    pa_channel_map channelMap_{};
    std::string source_;
    std::string failedSource_;
    pa_time_event* retry_ = nullptr;
    int retries_ = 0;
    std::unique_ptr<RecordStream> stream_;
    std::list<Lookup> lookups_;
    std::vector<std::unique_ptr<RecordStream>> released_;  // freed outside their own callbacks
};

}  // namespace orvella::pulse
