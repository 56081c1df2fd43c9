#include "Linear.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "CpuTarget.h"
#include "Safetensors.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace orvella::asr {
namespace {

// The instruction set of a call, as the runtime's one choice (CpuTarget) allows, so that its cap
// holds here too. AVX-512 widens the products, their finishing step and the attention's kernels;
// the other small kernels stay at 256 bits, where the lengths they run over leave little to gain.
enum class Isa { Plain, Avx2, Avx512 };

// Asked once per kernel call (thousands per decode), so from the target alone: one atomic load.
Isa isa() {
#if defined(__x86_64__)
    switch (rt::cpu::active()) {
        case rt::cpu::Target::AVX512: return Isa::Avx512;
        case rt::cpu::Target::AVX2: return Isa::Avx2;
        default: break;
    }
#endif
    return Isa::Plain;
}

[[maybe_unused]] bool simdOn() { return isa() != Isa::Plain; }

constexpr int kRows = 6;      // row tile of the blocked kernel at 256 bits
constexpr int kRows512 = 12;  // and at 512 bits, where a row's 16 sums are one register

// A panel row of 16 bfloat16 is stored so that interleaving it with zeros per 128-bit lane gives
// columns 0-7 and 8-15 in order: stored slot = column with bits 2 and 3 swapped.
constexpr int slot(int j) { return (j & 3) | ((j & 4) << 1) | ((j & 8) >> 1); }

// The fewest row tiles (4 to `most` rows) that cover n rows, as even as can be. A small tile does
// less work per weight it widens, and a spare row is work thrown away. Worked out as they are
// met: a product asks for them once per range of panels, too often for a list on the heap.
struct RowTiles {
    RowTiles(int64_t n, int most) : n(n), count((n + most - 1) / most) {}
    int height(int64_t t) const { return static_cast<int>(std::max<int64_t>(4, n / count + (t < n % count ? 1 : 0))); }
    int64_t n, count;
};

constexpr int64_t kDepth = 256;      // input block of the blocked product
constexpr int64_t kBlockedRows = 4;  // fewer rows stream the weights directly, one row at a time
constexpr int64_t kWidenRows = 48;   // from this many rows a widened block pays for itself

void tileScalar(const float* x, int64_t ldx, int m, const uint16_t* w, int64_t k, float* out) {
    for (int r = 0; r < m; ++r)
        for (int j = 0; j < Linear::kPanel; ++j) {
            float acc = 0.0f;
            for (int64_t i = 0; i < k; ++i) acc = std::fma(x[r * ldx + i], rt::bf16ToFloat(w[i * Linear::kPanel + slot(j)]), acc);
            out[r * 16 + j] = acc;
        }
}

#if defined(__x86_64__)

// Lines of weights still to come: lines [from, from + count) of a block of weights that may lie in
// two places (aLines lines at a, the rest at b).
struct Ahead {
    const char *a = nullptr, *b = nullptr;
    int64_t aLines = 0, from = 0, count = 0;
};

// Asks for the lines of `ahead` one every few steps of a loop of k steps: a burst would fill the
// miss buffers and stall.
struct Prefetcher {
    Prefetcher(const Ahead& ahead, int64_t k)
        : h(ahead), next(ahead.from), end(ahead.from + ahead.count),
          every(ahead.count > 0 ? std::max<int64_t>(1, k / ahead.count) : k + 1) {}
    void step(int64_t i) {
        if (i != due) return;
        if (next < end) __builtin_prefetch(next < h.aLines ? h.a + 64 * next : h.b + 64 * (next - h.aLines)), ++next;
        due += every;
    }
    Ahead h;
    int64_t next, end, every, due = 0;
};

inline void widen16(const uint16_t* p, __m256& lo, __m256& hi) __attribute__((target("avx2")));
inline void widen16(const uint16_t* p, __m256& lo, __m256& hi) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i zero = _mm256_setzero_si256();
    lo = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, v));
    hi = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, v));
}

// One input row against four panels (64 outputs) streamed as bfloat16: eight independent sums.
// Used for a few rows (the decoder's single-row products), where the weights' bandwidth decides.
__attribute__((target("avx2,fma"))) void rowPanels4(const float* x, const uint16_t* w0, const uint16_t* w1,
                                                    const uint16_t* w2, const uint16_t* w3, int64_t k, float* out) {
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0;
    for (int64_t i = 0; i < k; ++i) {
        const __m256 xb = _mm256_broadcast_ss(x + i);
        const int64_t o = i * 16;
        __m256 lo, hi;
        widen16(w0 + o, lo, hi);
        a0 = _mm256_fmadd_ps(xb, lo, a0);
        a1 = _mm256_fmadd_ps(xb, hi, a1);
        widen16(w1 + o, lo, hi);
        b0 = _mm256_fmadd_ps(xb, lo, b0);
        b1 = _mm256_fmadd_ps(xb, hi, b1);
        widen16(w2 + o, lo, hi);
        c0 = _mm256_fmadd_ps(xb, lo, c0);
        c1 = _mm256_fmadd_ps(xb, hi, c1);
        widen16(w3 + o, lo, hi);
        d0 = _mm256_fmadd_ps(xb, lo, d0);
        d1 = _mm256_fmadd_ps(xb, hi, d1);
    }
    _mm256_storeu_ps(out, a0);
    _mm256_storeu_ps(out + 8, a1);
    _mm256_storeu_ps(out + 16, b0);
    _mm256_storeu_ps(out + 24, b1);
    _mm256_storeu_ps(out + 32, c0);
    _mm256_storeu_ps(out + 40, c1);
    _mm256_storeu_ps(out + 48, d0);
    _mm256_storeu_ps(out + 56, d1);
}

// Six rows against one panel of weights widened to float (k x 16), continuing the sums held in
// c[r] (16 each) unless first: a K-blocked product keeps each element's chain of multiply-adds in
// input order, the same chain rowPanels4 and the scalar loop compute. Named accumulators keep them
// in registers.
inline void load16(const float* p, __m256& lo, __m256& hi) __attribute__((target("avx2")));
inline void load16(const float* p, __m256& lo, __m256& hi) {
    lo = _mm256_loadu_ps(p);
    hi = _mm256_loadu_ps(p + 8);
}
inline void load16(const uint16_t* p, __m256& lo, __m256& hi) __attribute__((target("avx2")));
inline void load16(const uint16_t* p, __m256& lo, __m256& hi) { widen16(p, lo, hi); }

