// The Qwen3 decoder on the CPU: weights read in place from the mapped safetensors files, activations
// in float32, the key-value cache in half floats.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>
#include <new>
#include <stdexcept>

#include <sys/mman.h>
#include <unistd.h>

#include "Attention.h"
#include "LanguageModel.h"
#include "runtime/common/Cancellation.h"
#include "runtime/common/Kernels.h"
#include "runtime/common/Safetensors.h"
#include "runtime/common/ThreadPool.h"

namespace orvella::lm {
namespace {

using rt::DType;
using rt::LoadError;

// A linear layer (or the embedding table): quantised or plain, pointing into the mapped file.
struct Linear {
    bool quantized = false;
    rt::QuantMatrix q;
    rt::DenseMatrix d;

    int64_t rows() const { return quantized ? q.rows : d.rows; }
    int64_t cols() const { return quantized ? q.cols : d.cols; }

    // y[n, rows] = x[n, cols] W^T
    void apply(const float* x, int64_t n, float* y, rt::ThreadPool* pool) const {
        if (quantized) {
            if (n == 1)
                rt::qmatvec(q, x, y, pool);
            else
                rt::qmatmul(q, x, n, y, pool);
        } else {
            rt::matmul(d, x, n, y, pool);
        }
    }

    void row(int64_t r, float* out) const {
        if (quantized)
            rt::qdequantRow(q, r, out);
        else
            rt::toFloat(d.type, d.data + static_cast<std::size_t>(r * d.cols) * rt::dtypeSize(d.type), out,
                        static_cast<std::size_t>(d.cols));
    }
};

using RowsFn = std::function<void(int64_t, int64_t)>;

// fn(begin, end), if any, over n rows, split across the pool when there are several.
void forRows(int64_t n, const RowsFn& fn, rt::ThreadPool* pool) {
    if (!fn)
        return;
    else if (n == 1 || !pool)
        fn(0, n);
    else
        pool->parallelFor(n, fn);
}

// ys[i] = x ls[i]^T for layers that read the same x, after prepare(begin, end) wrote x's rows:
// quantised ones as one job, whose rounding of x runs prepare on the same threads.
template <std::size_t Count>
void applyShared(const std::array<const Linear*, Count>& ls, const float* x, int64_t n,
                 const std::array<float*, Count>& ys, rt::ThreadPool* pool, const RowsFn& prepare) {
    std::array<rt::QuantMatrix, Count> qs;
    for (std::size_t i = 0; i < Count; ++i) {
        if (!ls[i]->quantized) {
            forRows(n, prepare, pool);
            for (std::size_t j = 0; j < Count; ++j) ls[j]->apply(x, n, ys[j], pool);
            return;
        }
        qs[i] = ls[i]->q;
    }
    rt::qmatmulShared(qs.data(), static_cast<int>(Count), x, n, ys.data(), pool, prepare);
}

// The same through `plan` when there is one (decoding: the plan holds these layers' matrices).
template <std::size_t Count>
void applyShared(rt::DecodePlan* plan, const std::array<const Linear*, Count>& ls, const float* x, int64_t n,
                 const std::array<float*, Count>& ys, rt::ThreadPool* pool, const RowsFn& prepare = {}) {
    if (plan) {
        if (prepare) prepare(0, n);
        plan->run(x, ys.data(), pool);
    } else {
        applyShared<Count>(ls, x, n, ys, pool, prepare);
    }
}

// The model's tensors as the config describes them; stops between tensors when asked.
class WeightLoader {
public:
    WeightLoader(const std::filesystem::path& folder, const rt::TensorStore& store, const ModelConfig& cfg,
                 std::stop_token stop)
        : configFile_(folder / "config.json"), store_(store), cfg_(cfg), stop_(std::move(stop)) {}

