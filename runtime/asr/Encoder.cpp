#include "Encoder.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace orvella::asr {
namespace {

// Input range a stride-2, kernel-3 stage reads for outputs [lo, hi), clipped to [0, in).
std::pair<int64_t, int64_t> stageInput(int64_t lo, int64_t hi, int64_t in, int padL) {
    if (hi <= lo) return {0, 0};
    return {std::max<int64_t>(0, 2 * lo - padL), std::min<int64_t>(in, 2 * hi - padL + 1)};
}

// Frames of a stage's output that depend only on the first `in` inputs.
int64_t stageFinal(int64_t in, int padL) {
    // Output t reads inputs up to 2t - padL + 2.
    const int64_t top = in - 1 + padL - 2;
    return top < 0 ? 0 : top / 2 + 1;
}

// Work buffers of the calling thread, kept from call to call: the layers of a decode ask for the
// same sizes again, so their pages are neither zeroed nor faulted in anew.
std::vector<float>& sized(std::vector<float>& buf, int64_t size) {
    buf.resize(static_cast<std::size_t>(size));
    return buf;
}

constexpr Linear::Epilogue kResidual{Linear::Epilogue::Act::None, true, 1.0f};

// The opening of the attention and convolution modules: x's n rows normalised into the calling
// thread's buffer, which is returned (the module reuses it), and projected into `out`.
std::vector<float>& normAndProject(const float* x, int64_t n, int64_t d, const std::vector<float>& normW,
                                   const std::vector<float>& normB, const Linear& proj, float* out,
                                   rt::ThreadPool* pool) {
    thread_local std::vector<float> hKept;
    std::vector<float>& h = sized(hKept, n * d);
    pool->parallelFor(n, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) layerNorm(x + t * d, normW.data(), normB.data(), d, h.data() + t * d);
    });
    proj.forward(h.data(), n, out, pool);
    return h;
}

}  // namespace