// M rows (4 to 6) against one panel. W is float (a panel block widened beforehand, for many rows)
// or bfloat16 (the panel as stored, for fewer rows, where widening a block would cost as much as
// the products).
// pf: lines of weights still to come, asked for one every few steps (a burst would fill the
// miss buffers and stall).
template <int M, typename W>
__attribute__((target("avx2,fma"))) void tileRows(const float* const* x, const W* w, int64_t k, float* const* c,
                                                  bool first, const Ahead& pf) {
    static_assert(M >= 4 && M <= 6);
    __m256 a0, a1, b0, b1, c0, c1, d0, d1, e0, e1, f0, f1;
    a0 = a1 = b0 = b1 = c0 = c1 = d0 = d1 = e0 = e1 = f0 = f1 = _mm256_setzero_ps();
    if (!first) {
        a0 = _mm256_loadu_ps(c[0]), a1 = _mm256_loadu_ps(c[0] + 8);
        b0 = _mm256_loadu_ps(c[1]), b1 = _mm256_loadu_ps(c[1] + 8);
        c0 = _mm256_loadu_ps(c[2]), c1 = _mm256_loadu_ps(c[2] + 8);
        d0 = _mm256_loadu_ps(c[3]), d1 = _mm256_loadu_ps(c[3] + 8);
        if constexpr (M >= 5) e0 = _mm256_loadu_ps(c[4]), e1 = _mm256_loadu_ps(c[4] + 8);
        if constexpr (M == 6) f0 = _mm256_loadu_ps(c[5]), f1 = _mm256_loadu_ps(c[5] + 8);
    }
    const float *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3], *x4 = x[M > 4 ? 4 : 0], *x5 = x[M - 1];
    Prefetcher ahead(pf, k);
    for (int64_t i = 0; i < k; ++i) {
        ahead.step(i);
        __m256 w0, w1;
        load16(w + i * 16, w0, w1);
        __m256 xb = _mm256_broadcast_ss(x0 + i);
        a0 = _mm256_fmadd_ps(xb, w0, a0);
        a1 = _mm256_fmadd_ps(xb, w1, a1);
        xb = _mm256_broadcast_ss(x1 + i);
        b0 = _mm256_fmadd_ps(xb, w0, b0);
        b1 = _mm256_fmadd_ps(xb, w1, b1);
        xb = _mm256_broadcast_ss(x2 + i);
        c0 = _mm256_fmadd_ps(xb, w0, c0);
        c1 = _mm256_fmadd_ps(xb, w1, c1);
        xb = _mm256_broadcast_ss(x3 + i);
        d0 = _mm256_fmadd_ps(xb, w0, d0);
        d1 = _mm256_fmadd_ps(xb, w1, d1);
        if constexpr (M >= 5) {
            xb = _mm256_broadcast_ss(x4 + i);
            e0 = _mm256_fmadd_ps(xb, w0, e0);
            e1 = _mm256_fmadd_ps(xb, w1, e1);
        }
        if constexpr (M == 6) {
            xb = _mm256_broadcast_ss(x5 + i);
            f0 = _mm256_fmadd_ps(xb, w0, f0);
            f1 = _mm256_fmadd_ps(xb, w1, f1);
        }
    }
    _mm256_storeu_ps(c[0], a0), _mm256_storeu_ps(c[0] + 8, a1);
    _mm256_storeu_ps(c[1], b0), _mm256_storeu_ps(c[1] + 8, b1);
    _mm256_storeu_ps(c[2], c0), _mm256_storeu_ps(c[2] + 8, c1);
    _mm256_storeu_ps(c[3], d0), _mm256_storeu_ps(c[3] + 8, d1);
    if constexpr (M >= 5) _mm256_storeu_ps(c[4], e0), _mm256_storeu_ps(c[4] + 8, e1);
    if constexpr (M == 6) _mm256_storeu_ps(c[5], f0), _mm256_storeu_ps(c[5] + 8, f1);
}

__attribute__((target("avx2"))) void widen(const uint16_t* w, int64_t count, float* out) {
    for (int64_t i = 0; i + 16 <= count; i += 16) {
        __m256 lo, hi;
        widen16(w + i, lo, hi);
        _mm256_storeu_ps(out + i, lo);
        _mm256_storeu_ps(out + i + 8, hi);
    }
}

// A panel row of 16 bfloat16 as 16 floats in column order: each word moved from its stored slot
// to the high half of its column's lane, the low halves zero.
__attribute__((target("avx512f,avx512bw"))) inline __m512 widen16x512(const uint16_t* p) {
    static constexpr auto kIndex = [] {
        std::array<uint16_t, 32> idx{};
        for (int j = 0; j < 16; ++j) idx[2 * j + 1] = static_cast<uint16_t>(slot(j));
        return idx;
    }();
    const __m512i v = _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    return _mm512_castsi512_ps(_mm512_maskz_permutexvar_epi16(0xaaaaaaaau, _mm512_loadu_si512(kIndex.data()), v));
}

// One input row against eight panels (128 outputs) at 512 bits: eight independent sums, as
// rowPanels4 has at 256 bits, but twice the outputs for each multiply-add.
__attribute__((target("avx512f,avx512bw"))) void rowPanels8(const float* x, const uint16_t* const* w, int64_t k,
                                                            float* out) {
    __m512 acc[8];
    for (int q = 0; q < 8; ++q) acc[q] = _mm512_setzero_ps();
    for (int64_t i = 0; i < k; ++i) {
        const __m512 xb = _mm512_set1_ps(x[i]);
        for (int q = 0; q < 8; ++q) acc[q] = _mm512_fmadd_ps(xb, widen16x512(w[q] + i * 16), acc[q]);
    }
    for (int q = 0; q < 8; ++q) _mm512_storeu_ps(out + q * 16, acc[q]);
}

