#include "SpeechModel.h"

#include <algorithm>
#include <cstring>

#include "Cancellation.h"
#include "NemotronModel.h"
#include "Safetensors.h"
#include "Weights.h"

namespace orvella::asr {

// The decode settings' sampling fields (temperature, top-p, top-k, repetition penalty) describe
// greedy decoding at temperature 0, which is what the transducer does; chunk durations matter only
// for arrays longer than any window this runtime is given, and the encoder already runs in blocks.

std::unique_ptr<SpeechModel> SpeechModel::load(const std::filesystem::path& folder, int threads,
                                               std::stop_token stop) {
    return std::make_unique<NemotronModel>(folder, threads, stop);
}

namespace {
constexpr int kBlockChunks = 16;  // encoder frames per block = chunks x this
}

struct NemotronModel::Run {
    const std::vector<float>* samples = nullptr;
    int prompt = 0;
    int maxTokens = 0;
    int64_t stopAt = -1;      // encoder frames to run (-1: all)
    bool withPrompt = true;
    bool decodeTokens = true;
    std::vector<float>* encoderOut = nullptr;  // when set, receives every frame's encoder output
    std::optional<Snapshot> start;
    // Results.
    DecoderState decoder;
    std::optional<Snapshot> snapshot;
};

NemotronModel::NemotronModel(const std::filesystem::path& folder, int threads, const std::stop_token& stop) {
    rt::throwIfStopped(stop);
    if (!std::filesystem::is_directory(folder)) throw rt::LoadError(folder.string() + ": not a folder");
    config_ = ModelConfig::load(folder / "config.json");
    rt::throwIfStopped(stop);
    pieces_ = std::make_unique<Pieces>(folder / "tokenizer.model", config_);
    rt::throwIfStopped(stop);
    pool_ = std::make_unique<rt::ThreadPool>(threads);
    frontEnd_ = std::make_unique<FrontEnd>(config_);
    // The mapped file is released once the weights are packed.
    rt::TensorStore store = rt::TensorStore::openFolder(folder, stop);
    Weights w(store, pool_.get(), stop);
    encoder_ = std::make_unique<Encoder>(config_, w);
    transducer_ = std::make_unique<Transducer>(config_, w);
    if (config_.hasPrompt) {
        const int64_t d = config_.dModel, np = config_.numPrompts, ph = config_.promptHidden;
        prompt1_ = w.linear("prompt_kernel.0", ph, d + np, false, {}, 0, d);
        auto rows = w.rowsOf("prompt_kernel.0.weight", ph, d + np);
        std::vector<float> b1 = w.floats("prompt_kernel.0.bias", {ph});
        promptBias_.assign(static_cast<std::size_t>(np) * ph, 0.0f);
        std::vector<float> row(d + np);
        for (int64_t r = 0; r < ph; ++r) {
            rows(r, row.data());
            for (int64_t p = 0; p < np; ++p) promptBias_[p * ph + r] = b1[r] + row[d + p];
        }
        prompt2_ = w.linear("prompt_kernel.2", d, ph, true);
    }
}

NemotronModel::~NemotronModel() = default;

void NemotronModel::applyPrompt(float* x, int64_t n, int prompt) const {
    if (!config_.hasPrompt) return;
    const int64_t ph = config_.promptHidden;
    thread_local std::vector<float> hKept;
    std::vector<float>& h = hKept;
    h.resize(static_cast<std::size_t>(n) * ph);
    prompt1_.forward(x, n, h.data(), pool_.get());
    const float* bias = promptBias_.data() + static_cast<std::size_t>(prompt) * ph;
    pool_->parallelFor(n, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t)
            for (int64_t j = 0; j < ph; ++j) h[t * ph + j] = std::max(h[t * ph + j] + bias[j], 0.0f);
    });
    prompt2_.forward(h.data(), n, x, pool_.get());
}

