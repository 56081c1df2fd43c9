#include "Transducer.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace orvella::asr {

Transducer::Transducer(const ModelConfig& c, const Weights& w)
    : hidden_(c.predHidden), layers_(c.predLayers), joint_(c.jointHidden), blank_(c.blank()),
      maxSymbols_(c.maxSymbols) {
    act_ = c.jointActivation == "tanh" ? Act::Tanh : c.jointActivation == "sigmoid" ? Act::Sigmoid : Act::Relu;
    const int64_t H = hidden_;
    embed_ = w.matrix("decoder.prediction.embed.weight", blank_ + 1, H);
    for (int l = 0; l < layers_; ++l) {
        const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
        auto wx = w.rowsOf(p + "Wx", 4 * H, H);
        auto wh = w.rowsOf(p + "Wh", 4 * H, H);
        std::vector<float> bias = w.floats(p + "bias", {4 * H});
        lstm_.emplace_back(
            4 * H, 2 * H,
            [&](int64_t r, float* o) {
                wx(r, o);
                wh(r, o + H);
            },
            std::move(bias), w.pool());
    }
    jointEnc_ = w.linear("joint.enc", joint_, c.dModel, true);
    jointPred_ = w.linear("joint.pred", joint_, H, true);
    // The output layer follows the activation, and a dropout when the model was trained with one.
    const std::string out = w.has("joint.joint_net.2.weight") ? "joint.joint_net.2" : "joint.joint_net.1";
    jointOut_ = w.linear(out, blank_ + 1, joint_, true);
}

void Transducer::step(DecoderState& s, int token, rt::ThreadPool* pool) const {
    const int64_t H = hidden_;
    std::vector<float> in(2 * H), gates(4 * H);
    if (token >= 0 && token < blank_) std::copy_n(embed_.data() + token * H, H, in.data());
    else std::fill_n(in.data(), H, 0.0f);
    for (int l = 0; l < layers_; ++l) {
        float* h = s.h.data() + l * H;
        float* c = s.c.data() + l * H;
        std::copy_n(h, H, in.data() + H);
        lstm_[l].forward(in.data(), 1, gates.data(), pool);
        for (int64_t j = 0; j < H; ++j) {
            const float ig = sigmoid(gates[j]), fg = sigmoid(gates[H + j]);
            const float gg = std::tanh(gates[2 * H + j]), og = sigmoid(gates[3 * H + j]);
            c[j] = fg * c[j] + ig * gg;
            h[j] = og * std::tanh(c[j]);
        }
        std::copy_n(h, H, in.data());
    }
    s.predProj.resize(joint_);
    jointPred_.forward(in.data(), 1, s.predProj.data(), pool);
}

DecoderState Transducer::initialState(rt::ThreadPool* pool) const {
    DecoderState s;
    s.h.assign(static_cast<std::size_t>(layers_) * hidden_, 0.0f);
    s.c.assign(s.h.size(), 0.0f);
    step(s, -1, pool);
    return s;
}

void Transducer::projectEncoder(const float* enc, int64_t n, float* out, rt::ThreadPool* pool) const {
    jointEnc_.forward(enc, n, out, pool);
}

void Transducer::decode(DecoderState& s, const float* encProj, int64_t n, int maxTokens, rt::ThreadPool* pool) const {
    // The joint of the next few frames is computed in one product with the current prediction;
    // rows stay valid until a token is emitted, which changes the prediction. Each row is the
    // same sum whichever product computes it, so the result equals one frame at a time. Rows
    // computed past a token are wasted, so the rows asked for follow the tokens' density: halved by
    // a token, doubled when a product's rows run out without one. A product streams the whole
    // output layer (about 17 MB at the published size) whatever its rows, and a row adds about a
    // tenth of that stream's time, so a run of blanks is met by few, tall products.
    constexpr int64_t kFirst = 16, kMost = 32;
    int64_t ahead = kFirst;
    const int64_t V = blank_ + 1;
    thread_local std::vector<float> hidKept, logitsKept;
    std::vector<float>&hid = hidKept, &logits = logitsKept;
    hid.resize(kMost * joint_);
    logits.resize(kMost * V);
    int64_t first = 0, count = 0;  // frames [first, first + count) hold logits for the current prediction
    auto fill = [&](int64_t t0, int64_t rows) {
        for (int64_t r = 0; r < rows; ++r) {
            const float* f = encProj + (t0 + r) * joint_;
            float* h = hid.data() + r * joint_;
            for (int j = 0; j < joint_; ++j) {
                const float z = f[j] + s.predProj[j];
                h[j] = act_ == Act::Relu ? std::max(z, 0.0f) : act_ == Act::Tanh ? std::tanh(z) : sigmoid(z);
            }
        }
        jointOut_.forward(hid.data(), rows, logits.data(), pool);
        first = t0;
        count = rows;
    };
    for (int64_t t = 0; t < n; ++t) {
        for (int sym = 0; sym < maxSymbols_; ++sym) {
            if (static_cast<int>(s.tokens.size()) >= maxTokens) return;
            if (t < first || t >= first + count) {
                if (count > 0) ahead = std::min(kMost, 2 * ahead);
                fill(t, std::min(ahead, n - t));
            }
            const float* l = logits.data() + (t - first) * V;
            int best = 0;
            for (int k = 1; k <= blank_; ++k)
                if (l[k] > l[best]) best = k;
            if (best == blank_) break;
            s.tokens.push_back(best);
            step(s, best, pool);
            count = 0;  // the prediction changed
            ahead = std::max<int64_t>(1, ahead / 2);
        }
    }
}

}  // namespace orvella::asr