// M rows (4 to 12, ldx apart) against P panels (1 or 2, ws weights and cs sums apart), a row's 16
// sums of a panel in one register: the same chains of multiply-adds, in the same order, as
// tileRows. Two panels share each broadcast of an input, which otherwise bounds the rate. Rows are
// read from four bases three rows apart, so that each is a base plus 0, 1 or 2 strides and the
// addresses need few registers.
template <int M, int P>
__attribute__((target("avx512f,avx512bw"))) void tileRows512(const float* x, int64_t ldx, const uint16_t* w, int64_t ws,
                                                            int64_t k, float* c, int64_t cs, bool first,
                                                            const Ahead& pf) {
    static_assert(M >= 4 && M <= kRows512 && (P == 1 || P == 2));
    __m512 acc[P][M];
    for (int q = 0; q < P; ++q)
        for (int r = 0; r < M; ++r) acc[q][r] = first ? _mm512_setzero_ps() : _mm512_loadu_ps(c + q * cs + r * 16);
    const float* base[4] = {x, x + 3 * ldx, x + 6 * ldx, x + 9 * ldx};
    Prefetcher ahead(pf, k);
    for (int64_t i = 0; i < k; ++i) {
        ahead.step(i);
        const __m512 w0 = widen16x512(w + i * 16);
        const __m512 w1 = P == 2 ? widen16x512(w + ws + i * 16) : w0;
        for (int r = 0; r < M; ++r) {
            const __m512 xb = _mm512_set1_ps(base[r / 3][(r % 3) * ldx + i]);
            acc[0][r] = _mm512_fmadd_ps(xb, w0, acc[0][r]);
            if constexpr (P == 2) acc[P - 1][r] = _mm512_fmadd_ps(xb, w1, acc[P - 1][r]);
        }
    }
    for (int q = 0; q < P; ++q)
        for (int r = 0; r < M; ++r) _mm512_storeu_ps(c + q * cs + r * 16, acc[q][r]);
}

// tileRows512 for a height and a number of panels known only at run time.
template <int... M>
void tileRows512Of(int m, int panels, std::integer_sequence<int, M...>, const float* x, int64_t ldx,
                   const uint16_t* w, int64_t ws, int64_t k, float* c, int64_t cs, bool first, const Ahead& pf) {
    using Fn = void (*)(const float*, int64_t, const uint16_t*, int64_t, int64_t, float*, int64_t, bool, const Ahead&);
    static constexpr Fn kOne[] = {&tileRows512<M + 4, 1>...};
    static constexpr Fn kTwo[] = {&tileRows512<M + 4, 2>...};
    (panels == 2 ? kTwo : kOne)[m - 4](x, ldx, w, ws, k, c, cs, first, pf);
}

void tileRows512(int m, int panels, const float* x, int64_t ldx, const uint16_t* w, int64_t ws, int64_t k, float* c,
                 int64_t cs, bool first, const Ahead& pf) {
    tileRows512Of(m, panels, std::make_integer_sequence<int, kRows512 - 3>{}, x, ldx, w, ws, k, c, cs, first, pf);
}

// Four chains of sums, so that the multiply-adds do not wait on one another.
__attribute__((target("avx2,fma"))) inline float dot2One(const float* a, const float* b, const float* c, const float* e,
                                                         int64_t n) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(c + i), _mm256_loadu_ps(e + i), s1);
        s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s2);
        s3 = _mm256_fmadd_ps(_mm256_loadu_ps(c + i + 8), _mm256_loadu_ps(e + i + 8), s3);
    }
    for (; i + 8 <= n; i += 8) {
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(c + i), _mm256_loadu_ps(e + i), s1);
    }
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    float s = _mm_cvtss_f32(h);
    for (; i < n; ++i) s += a[i] * b[i] + c[i] * e[i];
    return s;
}

__attribute__((target("avx2,fma"))) void dot2RowsAvx2(const float* a, const float* b, int64_t ldb, const float* c,
                                                      const float* e, int64_t lde, int64_t count, int64_t n,
                                                      float* out) {
    for (int64_t j = 0; j < count; ++j) out[j] = dot2One(a, b + j * ldb, c, e + j * lde, n);
}

// Eight registers of y at a time, the rows added in order.
__attribute__((target("avx2,fma"))) void axpyRowsAvx2(const float* w, const float* x, int64_t ldx, int64_t count,
                                                      int64_t n, float* y) {
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m256 y0 = _mm256_loadu_ps(y + i), y1 = _mm256_loadu_ps(y + i + 8), y2 = _mm256_loadu_ps(y + i + 16),
               y3 = _mm256_loadu_ps(y + i + 24), y4 = _mm256_loadu_ps(y + i + 32), y5 = _mm256_loadu_ps(y + i + 40),
               y6 = _mm256_loadu_ps(y + i + 48), y7 = _mm256_loadu_ps(y + i + 56);
        for (int64_t j = 0; j < count; ++j) {
            const __m256 a = _mm256_set1_ps(w[j]);
            const float* xj = x + j * ldx + i;
            y0 = _mm256_fmadd_ps(a, _mm256_loadu_ps(xj), y0);
            y1 = _mm256_fmadd_ps(a, _mm256_loadu_ps(xj + 8), y1);
            y2 = _mm256_fmadd_ps(a, _mm256_loadu_ps(xj + 16), y2);
            y3 = _mm256_fmadd_ps(a, _mm256_loadu_ps(xj + 24), y3);
            y4 = _mm256_fmadd_ps(a, _mm256_loadu_ps(xj + 32), y4);
            y5 = _mm256_fmadd_ps(a, _mm256_loadu_ps(xj + 40), y5);
            y6 = _mm256_fmadd_ps(a, _mm256_loadu_ps(xj + 48), y6);
            y7 = _mm256_fmadd_ps(a, _mm256_loadu_ps(xj + 56), y7);
        }
        _mm256_storeu_ps(y + i, y0), _mm256_storeu_ps(y + i + 8, y1), _mm256_storeu_ps(y + i + 16, y2);
        _mm256_storeu_ps(y + i + 24, y3), _mm256_storeu_ps(y + i + 32, y4), _mm256_storeu_ps(y + i + 40, y5);
        _mm256_storeu_ps(y + i + 48, y6), _mm256_storeu_ps(y + i + 56, y7);
    }
    for (; i + 8 <= n; i += 8) {
        __m256 acc = _mm256_loadu_ps(y + i);
        for (int64_t j = 0; j < count; ++j) acc = _mm256_fmadd_ps(_mm256_set1_ps(w[j]), _mm256_loadu_ps(x + j * ldx + i), acc);
        _mm256_storeu_ps(y + i, acc);
    }
    for (; i < n; ++i)
        for (int64_t j = 0; j < count; ++j) y[i] = std::fma(w[j], x[j * ldx + i], y[i]);
}