    // The module `path` with `out` outputs and `in` inputs. It is quantised when the config names it
    // with bits and group size, or, when the config does not name it, when `<path>.scales` exists.
    Linear linear(const std::string& path, int64_t out, int64_t in) const {
        rt::throwIfStopped(stop_);
        std::optional<QuantizationScheme> scheme;
        if (auto it = cfg_.moduleQuantization.find(path); it != cfg_.moduleQuantization.end()) {
            scheme = it->second;
        } else if (store_.find(path + ".scales")) {
            if (!cfg_.quantization)
                throw LoadError(configFile_.string() + ": field \"quantization\" is missing, but tensor \"" + path +
                                ".scales\" marks the module as quantised");
            scheme = cfg_.quantization;
        }
        Linear l;
        if (!scheme) {
            l.d = rt::denseMatrix(store_, path + ".weight", out, in);
            return l;
        }
        const int bits = scheme->bits, group = scheme->groupSize;
        if (in % group != 0 || (in * bits) % 32 != 0)
            throw LoadError(configFile_.string() + ": module \"" + path + "\" has " + std::to_string(in) +
                            " inputs, not a multiple of the group size " + std::to_string(group));
        l.q = rt::quantMatrix(store_, path, out, in);
        l.quantized = true;
        if (l.q.bits != bits || l.q.groupSize != group) {
            const rt::Tensor& w = store_.require(path + ".weight");
            throw LoadError(w.file.string() + ": tensor \"" + w.name + "\" holds " + std::to_string(l.q.bits) +
                            "-bit codes in groups of " + std::to_string(l.q.groupSize) + " by its shape " +
                            rt::shapeText(w.shape) + ", but " + configFile_.string() + " says " +
                            std::to_string(bits) + " bits in groups of " + std::to_string(group));
        }
        return l;
    }

    std::vector<float> vector(const std::string& name, int64_t n) const {
        rt::throwIfStopped(stop_);
        const rt::Tensor& t = store_.require(name, {n});
        if (!rt::isFloat(t.dtype))
            throw LoadError(t.file.string() + ": tensor \"" + t.name + "\" has dtype " +
                            std::string(rt::dtypeName(t.dtype)) + "; F32, F16 or BF16 was expected");
        std::vector<float> v(static_cast<std::size_t>(n));
        rt::toFloat(t.dtype, t.data, v.data(), v.size());
        return v;
    }

    // The config's layer count checked against the layers the weights hold, before anything is
    // sized by it.
    void checkLayerCount() const {
        auto has = [&](int64_t i) {
            return store_.find("model.layers." + std::to_string(i) + ".input_layernorm.weight") != nullptr;
        };
        if (has(cfg_.numLayers - 1) && !has(cfg_.numLayers)) return;
        int64_t held = 0;
        while (has(held)) ++held;
        throw LoadError(configFile_.string() + ": field \"num_hidden_layers\" is " + std::to_string(cfg_.numLayers) +
                        ", but the weights hold " + std::to_string(held) + " layers");
    }

private:
    std::filesystem::path configFile_;
    const rt::TensorStore& store_;
    const ModelConfig& cfg_;
    std::stop_token stop_;
};

// Half floats in pages of their own, so that trimming hands memory back to the system at once (the
// heap keeps a freed block below its moving mmap threshold). Untouched pages take no memory. Growing
// fills address space reserved ahead (inaccessible until then: no memory, no commit charge), so the
// pages held stay where they are: on some virtual machines a page that moved (mremap) costs a trap on
// its next touch, as a fresh one does.
class PageArray {
public:
    PageArray() = default;
    PageArray(PageArray&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), bytes_(std::exchange(o.bytes_, 0)),
          reserved_(std::exchange(o.reserved_, 0)) {}
    PageArray& operator=(PageArray&& o) noexcept {
        if (this != &o) {
            unmap();
            data_ = std::exchange(o.data_, nullptr);
            bytes_ = std::exchange(o.bytes_, 0);
            reserved_ = std::exchange(o.reserved_, 0);
        }
        return *this;
    }
    ~PageArray() { unmap(); }

    Half* get() const { return data_; }