Encoder::Encoder(const ModelConfig& c, const Weights& w)
    : d_(c.dModel), heads_(c.heads), dk_(c.dModel / c.heads), ff_(c.ffHidden), kernel_(c.convKernel),
      chunk_(c.chunk()), leftChunks_(c.leftChunks()), channels_(c.subChannels), feats_(c.features),
      causal_(c.causalDownsampling), xscale_(c.xscaling) {
    padL_ = causal_ ? 2 : 1;
    f1_ = static_cast<int>(stageLength(feats_, causal_));
    f2_ = static_cast<int>(stageLength(f1_, causal_));
    f3_ = static_cast<int>(stageLength(f2_, causal_));
    const int64_t C = channels_;
    const std::string pre = "encoder.pre_encode.";
    // Tap-major, so that a tap is one pass over the channels.
    auto taps = [&](const std::string& name) {
        const std::vector<float> src = w.floats(name, {C, 3, 3, 1});
        std::vector<float> out(src.size());
        for (int64_t c = 0; c < C; ++c)
            for (int k = 0; k < 9; ++k) out[k * C + c] = src[c * 9 + k];
        return out;
    };
    conv0W_ = taps(pre + "conv.0.weight");
    conv0B_ = w.floats(pre + "conv.0.bias", {C});
    dw1W_ = taps(pre + "conv.2.weight");
    dw1B_ = w.floats(pre + "conv.2.bias", {C});
    pw1Sub_ = w.linear(pre + "conv.3", C, C, true, {C, 1, 1, C});
    dw2W_ = taps(pre + "conv.5.weight");
    dw2B_ = w.floats(pre + "conv.5.bias", {C});
    pw2Sub_ = w.linear(pre + "conv.6", C, C, true, {C, 1, 1, C});
    outSub_ = w.linear(pre + "out", d_, C * f3_, true);

    relMin_ = -(chunk_ - 1);
    relMax_ = static_cast<int64_t>(leftChunks_) * chunk_ + chunk_ - 1;
    const int64_t nRel = relMax_ - relMin_ + 1;
    // Sinusoid table of the relative distances attention can see.
    std::vector<float> pe(static_cast<std::size_t>(nRel) * d_);
    for (int64_t r = 0; r < nRel; ++r) {
        const double rel = static_cast<double>(relMin_ + r);
        for (int k = 0; k < d_; k += 2) {
            const double freq = std::exp(-static_cast<double>(k) * std::log(10000.0) / d_);
            pe[r * d_ + k] = static_cast<float>(std::sin(rel * freq));
            pe[r * d_ + k + 1] = static_cast<float>(std::cos(rel * freq));
        }
    }

    const bool bias = c.useBias;
    for (int i = 0; i < c.layers; ++i) {
        const std::string p = "encoder.layers." + std::to_string(i) + ".";
        Layer L;
        auto norm = [&](const std::string& n, std::vector<float>& W, std::vector<float>& B) {
            W = w.floats(p + n + ".weight", {d_});
            B = w.floats(p + n + ".bias", {d_});
        };
        norm("norm_feed_forward1", L.normFf1W, L.normFf1B);
        norm("norm_self_att", L.normAttW, L.normAttB);
        norm("norm_conv", L.normConvW, L.normConvB);
        norm("norm_feed_forward2", L.normFf2W, L.normFf2B);
        norm("norm_out", L.normOutW, L.normOutB);
        L.ff1a = w.linear(p + "feed_forward1.linear1", ff_, d_, bias);
        L.ff1b = w.linear(p + "feed_forward1.linear2", d_, ff_, bias);
        L.ff2a = w.linear(p + "feed_forward2.linear1", ff_, d_, bias);
        L.ff2b = w.linear(p + "feed_forward2.linear2", d_, ff_, bias);

        auto q = w.rowsOf(p + "self_attn.linear_q.weight", d_, d_);
        auto k = w.rowsOf(p + "self_attn.linear_k.weight", d_, d_);
        auto v = w.rowsOf(p + "self_attn.linear_v.weight", d_, d_);
        std::vector<float> qkvBias;
        if (bias) {
            for (const char* n : {"linear_q", "linear_k", "linear_v"}) {
                auto b = w.floats(p + "self_attn." + n + ".bias", {d_});
                qkvBias.insert(qkvBias.end(), b.begin(), b.end());
            }
        }
        const int64_t d = d_;
        L.qkv = Linear(
            3 * d, d,
            [&](int64_t r, float* o) { r < d ? q(r, o) : r < 2 * d ? k(r - d, o) : v(r - 2 * d, o); },
            std::move(qkvBias), w.pool());
        L.out = w.linear(p + "self_attn.linear_out", d_, d_, bias);
        L.biasU = w.floats(p + "self_attn.pos_bias_u", {heads_, dk_});
        L.biasV = w.floats(p + "self_attn.pos_bias_v", {heads_, dk_});
        Linear posProj = w.linear(p + "self_attn.linear_pos", d_, d_, false);
        L.pos.resize(pe.size());
        posProj.forward(pe.data(), nRel, L.pos.data(), nullptr);

        L.pw1 = w.linear(p + "conv.pointwise_conv1", 2 * d, d, bias, {2 * d, 1, d});
        // Stored tap-major ([kernel][d]) so that a tap is one pass over the channels.
        const std::vector<float> dw = w.floats(p + "conv.depthwise_conv.weight", {d, kernel_, 1});
        L.dw.resize(dw.size());
        for (int64_t c = 0; c < d; ++c)
            for (int k = 0; k < kernel_; ++k) L.dw[k * d + c] = dw[c * kernel_ + k];
        if (bias) L.dwBias = w.floats(p + "conv.depthwise_conv.bias", {d});
        L.convNormW = w.floats(p + "conv.batch_norm.weight", {d});
        L.convNormB = w.floats(p + "conv.batch_norm.bias", {d});
        L.pw2 = w.linear(p + "conv.pointwise_conv2", d, d, bias, {d, 1, d});
        layers_.push_back(std::move(L));
    }
}

EncoderState Encoder::initialState() const {
    EncoderState s;
    reset(s);
    return s;
}

void Encoder::reset(EncoderState& s) const {
    s.pos = 0;
    s.mark = -1;
    s.layers.resize(layers_.size());
    for (auto& l : s.layers) {
        l.kvBase = 0;
        l.frames = 0;
        l.conv.assign(static_cast<std::size_t>(kernel_ - 1) * d_, 0.0f);
    }
}

int64_t Encoder::framesFor(int64_t mel) const {
    int64_t t = mel;
    for (int i = 0; i < 3; ++i) t = stageLength(t, causal_);
    return t;
}

std::pair<int64_t, int64_t> Encoder::melRange(int64_t a, int64_t b, int64_t mel) const {
    const int64_t l1 = stageLength(mel, causal_), l2 = stageLength(l1, causal_);
    auto r2 = stageInput(a, b, l2, padL_);
    auto r1 = stageInput(r2.first, r2.second, l1, padL_);
    return stageInput(r1.first, r1.second, mel, padL_);
}

int64_t Encoder::finalFrames(int64_t finalMel) const {
    return stageFinal(stageFinal(stageFinal(finalMel, padL_), padL_), padL_);
}