// dot2One for four rows at a time at 512 bits: each row's sums in two registers whose halves are
// dot2One's four chains (a row's low and high eight columns of a block of 16), added up by the same
// steps, so that the result is the same to the bit.
__attribute__((target("avx512f,avx512dq,avx512vl,fma"))) inline float reduce2(__m512 ab, __m512 ce) {
    const __m512 t = _mm512_add_ps(ab, ce);
    const __m256 sum =
        _mm256_add_ps(_mm512_maskz_extractf32x8_ps(0xff, t, 0), _mm512_maskz_extractf32x8_ps(0xff, t, 1));
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

template <int R>
__attribute__((target("avx512f,avx512dq,avx512vl,fma"))) void dot2Rows512(const float* a, const float* b, int64_t ldb,
                                                                     const float* c, const float* e, int64_t lde,
                                                                     int64_t n, float* out) {
    __m512 ab[R], ce[R];
    for (int r = 0; r < R; ++r) ab[r] = ce[r] = _mm512_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m512 av = _mm512_loadu_ps(a + i), cv = _mm512_loadu_ps(c + i);
        for (int r = 0; r < R; ++r) {
            ab[r] = _mm512_fmadd_ps(av, _mm512_loadu_ps(b + r * ldb + i), ab[r]);
            ce[r] = _mm512_fmadd_ps(cv, _mm512_loadu_ps(e + r * lde + i), ce[r]);
        }
    }
    if (i + 8 <= n) {
        // Into the low halves only, as dot2One's tail adds into its first two chains.
        const __m512 av = _mm512_maskz_loadu_ps(0xff, a + i), cv = _mm512_maskz_loadu_ps(0xff, c + i);
        for (int r = 0; r < R; ++r) {
            ab[r] = _mm512_mask3_fmadd_ps(av, _mm512_maskz_loadu_ps(0xff, b + r * ldb + i), ab[r], 0xff);
            ce[r] = _mm512_mask3_fmadd_ps(cv, _mm512_maskz_loadu_ps(0xff, e + r * lde + i), ce[r], 0xff);
        }
        i += 8;
    }
    for (int r = 0; r < R; ++r) {
        float s = reduce2(ab[r], ce[r]);
        for (int64_t t = i; t < n; ++t) s += a[t] * b[r * ldb + t] + c[t] * e[r * lde + t];
        out[r] = s;
    }
}

void dot2RowsAvx512(const float* a, const float* b, int64_t ldb, const float* c, const float* e, int64_t lde,
                    int64_t count, int64_t n, float* out) {
    int64_t j = 0;
    for (; j + 4 <= count; j += 4) dot2Rows512<4>(a, b + j * ldb, ldb, c, e + j * lde, lde, n, out + j);
    for (; j < count; ++j) dot2Rows512<1>(a, b + j * ldb, ldb, c, e + j * lde, lde, n, out + j);
}

// axpyRowsAvx2 at 512 bits: each output is the same chain of multiply-adds.
__attribute__((target("avx512f,fma"))) void axpyRowsAvx512(const float* w, const float* x, int64_t ldx,
                                                           int64_t count, int64_t n, float* y) {
    int64_t i = 0;
    for (; i + 128 <= n; i += 128) {
        __m512 acc[8];
        for (int q = 0; q < 8; ++q) acc[q] = _mm512_loadu_ps(y + i + 16 * q);
        for (int64_t j = 0; j < count; ++j) {
            const __m512 a = _mm512_set1_ps(w[j]);
            const float* xj = x + j * ldx + i;
            for (int q = 0; q < 8; ++q) acc[q] = _mm512_fmadd_ps(a, _mm512_loadu_ps(xj + 16 * q), acc[q]);
        }
        for (int q = 0; q < 8; ++q) _mm512_storeu_ps(y + i + 16 * q, acc[q]);
    }
    if (i < n) axpyRowsAvx2(w, x + i, ldx, count, n - i, y + i);
}

// e^x to about one unit in the last place: 2^n times a polynomial on [-ln2/2, ln2/2]. The input's
// clamp, ln 2 in two parts, and the polynomial's coefficients from the highest power down.
constexpr float kExpLow = -87.3f, kExpHigh = 88.3f, kLog2e = 1.44269504089f;
constexpr float kLn2Hi = 0.693359375f, kLn2Lo = -2.12194440e-4f;
constexpr float kExpPoly[] = {1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f,
                              4.1665795894e-2f, 1.6666665459e-1f, 5.0000001201e-1f};

__attribute__((target("avx2,fma"))) inline __m256 expAvx2(__m256 x) {
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(kExpLow)), _mm256_set1_ps(kExpHigh));
    const __m256 n =
        _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Lo), _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Hi), x));
    __m256 p = _mm256_set1_ps(kExpPoly[0]);
    for (int k = 1; k < 6; ++k) p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kExpPoly[k]));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

// x * sigmoid(x) of eight values.
__attribute__((target("avx2,fma"))) inline __m256 silu8(__m256 x) {
    const __m256 e = expAvx2(_mm256_sub_ps(_mm256_setzero_ps(), x));
    return _mm256_div_ps(x, _mm256_add_ps(_mm256_set1_ps(1.0f), e));
}

__attribute__((target("avx2,fma"))) void gluAvx2(const float* a, const float* gate, float* out, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 e = expAvx2(_mm256_sub_ps(_mm256_setzero_ps(), _mm256_loadu_ps(gate + i)));
        _mm256_storeu_ps(out + i, _mm256_div_ps(_mm256_loadu_ps(a + i), _mm256_add_ps(_mm256_set1_ps(1.0f), e)));
    }
    for (; i < n; ++i) out[i] = a[i] * sigmoid(gate[i]);
}