    // Room for `count` elements in all, keeping the ones held; the data moves only past the reservation.
    void grow(std::size_t count) {
        static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t bytes = (count * sizeof(Half) + page - 1) / page * page;
        if (bytes <= bytes_) return;
        auto* base = reinterpret_cast<std::byte*>(data_);
        if (bytes > reserved_) {
            const std::size_t reserve = std::max(2 * bytes, kReserveBytes);
            void* p = mmap(nullptr, reserve, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            if (base) {
                if (mremap(base, bytes_, bytes_, MREMAP_MAYMOVE | MREMAP_FIXED, p) == MAP_FAILED) {
                    munmap(p, reserve);
                    throw std::bad_alloc();
                }
                munmap(base + bytes_, reserved_ - bytes_);
            }
            base = static_cast<std::byte*>(p);
            data_ = static_cast<Half*>(p);
            reserved_ = reserve;
        }
        if (mprotect(base + bytes_, bytes - bytes_, PROT_READ | PROT_WRITE) != 0) throw std::bad_alloc();
        bytes_ = bytes;
    }

    // The pages wholly inside elements [from, to) go back to the system; they read as zero after.
    void release(std::size_t from, std::size_t to) {
        static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto base = reinterpret_cast<std::uintptr_t>(data_);
        const std::uintptr_t b = (base + from * sizeof(Half) + page - 1) / page * page;
        const std::uintptr_t e = (base + to * sizeof(Half)) / page * page;
        if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
    }

    // The pages that hold elements [from, to) are made present in one call: a page fault per page
    // costs about twice as much, and a prompt writes many at once. Where the kernel lacks this, the
    // writes fault the pages in as before.
    void prefault(std::size_t from, std::size_t to) {
#ifdef MADV_POPULATE_WRITE
        static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const auto base = reinterpret_cast<std::uintptr_t>(data_);
        const std::uintptr_t b = (base + from * sizeof(Half)) / page * page;
        const std::uintptr_t e = (base + to * sizeof(Half) + page - 1) / page * page;
        if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
#else
        (void)from, (void)to;
#endif
    }

private:
    void unmap() {
        if (data_) munmap(data_, reserved_);
        data_ = nullptr;
        bytes_ = reserved_ = 0;
    }

    // The least address space reserved: 1024 positions of 128 half floats. Arrays reserved much
    // farther apart made each first touch dearer on the VM measured (fewer pages per page table).
    static constexpr std::size_t kReserveBytes = std::size_t{256} << 10;

    Half* data_ = nullptr;
    std::size_t bytes_ = 0, reserved_ = 0;  // accessible, and reserved from data_ on
};

class Cache final : public KVCache {
public:
    Cache(int64_t kvHeads, int64_t headDim)
        : kvHeads_(kvHeads), headDim_(headDim), keys_(static_cast<std::size_t>(kvHeads)), values_(keys_.size()) {}

    int64_t offset() const override { return offset_; }
    // The pages past the growth step that holds the new offset go back to the system: a click that
    // stays within that step finds its pages still there.
    void trim(int64_t n) override {
        offset_ -= std::clamp<int64_t>(n, 0, offset_);
        const int64_t keep = roundUp(offset_);
        if (keep >= capacity_) return;
        for (std::size_t g = 0; g < keys_.size(); ++g) {
            keys_[g].release(index(keep), index(capacity_));
            values_[g].release(index(keep), index(capacity_));
        }
    }
    bool fits(int64_t kvHeads, int64_t headDim) const { return kvHeads == kvHeads_ && headDim == headDim_; }

    // n positions in three steps, so that the heads can be written in parallel: room for them, then
    // each KV head's keys and values (rows `stride` floats apart), then the count.
    void reserveFor(int64_t n) { reserve(offset_ + n); }
    void put(int64_t g, const float* k, const float* v, int64_t n, int64_t stride) {
        const auto write = [&](PageArray& pages, const float* src) {
            if (n > 1) pages.prefault(index(offset_), index(offset_ + n));
            Half* dst = pages.get() + index(offset_);
            for (int64_t i = 0; i < n; ++i) toHalf(src + i * stride, dst + i * headDim_, headDim_);
        };
        write(keys_[static_cast<std::size_t>(g)], k);
        write(values_[static_cast<std::size_t>(g)], v);
    }
    void commit(int64_t n) { offset_ += n; }