void Encoder::subsample(const float* feats, int64_t m0, int64_t mel, int64_t a, int64_t b, float* out,
                        rt::ThreadPool* pool) const {
    if (b <= a) return;
    const int64_t C = channels_;
    const int64_t l1 = stageLength(mel, causal_), l2 = stageLength(l1, causal_);
    const auto r2 = stageInput(a, b, l2, padL_);
    const auto r1 = stageInput(r2.first, r2.second, l1, padL_);
    const int padL = padL_;

    // Stage 1: full 3x3 convolution of the one-channel image, then ReLU. Layout [t][f][c].
    const int64_t n1 = r1.second - r1.first;
    thread_local std::vector<float> a1Kept;
    std::vector<float>& a1 = sized(a1Kept, n1 * f1_ * C);
    pool->parallelFor(n1, [&](int64_t t0, int64_t t1) {
        for (int64_t ti = t0; ti < t1; ++ti) {
            const int64_t t = r1.first + ti;
            for (int f = 0; f < f1_; ++f) {
                float* o = a1.data() + (ti * f1_ + f) * C;
                // The nine taps' inputs, zero outside the image, weigh the taps' rows of channels.
                float in[9];
                for (int kt = 0; kt < 3; ++kt) {
                    const int64_t it = 2 * t - padL + kt;
                    for (int kf = 0; kf < 3; ++kf) {
                        const int64_t iff = 2 * f - padL + kf;
                        const bool inside = it >= 0 && it < mel && iff >= 0 && iff < feats_;
                        in[kt * 3 + kf] = inside ? feats[(it - m0) * feats_ + iff] : 0.0f;
                    }
                }
                std::copy_n(conv0B_.data(), C, o);
                axpyRows(in, conv0W_.data(), C, 9, C, o);
                for (int64_t c = 0; c < C; ++c) o[c] = std::max(o[c], 0.0f);
            }
        }
    });

    // Depthwise stride-2 convolution, pointwise convolution, ReLU.
    thread_local std::vector<float> dwKept;
    auto stage = [&](const std::vector<float>& in, int64_t inFirst, int64_t inLen, int fin, int64_t lo, int64_t hi,
                     int fout, const std::vector<float>& dwW, const std::vector<float>& dwB, const Linear& pw,
                     std::vector<float>& res) {
        const int64_t n = hi - lo;
        std::vector<float>& dwOut = sized(dwKept, n * fout * C);
        pool->parallelFor(n, [&](int64_t t0, int64_t t1) {
            for (int64_t ti = t0; ti < t1; ++ti) {
                const int64_t t = lo + ti;
                for (int f = 0; f < fout; ++f) {
                    float* o = dwOut.data() + (ti * fout + f) * C;
                    const float *w[9], *x[9];  // the taps inside the image
                    int taps = 0;
                    for (int kt = 0; kt < 3; ++kt) {
                        const int64_t it = 2 * t - padL + kt;
                        if (it < 0 || it >= inLen) continue;
                        for (int kf = 0; kf < 3; ++kf) {
                            const int64_t iff = 2 * f - padL + kf;
                            if (iff < 0 || iff >= fin) continue;
                            w[taps] = dwW.data() + (kt * 3 + kf) * C;
                            x[taps++] = in.data() + ((it - inFirst) * fin + iff) * C;
                        }
                    }
                    std::copy_n(dwB.data(), C, o);
                    mulAddTaps(w, x, taps, C, o);
                }
            }
        });
        sized(res, n * fout * C);
        pw.forward(dwOut.data(), n * fout, res.data(), pool, {Linear::Epilogue::Act::Relu});
    };
    thread_local std::vector<float> a2Kept, a3Kept;
    std::vector<float>&a2 = a2Kept, &a3 = a3Kept;
    stage(a1, r1.first, l1, f1_, r2.first, r2.second, f2_, dw1W_, dw1B_, pw1Sub_, a2);
    stage(a2, r2.first, l2, f2_, a, b, f3_, dw2W_, dw2B_, pw2Sub_, a3);

    // Flatten channel-major (c * F' + f) and project.
    const int64_t n = b - a;
    thread_local std::vector<float> flatKept;
    std::vector<float>& flat = sized(flatKept, n * C * f3_);
    pool->parallelFor(n, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t)
            for (int f = 0; f < f3_; ++f)
                for (int64_t c = 0; c < C; ++c) flat[(t * C + c) * f3_ + f] = a3[(t * f3_ + f) * C + c];
    });
    outSub_.forward(flat.data(), n, out, pool);
}

