// The Qwen3 decoder on the CPU: weights read in place from the mapped safetensors files, activations
// in float32, the key-value cache in half floats.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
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

// The keys and values of all layers, in blocks of positions that the layers share. A block is one
// mapping of its own, so that trimming hands memory back to the system at once, and where it is
// 2 MiB or more it is made of whole 2 MiB pages: filling it then costs a few page faults instead of
// one per 4 KiB page, each of which traps for several microseconds on some virtual machines (a
// fresh prompt's cache was a sixth of its prefill there). Within a block:
// [layer][keys, values][KV head][position][headDim].
class CacheStore {
public:
    CacheStore(int64_t layers, int64_t kvHeads, int64_t headDim)
        : layers_(layers), kvHeads_(kvHeads), headDim_(headDim), offsets_(static_cast<std::size_t>(layers), 0) {
        bytes_ = static_cast<std::size_t>(kBlock * layers * 2 * kvHeads * headDim) * sizeof(Half);
        const std::size_t unit = bytes_ >= kLargePage ? kLargePage : static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        bytes_ = (bytes_ + unit - 1) / unit * unit;
    }
    CacheStore(const CacheStore&) = delete;
    CacheStore& operator=(const CacheStore&) = delete;
    ~CacheStore() {
        for (std::byte* b : blocks_) munmap(b, bytes_);
    }

    bool fits(int64_t layers, int64_t kvHeads, int64_t headDim) const {
        return layers == layers_ && kvHeads == kvHeads_ && headDim == headDim_;
    }
    int64_t blockPositions() const { return kBlock; }
    int64_t kvHeads() const { return kvHeads_; }
    int64_t headDim() const { return headDim_; }
    int64_t blocks() const { return static_cast<int64_t>(blocks_.size()); }
    int64_t& offset(int64_t layer) { return offsets_[static_cast<std::size_t>(layer)]; }

    // Position t's row of KV head g in a layer: keys (which 0) or values (1).
    Half* row(int64_t layer, int which, int64_t g, int64_t t) const {
        auto* base = reinterpret_cast<Half*>(blocks_[static_cast<std::size_t>(t / kBlock)]);
        return base + (((layer * 2 + which) * kvHeads_ + g) * kBlock + t % kBlock) * headDim_;
    }

    // Blocks for positions [0, n).
    void cover(int64_t n) {
        while (blocks() * kBlock < n) blocks_.push_back(map());
    }

    // The blocks past the one that holds the furthest layer's offset go back to the system: a click
    // that stays within that block finds its pages still there.
    void release() {
        const int64_t keep = (*std::max_element(offsets_.begin(), offsets_.end()) + kBlock - 1) / kBlock;
        while (blocks() > keep) {
            munmap(blocks_.back(), bytes_);
            blocks_.pop_back();
        }
    }

    // The pages of a run of rows within one block are made present in one call: a page fault per
    // page costs about twice as much where large pages are not to be had. Where the kernel lacks
    // this, the writes fault the pages in as before.
    static void prefault(const Half* from, const Half* to) {
#ifdef MADV_POPULATE_WRITE
        static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(from) / page * page;
        const std::uintptr_t e = (reinterpret_cast<std::uintptr_t>(to) + page - 1) / page * page;
        if (e > b) madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
#else
        (void)from, (void)to;
#endif
    }

private:
    static constexpr std::size_t kLargePage = std::size_t{2} << 20;
    // Positions per block: a multiple of 32, which the attention's tiles never straddle. A Qwen3-0.6B
    // or 1.7B block is 14 MiB, seven large pages.
    static constexpr int64_t kBlock = 128;

    // A block's mapping, on a 2 MiB boundary when it is made of large pages.
    std::byte* map() const {
        const std::size_t slack = bytes_ % kLargePage == 0 ? kLargePage : 0;
        void* p = mmap(nullptr, bytes_ + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        auto* base = static_cast<std::byte*>(p);
        if (slack) {
            auto* aligned = reinterpret_cast<std::byte*>((reinterpret_cast<std::uintptr_t>(base) + slack - 1) / slack * slack);
            if (aligned > base) munmap(base, static_cast<std::size_t>(aligned - base));
            if (const std::size_t tail = slack - static_cast<std::size_t>(aligned - base)) munmap(aligned + bytes_, tail);
            base = aligned;
#ifdef MADV_HUGEPAGE
            madvise(base, bytes_, MADV_HUGEPAGE);
#endif
        }
        return base;
    }

    int64_t layers_, kvHeads_, headDim_;
    std::size_t bytes_ = 0;  // per block
    std::vector<std::byte*> blocks_;
    std::vector<int64_t> offsets_;  // per layer: positions held
};

// One layer's part of the store that a model's caches share.
class Cache final : public KVCache {
public:
    Cache(std::shared_ptr<CacheStore> store, int64_t layer) : store_(std::move(store)), layer_(layer) {}