    // Positions [0, offset) of KV head g, each headDim floats.
    const Half* keys(int64_t g) const { return keys_[static_cast<std::size_t>(g)].get(); }
    const Half* values(int64_t g) const { return values_[static_cast<std::size_t>(g)].get(); }

private:
    static constexpr int64_t kGrowthStep = 256;
    static int64_t roundUp(int64_t n) { return (n + kGrowthStep - 1) / kGrowthStep * kGrowthStep; }

    std::size_t index(int64_t pos) const { return static_cast<std::size_t>(pos * headDim_); }

    void reserve(int64_t needed) {
        if (needed <= capacity_) return;
        const int64_t cap = std::max(roundUp(needed), capacity_ + capacity_ / 2);
        for (std::size_t g = 0; g < keys_.size(); ++g) {
            keys_[g].grow(index(cap));
            values_[g].grow(index(cap));
        }
        capacity_ = cap;
    }

    int64_t kvHeads_, headDim_;
    int64_t offset_ = 0, capacity_ = 0;
    std::vector<PageArray> keys_, values_;  // per KV head: [capacity][headDim]
};

// h += x over rows [b, e) of `dim`.
void addRows(float* h, const float* x, int64_t b, int64_t e, int64_t dim) {
    for (int64_t i = b * dim; i < e * dim; ++i) h[i] += x[i];
}

class Qwen3Model final : public Model {
public:
    Qwen3Model(const std::filesystem::path& folder, ModelConfig cfg, rt::TensorStore store, int threads,
               const std::stop_token& stop)
        : cfg_(std::move(cfg)), store_(std::move(store)), pool_(std::make_unique<rt::ThreadPool>(threads)) {
        const WeightLoader load(folder, store_, cfg_, stop);
        const int64_t H = cfg_.hiddenSize, D = cfg_.headDim, I = cfg_.intermediateSize;
        embed_ = load.linear("model.embed_tokens", cfg_.vocabSize, H);
        if (cfg_.tieWordEmbeddings)
            lmHead_ = embed_;
        else
            lmHead_ = load.linear("lm_head", cfg_.vocabSize, H);
        finalNorm_ = load.vector("model.norm.weight", H);
        load.checkLayerCount();
        layers_.resize(static_cast<std::size_t>(cfg_.numLayers));
        for (int64_t i = 0; i < cfg_.numLayers; ++i) {
            const std::string p = "model.layers." + std::to_string(i) + ".";
            Layer& l = layers_[static_cast<std::size_t>(i)];
            l.q = load.linear(p + "self_attn.q_proj", cfg_.numHeads * D, H);
            l.k = load.linear(p + "self_attn.k_proj", cfg_.numKVHeads * D, H);
            l.v = load.linear(p + "self_attn.v_proj", cfg_.numKVHeads * D, H);
            l.o = load.linear(p + "self_attn.o_proj", H, cfg_.numHeads * D);
            l.gate = load.linear(p + "mlp.gate_proj", I, H);
            l.up = load.linear(p + "mlp.up_proj", I, H);
            l.down = load.linear(p + "mlp.down_proj", H, I);
            l.inNorm = load.vector(p + "input_layernorm.weight", H);
            l.postNorm = load.vector(p + "post_attention_layernorm.weight", H);
            l.qNorm = load.vector(p + "self_attn.q_norm.weight", D);
            l.kNorm = load.vector(p + "self_attn.k_norm.weight", D);
        }
        planDecoding();
        invFreq_.resize(static_cast<std::size_t>(D / 2));
        for (int64_t i = 0; i < D / 2; ++i)
            invFreq_[static_cast<std::size_t>(i)] =
                std::pow(cfg_.ropeTheta, -2.0 * static_cast<double>(i) / static_cast<double>(D));
    }

