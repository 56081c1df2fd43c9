// SIMD kernels, compiled once per instruction set and chosen at run time (Highway).
//
// Decode (few tokens): x is quantised per group to int16 with one float step, and the 4- or 8-bit
// codes multiply into it as integers (16 products per instruction, 32 at 512 bits; one vpdpwssd
// where VNNI is usable; exact sums); per group the result is scale * step * sum(q * xq) + bias *
// sum(x). For 4 bits, x is first put in kernel column order (per chunk, even elements then odd
// ones), so that the low and high nibbles of the loaded bytes line up with x without shuffles.
// Prompts (from 8 tokens), 4-bit weights on AVX2 and AVX-512: x rounded as for decode, the codes
// through vpmaddwd or vpdpwssd (KernelsPrefill.cpp). Otherwise blocks of rows are dequantised to
// float once and multiplied with all tokens by OpenBLAS sgemm (one thread per call; our pool runs
// the blocks in parallel).
// Dense weights: a direct kernel widens each weight vector once for a few tokens at a time;
// sgemm on converted blocks from many tokens on.
#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "CpuTarget.h"
#include "KernelsInternal.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "KernelsSimd.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>

#include "KernelsAvx2-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orvella::rt::simd {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DU32 = hn::RebindToUnsigned<DF>;
using DU16 = hn::Rebind<uint16_t, DF>;

const char* TargetNameImpl() { return hwy::TargetName(HWY_TARGET); }

// n F16/BF16 values (any alignment) to float, in vectors of the tag's width; inlined where a kernel
// converts a few scales per row.
template <class D>
HWY_INLINE void HalfToFloat(D df, DType t, const std::byte* src, std::size_t n, float* dst) {
    const hn::Rebind<uint32_t, D> du32;
    const hn::Rebind<uint16_t, D> du16;
    const std::size_t N = hn::Lanes(df);
    std::size_t i = 0;
    if (t == DType::BF16) {
        const auto* p = reinterpret_cast<const uint16_t*>(src);
        for (; i + N <= n; i += N)
            hn::StoreU(hn::BitCast(df, hn::ShiftLeft<16>(hn::PromoteTo(du32, hn::LoadU(du16, p + i)))), df, dst + i);
    } else {
        const hn::Rebind<hwy::float16_t, D> df16;
        const auto* p = reinterpret_cast<const hwy::float16_t*>(src);
        for (; i + N <= n; i += N) hn::StoreU(hn::PromoteTo(df, hn::LoadU(df16, p + i)), df, dst + i);
    }
    if (i < n) ref::toFloat(t, src + i * 2, dst + i, n - i);  // not loadFloat: it comes back here
}

void ToFloat16Impl(DType t, const std::byte* src, float* dst, std::size_t n) { HalfToFloat(DF(), t, src, n, dst); }

// The integer kernels work on 256-bit vectors at most: a chunk of 2 * 16 codes then fits every
// group size (32 and up).
using DI16 = hn::CappedTag<int16_t, 16>;
using DFI = hn::Repartition<float, DI16>;  // floats of the same width
// Decode also has a 512-bit form where the group size allows: one thread's decode is bound by
// its arithmetic there, not by memory.
using DI16W = hn::CappedTag<int16_t, 32>;

// Elements per chunk: for 4 bits, one vector of bytes (low and high nibbles); for 8 bits, two.
template <class D16 = DI16>
inline int64_t ChunkLen() { return 2 * static_cast<int64_t>(hn::Lanes(D16())); }

// Whether decode takes this matrix in 512-bit vectors (the processor has them, the group size fits).
inline bool WideDecode(const QuantMatrix& w) {
    return hn::Lanes(DI16W()) > hn::Lanes(DI16()) && w.groupSize % ChunkLen<DI16W>() == 0;
}

// f(tag): the decode kernels instantiated for the vector width this matrix takes.
template <class F>
HWY_INLINE void WithDecodeWidth(const QuantMatrix& w, const F& f) {
    if (WideDecode(w)) f(DI16W());
    else f(DI16());
}

// Whether the vector kernels handle this matrix (else the scalar code does).
inline bool VectorLayout(const QuantMatrix& w) {
    return (w.bits == 4 || w.bits == 8) && w.groupSize % ChunkLen<DI16>() == 0;
}

// x in the column order of the vector kernels: for 4 bits, each chunk's even elements, then its odd
// ones, so that low and high nibbles line up with x without shuffles. Unchanged for 8 bits.
template <class D16 = DI16, class T>
void ReorderX(int bits, const T* x, int64_t cols, T* out) {
    if (bits != 4) {
        std::memcpy(out, x, cols * sizeof(T));
        return;
    }
    const int64_t K = ChunkLen<D16>(), H = K / 2;
    for (int64_t base = 0; base < cols; base += K)
        for (int64_t j = 0; j < H; ++j) {
            out[base + j] = x[base + 2 * j];
            out[base + H + j] = x[base + 2 * j + 1];
        }
}

