// config.json of a Qwen3 model folder as the MLX converter writes it.
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "LanguageModel.h"
#include "runtime/common/Safetensors.h"

namespace orvella::lm {
namespace {

using nlohmann::json;
using rt::LoadError;

// Upper bounds for the sizes read below, held in int64_t. The largest query projection they allow
// has 1024 * 4096 = 2^22 outputs and 2^20 inputs, so 2^42 elements, which int64_t holds with
// plenty of room.
constexpr int64_t kMaxWidth = 1 << 20;      // hidden_size, intermediate_size
constexpr int64_t kMaxLayers = 1024;
constexpr int64_t kMaxHeads = 1024;
constexpr int64_t kMaxHeadDim = 4096;
constexpr int64_t kMaxVocab = 1 << 24;
constexpr int64_t kMaxPositions = 1 << 24;

// Throws in every case, so callers can use an iterator or value right after a failed check without
// a return of their own.
[[noreturn]] void fail(const std::filesystem::path& file, const std::string& field, const std::string& what) {
    throw LoadError(file.string() + ": field \"" + field + "\" " + what);
}

json readJson(const std::filesystem::path& file) {
    // Read outside the try block, so an error from reading the file keeps its own message and only
    // parser errors are reworded.
    const std::string text = rt::readModelFile(file, rt::kConfigFileLimit);
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        throw LoadError(file.string() + ": not valid JSON (" + e.what() + ")");
    }
}

// An explicit null counts as missing. The result refers into `obj`, which must outlive it.
const json& member(const json& obj, const std::filesystem::path& file, const std::string& key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) fail(file, key, "is missing");
    return *it;
}

// An integer in [lo, hi], read at full width so that nothing is narrowed before the check.
// `field` names the key in messages when it sits inside a nested object.
int64_t boundedInt(const json& obj, const std::filesystem::path& file, const std::string& key, int64_t lo, int64_t hi,
                   const std::string& field = "") {
    const std::string name = field.empty() ? key : field;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) fail(file, name, "is missing");
    const json& v = *it;
    if (!v.is_number_integer()) fail(file, name, "must be an integer");
    // Non-negative JSON integers parse as unsigned, and 18446744073709551615 would turn into -1 as
    // int64_t, so the upper bound is tested unsigned first. This needs `hi` to be non-negative,
    // because the cast would make a negative one huge.
    const bool wide = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(hi);
    if (wide || v.get<int64_t>() < lo || v.get<int64_t>() > hi)
        fail(file, name, "is " + v.dump() + ": must lie in [" + std::to_string(lo) + ", " + std::to_string(hi) + "]");
    return v.get<int64_t>();
}

double positiveNumber(const json& obj, const std::filesystem::path& file, const std::string& key) {
    const json& v = member(obj, file, key);
    // Integers pass as well as fractions, so a rope_theta of 1000000 is accepted. The negated
    // comparison rejects NaN together with zero and negative values.
    if (!v.is_number() || !(v.get<double>() > 0) || !std::isfinite(v.get<double>()))
        fail(file, key, "must be a positive number");
    return v.get<double>();
}

// A token id or a list of them.
std::set<int32_t> tokenIds(const json& v, const std::filesystem::path& file, const std::string& key) {
    // Duplicates collapse, an empty list gives an empty set, and one bad entry rejects the whole
    // list. Ids are checked against the int32_t range here, not against vocab_size.
    std::set<int32_t> ids;
    auto add = [&](const json& x) {
        const bool id = x.is_number_unsigned() ? x.get<uint64_t>() <= std::numeric_limits<int32_t>::max()
                                               : x.is_number_integer() && x.get<int64_t>() >= 0 &&
                                                     x.get<int64_t>() <= std::numeric_limits<int32_t>::max();
        if (!id) fail(file, key, "must be a token id or a list of token ids");
        ids.insert(static_cast<int32_t>(x.get<int64_t>()));
    };
    if (v.is_array()) {
        for (const json& x : v) add(x);
    } else {
        add(v);
    }
    return ids;
}