    const ModelConfig& config() const override { return cfg_; }

    Caches newCache(const GenerateParameters&) const override {
        Caches caches;
        for (int64_t i = 0; i < cfg_.numLayers; ++i)
            caches.push_back(std::make_unique<Cache>(cfg_.numKVHeads, cfg_.headDim));
        return caches;
    }

    std::vector<float> forward(const std::vector<int32_t>& tokens, Caches& caches) override {
        return forward(tokens, caches, std::stop_token());
    }
    void prefill(const std::vector<int32_t>& tokens, Caches& caches) override {
        run(tokens, caches, nullptr, std::stop_token());
    }
    // A stop is checked between layers: a step of many tokens on a large model takes longer than a
    // stop may wait.
    std::vector<float> forward(const std::vector<int32_t>& tokens, Caches& caches,
                               const std::stop_token& stop) override {
        std::vector<float> logits(static_cast<std::size_t>(cfg_.vocabSize));
        run(tokens, caches, logits.data(), stop);
        return logits;
    }
    void prefill(const std::vector<int32_t>& tokens, Caches& caches, const std::stop_token& stop) override {
        run(tokens, caches, nullptr, stop);
    }

    int64_t prefilledTokens() const override { return prefilled_; }

private:
    struct Layer {
        Linear q, k, v, o, gate, up, down;
        std::vector<float> inNorm, postNorm, qNorm, kNorm;
    };

    // Activations of one chunk, kept between calls while they fit the scratch limit.
    struct Scratch {
        std::vector<float> h, x, q, k, v, attn, gate, up, cos, sin;
        std::size_t bytes() const {
            std::size_t n = 0;
            for (const auto* b : {&h, &x, &q, &k, &v, &attn, &gate, &up, &cos, &sin}) n += b->capacity();
            return n * sizeof(float);
        }
    };

    // Decoding (one token) runs a layer's products as DecodePlans, which on a busy machine do not
    // wait for a thread the scheduler took away. Only for quantised weights; otherwise decoding
    // takes the general path.
    struct DecodeLayer {
        std::unique_ptr<rt::DecodePlan> qkv, o, gateUp, down;
    };

    void planDecoding() {
        if (!lmHead_.quantized) return;
        for (const Layer& l : layers_)
            for (const Linear* m : {&l.q, &l.k, &l.v, &l.o, &l.gate, &l.up, &l.down})
                if (!m->quantized) return;
        for (const Layer& l : layers_) {
            DecodeLayer& d = decode_.emplace_back();
            d.qkv = std::make_unique<rt::DecodePlan>(std::vector{l.q.q, l.k.q, l.v.q});
            d.o = std::make_unique<rt::DecodePlan>(std::vector{l.o.q});
            d.gateUp = std::make_unique<rt::DecodePlan>(std::vector{l.gate.q, l.up.q});
            d.down = std::make_unique<rt::DecodePlan>(std::vector{l.down.q});
        }
        head_ = std::make_unique<rt::DecodePlan>(std::vector{lmHead_.q});
    }

    // Chunks bound the activations' size whatever the caller passes.
    static constexpr int64_t kMaxChunk = 512;

    void run(const std::vector<int32_t>& tokens, Caches& caches, float* logits, const std::stop_token& stop) {
        if (tokens.empty()) throw std::invalid_argument("forward: no tokens");
        for (int32_t t : tokens)
            if (t < 0 || t >= cfg_.vocabSize)
                throw std::out_of_range("forward: token id " + std::to_string(t) + " is outside the vocabulary of " +
                                        std::to_string(cfg_.vocabSize));
        std::vector<Cache*> layerCaches = checkCaches(caches);
        const int64_t total = static_cast<int64_t>(tokens.size());
        for (int64_t start = 0; start < total; start += kMaxChunk) {
            const int64_t n = std::min(kMaxChunk, total - start);
            const bool last = start + n == total;
            runChunk(tokens.data() + start, n, layerCaches, last ? logits : nullptr, stop);
        }
        prefilled_ += total;
        if (scratch_.bytes() > rt::scratchMemoryLimit()) scratch_ = Scratch{};
    }