void Encoder::feedForward(const Layer& L, bool second, float* x, int64_t n, rt::ThreadPool* pool,
                          const Layer* pending) const {
    const auto& nw = second ? L.normFf2W : L.normFf1W;
    const auto& nb = second ? L.normFf2B : L.normFf1B;
    const Linear& a = second ? L.ff2a : L.ff1a;
    const Linear& b = second ? L.ff2b : L.ff1b;
    thread_local std::vector<float> hKept;
    std::vector<float>& h = sized(hKept, n * d_);
    thread_local std::vector<float> uKept;
    std::vector<float>& u = sized(uKept, n * ff_);
    pool->parallelFor(n, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            float* xt = x + t * d_;
            float* ht = h.data() + t * d_;
            if (pending) {
                layerNorm(xt, pending->normOutW.data(), pending->normOutB.data(), d_, ht);
                std::copy_n(ht, d_, xt);
            }
            layerNorm(xt, nw.data(), nb.data(), d_, ht);
        }
    });
    a.forward(h.data(), n, u.data(), pool, {Linear::Epilogue::Act::Silu});
    b.forward(u.data(), n, x, pool, {Linear::Epilogue::Act::None, true, 0.5f});
}

void Encoder::attention(const Layer& L, EncoderState::Layer& S, int64_t s, float* x, int64_t n,
                        rt::ThreadPool* pool, int64_t mark) const {
    const int64_t d = d_, ld = 3 * d;
    // This block's projections go after the cached frames' (no zeroing, and no regrowth once the
    // cache has reached its working size).
    if (const std::size_t want = (S.frames + n) * ld; S.qkv.size() < want) {
        // Each first touch of a small page is a fault (measured 5 ms per layer for a growth to
        // 139 frames), and a cache that grows call by call would fault its whole copy each time.
        constexpr std::size_t kPage = (std::size_t{2} << 20) / sizeof(float);
        if (S.qkv.capacity() < want) S.qkv.reserve((want + kPage - 1) / kPage * kPage);
        S.qkv.resize(want);
    }
    float* qkv = S.qkv.data() + S.frames * ld;
    std::vector<float>& h = normAndProject(x, n, d, L.normAttW, L.normAttB, L.qkv, qkv, pool);
    S.frames += n;
    const int64_t end = s + n;
    const float scale = 1.0f / std::sqrt(static_cast<float>(dk_));
    pool->parallelFor(n * heads_, [&](int64_t j0, int64_t j1) {
        std::vector<float> qu(dk_), qv(dk_), score;
        for (int64_t job = j0; job < j1; ++job) {
            // Jobs of one head in a row: its slices of the keys, values and positions stay in cache.
            const int64_t t = job % n;
            const int hd = static_cast<int>(job / n);
            const int64_t i = s + t;  // global query frame
            const int64_t ci = i / chunk_;
            const int64_t lo = std::max<int64_t>(0, (ci - leftChunks_) * chunk_);
            const int64_t hi = std::min<int64_t>(end, (ci + 1) * chunk_);
            const float* q = qkv + t * ld + hd * dk_;
            for (int e = 0; e < dk_; ++e) {
                qu[e] = q[e] + L.biasU[hd * dk_ + e];
                qv[e] = q[e] + L.biasV[hd * dk_ + e];
            }
            score.resize(hi - lo);
            // Keys from lo on; their relative positions i - j run backwards.
            const float* keys = S.qkv.data() + (lo - S.kvBase) * ld + d + hd * dk_;  // values d further
            dot2Rows(qu.data(), keys, ld, qv.data(),
                     L.pos.data() + (i - lo - relMin_) * d + hd * dk_, -d, hi - lo, dk_, score.data());
            float mx = -INFINITY;
            for (auto& v : score) mx = std::max(mx, v *= scale);
            float sum = 0.0f;
            for (auto& v : score) sum += (v = std::exp(v - mx));
            for (auto& v : score) v /= sum;
            float* o = h.data() + t * d + hd * dk_;
            std::fill_n(o, dk_, 0.0f);
            axpyRows(score.data(), keys + d, ld, hi - lo, dk_, o);
        }
    });
    L.out.forward(h.data(), n, x, pool, kResidual);

    // Keep the keys the next chunk, or the mark, can still see. Frames no longer seen are dropped
    // only once they outnumber the rest, so that the move costs little per call.
    int64_t keepFrom = (end / chunk_ - leftChunks_) * chunk_;
    if (mark >= 0) keepFrom = std::min(keepFrom, (mark / chunk_ - leftChunks_) * chunk_);
    const int64_t drop = keepFrom - S.kvBase;
    if (drop > 0 && drop >= end - keepFrom) {
        // Keys and values only: no later block reads these frames' queries. The kept frames are no
        // more than the dropped ones, so the rows moved and their new places do not overlap.
        pool->parallelFor(S.frames - drop, [&](int64_t f0, int64_t f1) {
            for (int64_t f = f0; f < f1; ++f)
                std::copy_n(S.qkv.data() + (f + drop) * ld + d, 2 * d, S.qkv.data() + f * ld + d);
        });
        S.frames -= drop;
        S.kvBase = keepFrom;
    }
}

