// Products of 4-bit weights with many tokens (prefill) on AVX2, compiled once per instruction set
// and chosen at run time (Highway); other targets report that they have no such kernel.
//
// Each token's x is rounded to int8 once, per span of 32 columns, with one float step per span
// (max |x| / 127). The codes (0..15, unsigned) multiply into it with vpmaddubsw; per row, token and
// span one float factor (scale * step) weighs the integer sum, and bias meets the span's exact float
// sum of x in the same pass. The rounding of x depends only on that token's own values, so a prompt
// gives the same products however it is split into chunks.
//
// Tiles of 8 rows by up to 8 tokens. A tile's codes are unpacked once per block of tokens, one
// vector per 4 columns holding those columns of all 8 rows, so each vpmaddubsw meets 4 columns of
// x broadcast to every row and leaves each row's sums in its own lanes: no shuffles to gather them.
// A span's eight products add up in int16 (each lane at most 8 * 2 * 15 * 127 = 30480) before one
// widening to int32.
//
// Why int8 here: without VNNI, float FMA on dequantised weights (sgemm) was the alternative; one
// vpmaddubsw does 32 multiply-adds where an FMA does 8. The error one rounding of x adds (half a
// step, 1/254 of the span's largest |x|, on each element) is several times smaller than what the
// 4-bit codes themselves (1/15 of a group's range) already carry against the float model.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "KernelsInternal.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "KernelsPrefill.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "KernelsAvx2-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orvella::rt::simd {
namespace HWY_NAMESPACE {

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2

constexpr int64_t kSpan = 32;   // columns per step of x
constexpr int kQuads = kSpan / 4;  // vectors of 4 columns by 8 rows per span
constexpr int kRows = 8;           // rows per tile: one int32 lane each
constexpr int kTokens = 8;         // tokens per tile
// Tokens per pass over the weights: x of 4 MiB of them is read from the shared cache while a tile's
// weights, unpacked once per pass, stay in the core's.
constexpr int64_t kXBlockBytes = 4 << 20;

// x of all tokens, laid out for the kernel: per group of kTokens tokens, span by span, each token's
// 32 codes in column order, and its step and exact sum of x for that span.
struct PrefillX {
    int64_t spans = 0;
    int8_t* q = nullptr;     // [token groups][spans][kTokens][32]
    float* step = nullptr;   // [token groups][spans][kTokens][2]

    int64_t index(int64_t t, int64_t s) const { return ((t / kTokens) * spans + s) * kTokens + t % kTokens; }
    const int8_t* codes(int64_t t, int64_t s) const { return q + index(t, s) * kSpan; }
    const float* steps(int64_t t, int64_t s) const { return step + index(t, s) * 2; }
};

// 32 floats rounded to int8 with the given inverse step, in column order.
HWY_INLINE __m256i RoundSpan(const float* x, __m256 inv) {
    __m256i q[4];
    for (int i = 0; i < 4; ++i) q[i] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + 8 * i), inv));
    // Packing interleaves the 128-bit halves; the permutation puts the dwords back in column order.
    const __m256i p = _mm256_packs_epi16(_mm256_packs_epi32(q[0], q[1]), _mm256_packs_epi32(q[2], q[3]));
    return _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// The largest |x| of n floats and their sum, in one pass.
HWY_INLINE float MaxAbsAndSum(const float* x, int64_t n, float& sum) {
    const __m256 signBit = _mm256_set1_ps(-0.0f);
    __m256 m = _mm256_setzero_ps(), s = _mm256_setzero_ps();
    for (int64_t i = 0; i < n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        m = _mm256_max_ps(m, _mm256_andnot_ps(signBit, v));
        s = _mm256_add_ps(s, v);
    }
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    sum = _mm_cvtss_f32(_mm_add_ss(h, _mm_shuffle_ps(h, h, 1)));
    h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
    h = _mm_max_ps(h, _mm_movehl_ps(h, h));
    h = _mm_max_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

void QuantiseTokens(const QuantMatrix& w, const float* x, int64_t t0, int64_t t1, const PrefillX& o) {
    for (int64_t t = t0; t < t1; ++t) {
        const float* xt = x + t * w.cols;
        for (int64_t s = 0; s < o.spans; ++s) {
            const float* xs = xt + s * kSpan;
            float sum;
            const float maxAbs = MaxAbsAndSum(xs, kSpan, sum);
            const __m256i q = RoundSpan(xs, _mm256_set1_ps(maxAbs > 0 ? 127.0f / maxAbs : 0.0f));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(o.q + o.index(t, s) * kSpan), q);
            float* st = o.step + o.index(t, s) * 2;
            st[0] = maxAbs / 127.0f;
            st[1] = sum;
        }
    }
}

