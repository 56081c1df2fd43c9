#pragma once
// Dense products of the recogniser. Weights are held as bfloat16 (the compute type of the published
// model) in panels of 16 output rows laid out [in][16], so the kernel streams them once per row
// tile. Activations stay in float. Each output element is one fused multiply-add chain over the
// input in order, whatever the number of rows in the call: a row's result never depends on the
// other rows, which keeps incremental decoding bit-identical to a decode from scratch.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ThreadPool.h"

namespace orvella::asr {

// Rounds to the nearest bfloat16, ties to even (widening back is rt::bf16ToFloat).
uint16_t toBf16(float f);

// Memory for the weights: large blocks on 2 MiB pages where the system grants them. Each decode
// streams all the weights, and on small pages that costs a page-table walk every 4 KiB.
void* allocateLarge(std::size_t bytes);
void freeLarge(void* p);
template <class T>
struct LargePages {
    using value_type = T;
    LargePages() = default;
    template <class U>
    LargePages(const LargePages<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocateLarge(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) { freeLarge(p); }
    template <class U>
    bool operator==(const LargePages<U>&) const { return true; }
};

class Linear {
public:
    static constexpr int kPanel = 16;

    Linear() = default;
    // row(r, out) writes row r (cols values) of the weight; bias may be empty.
    Linear(int64_t rows, int64_t cols, const std::function<void(int64_t, float*)>& row, std::vector<float> bias,
           rt::ThreadPool* pool);

    int64_t rows() const { return rows_; }
    int64_t cols() const { return cols_; }
    bool empty() const { return rows_ == 0; }

    // What becomes of each output v = product + bias, applied by the thread that computed it (one
    // pass over the output less, and no extra wait for the other threads).
    struct Epilogue {
        enum class Act { None, Relu, Silu } act = Act::None;
        // Instead of storing into y: y[i] += scale * act(v) (a residual connection).
        bool accumulate = false;
        float scale = 1.0f;
    };

    // y[n, rows] = act(x[n, cols] W^T + bias), or added into y as the epilogue says.
    void forward(const float* x, int64_t n, float* y, rt::ThreadPool* pool, const Epilogue& e) const;
    void forward(const float* x, int64_t n, float* y, rt::ThreadPool* pool) const { forward(x, n, y, pool, Epilogue{}); }
    // Same, by the plain loop the SIMD path is tested against.
    void forwardReference(const float* x, int64_t n, float* y) const;

    float weight(int64_t r, int64_t c) const;

private:
    // width: panels per pass over a row (1 for the plain loop, 4 at 256 bits, 8 at 512).
    void panelRange(const float* x, int64_t n, float* y, int64_t p0, int64_t p1, int width, const Epilogue& e) const;
    // Blocks of panels [p1, ahead) may be asked for ahead of their use.
    void blockedRange(const float* x, int64_t n, float* y, int64_t p0, int64_t p1, bool avx512, const Epilogue& e,
                      int64_t ahead) const;
    // Finishes `width` outputs from column c0 of rows [r0, r0 + count): sums in acc, 16 per row; in
    // vectors of `bits` (0: the plain loop) as the caller's target allows.
    void finish(const float* acc, int64_t r0, int64_t count, int64_t c0, int width, float* y, const Epilogue& e,
                int bits) const;
    void finishRow(const float* acc, int64_t r, int64_t c0, int width, float* y, const Epilogue& e) const;

    int64_t rows_ = 0, cols_ = 0, panels_ = 0;
    std::vector<uint16_t, LargePages<uint16_t>> w_;
    std::vector<float> bias_;
};

// Small kernels shared by the encoder and the decoder.
// out[j] = a . b_j + c . e_j for rows b_j = b + j ldb, e_j = e + j lde (strides may be negative).
void dot2Rows(const float* a, const float* b, int64_t ldb, const float* c, const float* e, int64_t lde, int64_t count,
              int64_t n, float* out);
// y += sum_j w[j] x_j for rows x_j = x + j ldx, added in order.
void axpyRows(const float* w, const float* x, int64_t ldx, int64_t count, int64_t n, float* y);
void glu(const float* a, const float* gate, float* out, int64_t n);                    // a sigmoid(gate)
// acc += sum_k a_k b_k, the taps added in order.
void mulAddTaps(const float* const* a, const float* const* b, int taps, int64_t n, float* acc);
void siluInPlace(float* v, int64_t n);
void layerNorm(const float* x, const float* w, const float* b, int64_t d, float* out);
inline float sigmoid(float x) { return 1.0f / (1.0f + __builtin_expf(-x)); }
inline float silu(float x) { return x * sigmoid(x); }

}  // namespace orvella::asr
