// Products of 4-bit weights with many tokens (prefill) on x86, compiled once per instruction set
// (Highway) and, within one, chosen by the extensions cpu::usable() reports; other targets report
// that they have no such kernel.
//
// x keeps the decode kernel's precision: per token and group, int16 steps of max|x| / 32767, rounded
// to nearest exactly as the decode kernel rounds it, so a prompt gives the same products whether it
// is prefilled whole, in pieces or token by token (up to the order of float sums). The codes (0..15)
// widen to int16 once per tile and multiply into x in pairs of columns with vpmaddwd, or vpdpwssd
// where VNNI fuses the widening add; a group's int32 sum is exact (at most 64 pairs of
// 2 * 15 * 32767). Per row, token and group one float factor (scale * step) weighs it, and the bias
// meets the group's float sum of x.
//
// Tiles of 16 rows by 8 tokens: one vector of rows on AVX-512, two on AVX2 (three, 24 rows, with
// AVX-VNNI). A tile's codes are unpacked once per call into the thread's own buffer, one vector per
// pair of columns holding that pair for every row, so each product meets a pair of x broadcast to
// every row (with AVX-512 from memory inside the instruction) and leaves each row's sum in its own
// lane: no shuffles. On AVX-512 the products already run near the vpdpwssd rate (two a cycle on
// the Zen 5 cores measured), so wider tiles did not pay; what is left around them is unpacking,
// the float step per group and rounding x. Production calls bring up to 512 tokens, whose x
// (512 * cols * 2 bytes) every tile reads again from the core's second- or the shared third-level
// cache.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "CpuTarget.h"
#include "KernelsInternal.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "KernelsPrefill.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orvella::rt::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2

constexpr int kTokens = 8;  // tokens per tile

// x of all tokens, laid out for the kernel: per group of kTokens tokens, pair of columns by pair,
// the kTokens tokens' two int16 codes side by side (one int32 to broadcast); then per group of
// columns each token's step and float sum of x. Tokens past n are zero.
struct PrefillX {
    int64_t pairs = 0, groups = 0;
    int32_t* q = nullptr;    // [token tiles][pairs][kTokens]
    float* step = nullptr;   // [token tiles][groups][kTokens]
    float* sum = nullptr;    // [token tiles][groups][kTokens]

    const int32_t* codes(int64_t tile) const { return q + tile * pairs * kTokens; }
    int64_t at(int64_t t, int64_t g) const { return ((t / kTokens) * groups + g) * kTokens + t % kTokens; }
};

// The largest |x| of n floats (a multiple of 8) and their sum, in one pass.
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

// A 4 x 4 transpose of the 32-bit words in each 128-bit lane of v[0..3]: word[q] lane i of a block
// holds word q of v[i]'s block (256- or 512-bit vectors).
template <class V>
HWY_INLINE void TransposeWords(const V* v, V* word) {
    constexpr bool wide = sizeof(V) == 64;
    auto lo32 = [](V a, V b) { if constexpr (wide) return _mm512_unpacklo_epi32(a, b); else return _mm256_unpacklo_epi32(a, b); };
    auto hi32 = [](V a, V b) { if constexpr (wide) return _mm512_unpackhi_epi32(a, b); else return _mm256_unpackhi_epi32(a, b); };
    auto lo64 = [](V a, V b) { if constexpr (wide) return _mm512_unpacklo_epi64(a, b); else return _mm256_unpacklo_epi64(a, b); };
    auto hi64 = [](V a, V b) { if constexpr (wide) return _mm512_unpackhi_epi64(a, b); else return _mm256_unpackhi_epi64(a, b); };
    const V t0 = lo32(v[0], v[1]), t1 = lo32(v[2], v[3]), t2 = hi32(v[0], v[1]), t3 = hi32(v[2], v[3]);
    word[0] = lo64(t0, t1);
    word[1] = hi64(t0, t1);
    word[2] = lo64(t2, t3);
    word[3] = hi64(t2, t3);
}