// The codes of a tile's rows, unpacked to one byte each: per span and group of 4 columns, 32 bytes
// holding those 4 columns of row 0, then of row 1, and so on; and per span the 8 rows' scales and
// biases.
struct TileWeights {
    uint8_t* codes;   // [spans][kQuads][kRows][4]
    float* scale;     // [spans][kRows]
    float* bias;      // [spans][kRows]
};

void UnpackTile(const QuantMatrix& w, const PrefillX& x, int64_t r, int64_t valid, float* tmp, const TileWeights& o) {
    const std::size_t ss = dtypeSize(w.scaleType);
    const int64_t groups = w.cols / w.groupSize, spansPerGroup = w.groupSize / kSpan;
    const __m128i mask = _mm_set1_epi8(0x0F);
    for (int i = 0; i < kRows; ++i) {
        // A last partial tile repeats its last row; only the valid rows are written.
        const int64_t ri = r + std::min<int64_t>(i, valid - 1);
        const uint8_t* row = reinterpret_cast<const uint8_t*>(w.packed) + ri * w.rowBytes();
        orvella::rt::toFloat(w.scaleType, w.scales + ri * groups * ss, tmp, static_cast<std::size_t>(groups));
        orvella::rt::toFloat(w.scaleType, w.biases + ri * groups * ss, tmp + groups, static_cast<std::size_t>(groups));
        for (int64_t s = 0; s < x.spans; ++s) {
            // 16 bytes hold the span's 32 codes, low nibble first: interleaving the halves puts them
            // in column order.
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + s * (kSpan / 2)));
            const __m128i lo = _mm_and_si128(v, mask), hi = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
            HWY_ALIGN uint32_t cols[kQuads];
            _mm_store_si128(reinterpret_cast<__m128i*>(cols), _mm_unpacklo_epi8(lo, hi));
            _mm_store_si128(reinterpret_cast<__m128i*>(cols + 4), _mm_unpackhi_epi8(lo, hi));
            uint8_t* dst = o.codes + s * kQuads * kRows * 4 + i * 4;
            for (int k = 0; k < kQuads; ++k) std::memcpy(dst + k * kRows * 4, &cols[k], 4);
            o.scale[s * kRows + i] = tmp[s / spansPerGroup];
            o.bias[s * kRows + i] = tmp[groups + s / spansPerGroup];
        }
    }
}

// y[t + j][r + i] for the tile's 8 rows and T tokens, i < valid.
template <int T>
HWY_INLINE void Tile(const TileWeights& tw, const PrefillX& x, int64_t t, float* y, int64_t ldy, int64_t valid) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc[T];
    for (int j = 0; j < T; ++j) acc[j] = _mm256_setzero_ps();
    for (int64_t s = 0; s < x.spans; ++s) {
        const __m256i* wc = reinterpret_cast<const __m256i*>(tw.codes + s * kQuads * kRows * 4);
        const int8_t* xs = x.codes(t, s);
        auto xAt = [&](int j, int k) {
            int32_t v;
            std::memcpy(&v, xs + j * kSpan + 4 * k, 4);
            return _mm256_set1_epi32(v);
        };
        __m256i p[T];
        {
            const __m256i w0 = _mm256_loadu_si256(wc);
            for (int j = 0; j < T; ++j) p[j] = _mm256_maddubs_epi16(w0, xAt(j, 0));
        }
        for (int k = 1; k < kQuads; ++k) {
            const __m256i wk = _mm256_loadu_si256(wc + k);
            for (int j = 0; j < T; ++j) p[j] = _mm256_add_epi16(p[j], _mm256_maddubs_epi16(wk, xAt(j, k)));
            // Keeps the compiler from hoisting all products ahead of their sums, which spills them.
            for (int j = 0; j < T; ++j) asm("" : "+x"(p[j]));
        }
        const __m256 scale = _mm256_loadu_ps(tw.scale + s * kRows), bias = _mm256_loadu_ps(tw.bias + s * kRows);
        const float* st = x.steps(t, s);
        for (int j = 0; j < T; ++j) {
            const __m256i h = _mm256_madd_epi16(p[j], ones);
            acc[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(h), _mm256_mul_ps(scale, _mm256_broadcast_ss(st + 2 * j)),
                                     _mm256_fmadd_ps(bias, _mm256_broadcast_ss(st + 2 * j + 1), acc[j]));
        }
    }
    for (int j = 0; j < T; ++j) {
        float* out = y + (t + j) * ldy;
        if (valid == kRows) _mm256_storeu_ps(out, acc[j]);
        else {
            HWY_ALIGN float tmp[kRows];
            _mm256_store_ps(tmp, acc[j]);
            std::memcpy(out, tmp, static_cast<std::size_t>(valid) * sizeof(float));
        }
    }
}