QuantizationScheme quantSpec(const json& q, const std::filesystem::path& file, const std::string& field) {
    if (!q.is_object()) fail(file, field, "must be an object or false");
    // An absent or null mode is taken as affine.
    if (auto mode = q.find("mode"); mode != q.end() && !mode->is_null()) {
        if (!mode->is_string()) fail(file, field + ".mode", "must be a string");
        if (mode->get<std::string>() != "affine")
            fail(file, field + ".mode", "is \"" + mode->get<std::string>() + "\": only \"affine\" is supported");
    }
    // The ranges here are wider than what is supported, so that 3 bits gets the message about
    // unsupported quantisation below, while 0 or 65 is reported as out of range.
    const int64_t bits = boundedInt(q, file, "bits", 1, 64, field + ".bits");
    const int64_t group = boundedInt(q, file, "group_size", 1, 1 << 20, field + ".group_size");
    if (bits != 4 && bits != 8)
        fail(file, field + ".bits",
             "is " + std::to_string(bits) + ": " + std::to_string(bits) +
                 "-bit quantisation is unsupported (only 4 and 8 bits)");
    if (group != 32 && group != 64 && group != 128)
        fail(file, field + ".group_size", "is " + std::to_string(group) + ": unsupported (only 32, 64 or 128)");
    // Group size goes first, then bits. Both fit an int, since the checks above leave at most 128
    // and 8.
    return QuantizationScheme{static_cast<int>(group), static_cast<int>(bits)};
}

}  // namespace