// Token tile `tile` of x rounded as the decode kernel's QuantiseX rounds it: the same step, inverse,
// clamp and round-to-nearest-even, so both give the same codes. Tokens past n get zeros. The tile's
// 8 tokens go through together, so that a transpose in registers leaves each pair of columns with
// all 8 tokens' codes side by side.
void QuantiseTile(const QuantMatrix& w, const float* x, int64_t n, int64_t tile, const PrefillX& o) {
    const __m256 limit = _mm256_set1_ps(32767.0f), low = _mm256_set1_ps(-32767.0f);
    const int64_t t0 = tile * kTokens, count = std::min<int64_t>(kTokens, n - t0);
    int32_t* q = o.q + tile * o.pairs * kTokens;
    for (int64_t g = 0; g < o.groups; ++g) {
        const float* xg[kTokens];
        __m256 inv[kTokens];
        for (int j = 0; j < kTokens; ++j) {
            float step = 0, sum = 0;
            if (j < count) {
                xg[j] = x + (t0 + j) * w.cols + g * w.groupSize;
                step = MaxAbsAndSum(xg[j], w.groupSize, sum) / 32767.0f;
            }
            inv[j] = _mm256_set1_ps(step > 0 ? 1.0f / step : 0.0f);
            o.step[o.at(t0 + j, g)] = step;
            o.sum[o.at(t0 + j, g)] = sum;
        }
        for (int64_t c = 0; c < w.groupSize; c += 16) {
            // Per token its 8 pairs of columns c .. c + 15, then per pair its 8 tokens.
            __m256i pairs[kTokens];
            for (int j = 0; j < kTokens; ++j) {
                if (j >= count) {
                    pairs[j] = _mm256_setzero_si256();
                    continue;
                }
                auto codes = [&](int64_t i) {
                    const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(xg[j] + c + i), inv[j]);
                    return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v, low), limit));
                };
                // Packing interleaves the 128-bit halves; the permutation puts the pairs back in order.
                pairs[j] = _mm256_permute4x64_epi64(_mm256_packs_epi32(codes(0), codes(8)), 0xD8);
            }
            __m256i lo[4], hi[4];
            TransposeWords(pairs, lo);
            TransposeWords(pairs + 4, hi);
            int32_t* qc = q + (g * w.groupSize + c) / 2 * kTokens;
            for (int k = 0; k < 4; ++k) {
                _mm256_store_si256(reinterpret_cast<__m256i*>(qc + k * kTokens), _mm256_permute2x128_si256(lo[k], hi[k], 0x20));
                _mm256_store_si256(reinterpret_cast<__m256i*>(qc + (4 + k) * kTokens), _mm256_permute2x128_si256(lo[k], hi[k], 0x31));
            }
        }
    }
}

// The integer and float steps of the target's vector width (256 bits on AVX2, 512 on AVX-512), and
// the tile's shape: kRows rows (vectors of kLanes) by kPass tokens, as many sums as the registers
// hold. Dot adds the pairwise products of w's int16 lanes and the two int16 at x (broadcast) into
// acc's int32 lanes: vpmaddwd and an add here, one vpdpwssd in Vnni below.
#if HWY_TARGET <= HWY_AVX3
using DI = hn::Full512<int32_t>;
constexpr int kPassTokens = 8, kVnniRows = 16;
#else
using DI = hn::Full256<int32_t>;
// 16 ymm registers: 2 x 4 sums, 2 of codes, x and vpmaddwd's product; VNNI needs no product
// register, so 3 x 4 sums fit (each broadcast of x then feeds 3 products).
constexpr int kPassTokens = 4, kVnniRows = 24;
#endif
struct Madd {
    using V = hn::Vec<DI>;
    using DF = hn::Repartition<float, DI>;
    using F = hn::Vec<DF>;
    static constexpr int kLanes = static_cast<int>(hn::MaxLanes(DI())), kRows = 16, kPass = kPassTokens;
    static V Zero() { return hn::Zero(DI()); }
    static V Load(const int32_t* p) { return hn::Load(DI(), p); }
    static V Dot(V acc, V w, const int32_t* x) {
        const hn::Repartition<int16_t, DI> d16;
        V unused = hn::Zero(DI());
        return hn::ReorderWidenMulAccumulate(DI(), hn::BitCast(d16, w), hn::BitCast(d16, hn::Set(DI(), *x)), acc,
                                             unused);
    }
    static F ZeroF() { return hn::Zero(DF()); }
    static F LoadF(const float* p) { return hn::LoadU(DF(), p); }
    // acc + toFloat(s) * scale * step + bias * sum
    static F Apply(V s, F scale, F bias, float step, float sum, F acc) {
        return hn::MulAdd(hn::ConvertTo(DF(), s), hn::Mul(scale, hn::Set(DF(), step)),
                          hn::MulAdd(bias, hn::Set(DF(), sum), acc));
    }
    static void StoreF(float* p, F v) { hn::StoreU(v, DF(), p); }
};