// ReorderX for int16 codes, a vector at a time: a chunk's even elements are the even lanes of its two
// vectors.
template <class D16>
void ReorderCodes(int bits, const int16_t* x, int64_t cols, int16_t* out) {
#if HWY_TARGET == HWY_SCALAR
    ReorderX<D16>(bits, x, cols, out);
#else
    if (bits != 4) return ReorderX<D16>(bits, x, cols, out);
    const D16 d;
    const int64_t N = static_cast<int64_t>(hn::Lanes(d));  // ChunkLen() / 2
    for (int64_t base = 0; base < cols; base += 2 * N) {
        const auto lo = hn::LoadU(d, x + base), hi = hn::LoadU(d, x + base + N);
        hn::StoreU(hn::ConcatEven(d, hi, lo), d, out + base);
        hn::StoreU(hn::ConcatOdd(d, hi, lo), d, out + base + N);
    }
#endif
}

constexpr int kMaxTokens = 4;  // tokens per pass of the decode kernel
// From this many tokens on, the dequantised blocks for sgemm beat
// the decode kernel (sgemm measured at 3072x1024: equal at 32 tokens with 8 threads, a third
// faster at 256 and more).
constexpr int64_t kBlasMinTokens = 32;
// From this many tokens on, 4-bit weights take the many-token kernel (KernelsPrefill.cpp), which
// reads them once for all tokens; with the weights in cache on one core it ran 8 tokens at twice
// the speed of the decode kernel's passes of 4.
constexpr int64_t kManyMinTokens = 8;
constexpr int64_t kMinGemmRows = 64;  // rows per sgemm call, unless the matrix has fewer
// Dense weights: below this many tokens the direct kernel (no conversion pass, no packing) matched
// or beat converting blocks for sgemm in measurements at 4096x1024 (14 to 130 tokens).
constexpr int64_t kDenseBlasMinTokens = 256;
// Rows per pass of the one-token kernel: more rows keep more of memory's requests in flight; one
// thread's decode ran ~10 % faster with 8 than with 4 where there are 32 vector registers (with 16,
// the sums of 8 rows spill). 2 measured ~5 % slower in cache.
#if HWY_TARGET <= HWY_AVX3
constexpr int kRowsPerPass = 8;
#else
constexpr int kRowsPerPass = 4;
#endif
constexpr int64_t kGroupBlock = 64;  // groups whose scales are converted at a time
// Decode reads weights once, from memory: each block of rows asks for the same place two blocks
// on (codes, scales and biases). One thread's decode measured ~45 % faster than with requests
// 1 KiB ahead in the same row (which, rows being short, mostly fell into rows already loading),
// and 5-10 % faster than one block ahead; three and four blocks ahead no better.
constexpr int64_t kPrefetchBlocks = 2;

// x per group as int16 with one float step per group: the error (max |x| / 65534) is far below
// the weights' own rounding, and the codes multiply as integers, 16 or 32 per instruction.
struct QuantisedX {
    int16_t* q;    // [tokens][cols], kernel column order
    float* step;   // [tokens][groups]
    float* sum;    // [tokens][groups], sum of x over the group
};

template <class D16>
void QuantiseX(const QuantMatrix& w, const float* x, int64_t n, const QuantisedX& out, int16_t* tmp) {
    const hn::Repartition<float, D16> df;
    const hn::Rebind<int16_t, decltype(df)> d16;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));  // divides the group size (VectorLayout)
    const int64_t groups = w.cols / w.groupSize;
    const auto limit = hn::Set(df, 32767.0f);
    for (int64_t t = 0; t < n; ++t) {
        const float* xt = x + t * w.cols;
        for (int64_t g = 0; g < groups; ++g) {
            const int64_t c0 = g * w.groupSize, c1 = c0 + w.groupSize;
            auto maxAbs = hn::Zero(df), sum = hn::Zero(df);
            for (int64_t c = c0; c < c1; c += N) {
                const auto v = hn::LoadU(df, xt + c);
                maxAbs = hn::Max(maxAbs, hn::Abs(v));
                sum = hn::Add(sum, v);
            }
            const float step = hn::GetLane(hn::MaxOfLanes(df, maxAbs)) / 32767.0f;
            const auto inv = hn::Set(df, step > 0 ? 1.0f / step : 0.0f);
            // Rounded to nearest (even), as lrintf does.
            for (int64_t c = c0; c < c1; c += N) {
                const auto v = hn::Min(hn::Max(hn::Mul(hn::LoadU(df, xt + c), inv), hn::Neg(limit)), limit);
                hn::StoreU(hn::DemoteTo(d16, hn::NearestInt(v)), d16, tmp + c);
            }
            out.step[t * groups + g] = step;
            out.sum[t * groups + g] = hn::GetLane(hn::SumOfLanes(df, sum));
        }
        ReorderCodes<D16>(w.bits, tmp, w.cols, out.q + t * w.cols);
    }
}