    std::vector<Cache*> checkCaches(Caches& caches) const {
        if (static_cast<int64_t>(caches.size()) != cfg_.numLayers)
            throw std::invalid_argument("forward: " + std::to_string(caches.size()) + " caches for " +
                                        std::to_string(cfg_.numLayers) + " layers");
        std::vector<Cache*> out;
        for (auto& c : caches) {
            auto* cache = dynamic_cast<Cache*>(c.get());
            if (!cache || !cache->fits(cfg_.numKVHeads, cfg_.headDim))
                throw std::invalid_argument("forward: a cache that this model did not make");
            if (cache->offset() != caches.front()->offset())
                throw std::invalid_argument("forward: the layers' caches hold different numbers of positions");
            out.push_back(cache);
        }
        return out;
    }

    static float* sized(std::vector<float>& v, int64_t n) {
        if (v.size() < static_cast<std::size_t>(n)) v.resize(static_cast<std::size_t>(n));
        return v.data();
    }

    void runChunk(const int32_t* tokens, int64_t n, const std::vector<Cache*>& caches, float* logits,
                  const std::stop_token& stop) {
        const int64_t H = cfg_.hiddenSize, D = cfg_.headDim, I = cfg_.intermediateSize;
        const int64_t Hq = cfg_.numHeads, Hkv = cfg_.numKVHeads;
        const float eps = static_cast<float>(cfg_.rmsNormEps);
        const int64_t offset = caches.front()->offset();
        rt::ThreadPool* pool = pool_.get();

        float* h = sized(scratch_.h, n * H);
        float* x = sized(scratch_.x, n * H);
        float* q = sized(scratch_.q, n * Hq * D);
        float* k = sized(scratch_.k, n * Hkv * D);
        float* v = sized(scratch_.v, n * Hkv * D);
        float* attn = sized(scratch_.attn, n * Hq * D);
        float* gate = sized(scratch_.gate, n * I);
        float* up = sized(scratch_.up, n * I);
        float* cosT = sized(scratch_.cos, n * D / 2);
        float* sinT = sized(scratch_.sin, n * D / 2);

        forRows(n, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) {
                embed_.row(tokens[i], h + i * H);
                for (int64_t j = 0; j < D / 2; ++j) {
                    const double angle = static_cast<double>(offset + i) * invFreq_[static_cast<std::size_t>(j)];
                    cosT[i * D / 2 + j] = static_cast<float>(std::cos(angle));
                    sinT[i * D / 2 + j] = static_cast<float>(std::sin(angle));
                }
            }
        }, pool);