// VNNI: AVX512-VNNI with x broadcast from memory inside the instruction, or AVX-VNNI's VEX form.
// Written as assembly: the compiler's intrinsics need the whole call chain built for those
// extensions, while this file is built once per Highway target.
struct Vnni : Madd {
    static constexpr int kRows = kVnniRows;
    static V Dot(V acc, V w, const int32_t* x) {
#if HWY_TARGET <= HWY_AVX3
        asm("vpdpwssd %2%{1to16%}, %1, %0" : "+v"(acc.raw) : "v"(w.raw), "m"(*x));
#else
        asm("%{vex%} vpdpwssd %2, %1, %0" : "+x"(acc.raw) : "x"(w.raw), "x"(hn::Set(DI(), *x).raw));
#endif
        return acc;
    }
};

// A tile's codes widened to int16, one vector per pair of columns ([pairs][R] int32: the pair of row
// i in lane i), and per group the R rows' scales and biases.
template <int R>
struct TileWeights {
    int32_t* codes;   // [pairs][R]
    float* scale;     // [groups][R]
    float* bias;      // [groups][R]
};

template <int R>
void UnpackTile(const QuantMatrix& w, int64_t r, int64_t valid, float* tmp, const TileWeights<R>& o) {
    const std::size_t ss = dtypeSize(w.scaleType);
    const int64_t groups = w.cols / w.groupSize;
    // The tile's rows follow one another: one conversion each for their scales and biases.
    const std::size_t count = static_cast<std::size_t>(valid * groups);
    orvella::rt::toFloat(w.scaleType, w.scales + r * groups * ss, tmp, count);
    orvella::rt::toFloat(w.scaleType, w.biases + r * groups * ss, tmp + R * groups, count);
    const uint8_t* rows[R];
    for (int i = 0; i < R; ++i) {
        // A last partial tile repeats its last row; only the valid rows are written.
        const int64_t ri = std::min<int64_t>(i, valid - 1);
        rows[i] = reinterpret_cast<const uint8_t*>(w.packed) + (r + ri) * w.rowBytes();
        for (int64_t g = 0; g < groups; ++g) {
            o.scale[g * R + i] = tmp[ri * groups + g];
            o.bias[g * R + i] = tmp[(R + ri) * groups + g];
        }
    }
    // Sixteen bytes (sixteen pairs of columns, low nibble first) of 8 rows at a time: rows h + i and
    // h + 4 + i share a vector, and a 4 x 4 transpose of 32-bit words in each half leaves in word[q]
    // the bytes 4q .. 4q + 3 of all 8 rows, one row per lane. In registers: gathering the words
    // through memory stalled on store forwarding.
#if HWY_TARGET <= HWY_AVX3
    if constexpr (R == 16) {
        // All 16 rows in one vector: rows i, 4 + i, 8 + i and 12 + i share v[i], and after the same
        // transpose word[q] holds bytes 4q .. 4q + 3 of row l in lane l. Pair p of a lane is its byte
        // p copied to both halves, the upper half shifted by a nibble, both masked.
        const __m512i mask = _mm512_set1_epi32(0x000F000F), shift = _mm512_set1_epi32(4 << 16);
        const __m512i lane = _mm512_set4_epi32(0x0C0C0C0C, 0x08080808, 0x04040404, 0);
        __m512i spread[4];
        for (int p = 0; p < 4; ++p)
            spread[p] = _mm512_add_epi8(_mm512_set1_epi32(static_cast<int>(0x80008000u | p | (p << 16))), lane);
        // The next bytes are loaded before this step's stores, which would otherwise delay them.
        auto load = [&](int64_t b, __m512i* v) {
            for (int i = 0; i < 4; ++i) {
                auto row = [&](int k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[k] + b)); };
                const __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(row(i)), row(4 + i), 1);
                const __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(row(8 + i)), row(12 + i), 1);
                v[i] = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
            }
        };
        __m512i next[4];
        load(0, next);
        for (int64_t b = 0; b < w.cols / 2; b += 16) {
            const __m512i v[4] = {next[0], next[1], next[2], next[3]};
            if (b + 16 < w.cols / 2) load(b + 16, next);
            __m512i word[4];
            TransposeWords(v, word);
            for (int q = 0; q < 4; ++q)
                for (int p = 0; p < 4; ++p) {
                    const __m512i both = _mm512_shuffle_epi8(word[q], spread[p]);
                    const __m512i pair = _mm512_and_si512(_mm512_srlv_epi16(both, shift), mask);
                    _mm512_store_si512(o.codes + (b + 4 * q + p) * R, pair);
                }
        }
        return;
    }