// The codes of a chunk [c, c + K) of a row in kernel column order, as two int16 vectors.
template <class D16, int Bits>
HWY_INLINE void Codes16(const uint8_t* row, int64_t c, hn::Vec<D16>& a, hn::Vec<D16>& b) {
    const D16 d16;
    const hn::Rebind<uint8_t, D16> du8;
    if constexpr (Bits == 4) {
        const auto v = hn::PromoteTo(d16, hn::LoadU(du8, row + static_cast<uint64_t>(c) / 2));
        a = hn::And(v, hn::Set(d16, 0xF));
        b = hn::ShiftRight<4>(v);
    } else {
        a = hn::PromoteTo(d16, hn::LoadU(du8, row + c));
        b = hn::PromoteTo(d16, hn::LoadU(du8, row + c + hn::Lanes(d16)));
    }
}

// n scales or biases (F16, BF16 or F32, any alignment) as float, converted in line: decode
// converts 16 to 48 of them per row and matrix.
HWY_INLINE void ScalesToFloat(DType t, const std::byte* src, int64_t n, float* dst) {
    if (t == DType::F32) std::memcpy(dst, src, static_cast<std::size_t>(n) * sizeof(float));
    else HalfToFloat(DFI(), t, src, static_cast<std::size_t>(n), dst);
}

// Scales and biases of R rows for groups [g0, g0 + gn), as float.
template <int R>
HWY_INLINE void RowScales(const QuantMatrix& w, int64_t r, int64_t g0, int64_t gn, float (*scale)[kGroupBlock],
                          float (*bias)[kGroupBlock]) {
    const int64_t groups = w.cols / w.groupSize;
    const int64_t ss = w.scaleType == DType::F32 ? 4 : 2;
    for (int i = 0; i < R; ++i) {
        ScalesToFloat(w.scaleType, w.scales + ((r + i) * groups + g0) * ss, gn, scale[i]);
        ScalesToFloat(w.scaleType, w.biases + ((r + i) * groups + g0) * ss, gn, bias[i]);
    }
}

// How the decode kernel adds products of int16 pairs: Highway's widening multiply-add (vpmaddwd and
// an add on x86), or one VNNI vpdpwssd, VEX-encoded (AVX-VNNI) or EVEX (AVX512-VNNI). Written as
// assembly: the compiler's intrinsics need the whole call chain built for those extensions, while
// this file is built once per Highway target.
enum class PairDot { Highway, AvxVnni, Avx512Vnni };

template <PairDot Kind, class D16, class D32 = hn::Repartition<int32_t, D16>>
HWY_INLINE hn::Vec<D32> DotPairs(hn::Vec<D16> a, hn::Vec<D16> b, hn::Vec<D32> acc, hn::Vec<D32>& acc1) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
    // VEX has no 512-bit form: those take Highway's path.
    if constexpr (Kind == PairDot::AvxVnni && sizeof(acc.raw) == 32) {
        asm("%{vex%} vpdpwssd %2, %1, %0" : "+x"(acc.raw) : "x"(a.raw), "x"(b.raw));
        return acc;
    }
#if HWY_TARGET <= HWY_AVX3
    if constexpr (Kind == PairDot::Avx512Vnni) {
        asm("vpdpwssd %2, %1, %0" : "+v"(acc.raw) : "v"(a.raw), "v"(b.raw));
        return acc;
    }
#endif
#endif
    return hn::ReorderWidenMulAccumulate(D32(), a, b, acc, acc1);
}

// The pair product the processor's extensions allow (cpu::usable()).
inline PairDot PairDotHere() {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
    const cpu::Features f = cpu::usable();
#if HWY_TARGET <= HWY_AVX3
    if (f.avx512Vnni) return PairDot::Avx512Vnni;
#endif
    if (f.avxVnni) return PairDot::AvxVnni;
#endif
    return PairDot::Highway;
}