ModelConfig loadModelConfig(const std::filesystem::path& folder) {
    const auto file = folder / "config.json";
    if (!std::filesystem::exists(file)) throw LoadError(file.string() + ": missing");
    const json cfg = readJson(file);
    // Without this, a top-level array would be reported as a missing model_type.
    if (!cfg.is_object()) throw LoadError(file.string() + ": not a JSON object");

    ModelConfig c;
    // Checked before the sizes, so that a folder of another model type is refused for its type and
    // not for some field it lacks.
    const json& type = member(cfg, file, "model_type");
    if (!type.is_string()) fail(file, "model_type", "must be a string");
    c.modelType = type.get<std::string>();
    if (c.modelType != "qwen3") fail(file, "model_type", "is \"" + c.modelType + "\": only \"qwen3\" is supported");

    // Far above the published models (see docs/model-formats.md), and small enough that no product
    // of two of them, nor a chunk's activations, can overflow; the weights' shapes bound them further.
    c.hiddenSize = boundedInt(cfg, file, "hidden_size", 1, kMaxWidth);
    c.numLayers = boundedInt(cfg, file, "num_hidden_layers", 1, kMaxLayers);
    c.intermediateSize = boundedInt(cfg, file, "intermediate_size", 1, kMaxWidth);
    c.numHeads = boundedInt(cfg, file, "num_attention_heads", 1, kMaxHeads);
    c.numKVHeads = boundedInt(cfg, file, "num_key_value_heads", 1, kMaxHeads);
    // Required as a field of its own and not derived from hidden_size / num_attention_heads: the
    // query projection is loaded with num_attention_heads * head_dim outputs, whatever the hidden
    // size.
    c.headDim = boundedInt(cfg, file, "head_dim", 2, kMaxHeadDim);
    c.vocabSize = boundedInt(cfg, file, "vocab_size", 1, kMaxVocab);
    c.maxPositionEmbeddings = boundedInt(cfg, file, "max_position_embeddings", 1, kMaxPositions);
    c.rmsNormEps = positiveNumber(cfg, file, "rms_norm_eps");
    c.ropeTheta = positiveNumber(cfg, file, "rope_theta");
    // No default is assumed, because this decides whether the model reuses the embedding table as
    // its output layer or loads lm_head.
    const json& tie = member(cfg, file, "tie_word_embeddings");
    if (!tie.is_boolean()) fail(file, "tie_word_embeddings", "must be true or false");
    c.tieWordEmbeddings = tie.get<bool>();

    // Each KV head serves numHeads / numKVHeads query heads: 16 and 8 give 2, while 16 and 6 leave
    // a remainder of 4 and are refused. The lower bound of 1 above keeps the modulo from dividing
    // by zero.
    if (c.numHeads % c.numKVHeads != 0)
        fail(file, "num_key_value_heads", "must divide num_attention_heads");
    // Rotary positions pair entry i with entry i + headDim / 2, so an odd size would leave one
    // entry without a partner.
    if (c.headDim % 2 != 0) fail(file, "head_dim", "must be even");

    // Scaled rotary embeddings change every logit; refusing them beats answering wrongly.
    if (auto rs = cfg.find("rope_scaling"); rs != cfg.end() && !rs->is_null()) {
        // Starting empty means that a value that is not an object, or an object with neither key
        // holding a string, is refused like a named scaling type.
        std::string type = "";
        if (rs->is_object()) {
            for (const char* key : {"rope_type", "type"})
                if (auto t = rs->find(key); t != rs->end() && t->is_string()) type = t->get<std::string>();
        }
        if (type != "default") fail(file, "rope_scaling", "is not supported (only null or the default type)");
    }

    if (auto eos = cfg.find("eos_token_id"); eos != cfg.end() && !eos->is_null())
        c.eosTokenIds = tokenIds(*eos, file, "eos_token_id");

    // Ids given here replace those of config.json and are not merged with them: {5} there and [7,
    // 9] here give {7, 9}. A missing file, or a missing or null field, leaves the earlier ids in
    // place.
    const auto genFile = folder / "generation_config.json";
    if (std::filesystem::exists(genFile)) {
        const json gen = readJson(genFile);
        if (!gen.is_object()) throw LoadError(genFile.string() + ": not a JSON object");
        if (auto eos = gen.find("eos_token_id"); eos != gen.end() && !eos->is_null())
            c.eosTokenIds = tokenIds(*eos, genFile, "eos_token_id");
    }

    // Older converters wrote only the "quantization_config" copy.
    const json* quant = nullptr;
    std::string quantKey;
    // The first key with a non-null value wins and the other is not looked at.
    for (const char* key : {"quantization", "quantization_config"}) {
        if (auto q = cfg.find(key); q != cfg.end() && !q->is_null()) {
            // Points into `cfg`, which lives until the function returns.
            quant = &*q;
            quantKey = key;
            break;
        }
    }
    if (quant) {
        if (!quant->is_object()) fail(file, quantKey, "must be an object");
        // Either key alone is enough to enter quantSpec, so that bits without group_size is an
        // error and not silently ignored. This must come before the loop, whose `true` entries
        // copy the result.
        if (quant->contains("bits") || quant->contains("group_size"))
            c.quantization = quantSpec(*quant, file, quantKey);
        // The remaining keys are matched as full module paths when the weights are loaded.
        for (const auto& [key, value] : quant->items()) {
            if (key == "bits" || key == "group_size" || key == "mode") continue;
            const std::string field = quantKey + "." + key;
            if (value.is_boolean()) {
                if (value.get<bool>()) {
                    if (!c.quantization) fail(file, field, "is true but there is no top-level bits and group_size");
                    c.moduleQuantization[key] = c.quantization;
                } else {
                    // An empty entry differs from no entry: it makes the loader read the module as
                    // plain weights, whereas an unnamed module counts as quantised when its
                    // .scales tensor exists.
                    c.moduleQuantization[key] = std::nullopt;
                }
            } else if (value.is_object()) {
                // A module's object must give both bits and group_size itself; nothing is
                // inherited from the top level. With 4 bits there and 8 here, this module gets 8.
                c.moduleQuantization[key] = quantSpec(value, file, field);
            }
            // Other keys (for example the quantisation method's name) do not describe a module.
        }
    }
    return c;
}

}  // namespace orvella::lm
