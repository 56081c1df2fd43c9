#pragma once
// Shared between the scalar and SIMD translation units; not part of the runtime's surface.
#include <algorithm>
#include <vector>

#include "Kernels.h"

namespace orvella::rt {

float halfToFloat(uint16_t);
// Throws std::invalid_argument for a layout the kernels do not handle.
void checkQuantMatrix(const QuantMatrix&);

namespace simd {
void toFloat16(DType, const std::byte* src, float* dst, std::size_t n);
void qdequantRow(const QuantMatrix& w, int64_t row, float* out);
void qmatmul(const QuantMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool);
// qmatmulShared through the decode kernel; false (nothing done) when it does not take these.
// prepare (may be null) as qmatmulShared's; it has run when this returns true.
using RowsFn = std::function<void(int64_t, int64_t)>;
bool qmatmulShared(const QuantMatrix* ws, int count, const float* x, int64_t n, float* const* ys, ThreadPool* pool,
                   const RowsFn* prepare);
// prepare (if any) over all n tokens, as a job of its own.
inline void PrepareRows(const RowsFn* prepare, int64_t n, ThreadPool* pool) {
    if (!prepare || !*prepare) return;
    if (pool) pool->parallelFor(n, *prepare);
    else (*prepare)(0, n);
}
void matmul(const DenseMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool);
// A decode plan's x (one token) quantised into mem; false (nothing written) when the decode kernel
// does not take these matrices or mem is too small. Then rows [r0, r1) of the matrices' rows one
// after another against it, into out[0, r1 - r0).
bool decodePlanX(const QuantMatrix* ws, int count, const float* x, std::byte* mem, std::size_t bytes);
void decodePlanRows(const QuantMatrix* ws, int count, std::byte* mem, float* out, int64_t r0, int64_t r1);
// Rows per range of a decode product: enough work to outweigh a hand-over between threads (~16 KiB
// of weights).
inline int64_t DecodeMinRows(const QuantMatrix& w0) {
    return std::max<int64_t>(1, 16384 / static_cast<int64_t>(w0.rowBytes()));
}
// Memory for n tokens of x as the decode kernel takes it: int16 codes with room for as many again,
// then a step and a sum per group and token.
inline std::size_t DecodeXBytes(const QuantMatrix& w0, int64_t n) {
    const int64_t groups = w0.cols / w0.groupSize;
    return static_cast<std::size_t>(n * w0.cols + w0.cols) * sizeof(int16_t) +
           static_cast<std::size_t>(2 * n * groups) * sizeof(float);
}
// fn(i, first, b, e) for each of `count` matrices whose rows [b, e) (its own numbering) fall in
// [r0, r1) of all their rows one after another; `first` is its first row in that numbering.
template <class Matrices, class Fn>
void ForEachRowSpan(const Matrices& ws, std::size_t count, int64_t r0, int64_t r1, Fn&& fn) {
    int64_t first = 0;
    for (std::size_t i = 0; i < count && first < r1; first += ws[i].rows, ++i) {
        const int64_t b = std::max(r0, first), e = std::min(r1, first + ws[i].rows);
        if (b < e) fn(i, first, b - first, e - first);
    }
}
void BlasOneThreadOnce();
// Many tokens with 4-bit weights, x rounded to int16 per group as the decode kernel rounds it:
// ys[i] = X W_i^T for count matrices of the same columns and groups, with x rounded once and all
// rows in one job; false where this instruction set or layout has no such kernel (the caller then
// takes another path).
// prepare (may be null) runs for each token tile before it is rounded, unless this returns false.
bool qmatmulMany(const QuantMatrix* ws, int count, const float* x, int64_t n, float* const* ys, ThreadPool* pool,
                 const RowsFn* prepare = nullptr);
}  // namespace simd

}  // namespace orvella::rt