// The sums stay in registers across the taps, a block of columns at a time.
__attribute__((target("avx2,fma"))) void mulAddTapsAvx2(const float* const* a, const float* const* b, int taps,
                                                        int64_t n, float* acc) {
    int64_t i = 0;
    for (; i + 32 <= n; i += 32) {
        __m256 s0 = _mm256_loadu_ps(acc + i), s1 = _mm256_loadu_ps(acc + i + 8), s2 = _mm256_loadu_ps(acc + i + 16),
               s3 = _mm256_loadu_ps(acc + i + 24);
        for (int k = 0; k < taps; ++k) {
            const float *ak = a[k] + i, *bk = b[k] + i;
            s0 = _mm256_fmadd_ps(_mm256_loadu_ps(ak), _mm256_loadu_ps(bk), s0);
            s1 = _mm256_fmadd_ps(_mm256_loadu_ps(ak + 8), _mm256_loadu_ps(bk + 8), s1);
            s2 = _mm256_fmadd_ps(_mm256_loadu_ps(ak + 16), _mm256_loadu_ps(bk + 16), s2);
            s3 = _mm256_fmadd_ps(_mm256_loadu_ps(ak + 24), _mm256_loadu_ps(bk + 24), s3);
        }
        _mm256_storeu_ps(acc + i, s0), _mm256_storeu_ps(acc + i + 8, s1);
        _mm256_storeu_ps(acc + i + 16, s2), _mm256_storeu_ps(acc + i + 24, s3);
    }
    for (; i + 8 <= n; i += 8) {
        __m256 s = _mm256_loadu_ps(acc + i);
        for (int k = 0; k < taps; ++k) s = _mm256_fmadd_ps(_mm256_loadu_ps(a[k] + i), _mm256_loadu_ps(b[k] + i), s);
        _mm256_storeu_ps(acc + i, s);
    }
    for (; i < n; ++i)
        for (int k = 0; k < taps; ++k) acc[i] += a[k][i] * b[k][i];
}

__attribute__((target("avx512f,fma"))) void mulAddTapsAvx512(const float* const* a, const float* const* b, int taps,
                                                             int64_t n, float* acc) {
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) {
        __m512 s[4];
        for (int q = 0; q < 4; ++q) s[q] = _mm512_loadu_ps(acc + i + 16 * q);
        for (int k = 0; k < taps; ++k)
            for (int q = 0; q < 4; ++q)
                s[q] = _mm512_fmadd_ps(_mm512_loadu_ps(a[k] + i + 16 * q), _mm512_loadu_ps(b[k] + i + 16 * q), s[q]);
        for (int q = 0; q < 4; ++q) _mm512_storeu_ps(acc + i + 16 * q, s[q]);
    }
    if (i == n) return;
    const float* ar[16];
    const float* br[16];
    for (int done = 0; done < taps; done += 16) {  // the rest, as far as the pointers go
        const int count = std::min(16, taps - done);
        for (int k = 0; k < count; ++k) ar[k] = a[done + k] + i, br[k] = b[done + k] + i;
        mulAddTapsAvx2(ar, br, count, n - i, acc + i);
    }
}

__attribute__((target("avx2,fma"))) void siluAvx2(float* v, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(v + i, silu8(_mm256_loadu_ps(v + i)));
    for (; i < n; ++i) v[i] = silu(v[i]);
}

// The finishing step of whole panels (16 outputs of `rows` rows, sums 16 apart, outputs ldy
// apart) in registers; the same operations, in the same order, as the plain loop of Linear::finish.
__attribute__((target("avx2,fma"))) void finish16(const float* acc, int64_t rows, const float* bias, int act,
                                                  bool accumulate, float scale, float* y, int64_t ldy) {
    for (int64_t r = 0; r < rows; ++r, acc += 16, y += ldy)
        for (int h = 0; h < 16; h += 8) {
            __m256 v = _mm256_loadu_ps(acc + h);
            if (bias) v = _mm256_add_ps(v, _mm256_loadu_ps(bias + h));
            if (act == 1) v = _mm256_max_ps(v, _mm256_setzero_ps());
            else if (act == 2) v = silu8(v);
            if (accumulate) v = _mm256_add_ps(_mm256_loadu_ps(y + h), _mm256_mul_ps(_mm256_set1_ps(scale), v));
            _mm256_storeu_ps(y + h, v);
        }
}

// expAvx2 at 512 bits, the same steps. (The masked forms, all lanes on, keep the compiler from
// warning about the unmasked ones' undefined pass-through.)
constexpr __mmask16 kAll = 0xffff;

__attribute__((target("avx512f"))) inline __m512 exp512(__m512 x) {
    x = _mm512_maskz_min_ps(kAll, _mm512_maskz_max_ps(kAll, x, _mm512_set1_ps(kExpLow)), _mm512_set1_ps(kExpHigh));
    const __m512 n = _mm512_maskz_roundscale_ps(kAll, _mm512_mul_ps(x, _mm512_set1_ps(kLog2e)),
                                                _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Lo), _mm512_fnmadd_ps(n, _mm512_set1_ps(kLn2Hi), x));
    __m512 p = _mm512_set1_ps(kExpPoly[0]);
    for (int k = 1; k < 6; ++k) p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kExpPoly[k]));
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
    const __m512i e =
        _mm512_maskz_slli_epi32(kAll, _mm512_add_epi32(_mm512_maskz_cvtps_epi32(kAll, n), _mm512_set1_epi32(127)), 23);
    return _mm512_mul_ps(p, _mm512_castsi512_ps(e));
}

// finish16 with a row in one register.
__attribute__((target("avx512f"))) void finish16x512(const float* acc, int64_t rows, const float* bias, int act,
                                                     bool accumulate, float scale, float* y, int64_t ldy) {
    const __m512 b = bias ? _mm512_loadu_ps(bias) : _mm512_setzero_ps(), s = _mm512_set1_ps(scale);
    for (int64_t r = 0; r < rows; ++r, acc += 16, y += ldy) {
        __m512 v = _mm512_loadu_ps(acc);
        if (bias) v = _mm512_add_ps(v, b);
        if (act == 1) v = _mm512_maskz_max_ps(kAll, v, _mm512_setzero_ps());
        else if (act == 2)
            v = _mm512_div_ps(v, _mm512_add_ps(_mm512_set1_ps(1.0f), exp512(_mm512_sub_ps(_mm512_setzero_ps(), v))));
        if (accumulate) v = _mm512_add_ps(_mm512_loadu_ps(y), _mm512_mul_ps(s, v));
        _mm512_storeu_ps(y, v);
    }
}