// y[t * ldy + r + i] = W[r + i] . x_t for R rows and T tokens, per group as
// scale * step * sum(q * xq) + bias * sum(x). Several rows at once keep enough independent sums
// in flight and share the loads of x.
template <class D16, int Bits, int T, int R, PairDot Kind>
void QDotRowBlock(const QuantMatrix& w, const QuantisedX& x, int64_t r, float* y, int64_t ldy) {
    using D32 = hn::Repartition<int32_t, D16>;
    using DF32 = hn::Repartition<float, D16>;
    const D16 d16;
    const D32 d32;
    const DF32 df;
    const int64_t K = ChunkLen<D16>(), H = K / 2;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    const int64_t groups = w.cols / w.groupSize;
    HWY_ALIGN float scale[R][kGroupBlock], bias[R][kGroupBlock], factor[R][T][kGroupBlock];
    const uint8_t* rows[R];
    hn::Vec<DF32> tot[R][T];
    for (int i = 0; i < R; ++i) {
        rows[i] = reinterpret_cast<const uint8_t*>(w.packed) + (r + i) * w.rowBytes();
        for (int t = 0; t < T; ++t) tot[i][t] = hn::Zero(df);
    }
    const int64_t ahead = kPrefetchBlocks * R * static_cast<int64_t>(w.rowBytes());
    if constexpr (kPrefetchBlocks > 0) {
        const int64_t ss = w.scaleType == DType::F32 ? 4 : 2, bytes = R * groups * ss;
        const int64_t from = (r + kPrefetchBlocks * R) * groups * ss;
        for (int64_t b = 0; b < bytes; b += 64) {
            hwy::Prefetch(w.scales + from + b);
            hwy::Prefetch(w.biases + from + b);
        }
    }
    for (int64_t g0 = 0; g0 < groups; g0 += kGroupBlock) {
        const int64_t gn = std::min(kGroupBlock, groups - g0);
        RowScales<R>(w, r, g0, gn, scale, bias);
        // scale * step of x, per row, token and group.
        for (int i = 0; i < R; ++i)
            for (int t = 0; t < T; ++t)
                for (int64_t gi = 0; gi < gn; ++gi) factor[i][t][gi] = scale[i][gi] * x.step[t * groups + g0 + gi];
        for (int64_t gi = 0; gi < gn; ++gi) {
            const int64_t c0 = (g0 + gi) * w.groupSize;
            // A second sum: some targets widen into it (on x86 it stays zero).
            hn::Vec<D32> sum[R][T], sum1[R][T];
            for (int i = 0; i < R; ++i)
                for (int t = 0; t < T; ++t) sum[i][t] = sum1[i][t] = hn::Zero(d32);
            // One request per cache line: with 4 bits, a group of 64 is half a line.
            if (kPrefetchBlocks > 0 && ((static_cast<uint64_t>(c0) * Bits / 8) & 63) == 0)
                for (int i = 0; i < R; ++i)
                    hwy::Prefetch(rows[i] + (static_cast<uint64_t>(c0) * Bits) / 8 + ahead);
            for (int64_t c = c0; c < c0 + w.groupSize; c += K) {
                hn::Vec<D16> a[R], b[R];
                for (int i = 0; i < R; ++i) Codes16<D16, Bits>(rows[i], c, a[i], b[i]);
                for (int t = 0; t < T; ++t) {
                    const auto xa = hn::LoadU(d16, x.q + t * w.cols + c);
                    const auto xb = hn::LoadU(d16, x.q + t * w.cols + c + H);
                    for (int i = 0; i < R; ++i) {
                        sum[i][t] = DotPairs<Kind, D16>(a[i], xa, sum[i][t], sum1[i][t]);
                        sum[i][t] = DotPairs<Kind, D16>(b[i], xb, sum[i][t], sum1[i][t]);
                    }
                }
            }
            for (int i = 0; i < R; ++i)
                for (int t = 0; t < T; ++t)
                    tot[i][t] = hn::MulAdd(hn::ConvertTo(df, hn::Add(sum[i][t], sum1[i][t])),
                                           hn::Set(df, factor[i][t][gi]), tot[i][t]);
        }
        // bias * sum(x), as one dot product over the groups of the block.
        int64_t gi = 0;
        for (; gi + N <= gn; gi += N)
            for (int i = 0; i < R; ++i) {
                const auto bv = hn::Load(df, bias[i] + gi);
                for (int t = 0; t < T; ++t)
                    tot[i][t] = hn::MulAdd(bv, hn::LoadU(df, x.sum + t * groups + g0 + gi), tot[i][t]);
            }
        if (gi < gn)
            for (int i = 0; i < R; ++i)
                for (int t = 0; t < T; ++t) {
                    float rest = 0;
                    for (int64_t k = gi; k < gn; ++k) rest += bias[i][k] * x.sum[t * groups + g0 + k];
                    tot[i][t] = hn::Add(tot[i][t], hn::InsertLane(hn::Zero(df), 0, rest));
                }
    }
    for (int i = 0; i < R; ++i)
        for (int t = 0; t < T; ++t) y[t * ldy + r + i] = hn::GetLane(hn::SumOfLanes(df, tot[i][t]));
}

template <class D16, int Bits, int T, PairDot Kind>
void QDotRows(const QuantMatrix& w, const QuantisedX& x, int64_t r0, int64_t r1, float* y, int64_t ldy) {
    constexpr int R = T == 1 ? kRowsPerPass : 1;
    int64_t r = r0;
    for (; r + R <= r1; r += R) QDotRowBlock<D16, Bits, T, R, Kind>(w, x, r, y, ldy);
    if constexpr (R > 4)
        for (; r + 4 <= r1; r += 4) QDotRowBlock<D16, Bits, T, 4, Kind>(w, x, r, y, ldy);
    for (; r < r1; ++r) QDotRowBlock<D16, Bits, T, 1, Kind>(w, x, r, y, ldy);
}

