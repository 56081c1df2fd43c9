// Compiled with -O3 so that the loops over lanes become vector code. The loops are built three
// times, for any CPU, for AVX2 with FMA and F16C (eight lanes) and for AVX-512 (sixteen lanes), and
// the copy is chosen at each call from the instruction set the runtime's one dispatch module allows
// (rt::cpu, which ORVELLA_CPU_TARGET and tests cap).
#include "Attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

#include "runtime/common/CpuTarget.h"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#define ORVELLA_AVX2_COPY 1
#else
#define ORVELLA_AVX2_COPY 0
#endif

namespace orvella::lm {
namespace {

// Where a KV head's keys or values are: runs of `block` positions (all in one when 0), a run of
// every head per block.
struct Rows {
    const Half* const* table;
    int64_t kvHeads, headDim, block;

    const Half* at(int64_t g, int64_t t) const {
        if (block == 0) return table[g] + t * headDim;
        return table[(t / block) * kvHeads + g] + (t % block) * headDim;
    }
    // The positions from t on (before T) in t's run.
    int64_t run(int64_t t, int64_t T) const { return block == 0 ? T - t : std::min(T, (t / block + 1) * block) - t; }
};

#define ORVELLA_F16C 0
#define ORVELLA_LANES 8
namespace plain {
#include "AttentionLoops.inc"
}  // namespace plain
#undef ORVELLA_F16C

#if ORVELLA_AVX2_COPY
#pragma GCC push_options
#pragma GCC target("avx2,fma,f16c")
#define ORVELLA_F16C 1
namespace avx2 {
#include "AttentionLoops.inc"
}  // namespace avx2
#undef ORVELLA_F16C
#pragma GCC pop_options
#undef ORVELLA_LANES

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma,f16c")
#define ORVELLA_F16C 1
#define ORVELLA_LANES 16
namespace avx512 {
#include "AttentionLoops.inc"
}  // namespace avx512
#undef ORVELLA_LANES
#undef ORVELLA_F16C
#pragma GCC pop_options

// 0: plain, 1: AVX2, 2: AVX-512.
int best() {
    const rt::cpu::Features f = rt::cpu::usable();
    return f.avx512 ? 2 : f.avx2 ? 1 : 0;
}
#else
#undef ORVELLA_LANES
#endif

void attendRange(const AttentionShape& s, const float* q, const Half* const* keys, const Half* const* values,
                 float* out, int64_t begin, int64_t end, LoopCopy copy) {
#if ORVELLA_AVX2_COPY
    if (copy == LoopCopy::Best) switch (best()) {
            case 2: return avx512::attendRange(s, q, keys, values, out, begin, end);
            case 1: return avx2::attendRange(s, q, keys, values, out, begin, end);
        }
#endif
    plain::attendRange(s, q, keys, values, out, begin, end);
}

// The copy's prefill loops and its positions per unit (its tiles differ), chosen once per call.
struct Prefill {
    decltype(&plain::prefillRange) range = plain::prefillRange;
    int64_t positions = 0;
};

Prefill prefillCopy(int64_t rep, LoopCopy copy) {
#if ORVELLA_AVX2_COPY
    if (copy == LoopCopy::Best) switch (best()) {
            case 2: return {avx512::prefillRange, avx512::prefillPositions(rep)};
            case 1: return {avx2::prefillRange, avx2::prefillPositions(rep)};
        }
#endif
    return {plain::prefillRange, plain::prefillPositions(rep)};
}

}  // namespace

void toHalf(const float* src, Half* dst, int64_t n, LoopCopy copy) {
#if ORVELLA_AVX2_COPY
    if (copy == LoopCopy::Best) switch (best()) {
            case 2: return avx512::toHalf(src, dst, n);
            case 1: return avx2::toHalf(src, dst, n);
        }
#endif
    plain::toHalf(src, dst, n);
}

void swiglu(float* gate, const float* up, int64_t n) {
#if ORVELLA_AVX2_COPY
    switch (best()) {
        case 2: return avx512::swiglu(gate, up, n);
        case 1: return avx2::swiglu(gate, up, n);
    }
#endif
    plain::swiglu(gate, up, n);
}

void rmsNorm(const float* x, const float* w, float* y, int64_t n, int64_t dim, float eps) {
#if ORVELLA_AVX2_COPY
    switch (best()) {
        case 2: return avx512::rmsNorm(x, w, y, n, dim, eps);
        case 1: return avx2::rmsNorm(x, w, y, n, dim, eps);
    }
#endif
    plain::rmsNorm(x, w, y, n, dim, eps);
}

float fromHalf(Half h) { return plain::halfToFloat(h); }

float expNonPositive(float x) { return plain::expNonPositiveInline(x); }

void attention(const AttentionShape& s, const float* q, const Half* const* keys, const Half* const* values,
               float* out, rt::ThreadPool* pool, LoopCopy copy, const std::function<void(int64_t, int64_t)>& prepare) {
    if (s.n == 1) {
        // Decoding, the query heads of one KV group form one unit of work, so that they share one pass
        // over its keys and values instead of each streaming them from memory.
        const int64_t rep = s.heads / s.kvHeads;
        auto work = [&](int64_t begin, int64_t end) {
            if (prepare) prepare(begin, end);
            attendRange(s, q, keys, values, out, begin * rep, end * rep, copy);
        };
        if (pool)
            pool->parallelFor(s.kvHeads, work);
        else
            work(0, s.kvHeads);
        return;
    }
    // Prefilling, a unit is a group's query heads at a run of positions, which share each widened key
    // and value. Units late in the prompt see more positions, so the threads take them one at a time.
    // The groups are prepared first, as a job of their own.
    if (prepare) {
        if (pool)
            pool->parallelFor(s.kvHeads, prepare);
        else
            prepare(0, s.kvHeads);
    }
    const Prefill p = prefillCopy(s.heads / s.kvHeads, copy);
    const int64_t units = s.kvHeads * ((s.n + p.positions - 1) / p.positions);
    auto work = [&](int64_t begin, int64_t end) { p.range(s, q, keys, values, out, begin, end, p.positions); };
    if (pool)
        pool->parallelFor(units, work, 1, 1);
    else
        work(0, units);
}

}  // namespace orvella::lm
