#pragma once
// Shared between the scalar and SIMD translation units; not part of the runtime's surface.
#include <algorithm>
#include <vector>

#include "Kernels.h"

namespace orvella::rt {

float halfToFloat(uint16_t);
float bf16ToFloat(uint16_t);
// Throws std::invalid_argument for a layout the kernels do not handle.
void checkQuantMatrix(const QuantMatrix&);

namespace simd {
void toFloat16(DType, const std::byte* src, float* dst, std::size_t n);
void qdequantRow(const QuantMatrix& w, int64_t row, float* out);
void qmatmul(const QuantMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool);
// qmatmulShared through the decode kernel; false (nothing done) when it does not take these.
bool qmatmulShared(const QuantMatrix* ws, int count, const float* x, int64_t n, float* const* ys, ThreadPool* pool);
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
void BlasOneThreadOnce();
// Many tokens with 4-bit weights, x rounded to int8 per 32 columns; false where this instruction
// set or layout has no such kernel (the caller then takes another path).
bool qmatmulMany(const QuantMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool);

// The instruction sets compiled in and supported here (Highway target bits), and a way to make
// the dispatcher use only the given ones (0: all again). For tests and benchmarks.
std::vector<int64_t> availableTargets();
void forceTarget(int64_t targets);
}  // namespace simd

}  // namespace orvella::rt