        std::vector<const Half*> keyPtrs(static_cast<std::size_t>(Hkv)), valuePtrs(keyPtrs.size());
        for (std::size_t li = 0; li < layers_.size(); ++li) {
            rt::throwIfStopped(stop);
            const Layer& l = layers_[li];
            Cache& cache = *caches[li];

            // The previous layer's MLP output joins the residual here, in the same pass as the norm. The
            // row steps before a product run in its rounding of x, with no job of their own.
            const DecodeLayer& d = n == 1 && !decode_.empty() ? decode_[li] : noPlans_;
            applyShared<3>(d.qkv.get(), {&l.q, &l.k, &l.v}, x, n, {q, k, v}, pool, [&](int64_t b, int64_t e) {
                if (li > 0) addRows(h, x, b, e, H);
                rmsNorm(h + b * H, l.inNorm.data(), x + b * H, e - b, H, eps);
            });
            // Per-head norms, then rotary positions (halves paired: i with i + D/2), of token i's KV heads
            // [g0, g1) and their query heads.
            const int64_t rep = Hq / Hkv;
            auto normRope = [&](int64_t i, int64_t g0, int64_t g1) {
                float* qi = q + (i * Hq + g0 * rep) * D;
                float* ki = k + (i * Hkv + g0) * D;
                rmsNorm(qi, l.qNorm.data(), qi, (g1 - g0) * rep, D, eps);
                rmsNorm(ki, l.kNorm.data(), ki, g1 - g0, D, eps);
                rope(qi, (g1 - g0) * rep, cosT + i * D / 2, sinT + i * D / 2);
                rope(ki, g1 - g0, cosT + i * D / 2, sinT + i * D / 2);
            };
            auto cachePointers = [&] {
                for (int64_t g = 0; g < Hkv; ++g) {
                    keyPtrs[static_cast<std::size_t>(g)] = cache.keys(g);
                    valuePtrs[static_cast<std::size_t>(g)] = cache.values(g);
                }
            };
            const AttentionShape shape{Hq, Hkv, D, offset, n};
            const int64_t rowLen = Hkv * D;
            // A KV head's norms, rotary positions and cache entries (its query heads' too) as one unit of
            // the attention's work: one job fewer for a prompt, and for decoding no serial step on the
            // caller, where they would cost as much as a small product.
            auto prepare = [&](int64_t g0, int64_t g1) {
                for (int64_t i = 0; i < n; ++i) normRope(i, g0, g1);
                for (int64_t g = g0; g < g1; ++g) cache.put(g, k + g * D, v + g * D, n, rowLen);
            };
            cache.reserveFor(n);
            cachePointers();
            attention(shape, q, keyPtrs.data(), valuePtrs.data(), attn, pool, LoopCopy::Best, prepare);
            cache.commit(n);

            rt::throwIfStopped(stop);  // the MLP costs about as much again
            applyShared<1>(d.o.get(), {&l.o}, attn, n, {x}, pool);
            applyShared<2>(d.gateUp.get(), {&l.gate, &l.up}, x, n, {gate, up}, pool, [&](int64_t b, int64_t e) {
                addRows(h, x, b, e, H);
                rmsNorm(h + b * H, l.postNorm.data(), x + b * H, e - b, H, eps);
            });
            applyShared<1>(d.down.get(), {&l.down}, gate, n, {x}, pool, [&](int64_t b, int64_t e) {
                swiglu(gate + b * I, up + b * I, (e - b) * I);
            });
        }

        if (logits) {
            addRows(h, x, n - 1, n, H);
            rmsNorm(h + (n - 1) * H, finalNorm_.data(), x, 1, H, eps);
            applyShared<1>(head_.get(), {&lmHead_}, x, 1, {logits}, pool);
        }
    }

    void rope(float* x, int64_t heads, const float* cosT, const float* sinT) const {
        const int64_t D = cfg_.headDim, half = D / 2;
        for (int64_t hd = 0; hd < heads; ++hd) {
            float* v = x + hd * D;
            for (int64_t j = 0; j < half; ++j) {
                const float a = v[j], b = v[j + half];
                v[j] = a * cosT[j] - b * sinT[j];
                v[j + half] = a * sinT[j] + b * cosT[j];
            }
        }
    }

    ModelConfig cfg_;
    rt::TensorStore store_;  // keeps the files mapped
    std::unique_ptr<rt::ThreadPool> pool_;
    Linear embed_, lmHead_;
    std::vector<float> finalNorm_;
    std::vector<Layer> layers_;
    std::vector<double> invFreq_;
    int64_t prefilled_ = 0;
    Scratch scratch_;
    std::vector<DecodeLayer> decode_;
    const DecodeLayer noPlans_;  // prompts, and weights that are not all quantised
    std::unique_ptr<rt::DecodePlan> head_;
};

}  // namespace

std::unique_ptr<Model> loadModel(const std::filesystem::path& folder, int threads, std::stop_token stop) {
    rt::throwIfStopped(stop);
    ModelConfig cfg = loadModelConfig(folder);
    rt::throwIfStopped(stop);
    rt::TensorStore store = rt::TensorStore::openFolder(folder, stop);
    return std::make_unique<Qwen3Model>(folder, std::move(cfg), std::move(store), threads, stop);
}

}  // namespace orvella::lm