// The last T or fewer tokens of a block.
template <int T>
HWY_INLINE void LastTile(int64_t left, const TileWeights& tw, const PrefillX& x, int64_t t, float* y, int64_t ldy,
                         int64_t valid) {
    if (left == T) return Tile<T>(tw, x, t, y, ldy, valid);
    if constexpr (T > 1) LastTile<T - 1>(left, tw, x, t, y, ldy, valid);
}

// ys[i] = X W_i^T for matrices of the same columns and groups: x is rounded once, and the tiles of all
// rows, one matrix after another, run as one job.
bool QMatmulManyImpl(const QuantMatrix* ws, int count, const float* x, int64_t n, float* const* ys, ThreadPool* pool) {
    const QuantMatrix& w = ws[0];
    for (int i = 0; i < count; ++i)
        if (ws[i].bits != 4 || ws[i].groupSize % kSpan != 0 || ws[i].cols != w.cols || ws[i].groupSize != w.groupSize)
            return false;
    PrefillX qx;
    qx.spans = w.cols / kSpan;
    const int64_t groups = w.cols / w.groupSize;
    const int64_t padded = (n + kTokens - 1) / kTokens * kTokens;
    const std::size_t qBytes = static_cast<std::size_t>(padded * qx.spans * kSpan);
    ScratchBuffer xbuf(qBytes + static_cast<std::size_t>(padded * qx.spans * 2) * sizeof(float));
    qx.q = xbuf.as<int8_t>();
    qx.step = reinterpret_cast<float*>(xbuf.as<std::byte>() + qBytes);
    auto quantise = [&](int64_t t0, int64_t t1) { QuantiseTokens(w, x, t0, t1, qx); };
    if (pool) pool->parallelFor(n, quantise, 8);
    else quantise(0, n);

    const int64_t tokenBytes = qx.spans * (kSpan + 2 * static_cast<int64_t>(sizeof(float)));
    const int64_t block = std::max<int64_t>(kTokens, kXBlockBytes / tokenBytes / kTokens * kTokens);
    auto tilesOf = [&](int i) { return (ws[i].rows + kRows - 1) / kRows; };
    int64_t tiles = 0;
    for (int i = 0; i < count; ++i) tiles += tilesOf(i);
    auto run = [&](int64_t tile0, int64_t tile1) {
        ScratchBuffer wbuf(static_cast<std::size_t>(qx.spans * kRows * kSpan) +
                           static_cast<std::size_t>(qx.spans * 2 * kRows + groups * 2) * sizeof(float));
        TileWeights tw{wbuf.as<uint8_t>(), nullptr, nullptr};
        tw.scale = reinterpret_cast<float*>(tw.codes + qx.spans * kRows * kSpan);
        tw.bias = tw.scale + qx.spans * kRows;
        float* tmp = tw.bias + qx.spans * kRows;
        for (int64_t t0 = 0; t0 < n; t0 += block) {
            const int64_t t1 = std::min(n, t0 + block);
            int i = 0;
            int64_t first = 0;  // the first tile of matrix i
            for (int64_t tile = tile0; tile < tile1; ++tile) {
                for (; tile >= first + tilesOf(i); ++i) first += tilesOf(i);
                const QuantMatrix& wi = ws[i];
                const int64_t r = (tile - first) * kRows, valid = std::min<int64_t>(kRows, wi.rows - r);
                UnpackTile(wi, qx, r, valid, tmp, tw);
                int64_t t = t0;
                for (; t + kTokens <= t1; t += kTokens) Tile<kTokens>(tw, qx, t, ys[i] + r, wi.rows, valid);
                if (t < t1) LastTile<kTokens - 1>(t1 - t, tw, qx, t, ys[i] + r, wi.rows, valid);
            }
        }
    };
    // Small ranges: a thread the scheduler takes away leaves little for the others to wait for.
    if (pool) pool->parallelFor(tiles, run, 2);
    else run(0, tiles);
    return true;
}
#else
bool QMatmulManyImpl(const QuantMatrix*, int, const float*, int64_t, float* const*, ThreadPool*) { return false; }
#endif

}  // namespace HWY_NAMESPACE
}  // namespace orvella::rt::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvella::rt::simd {

HWY_EXPORT(QMatmulManyImpl);

bool qmatmulMany(const QuantMatrix* ws, int count, const float* x, int64_t n, float* const* ys, ThreadPool* pool) {
    return HWY_DYNAMIC_DISPATCH(QMatmulManyImpl)(ws, count, x, n, ys, pool);
}

}  // namespace orvella::rt::simd
#endif
