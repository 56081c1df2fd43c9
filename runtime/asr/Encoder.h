#pragma once
// FastConformer encoder: causal depthwise-striding subsampling (x8), relative positions, conformer
// layers with chunked-limited attention and causal convolutions. It runs over blocks of frames and
// carries, per layer, the keys and values of the visible left chunks and the convolution's past
// inputs, so that a block beginning on a chunk boundary gives exactly the frames a pass over the
// whole sequence gives.
#include <cstdint>
#include <utility>
#include <vector>

#include "Linear.h"
#include "ModelConfig.h"
#include "ThreadPool.h"
#include "Weights.h"

namespace orvella::asr {

struct EncoderState {
    struct Layer {
        int64_t kvBase = 0;  // global frame of the first cached frame
        int64_t frames = 0;  // cached frames
        // Their projections, frames x 3d (queries, keys, values) as the product writes them: the
        // product of a block writes straight into the cache. Only grows, in whole 2 MiB pages;
        // frames says what is held.
        std::vector<float, LargePages<float>> qkv;
        std::vector<float> conv;  // the convolution's last kernel-1 inputs (frames x d), zero at the start
        std::vector<float> convAtMark;  // conv as it was at frame `mark`
    };
    int64_t pos = 0;   // frames consumed so far
    int64_t mark = -1;  // the frame rewind() goes back to (-1: none)
    std::vector<Layer> layers;
};

class Encoder {
public:
    Encoder(const ModelConfig& config, const Weights& w);

    EncoderState initialState() const;
    // The initial state in s, keeping the memory s holds (its pages are already there).
    void reset(EncoderState& s) const;

    // Encoder frames of a sequence of `mel` valid feature frames.
    int64_t framesFor(int64_t mel) const;
    // Feature frames that encoder frames [a, b) read, given `mel` valid frames.
    std::pair<int64_t, int64_t> melRange(int64_t a, int64_t b, int64_t mel) const;
    // Encoder frames that depend only on the first `finalMel` feature frames.
    int64_t finalFrames(int64_t finalMel) const;

    // Subsampled frames [a, b) (out: (b - a) x d). `feats` holds feature frames [m0, m0 + rows) and
    // must cover melRange(a, b, mel).
    void subsample(const float* feats, int64_t m0, int64_t mel, int64_t a, int64_t b, float* out,
                   rt::ThreadPool* pool) const;

    // Runs the conformer layers over n frames starting at state.pos (x: n x d, in place) and
    // advances the state. Continuing later is exact only from a chunk boundary. With markAt in
    // [pos, pos + n], rewind() can later take the state back to frame markAt: the keys that frame
    // needs are kept until then (through later calls too), so going back copies none of them.
    void forward(EncoderState& state, float* x, int64_t n, rt::ThreadPool* pool, int64_t markAt = -1) const;
    // Back to the state at the mark, if one is set.
    void rewind(EncoderState& state) const;

    int dModel() const { return d_; }

private:
    struct Layer {
        std::vector<float> normFf1W, normFf1B, normAttW, normAttB, normConvW, normConvB, normFf2W, normFf2B,
            normOutW, normOutB;
        Linear ff1a, ff1b, ff2a, ff2b;
        Linear qkv, out;
        std::vector<float> biasU, biasV;  // heads x dk
        std::vector<float> pos;           // relative positions [relMin, relMax] x d, already projected
        Linear pw1, pw2;
        std::vector<float> dw, dwBias;    // kernel x d
        std::vector<float> convNormW, convNormB;
    };
    // pending: the layer before, whose output norm is applied to x in the same pass.
    void feedForward(const Layer& L, bool second, float* x, int64_t n, rt::ThreadPool* pool,
                     const Layer* pending = nullptr) const;
    void attention(const Layer& L, EncoderState::Layer& S, int64_t s, float* x, int64_t n, rt::ThreadPool* pool,
                   int64_t mark) const;
    void convolution(const Layer& L, EncoderState::Layer& S, int64_t s, float* x, int64_t n, rt::ThreadPool* pool,
                     int64_t mark) const;

    int d_, heads_, dk_, ff_, kernel_, chunk_, leftChunks_, channels_, feats_, f1_, f2_, f3_, padL_;
    bool causal_, xscale_;
    int64_t relMin_, relMax_;
    std::vector<float> conv0W_, conv0B_, dw1W_, dw1B_, dw2W_, dw2B_;  // weights [kt][kf][c]
    Linear pw1Sub_, pw2Sub_, outSub_;
    std::vector<Layer> layers_;
};

}  // namespace orvella::asr
