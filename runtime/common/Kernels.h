#pragma once
// The products the two runtimes spend their time in. Each has a scalar reference
// (namespace `ref`) that the SIMD path (run-time dispatch) is tested against.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "Safetensors.h"
#include "ThreadPool.h"

namespace orvella::rt {

// An MLX affine-quantised matrix [rows = out features, cols = in features], as stored:
// each row an LSB-first bit stream of `bits`-bit codes, and per group of `groupSize` columns
// one scale and one bias (w = scale * q + bias). Pointers may be unaligned.
struct QuantMatrix {
    const std::byte* packed = nullptr;  // rows * cols * bits / 8 bytes
    const std::byte* scales = nullptr;  // rows * cols / groupSize elements of scaleType
    const std::byte* biases = nullptr;
    DType scaleType = DType::BF16;      // F16, BF16 or F32
    int bits = 4;                       // 2, 3, 4, 5, 6 or 8 (SIMD for 4 and 8)
    int groupSize = 64;                 // divides cols: 32, 64 or 128 in published files
    int64_t rows = 0;
    int64_t cols = 0;

    std::size_t rowBytes() const;  // packed bytes per row
};

// A plain float matrix [rows, cols] in F32, F16 or BF16, row-major.
struct DenseMatrix {
    const std::byte* data = nullptr;
    DType type = DType::F32;
    int64_t rows = 0;
    int64_t cols = 0;
};

// The matrices of a model file, checked: `<prefix>.weight` (U32 [rows, cols*bits/32]),
// `<prefix>.scales` and `<prefix>.biases` ([rows, cols/groupSize], one float dtype). The bits and the
// group size (32, 64 or 128) are read from the shapes; the second form also requires the given ones.
// Throws LoadError naming the tensor when one is missing or does not fit.
QuantMatrix quantMatrix(const TensorStore&, std::string_view prefix, int64_t rows, int64_t cols);
QuantMatrix quantMatrix(const TensorStore&, std::string_view prefix, int64_t rows, int64_t cols, int bits,
                        int groupSize);
// A float tensor [rows, cols] (F32, F16 or BF16).
DenseMatrix denseMatrix(const TensorStore&, std::string_view name, int64_t rows, int64_t cols);

// The products run on `pool` (serially when null) and throw std::invalid_argument for a layout
// they do not handle.
//
// y[rows] = W x. With few tokens, x is rounded per group to int16 steps of max|x| / 32767 (the
// integer products themselves are exact): results differ from the scalar reference by at most half
// a step per element times |w|, far below the weights' own rounding.
void qmatvec(const QuantMatrix& w, const float* x, float* y, ThreadPool* pool);
// Y[n, rows] = X[n, cols] W^T. Up to 31 tokens as qmatvec, except 4-bit weights on x86 with AVX2
// from 8 tokens: x is rounded per 64 columns (32 for groups of 32) to steps of max|x| / (127 * 254),
// kept as two int8 parts, and the codes multiply as integers; results differ from the reference by
// at most half a step per element times |scale * q|. From 32 tokens on, 4-bit weights on x86 with
// AVX2 or AVX-512 meet x rounded as qmatvec rounds it (int16 per group, the same codes for the same
// token, so a prompt gives the same products whole or in pieces); other layouts and targets
// dequantise blocks of rows to float for sgemm (exact up to float rounding).
void qmatmul(const QuantMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool);
// ys[i][n, ws[i].rows] = X W_i^T for `count` matrices that read the same x (a layer's q, k and v
// projections; gate and up), as qmatmul gives each. For few tokens, and for many with 4-bit weights of
// one group size on x86 with AVX2 or AVX-512, x is quantised once and all rows run as one parallel
// job, not one per matrix. prepare(t0, t1), if given, first writes tokens [t0, t1) of x, on the thread
// that then rounds them where it can: a row step of the caller's (a norm) then needs no job of its own.
void qmatmulShared(const QuantMatrix* ws, int count, const float* x, int64_t n, float* const* ys, ThreadPool* pool,
                   const std::function<void(int64_t, int64_t)>& prepare = {});
// Decoding's products of one token's x with a fixed set of matrices that read the same x (a layer's
// q, k and v; gate and up; one matrix), set up once and run for every token: ys[i] = W_i x. x is
// quantised into the plan's own memory and the rows run as ThreadPool::Repeatable work, so that on
// a busy machine idle threads compute again the rows of a thread the scheduler took away; each
// output row is written once, before run() returns.
class DecodePlan {
public:
    explicit DecodePlan(std::vector<QuantMatrix> ws);
    ~DecodePlan();
    DecodePlan(const DecodePlan&) = delete;
    DecodePlan& operator=(const DecodePlan&) = delete;
    // ys[i]: ws[i].rows floats.
    void run(const float* x, float* const* ys, ThreadPool* pool);

private:
    void computeRows(int64_t r0, int64_t r1);
    void publishRows(int64_t r0, int64_t r1);

    std::vector<QuantMatrix> ws_;
    std::vector<float*> ys_;
    int64_t rows_ = 0;
    std::size_t bytes_ = 0;
    std::byte* x_ = nullptr;  // 64-byte aligned
    std::unique_ptr<ThreadPool::Repeatable> work_;
};

// Row `row` of W, dequantised into out[cols] (embedding lookup).
void qdequantRow(const QuantMatrix& w, int64_t row, float* out);

// Y[n, rows] = X[n, cols] W^T for a dense matrix.
void matmul(const DenseMatrix& w, const float* x, int64_t n, float* y, ThreadPool* pool);

namespace ref {
void toFloat(DType, const std::byte* src, float* dst, std::size_t n);
void qdequantRow(const QuantMatrix& w, int64_t row, float* out);
void qmatvec(const QuantMatrix& w, const float* x, float* y);
void qmatmul(const QuantMatrix& w, const float* x, int64_t n, float* y);
void matmul(const DenseMatrix& w, const float* x, int64_t n, float* y);
}  // namespace ref

// The runtime's reusable scratch memory is kept at or below this many bytes (process-wide).
void setScratchMemoryLimit(std::size_t bytes);
std::size_t scratchMemoryLimit();
std::size_t scratchMemoryCached();  // bytes held for reuse right now

// A scratch buffer (64-byte aligned) taken from the process-wide cache and given back on destruction;
// the cache frees what exceeds the limit.
class ScratchBuffer {
public:
    explicit ScratchBuffer(std::size_t bytes);
    ~ScratchBuffer();
    ScratchBuffer(const ScratchBuffer&) = delete;
    ScratchBuffer& operator=(const ScratchBuffer&) = delete;

    template <class T>
    T* as() const { return static_cast<T*>(data_); }
    std::size_t size() const { return size_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

// Which SIMD target the dispatcher chose, for benchmarks and logs ("AVX2", "AVX3", "scalar", ...).
const char* simdTargetName();

}  // namespace orvella::rt
