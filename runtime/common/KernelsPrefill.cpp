// Products of 4-bit weights with many tokens (prefill) on AVX2, compiled once per instruction set
// and chosen at run time (Highway); other targets report that they have no such kernel.
//
// Each token's x is rounded to int8 once, per span of 32 columns, with one float step per span
// (max |x| / 127). The codes (0..15, unsigned) multiply into it with vpmaddubsw, 32 at a time; per
// row, token and span one float factor (scale * step) weighs the integer sum, and bias meets the
// span's exact float sum of x in the same pass. The rounding of x depends only on that token's own
// values, so a prompt gives the same products however it is split into chunks. Tiles of 4 rows by
// up to 4 tokens: each weight vector, unpacked once per block of tokens into a small buffer, serves
// every token.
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

constexpr int64_t kSpan = 32;           // columns per step of x
constexpr int64_t kChunk = 2 * kSpan;   // columns per pass: the two 128-bit halves hold one span each
constexpr int kRows = 4;                // rows per tile: their sums share one vector
constexpr int kTokens = 4;              // tokens per tile
// Tokens per pass over the weights: x of 4 MiB of them is read from the shared cache while a tile's
// weights, unpacked once per pass, stay in the core's; unpacking for smaller blocks that fit the
// core's cache measured slower.
constexpr int64_t kXBlockBytes = 4 << 20;

// x of all tokens, laid out for the kernel. Per token and chunk of 64 columns: 32 bytes with
// columns 0..15 and 32..47, then 32 bytes with 16..31 and 48..63 (the order in which the codes
// unpack); and 16 floats: the steps of the two spans, then their sums of x, each repeated over
// 4 lanes (the biases meet the sums in the same pass as the codes meet x).
struct PrefillX {
    int64_t chunks = 0, groups = 0;
    int8_t* q = nullptr;     // [token groups][chunks][kTokens][64]
    float* step = nullptr;   // [token groups][chunks][kTokens][16]

    // Tokens in groups of kTokens, chunk by chunk within a group: a tile reads one stream.
    int64_t index(int64_t t, int64_t ch) const { return ((t / kTokens) * chunks + ch) * kTokens + t % kTokens; }
    const int8_t* codes(int64_t t, int64_t ch) const { return q + index(t, ch) * kChunk; }
    const float* steps(int64_t t, int64_t ch) const { return step + index(t, ch) * 16; }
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
    const int64_t spans = w.cols / kSpan;
    for (int64_t t = t0; t < t1; ++t) {
        const float* xt = x + t * w.cols;
        for (int64_t ch = 0; ch < o.chunks; ++ch) {
            __m256i span[2] = {_mm256_setzero_si256(), _mm256_setzero_si256()};
            float step[2] = {0, 0}, sum[2] = {0, 0};
            for (int h = 0; h < 2 && 2 * ch + h < spans; ++h) {
                const float* xs = xt + (2 * ch + h) * kSpan;
                const float maxAbs = MaxAbsAndSum(xs, kSpan, sum[h]);
                step[h] = maxAbs / 127.0f;
                span[h] = RoundSpan(xs, _mm256_set1_ps(maxAbs > 0 ? 127.0f / maxAbs : 0.0f));
            }
            int8_t* q = o.q + o.index(t, ch) * kChunk;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q), _mm256_permute2x128_si256(span[0], span[1], 0x20));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + 32), _mm256_permute2x128_si256(span[0], span[1], 0x31));
            float* s = o.step + o.index(t, ch) * 16;
            for (int i = 0; i < 4; ++i) s[i] = step[0], s[4 + i] = step[1], s[8 + i] = sum[0], s[12 + i] = sum[1];
        }
    }
}

// The codes of a tile's rows, unpacked to one byte each in x's chunk order, with per chunk the
// scales of the rows for both spans ([4 rows of span 0 | 4 rows of span 1]) and the biases alike.
struct TileWeights {
    uint8_t* codes;   // [chunks][rows][64]
    float* scale;     // [chunks][8]
    float* bias;      // [chunks][8]
};