template <class D16, int Bits, int T>
void QDotRows(const QuantMatrix& w, const QuantisedX& x, int64_t r0, int64_t r1, float* y, int64_t ldy) {
    switch (PairDotHere()) {
    case PairDot::AvxVnni: return QDotRows<D16, Bits, T, PairDot::AvxVnni>(w, x, r0, r1, y, ldy);
    case PairDot::Avx512Vnni: return QDotRows<D16, Bits, T, PairDot::Avx512Vnni>(w, x, r0, r1, y, ldy);
    default: return QDotRows<D16, Bits, T, PairDot::Highway>(w, x, r0, r1, y, ldy);
    }
}

template <class D16, int T>
void QDotRows(const QuantMatrix& w, const QuantisedX& x, int64_t r0, int64_t r1, float* y, int64_t ldy) {
    if (w.bits == 4) QDotRows<D16, 4, T>(w, x, r0, r1, y, ldy);
    else QDotRows<D16, 8, T>(w, x, r0, r1, y, ldy);
}

// Rows [r0, r1) dequantised to float, in kernel column order.
template <int Bits>
void DequantRowsReordered(const QuantMatrix& w, int64_t r0, int64_t r1, float* out) {
    const DFI df;
    const hn::Rebind<int32_t, DFI> di;
    const hn::Rebind<uint8_t, DFI> du8;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    const int64_t K = ChunkLen<DI16>(), H = K / 2;
    const int64_t groups = w.cols / w.groupSize;
    HWY_ALIGN float scale[1][kGroupBlock], bias[1][kGroupBlock];
    for (int64_t r = r0; r < r1; ++r) {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(w.packed) + r * w.rowBytes();
        float* o = out + (r - r0) * w.cols;
        for (int64_t g0 = 0; g0 < groups; g0 += kGroupBlock) {
            const int64_t gn = std::min(kGroupBlock, groups - g0);
            RowScales<1>(w, r, g0, gn, scale, bias);
            for (int64_t gi = 0; gi < gn; ++gi) {
                const auto s = hn::Set(df, scale[0][gi]), b = hn::Set(df, bias[0][gi]);
                const int64_t c0 = (g0 + gi) * w.groupSize;
                for (int64_t c = c0; c < c0 + w.groupSize; c += K)
                    for (int64_t k = 0; k < H; k += N) {
                        if constexpr (Bits == 4) {
                            const auto v = hn::PromoteTo(di, hn::LoadU(du8, row + c / 2 + k));
                            hn::StoreU(hn::MulAdd(hn::ConvertTo(df, hn::And(v, hn::Set(di, 0xF))), s, b), df, o + c + k);
                            hn::StoreU(hn::MulAdd(hn::ConvertTo(df, hn::ShiftRight<4>(v)), s, b), df, o + c + H + k);
                        } else {
                            const auto va = hn::PromoteTo(di, hn::LoadU(du8, row + c + k));
                            const auto vb = hn::PromoteTo(di, hn::LoadU(du8, row + c + H + k));
                            hn::StoreU(hn::MulAdd(hn::ConvertTo(df, va), s, b), df, o + c + k);
                            hn::StoreU(hn::MulAdd(hn::ConvertTo(df, vb), s, b), df, o + c + H + k);
                        }
                    }
            }
        }
    }
}

void DequantRowsNatural(const QuantMatrix& w, int64_t r0, int64_t r1, float* out) {
    for (int64_t r = r0; r < r1; ++r) ref::qdequantRow(w, r, out + (r - r0) * w.cols);
}

// Y[n, rows] = X W^T by blocks of rows converted to float, each multiplied with all tokens.
template <class Convert>
void BlockedGemm(int64_t rows, int64_t cols, const float* x, int64_t n, float* y, ThreadPool* pool,
                 const Convert& convert) {
    BlasOneThreadOnce();
    // sgemm packs the tokens once per call, so blocks of many rows; but several per thread, so
    // that a thread the scheduler takes away leaves little for the others to wait for. At most
    // 4 MiB of floats each. Sized as for 8 threads whatever the pool's size: sgemm's order of sums
    // depends on the block, and a row's result must not depend on the thread count.
    const int64_t threads = 8;
    const int64_t maxBlock = std::max<int64_t>(8, (int64_t{1} << 20) / cols / 8 * 8);
    const int64_t share = (rows + 4 * threads - 1) / (4 * threads);
    const int64_t block = std::min(maxBlock, std::max<int64_t>(kMinGemmRows, (share + 7) / 8 * 8));
    auto run = [&](int64_t b0, int64_t b1) {
        ScratchBuffer buf(static_cast<std::size_t>(block * cols) * sizeof(float));
        for (int64_t r0 = b0 * block; r0 < std::min(rows, b1 * block); r0 += block) {
            const int64_t r1 = std::min(rows, r0 + block);
            const float* wb = convert(r0, r1, buf.as<float>());
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(n), static_cast<int>(r1 - r0),
                        static_cast<int>(cols), 1.0f, x, static_cast<int>(cols), wb, static_cast<int>(cols), 0.0f,
                        y + r0, static_cast<int>(rows));
        }
    };
    const int64_t blocks = (rows + block - 1) / block;
    if (pool) pool->parallelFor(blocks, run);
    else run(0, blocks);
}