#endif
    const __m256i nibble = _mm256_set1_epi32(0xF), high = _mm256_set1_epi32(0xF0000);
    for (int64_t b = 0; b < w.cols / 2; b += 16)
        for (int h = 0; h < R; h += 8) {
            __m256i v[4];
            for (int i = 0; i < 4; ++i)
                v[i] = _mm256_inserti128_si256(
                    _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[h + i] + b))),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[h + 4 + i] + b)), 1);
            __m256i word[4];
            TransposeWords(v, word);
            for (int q = 0; q < 4; ++q)
                for (int p = 0; p < 4; ++p) {
                    const __m256i s = _mm256_srli_epi32(word[q], 8 * p);
                    const __m256i pair = _mm256_or_si256(_mm256_and_si256(s, nibble),
                                                         _mm256_and_si256(_mm256_slli_epi32(s, 12), high));
                    _mm256_store_si256(reinterpret_cast<__m256i*>(o.codes + (b + 4 * q + p) * R + h), pair);
                }
        }
}

// y[t + j][r + i] for the tile's rows and tokens [t, t + kTokens), i < valid and t + j < n: kPass
// tokens at a time against all kVectors vectors of rows, so that each broadcast of x feeds kVectors
// products and the sums stay in registers.
template <class Ops>
HWY_INLINE void Tile(const TileWeights<Ops::kRows>& tw, const PrefillX& x, int64_t pairsPerGroup, int64_t t,
                     int64_t n, float* y, int64_t ldy, int64_t valid) {
    constexpr int R = Ops::kRows, L = Ops::kLanes, V = R / L, P = Ops::kPass;
    using I = typename Ops::V;
    using F = typename Ops::F;
    const int32_t* xq = x.codes(t / kTokens);
    for (int j0 = 0; j0 < kTokens && t + j0 < n; j0 += P) {
        F acc[V][P];
        for (int v = 0; v < V; ++v)
            for (int j = 0; j < P; ++j) acc[v][j] = Ops::ZeroF();
        for (int64_t g = 0; g < x.groups; ++g) {
            I s[V][P];
            for (int v = 0; v < V; ++v)
                for (int j = 0; j < P; ++j) s[v][j] = Ops::Zero();
            for (int64_t k = g * pairsPerGroup; k < (g + 1) * pairsPerGroup; ++k) {
                I wk[V];
                for (int v = 0; v < V; ++v) wk[v] = Ops::Load(tw.codes + k * R + v * L);
                const int32_t* xk = xq + k * kTokens + j0;
                for (int j = 0; j < P; ++j)
                    for (int v = 0; v < V; ++v) s[v][j] = Ops::Dot(s[v][j], wk[v], xk + j);
            }
            const float* st = x.step + x.at(t, g) + j0;
            const float* sm = x.sum + x.at(t, g) + j0;
            for (int v = 0; v < V; ++v) {
                const F scale = Ops::LoadF(tw.scale + g * R + v * L), bias = Ops::LoadF(tw.bias + g * R + v * L);
                for (int j = 0; j < P; ++j) acc[v][j] = Ops::Apply(s[v][j], scale, bias, st[j], sm[j], acc[v][j]);
            }
        }
        for (int j = 0; j < P && t + j0 + j < n; ++j) {
            float* out = y + (t + j0 + j) * ldy;
            if (valid == R) {
                for (int v = 0; v < V; ++v) Ops::StoreF(out + v * L, acc[v][j]);
            } else {
                HWY_ALIGN float tmp[R];
                for (int v = 0; v < V; ++v) Ops::StoreF(tmp + v * L, acc[v][j]);
                std::memcpy(out, tmp, static_cast<std::size_t>(valid) * sizeof(float));
            }
        }
    }
}

