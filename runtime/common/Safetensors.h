#pragma once
// Read-only view of safetensors files over a memory map: no copy of the weights.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvella::rt {

// A model folder that cannot be used. The message names the file and the field or tensor.
class LoadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class DType { Bool, U8, I8, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

std::size_t dtypeSize(DType);
std::string_view dtypeName(DType);
// The float types weights and norms may be stored in: F32, F16, BF16.
bool isFloat(DType);
// "[2, 3]", for messages.
std::string shapeText(const std::vector<int64_t>& shape);

// One tensor inside a mapped file. `data` may be unaligned (some writers do not pad the header).
struct Tensor {
    std::string name;
    DType dtype;
    std::vector<int64_t> shape;
    const std::byte* data = nullptr;
    std::size_t byteSize = 0;
    std::filesystem::path file;  // for error messages

    int64_t numel() const;
};

class SafetensorsFile {
public:
    // Validates the header (size, JSON, dtypes, shapes, offsets inside the file, no overlap).
    static std::shared_ptr<SafetensorsFile> open(const std::filesystem::path& path);
    ~SafetensorsFile();

    const Tensor* find(std::string_view name) const;
    const std::vector<Tensor>& tensors() const;
    const std::map<std::string, std::string>& metadata() const;
    const std::filesystem::path& path() const;

private:
    SafetensorsFile() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The tensors of one model: one file or several shards merged by name.
class TensorStore {
public:
    // Opens every file in `folder` whose name matches `model*.safetensors`. A stop request is
    // honoured between files (rt::Cancelled).
    static TensorStore openFolder(const std::filesystem::path& folder, const std::stop_token& stop = {});
    static TensorStore openFiles(const std::vector<std::filesystem::path>& files, const std::stop_token& stop = {});

    const Tensor* find(std::string_view name) const;
    // Throws LoadError naming the tensor (and the folder) when it is missing, or when dtype/shape differ.
    const Tensor& require(std::string_view name) const;
    const Tensor& require(std::string_view name, const std::vector<int64_t>& shape) const;
    std::vector<std::string> names() const;

private:
    std::vector<std::shared_ptr<SafetensorsFile>> files_;
    std::map<std::string, const Tensor*, std::less<>> byName_;
    std::filesystem::path origin_;  // the folder or file, for error messages
};

// The whole of a small model file (a config, a tokenizer, a template), opened without blocking and
// refused unless it is a regular file of at most `limit` bytes. Throws LoadError naming the file.
std::string readModelFile(const std::filesystem::path& path, std::size_t limit);
// The limits the loaders give readModelFile: far above the published files (the largest, the
// language model's tokenizer.json, is about 11 MB).
inline constexpr std::size_t kConfigFileLimit = 1u << 20;      // config.json and the like
inline constexpr std::size_t kTokenizerFileLimit = 64u << 20;  // tokenizer.json, tokenizer.model, vocab.txt
inline constexpr std::size_t kTemplateFileLimit = 1u << 20;    // chat templates

// A bfloat16 is the upper half of a float: widening is exact.
inline float bf16ToFloat(uint16_t b) {
    const uint32_t bits = static_cast<uint32_t>(b) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Converts one element to float (dtype F32, F16 or BF16), reading unaligned memory.
float loadFloat(DType, const std::byte* p);
// Converts `n` elements starting at `src` to float.
void toFloat(DType, const std::byte* src, float* dst, std::size_t n);

}  // namespace orvella::rt