// Mean and variance in double, as the plain loop, four lanes at a time.
__attribute__((target("avx2,fma"))) void layerNormAvx2(const float* x, const float* w, const float* b, int64_t d,
                                                       float* out) {
    __m256d s0 = _mm256_setzero_pd(), s1 = s0;
    for (int64_t i = 0; i < d; i += 8) {
        s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm_loadu_ps(x + i)));
        s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm_loadu_ps(x + i + 4)));
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, _mm256_add_pd(s0, s1));
    const double mean = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) / d;
    const __m256d m = _mm256_set1_pd(mean);
    s0 = s1 = _mm256_setzero_pd();
    for (int64_t i = 0; i < d; i += 8) {
        const __m256d a = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + i)), m);
        const __m256d c = _mm256_sub_pd(_mm256_cvtps_pd(_mm_loadu_ps(x + i + 4)), m);
        s0 = _mm256_fmadd_pd(a, a, s0);
        s1 = _mm256_fmadd_pd(c, c, s1);
    }
    _mm256_store_pd(lanes, _mm256_add_pd(s0, s1));
    const double var = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) / d;
    const __m256 inv = _mm256_set1_ps(static_cast<float>(1.0 / std::sqrt(var + 1e-5)));
    const __m256 mf = _mm256_set1_ps(static_cast<float>(mean));
    for (int64_t i = 0; i < d; i += 8) {
        const __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), mf), inv);
        _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_mul_ps(v, _mm256_loadu_ps(w + i)), _mm256_loadu_ps(b + i)));
    }
}

#endif  // __x86_64__

}  // namespace

void* allocateLarge(std::size_t bytes) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    if (bytes < kHuge) {
        if (void* p = std::malloc(bytes)) return p;
        throw std::bad_alloc();
    }
    bytes = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, bytes);
    if (!p) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);  // a hint: without it the memory is on small pages
    return p;
}

void freeLarge(void* p) { std::free(p); }