// This thread's own memory for unpacked tiles, kept from call to call: a buffer from the shared
// cache was often last written by another core, and taking its lines over cost as much as a tile.
HWY_INLINE std::byte* ThreadTileBuffer(std::size_t bytes) {
    thread_local std::vector<std::byte> buffer;
    if (buffer.size() < bytes + 64) buffer.resize(bytes + 64);
    return reinterpret_cast<std::byte*>((reinterpret_cast<uintptr_t>(buffer.data()) + 63) & ~uintptr_t{63});
}

// The tiles [tile0, tile1) of all matrices' rows, one matrix after another, for all n tokens.
template <class Ops>
void RunTiles(const QuantMatrix* ws, int count, const PrefillX& qx, int64_t n, float* const* ys, int64_t tile0,
              int64_t tile1) {
    constexpr int R = Ops::kRows;
    const QuantMatrix& w = ws[0];
    std::byte* buffer = ThreadTileBuffer(static_cast<std::size_t>(qx.pairs * R) * sizeof(int32_t) +
                                         static_cast<std::size_t>(qx.groups * 4 * R) * sizeof(float));
    TileWeights<R> tw{reinterpret_cast<int32_t*>(buffer), nullptr, nullptr};
    tw.scale = reinterpret_cast<float*>(tw.codes + qx.pairs * R);
    tw.bias = tw.scale + qx.groups * R;
    float* tmp = tw.bias + qx.groups * R;
    const int64_t pairsPerGroup = w.groupSize / 2;
    // Tile `tile` (the first of matrix m from tile `first`) comes from memory into the core's cache
    // as a whole: the unpacking's loads, sixteen rows at a time, otherwise wait on each line in turn.
    auto prefetch = [&](int m, int64_t first, int64_t tile) {
        const QuantMatrix& wm = ws[m];
        const int64_t r = (tile - first) * R, rows = std::min<int64_t>(R, wm.rows - r);
        auto lines = [](const std::byte* from, int64_t bytes) {
            for (int64_t off = 0; off < bytes; off += 64) _mm_prefetch(reinterpret_cast<const char*>(from + off), _MM_HINT_T0);
        };
        const int64_t scaleBytes = static_cast<int64_t>(dtypeSize(wm.scaleType)) * (wm.cols / wm.groupSize);
        lines(wm.packed + r * static_cast<int64_t>(wm.rowBytes()), rows * static_cast<int64_t>(wm.rowBytes()));
        lines(wm.scales + r * scaleBytes, rows * scaleBytes);
        lines(wm.biases + r * scaleBytes, rows * scaleBytes);
    };
    int i = 0;
    int64_t first = 0;  // the first tile of matrix i
    auto tilesOf = [&](int m) { return (ws[m].rows + R - 1) / R; };
    for (int64_t tile = tile0; tile < tile1; ++tile) {
        for (; tile >= first + tilesOf(i); ++i) first += tilesOf(i);
        const QuantMatrix& wi = ws[i];
        const int64_t r = (tile - first) * R, valid = std::min<int64_t>(R, wi.rows - r);
        if (tile == tile0) prefetch(i, first, tile);
        // The next tile's lines arrive while this one computes (in this matrix, or the next one's
        // first rows).
        if (tile + 1 < tile1) {
            if (tile + 1 < first + tilesOf(i)) prefetch(i, first, tile + 1);
            else prefetch(i + 1, first + tilesOf(i), tile + 1);
        }
        UnpackTile<R>(wi, r, valid, tmp, tw);
        for (int64_t t = 0; t < n; t += kTokens) Tile<Ops>(tw, qx, pairsPerGroup, t, n, ys[i] + r, wi.rows, valid);
    }
}

