#pragma once
// Shared between the scalar and SIMD translation units; not part of the runtime's surface.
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