// Whether the decode kernel takes n tokens of this matrix.
bool DecodeKernelTakes(const QuantMatrix& w, int64_t n) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
    if (w.bits == 4 && n >= kManyMinTokens) return false;
#endif
    return VectorLayout(w) && n < kBlasMinTokens;
}

// The layout of x in memory of DecodeXBytes(w0, n).
QuantisedX DecodeXIn(const QuantMatrix& w0, int64_t n, std::byte* mem) {
    const int64_t groups = w0.cols / w0.groupSize;
    auto* q = reinterpret_cast<int16_t*>(mem);
    auto* f = reinterpret_cast<float*>(q + n * w0.cols + w0.cols);
    return QuantisedX{q, f, f + n * groups};
}

// Rows [r0, r1) of `count` matrices' rows one after another, for n tokens of quantised x.
template <class D16>
void DecodeRows(const QuantMatrix* ws, int count, const QuantisedX& qx, int64_t n, float* const* ys, int64_t r0,
                int64_t r1) {
    const int64_t groups = ws[0].cols / ws[0].groupSize;
    auto rowsOf = [&](const QuantMatrix& w, float* y, int64_t b, int64_t e) {
        for (int64_t t = 0; t < n; t += kMaxTokens) {
            const QuantisedX xt{qx.q + t * w.cols, qx.step + t * groups, qx.sum + t * groups};
            float* yt = y + t * w.rows;
            switch (std::min<int64_t>(kMaxTokens, n - t)) {
            case 1: QDotRows<D16, 1>(w, xt, b, e, yt, w.rows); break;
            case 2: QDotRows<D16, 2>(w, xt, b, e, yt, w.rows); break;
            case 3: QDotRows<D16, 3>(w, xt, b, e, yt, w.rows); break;
            default: QDotRows<D16, 4>(w, xt, b, e, yt, w.rows); break;
            }
        }
    };
    ForEachRowSpan(ws, static_cast<std::size_t>(count), r0, r1,
                   [&](std::size_t i, int64_t, int64_t b, int64_t e) { rowsOf(ws[i], ys[i], b, e); });
}

bool DecodeTakes(const QuantMatrix* ws, int count, int64_t n) {
    for (int i = 0; i < count; ++i)
        if (!DecodeKernelTakes(ws[i], n) || ws[i].cols != ws[0].cols || ws[i].bits != ws[0].bits ||
            ws[i].groupSize != ws[0].groupSize)
            return false;
    return true;
}

// Y_i = X W_i^T for `count` matrices of one input layout (cols, bits, group size): x quantised once,
// then all their rows in one parallel job.
void DecodeShared(const QuantMatrix* ws, int count, const float* x, int64_t n, float* const* ys, ThreadPool* pool) {
    const QuantMatrix& w0 = ws[0];
    ScratchBuffer xbuf(DecodeXBytes(w0, n));
    const QuantisedX qx = DecodeXIn(w0, n, xbuf.as<std::byte>());
    int64_t totalRows = 0;
    for (int i = 0; i < count; ++i) totalRows += ws[i].rows;
    WithDecodeWidth(w0, [&](auto d16) {
        using D16 = decltype(d16);
        QuantiseX<D16>(w0, x, n, qx, qx.q + n * w0.cols);
        auto run = [&](int64_t r0, int64_t r1) { DecodeRows<D16>(ws, count, qx, n, ys, r0, r1); };
        if (pool) pool->parallelFor(totalRows, run, DecodeMinRows(w0));
        else run(0, totalRows);
    });
}

// One token's x for a plan: false (nothing written) when the decode kernel does not take these.
bool DecodePlanXImpl(const QuantMatrix* ws, int count, const float* x, std::byte* mem, std::size_t bytes) {
    if (!DecodeTakes(ws, count, 1) || bytes < DecodeXBytes(ws[0], 1)) return false;
    const QuantisedX qx = DecodeXIn(ws[0], 1, mem);
    WithDecodeWidth(ws[0], [&](auto d16) { QuantiseX<decltype(d16)>(ws[0], x, 1, qx, qx.q + ws[0].cols); });
    return true;
}