template <class Ops>
void RunAll(const QuantMatrix* ws, int count, const PrefillX& qx, int64_t n, float* const* ys, ThreadPool* pool) {
    constexpr int R = Ops::kRows;
    int64_t tiles = 0;
    for (int i = 0; i < count; ++i) tiles += (ws[i].rows + R - 1) / R;
    auto run = [&](int64_t tile0, int64_t tile1) { RunTiles<Ops>(ws, count, qx, n, ys, tile0, tile1); };
    // About eight ranges per thread: threads finish together, and one the scheduler takes away holds
    // up little. Smaller ones cost more than they balance (a range's first tile waits for memory),
    // unless a tile is long work by itself: then the threads' last ranges end unevenly by up to a
    // range, and ranges of about kRangeProducts products keep that short.
    if (pool) {
        constexpr int64_t kRangeProducts = int64_t{4} << 20;
        const int64_t perTile = n * ws[0].cols * R;
        const int64_t chunk = std::max<int64_t>(
            1, std::min(tiles / (pool->size() * 8), (kRangeProducts + perTile - 1) / perTile));
        pool->parallelFor(tiles, run, chunk, chunk);
    } else {
        run(0, tiles);
    }
}

// ys[i] = X W_i^T for matrices of the same columns and groups: x is rounded once, and the tiles of all
// rows, one matrix after another, run as one job.
bool QMatmulManyImpl(const QuantMatrix* ws, int count, const float* x, int64_t n, float* const* ys, ThreadPool* pool,
                     const RowsFn* prepare) {
    const QuantMatrix& w = ws[0];
    for (int i = 0; i < count; ++i)
        if (ws[i].bits != 4 || ws[i].groupSize % 32 != 0 || ws[i].cols != w.cols || ws[i].groupSize != w.groupSize)
            return false;
    PrefillX qx;
    qx.pairs = w.cols / 2;
    qx.groups = w.cols / w.groupSize;
    const int64_t tiles = (n + kTokens - 1) / kTokens, padded = tiles * kTokens;
    const std::size_t qBytes = static_cast<std::size_t>(padded * qx.pairs) * sizeof(int32_t);
    const std::size_t fBytes = static_cast<std::size_t>(padded * qx.groups) * sizeof(float);
    ScratchBuffer xbuf(qBytes + 2 * fBytes);
    qx.q = xbuf.as<int32_t>();
    qx.step = reinterpret_cast<float*>(xbuf.as<std::byte>() + qBytes);
    qx.sum = qx.step + padded * qx.groups;
    auto quantise = [&](int64_t tile0, int64_t tile1) {
        for (int64_t tile = tile0; tile < tile1; ++tile) {
            if (prepare) (*prepare)(tile * kTokens, std::min(n, (tile + 1) * kTokens));
            QuantiseTile(w, x, n, tile, qx);
        }
    };
    if (pool) pool->parallelFor(tiles, quantise, 1);
    else quantise(0, tiles);

    const cpu::Features f = cpu::usable();
    if (HWY_TARGET <= HWY_AVX3 ? f.avx512Vnni : f.avxVnni) RunAll<Vnni>(ws, count, qx, n, ys, pool);
    else RunAll<Madd>(ws, count, qx, n, ys, pool);
    return true;
}
#else
bool QMatmulManyImpl(const QuantMatrix*, int, const float*, int64_t, float* const*, ThreadPool*, const RowsFn*) {
    return false;
}
#endif

}  // namespace HWY_NAMESPACE
}  // namespace orvella::rt::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvella::rt::simd {

HWY_EXPORT(QMatmulManyImpl);

bool qmatmulMany(const QuantMatrix* ws, int count, const float* x, int64_t n, float* const* ys, ThreadPool* pool,
                 const RowsFn* prepare) {
    cpu::active();  // applies the environment's cap before Highway's first choice
    return HWY_DYNAMIC_DISPATCH(QMatmulManyImpl)(ws, count, x, n, ys, pool, prepare);
}

}  // namespace orvella::rt::simd
#endif