void UnpackTile(const QuantMatrix& w, const PrefillX& x, int64_t r, int64_t valid, float* tmp, const TileWeights& o) {
    const std::size_t ss = dtypeSize(w.scaleType);
    const int64_t spans = w.cols / kSpan;
    const __m256i mask = _mm256_set1_epi8(0x0F);
    for (int i = 0; i < kRows; ++i) {
        // A last partial tile repeats its last row; only the valid rows are written.
        const int64_t ri = r + std::min<int64_t>(i, valid - 1);
        const uint8_t* row = reinterpret_cast<const uint8_t*>(w.packed) + ri * w.rowBytes();
        const auto groups = static_cast<std::size_t>(x.groups);
        orvella::rt::toFloat(w.scaleType, w.scales + ri * x.groups * ss, tmp, groups);
        orvella::rt::toFloat(w.scaleType, w.biases + ri * x.groups * ss, tmp + x.groups, groups);
        for (int64_t ch = 0; ch < x.chunks; ++ch) {
            __m256i v;
            if (2 * ch + 1 < spans) {
                v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + ch * 32));
            } else {  // one span left: the other half stays zero
                v = _mm256_inserti128_si256(_mm256_setzero_si256(),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + ch * 32)), 0);
            }
            const __m256i lo = _mm256_and_si256(v, mask), hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), mask);
            uint8_t* dst = o.codes + (ch * kRows + i) * kChunk;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_unpacklo_epi8(lo, hi));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_unpackhi_epi8(lo, hi));
        }
        // Scales and biases per span; a missing last span has none (its codes and x are zero).
        const int64_t spansPerGroup = w.groupSize / kSpan;
        for (int64_t g = 0, s = 0; g < x.groups; ++g)
            for (int64_t k = 0; k < spansPerGroup; ++k, ++s) {
                o.scale[(s / 2) * 8 + (s % 2) * 4 + i] = tmp[g];
                o.bias[(s / 2) * 8 + (s % 2) * 4 + i] = tmp[x.groups + g];
            }
        if (spans % 2) o.scale[(spans / 2) * 8 + 4 + i] = 0, o.bias[(spans / 2) * 8 + 4 + i] = 0;
    }
}

// y[t + j][r + i] for the tile's 4 rows and T tokens, i < valid.
template <int T>
HWY_INLINE void Tile(const TileWeights& tw, const PrefillX& x, int64_t t, float* y, int64_t ldy, int64_t valid) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc[T];
    for (int j = 0; j < T; ++j) acc[j] = _mm256_setzero_ps();
    for (int64_t ch = 0; ch < x.chunks; ++ch) {
        const uint8_t* wc = tw.codes + ch * kRows * kChunk;
        __m256i a[kRows], b[kRows];
        for (int i = 0; i < kRows; ++i) {
            a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wc + i * kChunk));
            b[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wc + i * kChunk + 32));
        }
        const __m256 scale = _mm256_loadu_ps(tw.scale + ch * 8), bias = _mm256_loadu_ps(tw.bias + ch * 8);
        for (int j = 0; j < T; ++j) {
            const int8_t* xq = x.codes(t + j, ch);
            const __m256i xa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq));
            const __m256i xb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32));
            __m256i p[kRows];
            for (int i = 0; i < kRows; ++i)
                p[i] = _mm256_add_epi16(_mm256_maddubs_epi16(a[i], xa), _mm256_maddubs_epi16(b[i], xb));
            // The four rows' sums side by side (each lane at most 4 * 7620), then widened in pairs.
            const __m256i h = _mm256_madd_epi16(SumRows4(p), ones);
            const float* st = x.steps(t + j, ch);
            acc[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(h), _mm256_mul_ps(scale, _mm256_loadu_ps(st)),
                                     _mm256_fmadd_ps(bias, _mm256_loadu_ps(st + 8), acc[j]));
        }
    }
    for (int j = 0; j < T; ++j) {
        const __m128 v = _mm_add_ps(_mm256_castps256_ps128(acc[j]), _mm256_extractf128_ps(acc[j], 1));
        float* out = y + (t + j) * ldy;
        if (valid == kRows) _mm_storeu_ps(out, v);
        else {
            HWY_ALIGN float tmp[kRows];
            _mm_store_ps(tmp, v);
            std::memcpy(out, tmp, static_cast<std::size_t>(valid) * sizeof(float));
        }
    }
}