// Rows [r0, r1) of the matrices' rows one after another into out[0, r1 - r0).
void DecodePlanRowsImpl(const QuantMatrix* ws, int count, std::byte* mem, float* out, int64_t r0, int64_t r1) {
    const QuantisedX qx = DecodeXIn(ws[0], 1, mem);
    const std::size_t groupBytes =
        static_cast<std::size_t>(ws[0].cols / ws[0].groupSize) * dtypeSize(ws[0].scaleType);
    ForEachRowSpan(ws, static_cast<std::size_t>(count), r0, r1,
                   [&](std::size_t i, int64_t first, int64_t b, int64_t e) {
                       // The matrix from row b on, so that its rows land at out[first + b - r0] onwards.
                       QuantMatrix part = ws[i];
                       const auto skip = static_cast<std::size_t>(b);
                       part.packed += skip * part.rowBytes();
                       part.scales += skip * groupBytes;
                       part.biases += skip * groupBytes;
                       part.rows = e - b;
                       WithDecodeWidth(part, [&](auto d16) {
                           QDotRows<decltype(d16), 1>(part, qx, 0, part.rows, out + (first + b - r0), part.rows);
                       });
                   });
}

bool QMatmulSharedImpl(const QuantMatrix* ws, int count, const float* x, int64_t n, float* const* ys,
                       ThreadPool* pool, const RowsFn* prepare) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
    if (n >= kManyMinTokens && qmatmulMany(ws, count, x, n, ys, pool, prepare)) return true;
#endif
    if (!DecodeTakes(ws, count, n)) return false;
    PrepareRows(prepare, n, pool);
    DecodeShared(ws, count, x, n, ys, pool);
    return true;
}

void QMatmulImpl(const QuantMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool) {
    const bool vector = VectorLayout(w);
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
    if (n >= kManyMinTokens && qmatmulMany(&w, 1, x, n, &y, pool)) return;
#endif
    if (vector && n < kBlasMinTokens) return DecodeShared(&w, 1, x, n, &y, pool);
    if (vector) {
        ScratchBuffer xbuf(static_cast<std::size_t>(n * w.cols) * sizeof(float));
        for (int64_t t = 0; t < n; ++t) ReorderX(w.bits, x + t * w.cols, w.cols, xbuf.as<float>() + t * w.cols);
        BlockedGemm(w.rows, w.cols, xbuf.as<float>(), n, y, pool, [&](int64_t r0, int64_t r1, float* buf) {
            if (w.bits == 4) DequantRowsReordered<4>(w, r0, r1, buf);
            else DequantRowsReordered<8>(w, r0, r1, buf);
            return static_cast<const float*>(buf);
        });
        return;
    }
    BlockedGemm(w.rows, w.cols, x, n, y, pool, [&](int64_t r0, int64_t r1, float* buf) {
        DequantRowsNatural(w, r0, r1, buf);
        return static_cast<const float*>(buf);
    });
}

// N weights of a dense row from column c, as float.
template <DType Type>
HWY_INLINE hn::Vec<DF> DenseLoad(const std::byte* row, int64_t c) {
    const DF df;
    if constexpr (Type == DType::F32) {
        return hn::LoadU(df, reinterpret_cast<const float*>(row) + c);
    } else if constexpr (Type == DType::BF16) {
        const auto v = hn::PromoteTo(DU32(), hn::LoadU(DU16(), reinterpret_cast<const uint16_t*>(row) + c));
        return hn::BitCast(df, hn::ShiftLeft<16>(v));
    } else {
        return hn::PromoteTo(df, hn::LoadU(hn::Rebind<hwy::float16_t, DF>(), reinterpret_cast<const hwy::float16_t*>(row) + c));
    }
}

// y[t + j][r + i] for R rows and T tokens: each weight vector is loaded (and widened) once and
// multiplied into all T tokens.
template <DType Type, int R, int T>
void DenseTile(const DenseMatrix& w, const float* x, int64_t r, int64_t t, float* y) {
    const DF df;
    const int64_t N = static_cast<int64_t>(hn::Lanes(df));
    const std::size_t rowBytes = static_cast<std::size_t>(w.cols) * dtypeSize(Type);
    const std::byte* rows[R];
    for (int i = 0; i < R; ++i) rows[i] = w.data + (r + i) * rowBytes;
    hn::Vec<DF> acc[R][T];
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < T; ++j) acc[i][j] = hn::Zero(df);
    int64_t c = 0;
    for (; c + N <= w.cols; c += N) {
        hn::Vec<DF> wv[R];
        for (int i = 0; i < R; ++i) wv[i] = DenseLoad<Type>(rows[i], c);
        for (int j = 0; j < T; ++j) {
            const auto xv = hn::LoadU(df, x + (t + j) * w.cols + c);
            for (int i = 0; i < R; ++i) acc[i][j] = hn::MulAdd(wv[i], xv, acc[i][j]);
        }
    }
    for (int i = 0; i < R; ++i)
        for (int j = 0; j < T; ++j) {
            float sum = hn::GetLane(hn::SumOfLanes(df, acc[i][j]));
            for (int64_t k = c; k < w.cols; ++k)
                sum += loadFloat(Type, rows[i] + k * dtypeSize(Type)) * x[(t + j) * w.cols + k];
            y[(t + j) * w.rows + r + i] = sum;
        }
}

