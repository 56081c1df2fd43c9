#pragma once
// Causal grouped-query attention over a key-value cache, and the decoder's other vectorised loops.
#include <cstdint>
#include <functional>

#include "runtime/common/ThreadPool.h"

namespace orvella::lm {

struct AttentionShape {
    int64_t heads = 0;    // query heads
    int64_t kvHeads = 0;  // query head h reads KV head h / (heads / kvHeads)
    int64_t headDim = 0;
    int64_t offset = 0;   // positions cached before the n new ones
    int64_t n = 0;        // new positions (queries)
    int64_t blockPositions = 0;  // positions per block of the cache, a multiple of 32; 0: one block
};

// Which build of the loops runs: the best the CPU allows, or the one for any CPU (for tests).
enum class LoopCopy { Best, Plain };

// The key-value cache holds IEEE half floats: decoding reads the whole cache for every token, and
// half the bytes is half that time. Values are clamped to the half range.
using Half = uint16_t;
void toHalf(const float* src, Half* dst, int64_t n, LoopCopy copy = LoopCopy::Best);
float fromHalf(Half h);

// q and out: [n][heads * headDim]. keys[b * kvHeads + g] and values[b * kvHeads + g]: block b of KV
// head g, [blockPositions][headDim] (with one block, [offset + n][headDim]).
// Query i sees positions 0 .. offset + i. Scale 1/sqrt(headDim), softmax in float32.
// prepare(g0, g1), if given, runs once per KV head before that head is attended: decoding (n == 1)
// inside the attention's job, on the thread that attends the head, so that the caller's per-head
// work (norms, rotary positions, the new cache entries) is spread over the threads with the
// attention instead of running on the caller alone; for a prompt as a job of its own before it.
void attention(const AttentionShape& shape, const float* q, const Half* const* keys, const Half* const* values,
               float* out, rt::ThreadPool* pool, LoopCopy copy = LoopCopy::Best,
               const std::function<void(int64_t, int64_t)>& prepare = {});

// y = x / rms(x) * w over n rows of `dim` (y may be x); the mean square is summed in double.
void rmsNorm(const float* x, const float* w, float* y, int64_t n, int64_t dim, float eps);

// gate = silu(gate) * up, elementwise.
void swiglu(float* gate, const float* up, int64_t n);

// e^x for x <= 0, to about 2 ulp; what the softmax uses (vectorises, unlike std::exp).
float expNonPositive(float x);

}  // namespace orvella::lm
