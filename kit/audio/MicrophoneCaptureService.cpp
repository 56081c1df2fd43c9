#include "kit/audio/MicrophoneCaptureService.h"

#include "kit/audio/AudioCaptureError.h"
#include "kit/audio/AudioResampler.h"
#include "kit/audio/PulseClient.h"

namespace orvella {

namespace {

constexpr std::size_t kFramesPerDelivery = 4096;

struct SourceFormat {
    bool found = false;
    std::string name;
    pa_sample_spec sampleSpec{};
    pa_channel_map channelMap{};
};

}  // namespace

struct MicrophoneCaptureService::Capture {
    std::unique_ptr<pulse::Client> client;
    std::unique_ptr<AudioConverter> converter;
    std::unique_ptr<pulse::RecordStream> stream;
};

MicrophoneCaptureService::MicrophoneCaptureService() = default;

MicrophoneCaptureService::~MicrophoneCaptureService() { stop(); }

SampleStream MicrophoneCaptureService::start() {
    stop();
    auto capture = std::make_unique<Capture>();
    int error = 0;
    capture->client = pulse::Client::connect({{PA_PROP_APPLICATION_NAME, "Orvella"}}, error);
    if (!capture->client) throw AudioCaptureError::deviceUnavailable();
    auto& client = *capture->client;
    pulse::Client::Lock lock(client);

    SourceFormat source;
    client.finish(pa_context_get_source_info_by_name(
        client.context(), "@DEFAULT_SOURCE@",
        [](pa_context*, const pa_source_info* info, int, void* data) {
            if (!info) return;
            auto* found = static_cast<SourceFormat*>(data);
            *found = SourceFormat{true, info->name, info->sample_spec, info->channel_map};
        },
        &source));
    if (!source.found || source.sampleSpec.rate == 0 || source.sampleSpec.channels == 0) throw AudioCaptureError::formatUnavailable();
    pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, source.sampleSpec.rate, source.sampleSpec.channels};
    capture->converter = AudioConverter::make(AudioFormat{int(sampleSpec.rate), sampleSpec.channels, 0, AV_SAMPLE_FMT_FLT});
    if (!capture->converter) throw AudioCaptureError::formatUnavailable();

    continuation_ = AsyncStream<SampleBuffer>::make();
    auto* converter = capture->converter.get();
    int channels = sampleSpec.channels;
    // Runs on the loop thread; stop releases the stream before it lets go of the continuation.
    auto onSamples = [this, converter, channels](std::vector<float>&& samples) {
        const auto* planes = reinterpret_cast<const std::uint8_t*>(samples.data());
        auto converted = AudioResampler::convert(&planes, int(samples.size()) / channels, *converter);
        if (converted && continuation_) continuation_->yield(std::move(*converted));
    };
    pulse::RecordStream::Options options{.name = "Microphone",
                                         .sampleSpec = sampleSpec,
                                         .channelMap = &source.channelMap,
                                         .device = source.name,
                                         .fragmentFrames = kFramesPerDelivery};
    capture->stream = pulse::RecordStream::open(client, options, onSamples, nullptr, error);
    if (capture->stream) {
        client.waitUntil([&] { return capture->stream->state() != PA_STREAM_CREATING; });
        if (capture->stream->state() != PA_STREAM_READY) error = client.error();
    }
    if (!capture->stream || capture->stream->state() != PA_STREAM_READY) {
        capture->stream.reset();
        throw error == PA_ERR_ACCESS ? AudioCaptureError::permissionDenied() : AudioCaptureError::deviceUnavailable();
    }
    capture_ = std::move(capture);
    return continuation_;
}

void MicrophoneCaptureService::tearDown() {
    if (!capture_) return;
    {
        pulse::Client::Lock lock(*capture_->client);
        capture_->stream.reset();
    }
    capture_.reset();
}

void MicrophoneCaptureService::stop() {
    tearDown();
    if (continuation_) continuation_->finish();
    continuation_.reset();
}

}  // namespace orvella