template <DType Type, int R>
void DenseRows(const DenseMatrix& w, const float* x, int64_t n, int64_t r, float* y) {
    int64_t t = 0;
    for (; t + 3 <= n; t += 3) DenseTile<Type, R, 3>(w, x, r, t, y);
    if (n - t == 2) DenseTile<Type, R, 2>(w, x, r, t, y);
    else if (n - t == 1) DenseTile<Type, R, 1>(w, x, r, t, y);
}

template <DType Type>
void DenseDirect(const DenseMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool) {
    constexpr int R = 4;
    auto run = [&](int64_t b, int64_t e) {
        for (int64_t tile = b; tile < e; ++tile) {
            const int64_t r = tile * R;
            if (r + R <= w.rows) DenseRows<Type, R>(w, x, n, r, y);
            else
                for (int64_t i = r; i < w.rows; ++i) DenseRows<Type, 1>(w, x, n, i, y);
        }
    };
    const int64_t tiles = (w.rows + R - 1) / R;
    if (pool) pool->parallelFor(tiles, run, 4);
    else run(0, tiles);
}

void MatmulImpl(const DenseMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool) {
    if (n < kDenseBlasMinTokens) {
        switch (w.type) {
        case DType::F32: return DenseDirect<DType::F32>(w, x, n, y, pool);
        case DType::BF16: return DenseDirect<DType::BF16>(w, x, n, y, pool);
        default: return DenseDirect<DType::F16>(w, x, n, y, pool);
        }
    }
    const std::size_t es = dtypeSize(w.type);
    BlockedGemm(w.rows, w.cols, x, n, y, pool, [&](int64_t r0, int64_t r1, float* buf) {
        if (w.type == DType::F32) {
            // Aligned float rows are used in place; unaligned ones are copied.
            const std::byte* p = w.data + r0 * w.cols * es;
            if (reinterpret_cast<uintptr_t>(p) % alignof(float) == 0) return reinterpret_cast<const float*>(p);
            std::memcpy(buf, p, (r1 - r0) * w.cols * es);
            return static_cast<const float*>(buf);
        }
        ToFloat16Impl(w.type, w.data + r0 * w.cols * es, buf, static_cast<std::size_t>((r1 - r0) * w.cols));
        return static_cast<const float*>(buf);
    });
}

}  // namespace HWY_NAMESPACE
}  // namespace orvella::rt::simd
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orvella::rt {
namespace simd {

HWY_EXPORT(TargetNameImpl);
HWY_EXPORT(ToFloat16Impl);
HWY_EXPORT(QMatmulImpl);
HWY_EXPORT(QMatmulSharedImpl);
HWY_EXPORT(DecodePlanXImpl);
HWY_EXPORT(DecodePlanRowsImpl);
HWY_EXPORT(MatmulImpl);

// OpenBLAS must not start threads of its own next to the pool's: one thread per call.
void BlasOneThreadOnce() {
    static std::once_flag once;
    std::call_once(once, [] { openblas_set_num_threads(1); });
}
void toFloat16(DType t, const std::byte* src, float* dst, std::size_t n) {
    cpu::active();
    HWY_DYNAMIC_DISPATCH(ToFloat16Impl)(t, src, dst, n);
}
void qdequantRow(const QuantMatrix& w, int64_t row, float* out) { ref::qdequantRow(w, row, out); }
void qmatmul(const QuantMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool) {
    cpu::active();
    HWY_DYNAMIC_DISPATCH(QMatmulImpl)(w, x, n, y, pool);
}
bool qmatmulShared(const QuantMatrix* ws, int count, const float* x, int64_t n, float* const* ys, ThreadPool* pool,
                   const RowsFn* prepare) {
    cpu::active();
    return HWY_DYNAMIC_DISPATCH(QMatmulSharedImpl)(ws, count, x, n, ys, pool, prepare);
}
void matmul(const DenseMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool) {
    cpu::active();
    HWY_DYNAMIC_DISPATCH(MatmulImpl)(w, x, n, y, pool);
}
bool decodePlanX(const QuantMatrix* ws, int count, const float* x, std::byte* mem, std::size_t bytes) {
    cpu::active();
    return HWY_DYNAMIC_DISPATCH(DecodePlanXImpl)(ws, count, x, mem, bytes);
}
void decodePlanRows(const QuantMatrix* ws, int count, std::byte* mem, float* out, int64_t r0, int64_t r1) {
    cpu::active();
    HWY_DYNAMIC_DISPATCH(DecodePlanRowsImpl)(ws, count, mem, out, r0, r1);
}

}  // namespace simd

const char* simdTargetName() {
    cpu::active();
    return HWY_DYNAMIC_DISPATCH(simd::TargetNameImpl)();
}

}  // namespace orvella::rt
#endif