void Encoder::convolution(const Layer& L, EncoderState::Layer& S, int64_t s, float* x, int64_t n,
                          rt::ThreadPool* pool, int64_t mark) const {
    const int64_t d = d_;
    const int64_t past = kernel_ - 1;
    thread_local std::vector<float> uKept;
    std::vector<float>& u = sized(uKept, n * 2 * d);
    std::vector<float>& h = normAndProject(x, n, d, L.normConvW, L.normConvB, L.pw1, u.data(), pool);
    // GLU into a buffer that starts with the cached past inputs.
    thread_local std::vector<float> gKept;
    std::vector<float>& g = sized(gKept, (past + n) * d);
    std::copy(S.conv.begin(), S.conv.end(), g.begin());
    pool->parallelFor(n, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) glu(u.data() + t * 2 * d, u.data() + t * 2 * d + d, g.data() + (past + t) * d, d);
    });
    pool->parallelFor(n, [&](int64_t t0, int64_t t1) {
        std::vector<float> acc(d);
        std::vector<const float*> w(kernel_), in(kernel_);
        for (int k = 0; k < kernel_; ++k) w[k] = L.dw.data() + k * d;
        for (int64_t t = t0; t < t1; ++t) {
            if (L.dwBias.empty()) std::fill(acc.begin(), acc.end(), 0.0f);
            else std::copy(L.dwBias.begin(), L.dwBias.end(), acc.begin());
            for (int k = 0; k < kernel_; ++k) in[k] = g.data() + (t + k) * d;
            mulAddTaps(w.data(), in.data(), kernel_, d, acc.data());
            float* o = h.data() + t * d;
            layerNorm(acc.data(), L.convNormW.data(), L.convNormB.data(), d, o);
            siluInPlace(o, d);
        }
    });
    if (mark >= s && mark <= s + n)
        S.convAtMark.assign(g.begin() + (mark - s) * d, g.begin() + (mark - s + past) * d);
    std::copy(g.end() - past * d, g.end(), S.conv.begin());
    L.pw2.forward(h.data(), n, x, pool, kResidual);
}

void Encoder::forward(EncoderState& state, float* x, int64_t n, rt::ThreadPool* pool, int64_t markAt) const {
    if (n <= 0) return;
    if (xscale_) {
        const float sc = std::sqrt(static_cast<float>(d_));
        for (int64_t i = 0; i < n * d_; ++i) x[i] *= sc;
    }
    const int64_t s = state.pos;
    if (markAt >= s && markAt <= s + n) state.mark = markAt;
    for (std::size_t li = 0; li < layers_.size(); ++li) {
        const Layer& L = layers_[li];
        EncoderState::Layer& S = state.layers[li];
        feedForward(L, false, x, n, pool, li > 0 ? &layers_[li - 1] : nullptr);
        attention(L, S, s, x, n, pool, state.mark);
        convolution(L, S, s, x, n, pool, state.mark);
        feedForward(L, true, x, n, pool);
    }
    // The last layer's output norm (the others' ride along with the next layer's first norm).
    if (!layers_.empty()) {
        const Layer& last = layers_.back();
        pool->parallelFor(n, [&](int64_t t0, int64_t t1) {
            std::vector<float> o(d_);
            for (int64_t t = t0; t < t1; ++t) {
                layerNorm(x + t * d_, last.normOutW.data(), last.normOutB.data(), d_, o.data());
                std::copy(o.begin(), o.end(), x + t * d_);
            }
        });
    }
    state.pos = s + n;
}

void Encoder::rewind(EncoderState& state) const {
    if (state.mark < 0) return;
    if (state.mark < state.pos) {
        for (auto& S : state.layers) {
            S.frames = state.mark - S.kvBase;
            S.conv.swap(S.convAtMark);
        }
        state.pos = state.mark;
    }
    state.mark = -1;
}

}  // namespace orvella::asr