void NemotronModel::run(Run& r) {
    const std::vector<float>& samples = *r.samples;
    const int64_t n = static_cast<int64_t>(samples.size());
    const int64_t mel = frontEnd_->validFrames(n);
    const int64_t total = encoder_->framesFor(mel);
    const int64_t T = r.stopAt < 0 ? total : std::min(total, r.stopAt);
    const int64_t chunk = config_.chunk();
    const int64_t finalEnc = encoder_->finalFrames(frontEnd_->finalFrames(n));
    const int64_t E = std::min(T, finalEnc / chunk * chunk);  // later frames may still change

    const int64_t d = config_.dModel, F = frontEnd_->features();
    EncoderState es;
    // The subsampler's output from the previous decode's last reuse point on, and from E to
    // finalEnc for the next decode: it depends on no later sample.
    std::vector<float> known, kept;
    if (r.start) {
        es = std::move(r.start->encoder);
        r.decoder = std::move(r.start->decoder);
        known = std::move(r.start->subsampled);
    } else {
        es = std::move(spare_);
        encoder_->reset(es);
        r.decoder = transducer_->initialState(pool_.get());
    }
    // The decoder at frame E; the encoder is taken back there at the end (see Encoder::forward).
    std::optional<DecoderState> decoderAtE;
    if (es.pos == E) decoderAtE = r.decoder;

    const int64_t block = chunk * kBlockChunks;
    const int64_t knownFrom = es.pos, knownEnd = knownFrom + static_cast<int64_t>(known.size()) / d;
    // Kept from call to call, as the encoder's work buffers.
    thread_local std::vector<float> featsKept, xKept, projKept;
    std::vector<float>&feats = featsKept, &x = xKept, &proj = projKept;
    while (es.pos < T) {
        const int64_t s = es.pos;
        const int64_t e = std::min(T, s + block);
        // A block is not cut at the reuse point: the encoder marks it on the way.
        const bool snapInside = s < E && E < e;
        x.resize(static_cast<std::size_t>(e - s) * d);
        // Frames the previous decode subsampled from the same samples are taken over.
        const int64_t from = std::clamp(knownEnd, s, e);
        if (from > s)
            std::copy_n(known.data() + (s - knownFrom) * d, (from - s) * d, x.data());
        if (from < e) {
            const auto [m0, m1] = encoder_->melRange(from, e, mel);
            // Both are written whole below.
            feats.resize(static_cast<std::size_t>(m1 - m0) * F);
            pool_->parallelFor(m1 - m0, [&](int64_t a, int64_t b) {
                frontEnd_->compute(samples.data(), n, m0 + a, m0 + b, feats.data() + a * F);
            });
            encoder_->subsample(feats.data(), m0, mel, from, e, x.data() + (from - s) * d, pool_.get());
        }
        if (const int64_t k0 = std::max(s, E), k1 = std::min(e, finalEnc); k0 < k1)
            kept.insert(kept.end(), x.begin() + (k0 - s) * d, x.begin() + (k1 - s) * d);
        encoder_->forward(es, x.data(), e - s, pool_.get(), s <= E && E <= e ? E : -1);
        if (r.withPrompt) applyPrompt(x.data(), e - s, r.prompt);
        if (r.encoderOut) r.encoderOut->insert(r.encoderOut->end(), x.begin(), x.end());
        if (r.decodeTokens) {
            const int64_t J = config_.jointHidden;
            proj.resize(static_cast<std::size_t>(e - s) * J);
            transducer_->projectEncoder(x.data(), e - s, proj.data(), pool_.get());
            if (snapInside) {
                transducer_->decode(r.decoder, proj.data(), E - s, r.maxTokens, pool_.get());
                decoderAtE = r.decoder;
                transducer_->decode(r.decoder, proj.data() + (E - s) * J, e - E, r.maxTokens, pool_.get());
            } else {
                transducer_->decode(r.decoder, proj.data(), e - s, r.maxTokens, pool_.get());
            }
        }
        if (es.pos == E) decoderAtE = r.decoder;
    }
    if (decoderAtE) {
        encoder_->rewind(es);
        r.snapshot = Snapshot{std::move(es), std::move(*decoderAtE), std::move(kept)};
    } else {
        spare_ = std::move(es);
    }
}

void NemotronModel::keepSpare(std::optional<Snapshot>& snapshot) {
    if (snapshot) spare_ = std::move(snapshot->encoder);
    snapshot.reset();
}

DecodeOutput NemotronModel::decode(const std::vector<float>& samples, const DecodeSettings& settings) {
    try {
        lastReused_ = 0;
        lastTokens_.clear();
        if (frontEnd_->validFrames(static_cast<int64_t>(samples.size())) == 0) {
            forgetLast();
            return {};
        }
        Run r;
        r.samples = &samples;
        r.prompt = promptIndex(settings.language);
        r.maxTokens = std::max(0, settings.maxTokens);
        // Take over the previous decode's state when this array extends that one.
        if (last_.valid && last_.snapshot && last_.prompt == r.prompt && last_.maxTokens == r.maxTokens &&
            last_.samples.size() <= samples.size() &&
            std::memcmp(last_.samples.data(), samples.data(), last_.samples.size() * sizeof(float)) == 0) {
            r.start = std::move(last_.snapshot);
            lastReused_ = r.start->encoder.pos;
        }
        forgetLast();
        run(r);
        lastTokens_ = r.decoder.tokens;
        DecodeOutput out{pieces_->text(r.decoder.tokens)};
        // Into the buffer of the last call: its pages are already there.
        last_.samples.assign(samples.begin(), samples.end());
        last_.prompt = r.prompt;
        last_.maxTokens = r.maxTokens;
        last_.snapshot = std::move(r.snapshot);
        last_.valid = true;
        return out;
    } catch (...) {
        forgetLast();
        lastReused_ = 0;
        lastTokens_.clear();
        return {};
    }
}

void NemotronModel::forgetLast() {
    last_.valid = false;
    keepSpare(last_.snapshot);
}

void NemotronModel::resetIncrementalState() {
    forgetLast();
    lastReused_ = 0;
}

std::vector<float> NemotronModel::features(const std::vector<float>& samples) {
    const int64_t n = static_cast<int64_t>(samples.size());
    const int64_t mel = frontEnd_->validFrames(n);
    std::vector<float> out(static_cast<std::size_t>(mel) * frontEnd_->features());
    frontEnd_->compute(samples.data(), n, 0, mel, out.data());
    return out;
}

std::vector<float> NemotronModel::encode(const std::vector<float>& samples, const std::string& language,
                                         bool withPrompt) {
    std::vector<float> out;
    if (frontEnd_->validFrames(static_cast<int64_t>(samples.size())) == 0) return out;
    Run r;
    r.samples = &samples;
    r.prompt = promptIndex(language);
    r.withPrompt = withPrompt;
    r.decodeTokens = false;
    r.encoderOut = &out;
    run(r);
    keepSpare(r.snapshot);
    return out;
}

std::vector<int> NemotronModel::tokenIds(const std::vector<float>& samples, const std::string& language) {
    if (frontEnd_->validFrames(static_cast<int64_t>(samples.size())) == 0) return {};
    Run r;
    r.samples = &samples;
    r.prompt = promptIndex(language);
    r.maxTokens = DecodeSettings{}.maxTokens;
    run(r);
    keepSpare(r.snapshot);
    return r.decoder.tokens;
}

}  // namespace orvella::asr