uint16_t toBf16(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    if ((u & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((u >> 16) | 0x40);  // quiet NaN
    u += 0x7fffu + ((u >> 16) & 1u);  // round to nearest even
    return static_cast<uint16_t>(u >> 16);
}

Linear::Linear(int64_t rows, int64_t cols, const std::function<void(int64_t, float*)>& row, std::vector<float> bias,
               rt::ThreadPool* pool)
    : rows_(rows), cols_(cols), panels_((rows + kPanel - 1) / kPanel), bias_(std::move(bias)) {
    w_.assign(static_cast<std::size_t>(panels_) * kPanel * cols_, 0);
    auto pack = [&](int64_t p0, int64_t p1) {
        std::vector<float> buf(cols_);
        for (int64_t p = p0; p < p1; ++p)
            for (int j = 0; j < kPanel && p * kPanel + j < rows_; ++j) {
                row(p * kPanel + j, buf.data());
                uint16_t* dst = w_.data() + static_cast<std::size_t>(p) * kPanel * cols_ + slot(j);
                for (int64_t c = 0; c < cols_; ++c) dst[c * kPanel] = toBf16(buf[c]);
            }
    };
    if (pool)
        pool->parallelFor(panels_, pack);
    else
        pack(0, panels_);
}

float Linear::weight(int64_t r, int64_t c) const {
    return rt::bf16ToFloat(w_[static_cast<std::size_t>(r / kPanel) * kPanel * cols_ + c * kPanel + slot(r % kPanel)]);
}

void Linear::panelRange(const float* x, int64_t n, float* y, int64_t p0, int64_t p1, int width,
                        const Epilogue& e) const {
    alignas(64) float tile[8 * 16];
    const std::size_t stride = static_cast<std::size_t>(kPanel) * cols_;
    for (int64_t p = p0; p < p1; p += width) {
        const int64_t group = std::min<int64_t>(width, p1 - p);
        // A short group repeats its last panel.
        const uint16_t* w[8];
        for (int g = 0; g < width; ++g) w[g] = w_.data() + (p + std::min<int64_t>(g, group - 1)) * stride;
        for (int64_t r = 0; r < n; ++r) {
            const float* xr = x + r * cols_;
#if defined(__x86_64__)
            if (width == 8)
                rowPanels8(xr, w, cols_, tile);
            else if (width == 4)
                rowPanels4(xr, w[0], w[1], w[2], w[3], cols_, tile);
            else
#endif
                tileScalar(xr, cols_, 1, w[0], cols_, tile);
            for (int64_t g = 0; g < group; ++g) {
                const int64_t c0 = (p + g) * kPanel;
                finish(tile + g * 16, r, 1, c0, static_cast<int>(std::min<int64_t>(kPanel, rows_ - c0)), y, e,
                       width == 8 ? 512 : width == 4 ? 256 : 0);
            }
        }
    }
}

void Linear::blockedRange(const float* x, int64_t n, float* y, int64_t p0, int64_t p1, bool avx512,
                          const Epilogue& e, int64_t ahead) const {
#if defined(__x86_64__)
    // Panels in groups, each group's input blocks in order, each block met by every row tile while
    // it sits in L1. A group is one step of panels, so the weights of [p0, p1) are a few streams
    // and the rows come from L2; at 256 bits with many rows, the whole range, so that a block of
    // the rows stays in L2 across the panels while it is met by panels widened beforehand. The
    // blocks after the ones in use are asked for meanwhile. At 512 bits a step is two panels, met
    // together by each row tile; widening there costs more than it saves at any number of rows.
    thread_local std::vector<float> acc, wide;
    const RowTiles tiles(n, avx512 ? kRows512 : kRows);
    const bool widened = !avx512 && n >= kWidenRows;
    const int64_t step = avx512 ? 2 : 1;
    const int64_t group = widened ? p1 - p0 : step;
    acc.resize(static_cast<std::size_t>(group) * n * 16);
    wide.resize(kDepth * 16);
    auto blockAt = [&](int64_t p, int64_t k0) {
        return reinterpret_cast<const char*>(w_.data() + static_cast<std::size_t>(p) * kPanel * cols_ + k0 * kPanel);
    };
    for (int64_t g0 = p0; g0 < p1; g0 += group) {
        const int64_t g1 = std::min(p1, g0 + group);
        for (int64_t k0 = 0; k0 < cols_; k0 += kDepth) {
            const int64_t kc = std::min(kDepth, cols_ - k0);
            for (int64_t p = g0; p < g1; p += step) {
                const int panels = static_cast<int>(std::min(step, g1 - p));
                const uint16_t* panel = reinterpret_cast<const uint16_t*>(blockAt(p, k0));
                if (widened) widen(panel, kc * 16, wide.data());
                float* c = acc.data() + (p - g0) * n * 16;
                // The next step's blocks in this order.
                int64_t nextP = p + step, nextK0 = k0, nextEnd = g1;
                if (nextP >= g1) nextP = g0, nextK0 = k0 + kDepth;
                if (nextK0 >= cols_) nextP = g1, nextK0 = 0, nextEnd = std::min(ahead, g1 + group);
                Ahead next;
                if (nextP < ahead) {
                    next.a = blockAt(nextP, nextK0);
                    next.aLines = std::min(kDepth, cols_ - nextK0) * kPanel * 2 / 64;
                    const bool two = std::min(step, nextEnd - nextP) == 2;
                    if (two) next.b = blockAt(nextP + 1, nextK0);
                    next.count = two ? 2 * next.aLines : next.aLines;
                }
                const int64_t nextLines = next.count;
                const int64_t perTile = (nextLines + tiles.count - 1) / tiles.count;
                int64_t line = 0;
                for (int64_t t = 0, r0 = 0, height; t < tiles.count; ++t, r0 += height) {
                    height = tiles.height(t);
                    const bool first = k0 == 0;
                    Ahead pf = next;
                    pf.from = line;
                    pf.count = std::min(perTile, nextLines - line);
                    line += pf.count;
                    if (avx512) {
                        // Tiles of 4 to 12 rows cover n >= 4 exactly: no spare rows.
                        const float* xt = x + r0 * cols_ + k0;
                        tileRows512(static_cast<int>(height), panels, xt, cols_, panel, kPanel * cols_, kc, c + r0 * 16, n * 16, first, pf);
                        continue;
                    }
                    // A tile reaching past the last row repeats its first row into a spare tile.
                    alignas(32) float spare[16];
                    const float* xr[kRows];
                    float* cr[kRows];
                    for (int r = 0; r < height; ++r) {
                        const bool real = r0 + r < n;
                        xr[r] = x + (real ? r0 + r : r0) * cols_ + k0;
                        cr[r] = real ? c + (r0 + r) * 16 : spare;
                    }
                    if (height == 6)
                        widened ? tileRows<6>(xr, wide.data(), kc, cr, first, pf)
                                : tileRows<6>(xr, panel, kc, cr, first, pf);
                    else if (height == 5)
                        widened ? tileRows<5>(xr, wide.data(), kc, cr, first, pf)
                                : tileRows<5>(xr, panel, kc, cr, first, pf);
                    else
                        widened ? tileRows<4>(xr, wide.data(), kc, cr, first, pf)
                                : tileRows<4>(xr, panel, kc, cr, first, pf);
                }
            }
        }
        for (int64_t p = g0; p < g1; ++p) {
            const int64_t c0 = p * kPanel;
            const int width = static_cast<int>(std::min<int64_t>(kPanel, rows_ - c0));
            const float* c = acc.data() + (p - g0) * n * 16;
            finish(c, 0, n, c0, width, y, e, avx512 ? 512 : 256);
        }
    }
#else
    // forward() never asks for it here.
    (void)x, (void)n, (void)y, (void)p0, (void)p1, (void)avx512, (void)e, (void)ahead;
#endif
}

void Linear::finish(const float* acc, int64_t r0, int64_t count, int64_t c0, int width, float* y,
                    const Epilogue& e, int bits) const {
#if defined(__x86_64__)
    if (width == kPanel && bits > 0)
        return (bits == 512 ? finish16x512 : finish16)(acc, count, bias_.empty() ? nullptr : bias_.data() + c0,
                                                       static_cast<int>(e.act), e.accumulate, e.scale,
                                                       y + r0 * rows_ + c0, rows_);
#else
    (void)bits;
#endif
    for (int64_t r = r0; r < r0 + count; ++r, acc += kPanel) finishRow(acc, r, c0, width, y, e);
}

void Linear::finishRow(const float* acc, int64_t r, int64_t c0, int width, float* y, const Epilogue& e) const {
    float v[kPanel];
    for (int j = 0; j < width; ++j) v[j] = acc[j] + (bias_.empty() ? 0.0f : bias_[c0 + j]);
    switch (e.act) {
        case Epilogue::Act::None: break;
        case Epilogue::Act::Relu:
            for (int j = 0; j < width; ++j) v[j] = std::max(v[j], 0.0f);
            break;
        case Epilogue::Act::Silu:
            for (int j = 0; j < width; ++j) v[j] = silu(v[j]);
            break;
    }
    float* yr = y + r * rows_ + c0;
    if (e.accumulate)
        for (int j = 0; j < width; ++j) yr[j] += e.scale * v[j];
    else
        std::copy_n(v, width, yr);
}

void Linear::forward(const float* x, int64_t n, float* y, rt::ThreadPool* pool, const Epilogue& e) const {
    if (n <= 0 || rows_ == 0) return;
    const Isa set = isa();
    const bool simd = set != Isa::Plain, avx512 = set == Isa::Avx512;
    const int width = avx512 ? 8 : simd ? 4 : 1;  // panels per pass over a row, for few rows
    auto part = [&](int64_t p0, int64_t p1) {
        if (simd && n >= kBlockedRows) blockedRange(x, n, y, p0, p1, avx512, e, p1);
        else panelRange(x, n, y, p0, p1, width, e);
    };
    if (!pool || pool->size() <= 1) return part(0, panels_);
    // A few panels per range, so that a thread the machine slows down holds the others up by one
    // small group at most.
    const int64_t grain = n < kBlockedRows ? std::max(4, width) : n < kWidenRows ? 2 : 4;
    const int64_t ranges = (panels_ + grain - 1) / grain;
    // Few panels and many rows (the subsampling's channel mixing): the rows are split as well, so
    // that every thread has work. A row's result does not depend on the rows beside it.
    const int64_t want = 2 * pool->size();
    const int64_t blocks = std::min((want + ranges - 1) / ranges, n / kWidenRows);
    if (simd && blocks > 1) {
        const int64_t height = (n + blocks - 1) / blocks;
        return pool->parallelFor(blocks * ranges, [&](int64_t i0, int64_t i1) {
            for (int64_t i = i0; i < i1; ++i) {
                const int64_t r0 = i / ranges * height, p0 = i % ranges * grain;
                const int64_t p1 = std::min(panels_, p0 + grain);
                blockedRange(x + r0 * cols_, std::min(height, n - r0), y + r0 * rows_, p0, p1, avx512, e, p1);
            }
        });
    }
    if (!simd || n < kBlockedRows) return pool->parallelFor(panels_, part, grain, grain);
    // Each thread streams a contiguous share of the panels, its next range's first blocks asked for
    // while it works on one (ranges dealt round the threads began cold, about a tenth slower at two
    // threads), then takes ranges from the back of the fullest share, so that a thread the machine
    // slows down is helped out.
    const int threads = pool->size();
    struct alignas(64) Share {
        std::atomic<uint64_t> word{0};  // first range left (high half), end (low half)
        int64_t left() const {
            const uint64_t w = word.load(std::memory_order_relaxed);
            return static_cast<int64_t>(w & 0xffffffffu) - static_cast<int64_t>(w >> 32);
        }
        int64_t end() const { return static_cast<int64_t>(word.load(std::memory_order_relaxed) & 0xffffffffu); }
        // The first range left, or the last; -1 when none is.
        int64_t take(bool first) {
            for (uint64_t w = word.load();;) {
                const int64_t f = static_cast<int64_t>(w >> 32), e = static_cast<int64_t>(w & 0xffffffffu);
                if (f >= e) return -1;
                if (word.compare_exchange_weak(w, first ? w + (uint64_t{1} << 32) : w - 1)) return first ? f : e - 1;
            }
        }
    };
    std::vector<Share> shares(threads);
    for (int t = 0; t < threads; ++t) {
        const uint64_t first = ranges * t / threads, end = ranges * (t + 1) / threads;
        shares[t].word.store(first << 32 | end, std::memory_order_relaxed);
    }
    // Range r, and the first blocks of the ranges before `next` meanwhile.
    auto run = [&](int64_t r, int64_t next) {
        const int64_t p0 = r * grain, p1 = std::min(panels_, p0 + grain);
        blockedRange(x, n, y, p0, p1, avx512, e, std::min(panels_, std::max(p1, next * grain)));
    };
    // Chunks beyond the number of threads only help out, so that a thread that comes late finds work.
    pool->parallelFor(
        2 * threads,
        [&](int64_t c0, int64_t c1) {
            for (int64_t c = c0; c < c1; ++c) {
                if (c < threads)
                    for (int64_t r; (r = shares[c].take(true)) >= 0;) run(r, std::min(r + 2, shares[c].end()));
                for (;;) {
                    int fullest = -1;
                    int64_t most = 0;
                    for (int t = 0; t < threads; ++t)
                        if (const int64_t left = shares[t].left(); left > most) most = left, fullest = t;
                    if (fullest < 0) break;
                    if (const int64_t r = shares[fullest].take(false); r >= 0) run(r, r + 1);
                }
            }
        },
        1, 1);
}

void Linear::forwardReference(const float* x, int64_t n, float* y) const {
    panelRange(x, n, y, 0, panels_, 1, Epilogue{});
}

void dot2Rows(const float* a, const float* b, int64_t ldb, const float* c, const float* e, int64_t lde, int64_t count,
              int64_t n, float* out) {
#if defined(__x86_64__)
    if (const Isa set = isa(); set != Isa::Plain)
        return (set == Isa::Avx512 ? dot2RowsAvx512 : dot2RowsAvx2)(a, b, ldb, c, e, lde, count, n, out);
#endif
    for (int64_t j = 0; j < count; ++j) {
        float s = 0.0f;
        for (int64_t i = 0; i < n; ++i) s += a[i] * b[j * ldb + i] + c[i] * e[j * lde + i];
        out[j] = s;
    }
}

void axpyRows(const float* w, const float* x, int64_t ldx, int64_t count, int64_t n, float* y) {
#if defined(__x86_64__)
    if (const Isa set = isa(); set != Isa::Plain)
        return (set == Isa::Avx512 ? axpyRowsAvx512 : axpyRowsAvx2)(w, x, ldx, count, n, y);
#endif
    for (int64_t j = 0; j < count; ++j)
        for (int64_t i = 0; i < n; ++i) y[i] += w[j] * x[j * ldx + i];
}

void glu(const float* a, const float* gate, float* out, int64_t n) {
#if defined(__x86_64__)
    if (simdOn()) return gluAvx2(a, gate, out, n);
#endif
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] * sigmoid(gate[i]);
}

void mulAddTaps(const float* const* a, const float* const* b, int taps, int64_t n, float* acc) {
#if defined(__x86_64__)
    if (const Isa set = isa(); set != Isa::Plain)
        return (set == Isa::Avx512 ? mulAddTapsAvx512 : mulAddTapsAvx2)(a, b, taps, n, acc);
#endif
    for (int k = 0; k < taps; ++k)
        for (int64_t i = 0; i < n; ++i) acc[i] += a[k][i] * b[k][i];
}

void siluInPlace(float* v, int64_t n) {
#if defined(__x86_64__)
    if (simdOn()) return siluAvx2(v, n);
#endif
    for (int64_t i = 0; i < n; ++i) v[i] = silu(v[i]);
}

void layerNorm(const float* x, const float* w, const float* b, int64_t d, float* out) {
#if defined(__x86_64__)
    if (d % 8 == 0 && simdOn()) return layerNormAvx2(x, w, b, d, out);
#endif
    double mean = 0.0;
    for (int64_t i = 0; i < d; ++i) mean += x[i];
    mean /= d;
    double var = 0.0;
    for (int64_t i = 0; i < d; ++i) var += (x[i] - mean) * (x[i] - mean);
    var /= d;
    const float inv = static_cast<float>(1.0 / std::sqrt(var + 1e-5));
    const float m = static_cast<float>(mean);
    for (int64_t i = 0; i < d; ++i) out[i] = (x[i] - m) * inv * w[i] + b[i];
}

}  // namespace orvella::asr
