#pragma once
// Reads the recogniser's tensors by name with their expected shapes; every mismatch is a LoadError
// naming the tensor. Matrices may be float (F32/F16/BF16) or MLX affine-quantised.
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Linear.h"
#include "Safetensors.h"
#include "ThreadPool.h"

namespace orvella::asr {

class Weights {
public:
    // A stop request is honoured before each tensor (rt::Cancelled).
    Weights(const rt::TensorStore& store, rt::ThreadPool* pool, std::stop_token stop = {})
        : store_(store), pool_(pool), stop_(std::move(stop)) {}

    // A float tensor of exactly this shape, as float.
    std::vector<float> floats(const std::string& name, const std::vector<int64_t>& shape) const;
    // `<prefix>.weight` viewed as [rows, cols] (trailing shape `shape`), with `<prefix>.bias` when asked.
    // colBegin/colCount select columns of a wider stored matrix.
    Linear linear(const std::string& prefix, int64_t rows, int64_t cols, bool bias,
                  const std::vector<int64_t>& shape = {}, int64_t colBegin = 0, int64_t colCount = -1) const;
    // Rows of a (possibly quantised) matrix as float, for tables such as the embedding.
    std::vector<float> matrix(const std::string& name, int64_t rows, int64_t cols) const;
    bool has(const std::string& name) const { return store_.find(name) != nullptr; }
    rt::ThreadPool* pool() const { return pool_; }

    // Row reader of a stored matrix (float or quantised) viewed as [rows, cols].
    std::function<void(int64_t, float*)> rowsOf(const std::string& name, int64_t rows, int64_t cols,
                                               const std::vector<int64_t>& shape = {}) const;

private:
    const rt::TensorStore& store_;
    rt::ThreadPool* pool_;
    std::stop_token stop_;
};

}  // namespace orvella::asr
