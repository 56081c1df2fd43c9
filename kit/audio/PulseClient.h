#pragma once

// A client of the sound server on its own threaded main loop, and the record streams the audio
// sources open on it. Private to the audio sources.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvella::pulse {

using Properties = std::vector<std::pair<std::string, std::string>>;

// Callbacks run on the loop thread with the loop lock held; any other thread that touches the
// context or its streams holds the lock too (`Lock`).
class Client {
public:
    // Connects (blocking, a few seconds at most). Null on failure, with the server's error code.
    static std::unique_ptr<Client> connect(const Properties& properties, int& error);
    // Disconnects, then stops and joins the loop thread. Streams must be gone first.
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    pa_context* context() const { return context_; }
    pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }
    int error() const { return pa_context_errno(context_); }

    class Lock {
    public:
        explicit Lock(Client& client) : loop_(client.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    // Lock held, never on the loop thread: waits until `done` holds, or false after `timeout`.
    // Whatever makes `done` true must `signal`.
    bool waitUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Lock held, never on the loop thread: waits for an operation to end, then releases it.
    // False when there is no operation, or it did not end in time (it is cancelled then).
    bool finish(pa_operation* operation);
    // Wakes whoever waits in `waitUntil`.
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }
    // Lock held: runs `work` on the loop thread in its next iteration, outside every stream
    // callback (so it may release streams).
    void post(std::function<void()> work);

    // Lock held: `handler` runs on the loop thread once the connection is lost (the server went
    // away), before the streams learn that they failed.
    void setLostHandler(std::function<void()> handler) { onLost_ = std::move(handler); }
    using EventHandler = std::function<void(pa_subscription_event_type_t type, std::uint32_t index)>;
    // Lock held, never on the loop thread: server events of `mask` go to `handler` from now on.
    // False when the server refuses.
    bool subscribe(pa_subscription_mask_t mask, EventHandler handler);
    // Lock held: no more server events.
    void unsubscribe();

private:
    Client() = default;
    static void stateCallback(pa_context* context, void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::function<void()> onLost_;
    EventHandler onEvent_;
};

// A record stream of 32-bit float samples, handing over everything readable once per callback.
// The server never moves it to another source: a capture of the speakers must not become one of
// the microphone. When its source goes, the stream fails.
class RecordStream {
public:
    struct Options {
        std::string name;                          // the stream's media name
        pa_sample_spec sampleSpec{};  // format must be PA_SAMPLE_FLOAT32NE
        const pa_channel_map* channelMap = nullptr;
        std::string device;                        // source name or index; empty: the default source
        std::uint32_t monitoredSinkInput = PA_INVALID_INDEX;  // bound to one playback stream
        std::size_t fragmentFrames = 0;            // requested latency; 0: the server's choice
    };
    // Interleaved samples, holes filled with silence; on the loop thread.
    using SamplesHandler = std::function<void(std::vector<float>&& samples)>;
    using StateHandler = std::function<void(pa_stream_state_t state)>;

    // Lock held: creates and connects the stream. Null when the server refuses it at once, with
    // its error code; later failures arrive through `onState`.
    static std::unique_ptr<RecordStream> open(Client& client, const Options& options, SamplesHandler onSamples,
                                              StateHandler onState, int& error);
    // Lock held, outside this stream's own callbacks: silences, disconnects and releases it.
    ~RecordStream();
    RecordStream(const RecordStream&) = delete;
    RecordStream& operator=(const RecordStream&) = delete;

    pa_stream_state_t state() const { return pa_stream_get_state(stream_); }
    // Lock held: no more callbacks, also from within one of them (then release it later).
    void silence();
    pa_stream* get() const { return stream_; }

private:
    RecordStream(Client& client, pa_stream* stream, SamplesHandler onSamples, StateHandler onState)
        : client_(client), stream_(stream), onSamples_(std::move(onSamples)), onState_(std::move(onState)) {}

    static void readCallback(pa_stream* stream, std::size_t bytes, void* self);
    static void stateCallback(pa_stream* stream, void* self);

    Client& client_;
    pa_stream* stream_;
    SamplesHandler onSamples_;
    StateHandler onState_;
};

// A property of a proplist, or empty.
std::string property(const pa_proplist* properties, const char* key);

}  // namespace orvella::pulse