bool QMatmulManyImpl(const QuantMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool) {
    if (w.bits != 4 || w.groupSize % kSpan != 0) return false;
    PrefillX qx;
    qx.chunks = (w.cols + kChunk - 1) / kChunk;
    qx.groups = w.cols / w.groupSize;
    const int64_t padded = (n + kTokens - 1) / kTokens * kTokens;
    const std::size_t qBytes = static_cast<std::size_t>(padded * qx.chunks * kChunk);
    ScratchBuffer xbuf(qBytes + static_cast<std::size_t>(padded * qx.chunks * 16) * sizeof(float));
    qx.q = xbuf.as<int8_t>();
    qx.step = reinterpret_cast<float*>(xbuf.as<std::byte>() + qBytes);
    auto quantise = [&](int64_t t0, int64_t t1) { QuantiseTokens(w, x, t0, t1, qx); };
    if (pool) pool->parallelFor(n, quantise, 8);
    else quantise(0, n);

    const int64_t tokenBytes = qx.chunks * (kChunk + 16 * static_cast<int64_t>(sizeof(float)));
    const int64_t block = std::max<int64_t>(kTokens, kXBlockBytes / tokenBytes / kTokens * kTokens);
    const int64_t tiles = (w.rows + kRows - 1) / kRows;
    auto run = [&](int64_t tile0, int64_t tile1) {
        ScratchBuffer wbuf(static_cast<std::size_t>(qx.chunks * kRows * kChunk) +
                           static_cast<std::size_t>(qx.chunks * 16 + qx.groups * 2) * sizeof(float));
        TileWeights tw{wbuf.as<uint8_t>(), nullptr, nullptr};
        tw.scale = reinterpret_cast<float*>(tw.codes + qx.chunks * kRows * kChunk);
        tw.bias = tw.scale + qx.chunks * 8;
        float* tmp = tw.bias + qx.chunks * 8;
        for (int64_t t0 = 0; t0 < n; t0 += block) {
            const int64_t t1 = std::min(n, t0 + block);
            for (int64_t tile = tile0; tile < tile1; ++tile) {
                const int64_t r = tile * kRows, valid = std::min<int64_t>(kRows, w.rows - r);
                UnpackTile(w, qx, r, valid, tmp, tw);
                int64_t t = t0;
                for (; t + kTokens <= t1; t += kTokens) Tile<kTokens>(tw, qx, t, y + r, w.rows, valid);
                switch (t1 - t) {
                case 3: Tile<3>(tw, qx, t, y + r, w.rows, valid); break;
                case 2: Tile<2>(tw, qx, t, y + r, w.rows, valid); break;
                case 1: Tile<1>(tw, qx, t, y + r, w.rows, valid); break;
                default: break;
                }
            }
        }
    };
    // Small ranges: a thread the scheduler takes away leaves little for the others to wait for.
    if (pool) pool->parallelFor(tiles, run, 4);
    else run(0, tiles);
    return true;
}
#else
bool QMatmulManyImpl(const QuantMatrix&, const float*, int64_t, float*, ThreadPool*) { return false; }
#endif

}  // namespace HWY_NAMESPACE
}  // namespace orvella::rt::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvella::rt::simd {

HWY_EXPORT(QMatmulManyImpl);

bool qmatmulMany(const QuantMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool) {
    return HWY_DYNAMIC_DISPATCH(QMatmulManyImpl)(w, x, n, y, pool);
}

}  // namespace orvella::rt::simd
#endif