    int64_t offset() const override { return store_->offset(layer_); }
    void trim(int64_t n) override {
        int64_t& offset = store_->offset(layer_);
        offset -= std::clamp<int64_t>(n, 0, offset);
        store_->release();
    }
    bool fits(int64_t layer, int64_t layers, int64_t kvHeads, int64_t headDim) const {
        return layer == layer_ && store_->fits(layers, kvHeads, headDim);
    }

    // n positions in three steps, so that they can be written in parallel: room for them, then each
    // KV head's keys and values of new positions [from, to) (rows `stride` floats apart), then the count.
    void reserveFor(int64_t n) { store_->cover(offset() + n); }
    void put(int64_t g, const float* k, const float* v, int64_t from, int64_t to, int64_t stride) {
        const int64_t offset = this->offset(), block = store_->blockPositions(), headDim = store_->headDim();
        for (int which = 0; which < 2; ++which) {
            const float* src = which == 0 ? k : v;
            for (int64_t t = offset + from; t < offset + to;) {
                const int64_t end = std::min(offset + to, (t / block + 1) * block);
                Half* dst = store_->row(layer_, which, g, t);
                if (end - t > 1) CacheStore::prefault(dst, dst + (end - t) * headDim);
                for (; t < end; ++t, dst += headDim) toHalf(src + (t - offset) * stride, dst, headDim);
            }
        }
    }
    void commit(int64_t n) { store_->offset(layer_) += n; }

    // Per block b and KV head g, at [b * kvHeads + g]: where its positions' keys and values start.
    void pointers(std::vector<const Half*>& keys, std::vector<const Half*>& values) const {
        const int64_t block = store_->blockPositions(), kvHeads = store_->kvHeads();
        keys.resize(static_cast<std::size_t>(store_->blocks() * kvHeads));
        values.resize(keys.size());
        for (int64_t b = 0; b < store_->blocks(); ++b)
            for (int64_t g = 0; g < kvHeads; ++g) {
                keys[static_cast<std::size_t>(b * kvHeads + g)] = store_->row(layer_, 0, g, b * block);
                values[static_cast<std::size_t>(b * kvHeads + g)] = store_->row(layer_, 1, g, b * block);
            }
    }
    int64_t blockPositions() const { return store_->blockPositions(); }

private:
    std::shared_ptr<CacheStore> store_;
    int64_t layer_;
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
        auto store = std::make_shared<CacheStore>(cfg_.numLayers, cfg_.numKVHeads, cfg_.headDim);
        for (int64_t i = 0; i < cfg_.numLayers; ++i) caches.push_back(std::make_unique<Cache>(store, i));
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
            if (!cache || !cache->fits(static_cast<int64_t>(out.size()), cfg_.numLayers, cfg_.numKVHeads, cfg_.headDim))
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

        std::vector<const Half*> keyPtrs, valuePtrs;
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
            const AttentionShape shape{Hq, Hkv, D, offset, n, cache.blockPositions()};
            const int64_t rowLen = Hkv * D;
            // Decoding, a KV head's norms, rotary positions and cache entries (its query heads' too) are
            // one unit of the attention's work: no serial step on the caller, where they would cost as
            // much as a small product. A prompt's run as a job of their own, split by positions: with
            // one unit per KV head, the threads past the eighth would have nothing to do.
            cache.reserveFor(n);
            cache.pointers(keyPtrs, valuePtrs);
            if (n == 1) {
                attention(shape, q, keyPtrs.data(), valuePtrs.data(), attn, pool, LoopCopy::Best,
                          [&](int64_t g0, int64_t g1) {
                              normRope(0, g0, g1);
                              for (int64_t g = g0; g < g1; ++g) cache.put(g, k + g * D, v + g * D, 0, 1, rowLen);
                          });
            } else {
                forRows(n, [&](int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i) normRope(i, 0, Hkv);
                    for (int64_t g = 0; g < Hkv; ++g) cache.put(g, k + g * D, v + g * D, b, e, rowLen);
                }, pool);
                attention(shape, q, keyPtrs.data(), valuePtrs.data(), attn, pool);
            }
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
