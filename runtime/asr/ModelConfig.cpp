/*
 * Turns the JSON configuration of a speech model into a ModelConfig, or refuses it with an
 * rt::LoadError naming the file and mostly the field at fault. Data flows one way: load reads the
 * text, parse builds the JSON tree, and a Reader fetches each value with its type and range
 * checked before it lands in the config. Sections are read in an order that matters, because later
 * checks use earlier values: the encoder is held against the preprocessor, and the joint network
 * against the encoder and decoder. Options with one supported setting are checked and then
 * dropped. The config is returned only after the last check, so a caller never receives one half
 * filled.
 */
#include "ModelConfig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <nlohmann/json.hpp>

#include "Safetensors.h"

namespace orvella::asr {
namespace {

using nlohmann::json;

// Typed access to the tree, with one policy for errors. In the getters `key` is what gets looked
// up, while `path` is the full dotted name and serves only the message, so the two must be kept in
// step by hand.
class Reader {
public:
    explicit Reader(std::filesystem::path file) : file_(std::move(file)) {}

    // Being noreturn matters to the getters: they dereference the iterator right after a failed
    // lookup has been sent here.
    [[noreturn]] void fail(const std::string& field, const std::string& what) const {
        throw rt::LoadError(file_.string() + ": field '" + field + "' " + what);
    }

    // The result refers into `parent`, so the tree must outlive it. Null counts as present here
    // and is refused as not an object, unlike in the scalar getters.
    const json& object(const json& parent, const std::string& key, const std::string& path) const {
        auto it = parent.find(key);
        if (it == parent.end()) fail(path, "is missing");
        if (!it->is_object()) fail(path, "is not an object");
        return *it;
    }

    // An explicit null is treated like an absent key. The fallback is returned as it stands,
    // without the range check, so callers must pass one that is already valid.
    int integer(const json& parent, const std::string& key, const std::string& path, int lo, int hi,
                std::optional<int> fallback = std::nullopt) const {
        auto it = parent.find(key);
        if (it == parent.end() || it->is_null()) {
            if (fallback) return *fallback;
            fail(path, "is missing");
        }
        return integer(*it, path, lo, hi);
    }

    // A whole number in [lo, hi] (exporters may write 1024.0), compared at the width it was written
    // in: nothing is narrowed before the check.
    int integer(const json& v, const std::string& path, int lo, int hi) const {
        // get<double>() would throw the JSON library's own type error on a string or list. Such a
        // value gets a dummy 0.0 instead and is refused on the next line under its field name.
        const double d = v.is_number() ? v.get<double>() : 0.0;
        if (!v.is_number_integer() && !(v.is_number_float() && std::floor(d) == d)) fail(path, "is not an integer");
        // An unsigned value past `hi` is out of range whatever it would wrap to as a signed one.
        const bool wide = v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::max(hi, 0));
        // Example: 4294967297 cut to 32 bits would become 1 and pass as a small count; compared at
        // 64 bits it is still above hi.
        const bool inRange = v.is_number_float() ? d >= lo && d <= hi
                                                 : !wide && v.get<int64_t>() >= lo && v.get<int64_t>() <= hi;
        if (!inRange)
            fail(path, "is " + v.dump() + ", out of range (" + std::to_string(lo) + ".." + std::to_string(hi) + ")");
        // Exact by now: the value is whole and lies between two ints, and a double holds each int
        // without rounding.
        return static_cast<int>(d);
    }

    // Bounds are inclusive, and a whole number such as 1 is accepted as well as 1.0. As with
    // integers, null means absent and the fallback is not checked.
    double number(const json& parent, const std::string& key, const std::string& path, double lo, double hi,
                  std::optional<double> fallback = std::nullopt) const {
        auto it = parent.find(key);
        if (it == parent.end() || it->is_null()) {
            if (fallback) return *fallback;
            fail(path, "is missing");
        }
        if (!it->is_number()) fail(path, "is not a number");
        double v = it->get<double>();
        // The isfinite test is needed beside the bounds, since a NaN compares false with both of
        // them.
        if (!std::isfinite(v) || v < lo || v > hi) fail(path, "is out of range");
        return v;
    }

    // The fallback is mandatory, so a missing flag is never an error; 0, 1 or "true" in place of a
    // JSON boolean is.
    bool boolean(const json& parent, const std::string& key, const std::string& path, bool fallback) const {
        auto it = parent.find(key);
        if (it == parent.end() || it->is_null()) return fallback;
        if (!it->is_boolean()) fail(path, "is not a boolean");
        return it->get<bool>();
    }

    std::string string(const json& parent, const std::string& key, const std::string& path,
                       std::optional<std::string> fallback = std::nullopt) const {
        auto it = parent.find(key);
        if (it == parent.end() || it->is_null()) {
            if (fallback) return *fallback;
            fail(path, "is missing");
        }
        if (!it->is_string()) fail(path, "is not a string");
        return it->get<std::string>();
    }

private:
    // Used only as the prefix of error messages; nothing is read through it.
    std::filesystem::path file_;
};

}  // namespace

// The three stages are chained: the length left by one is the input of the next, under the same
// causal setting, so causalDownsampling must be set before this is called.
int ModelConfig::subsampledFeatures() const {
    int64_t f = features;
    for (int i = 0; i < 3; ++i) f = stageLength(f, causalDownsampling);
    return static_cast<int>(f);
}

// `file` only labels the errors; the content comes from `text`, so a config can be parsed without
// being on disk.
ModelConfig ModelConfig::parse(const std::string& text, const std::filesystem::path& file) {
    Reader r(file);
    json root;
    // Only the parse itself needs translating into LoadError: the reads below test a value's type
    // before converting it.
    try {
        root = json::parse(text);
    } catch (const json::exception& e) {
        throw rt::LoadError(file.string() + ": not valid JSON (" + e.what() + ")");
    }
    // A lookup in a list or a number finds nothing, so without this test such a file would be
    // reported as lacking model_type.
    if (!root.is_object()) throw rt::LoadError(file.string() + ": not a JSON object");

    ModelConfig c;
    std::string type = r.string(root, "model_type", "model_type");
    if (type != "nemotron_asr") r.fail("model_type", "is \"" + type + "\", not \"nemotron_asr\"");

    const json& pre = r.object(root, "preprocessor", "preprocessor");
    // Equal bounds pin the value: 16000 or nothing at all is accepted, and every other rate is
    // refused.
    c.sampleRate = r.integer(pre, "sample_rate", "preprocessor.sample_rate", 16000, 16000, 16000);
    c.features = r.integer(pre, "features", "preprocessor.features", 8, 512);
    c.nFft = r.integer(pre, "n_fft", "preprocessor.n_fft", 16, 4096);
    double winSec = r.number(pre, "window_size", "preprocessor.window_size", 1e-3, 1.0);
    double hopSec = r.number(pre, "window_stride", "preprocessor.window_stride", 1e-3, 1.0);
    // Seconds to samples: 0.025 s at 16000 Hz is 400. Rounding rather than truncating keeps a
    // product that lands just under a whole number from losing a sample. The lower bound of 1e-3 s
    // gives 16 samples, so neither length can be zero.
    c.winLength = static_cast<int>(std::lround(winSec * c.sampleRate));
    c.hopLength = static_cast<int>(std::lround(hopSec * c.sampleRate));
    // A window of 400 samples fits an n_fft of 512; one of 0.05 s, 800 samples, would not.
    if (c.winLength > c.nFft) r.fail("preprocessor.window_size", "is longer than n_fft");
    if (std::string w = r.string(pre, "window", "preprocessor.window", "hann"); w != "hann")
        r.fail("preprocessor.window", "is \"" + w + "\"; only \"hann\" is supported");
    c.preemph = r.number(pre, "preemph", "preprocessor.preemph", 0.0, 1.0, 0.97);
    // Configs copied from training files may write the guard as the expression "2**-24".
    if (auto g = pre.find("log_zero_guard_value"); g != pre.end() && g->is_string()) {
        const std::string text = g->get<std::string>();
        double base = 0.0, exponent = 0.0;
        char tail = 0;
        // The trailing %c catches leftovers: "2**-24" converts two items and passes, "2**-24x"
        // converts three and fails, and a quoted "1e-5" converts one and fails too.
        if (std::sscanf(text.c_str(), "%lf**%lf%c", &base, &exponent, &tail) != 2 || base <= 0.0)
            r.fail("preprocessor.log_zero_guard_value", "is not a number");
        c.logGuard = std::pow(base, exponent);
        // Written as a negated range so that a NaN from pow is refused as well. "2**-24" gives
        // about 5.96e-8.
        if (!(c.logGuard > 0.0 && c.logGuard <= 1.0)) r.fail("preprocessor.log_zero_guard_value", "is out of range");
    } else {
        c.logGuard = r.number(pre, "log_zero_guard_value", "preprocessor.log_zero_guard_value", 1e-30, 1.0, 0x1p-24);
    }
    {
        // Checked but not stored: absent, null, "NA" and "none" all mean the features are used as
        // they are.
        auto it = pre.find("normalize");
        if (it != pre.end() && !it->is_null()) {
            if (!it->is_string()) r.fail("preprocessor.normalize", "is not a string");
            std::string n = it->get<std::string>();
            if (n != "NA" && n != "none" && !n.empty())
                r.fail("preprocessor.normalize", "is \"" + n + "\"; this model family is not normalised");
        }
    }

    const json& enc = r.object(root, "encoder", "encoder");
    // Falling back to the value it is compared with lets the key be left out; if written, it must
    // agree.
    int featIn = r.integer(enc, "feat_in", "encoder.feat_in", 1, 4096, c.features);
    if (featIn != c.features) r.fail("encoder.feat_in", "differs from preprocessor.features");
    c.layers = r.integer(enc, "n_layers", "encoder.n_layers", 1, 128);
    c.dModel = r.integer(enc, "d_model", "encoder.d_model", 2, 8192);
    c.heads = r.integer(enc, "n_heads", "encoder.n_heads", 1, 128);
    // The width of each head must be whole and also even: 1024 over 8 heads gives 128 and passes,
    // 24 over 8 gives 3 and is refused.
    if (c.dModel % c.heads != 0 || (c.dModel / c.heads) % 2 != 0) r.fail("encoder.n_heads", "does not divide d_model");
    if (c.dModel % 2 != 0) r.fail("encoder.d_model", "is odd");
    int ff = r.integer(enc, "ff_expansion_factor", "encoder.ff_expansion_factor", 1, 16);
    c.ffHidden = c.dModel * ff;
    // Called for its check alone. There is no fallback, so the key must be present and equal to 8.
    r.integer(enc, "subsampling_factor", "encoder.subsampling_factor", 8, 8);
    if (std::string s = r.string(enc, "subsampling", "encoder.subsampling", "dw_striding"); s != "dw_striding")
        r.fail("encoder.subsampling", "is \"" + s + "\"; only \"dw_striding\" is supported");
    c.subChannels = r.integer(enc, "subsampling_conv_channels", "encoder.subsampling_conv_channels", 1, 4096);
    c.convKernel = r.integer(enc, "conv_kernel_size", "encoder.conv_kernel_size", 1, 255);
    c.causalDownsampling = r.boolean(enc, "causal_downsampling", "encoder.causal_downsampling", false);
    {
        // Two spellings are accepted: the word "causal", or the explicit pair of left and right
        // context, which for a kernel of 9 is [8, 0]. The pair is compared with convKernel, so
        // that has to be read first. An absent key is refused.
        auto it = enc.find("conv_context_size");
        bool causal = false;
        if (it != enc.end() && it->is_string()) causal = it->get<std::string>() == "causal";
        if (it != enc.end() && it->is_array() && it->size() == 2)
            causal = (*it)[0] == json(c.convKernel - 1) && (*it)[1] == json(0);
        if (!causal) r.fail("encoder.conv_context_size", "is not \"causal\"; only causal convolutions are supported");
    }
    // The fallback is deliberately not the supported value: a config that omits the key is taken
    // to mean "batch_norm" and refused. att_context_style below works the same way with "regular".
    if (std::string n = r.string(enc, "conv_norm_type", "encoder.conv_norm_type", "batch_norm"); n != "layer_norm")
        r.fail("encoder.conv_norm_type", "is \"" + n + "\"; only \"layer_norm\" is supported");
    if (std::string a = r.string(enc, "self_attention_model", "encoder.self_attention_model", "rel_pos"); a != "rel_pos")
        r.fail("encoder.self_attention_model", "is \"" + a + "\"; only \"rel_pos\" is supported");
    if (std::string a = r.string(enc, "att_context_style", "encoder.att_context_style", "regular");
        a != "chunked_limited")
        r.fail("encoder.att_context_style", "is \"" + a + "\"; only \"chunked_limited\" is supported");
    c.useBias = r.boolean(enc, "use_bias", "encoder.use_bias", true);
    c.xscaling = r.boolean(enc, "xscaling", "encoder.xscaling", true);

    // The attention context: the converter's default entry when present, else the first listed one.
    auto readContext = [&](const json& v, const std::string& path) {
        // Stricter than Reader::integer on its own: 70.0 is refused here, and so are negative
        // contexts by the bounds below.
        if (!v.is_array() || v.size() != 2 || !v[0].is_number_integer() || !v[1].is_number_integer())
            r.fail(path, "is not a pair of integers");
        c.attLeft = r.integer(v[0], path + "[0]", 0, 1024);
        c.attRight = r.integer(v[1], path + "[1]", 0, 256);
    };
    if (auto it = root.find("default_att_context_size"); it != root.end() && !it->is_null()) {
        readContext(*it, "default_att_context_size");
    } else {
        auto it2 = enc.find("att_context_size");
        if (it2 == enc.end()) r.fail("encoder.att_context_size", "is missing");
        // Accepts a list of pairs or one bare pair: [[70, 13], [70, 6]] yields 70 and 13, and so
        // does [70, 13]. An empty list takes the other branch and fails as not a pair.
        if (it2->is_array() && !it2->empty() && (*it2)[0].is_array())
            readContext((*it2)[0], "encoder.att_context_size[0]");
        else
            readContext(*it2, "encoder.att_context_size");
    }

    // The prompt section is optional, but once present it must be complete.
    if (auto it = root.find("prompt"); it != root.end() && !it->is_null()) {
        const json& p = r.object(root, "prompt", "prompt");
        c.hasPrompt = true;
        c.numPrompts = r.integer(p, "num_prompts", "prompt.num_prompts", 1, 100000);
        c.promptHidden = r.integer(p, "prompt_hidden", "prompt.prompt_hidden", 1, 100000);
        const json& dict = r.object(p, "prompt_dictionary", "prompt.prompt_dictionary");
        for (auto& [key, value] : dict.items()) {
            std::string path = "prompt.prompt_dictionary." + key;
            if (!value.is_number_integer()) r.fail(path, "is not an integer");
            // Ids must stay below num_prompts, which is why that is read first: with 128 prompts,
            // 0 to 127 are valid. Several names may share an id.
            c.promptDictionary[key] = r.integer(value, path, 0, c.numPrompts - 1);
        }
        std::string def = r.string(root, "default_language", "default_language", "auto");
        // An "auto" entry wins even when default_language names another; the default is consulted
        // only if "auto" is absent, and having neither is an error.
        if (auto a = c.promptDictionary.find("auto"); a != c.promptDictionary.end())
            c.autoPrompt = a->second;
        else if (auto d = c.promptDictionary.find(def); d != c.promptDictionary.end())
            c.autoPrompt = d->second;
        else
            r.fail("prompt.prompt_dictionary.auto", "is missing");
    }

    const json& dec = r.object(root, "decoder", "decoder");
    c.predHidden = r.integer(dec, "pred_hidden", "decoder.pred_hidden", 1, 8192);
    c.predLayers = r.integer(dec, "pred_rnn_layers", "decoder.pred_rnn_layers", 1, 16);
    // Kept local as the reference count: joint.num_classes and the length of the vocabulary must
    // both match it.
    int vocabSize = r.integer(dec, "vocab_size", "decoder.vocab_size", 1, 1 << 20);

    const json& joint = r.object(root, "joint", "joint");
    c.jointHidden = r.integer(joint, "joint_hidden", "joint.joint_hidden", 1, 8192);
    c.jointActivation = r.string(joint, "activation", "joint.activation", "relu");
    if (c.jointActivation != "relu" && c.jointActivation != "tanh" && c.jointActivation != "sigmoid")
        r.fail("joint.activation", "is \"" + c.jointActivation + "\"");
    // This and the two checks after it pass when the key is absent, through the fallback, and fail
    // only on a contradiction.
    if (r.integer(joint, "encoder_hidden", "joint.encoder_hidden", 1, 8192, c.dModel) != c.dModel)
        r.fail("joint.encoder_hidden", "differs from encoder.d_model");
    if (r.integer(joint, "pred_hidden", "joint.pred_hidden", 1, 8192, c.predHidden) != c.predHidden)
        r.fail("joint.pred_hidden", "differs from decoder.pred_hidden");
    if (r.integer(joint, "num_classes", "joint.num_classes", 1, 1 << 20, vocabSize) != vocabSize)
        r.fail("joint.num_classes", "differs from decoder.vocab_size");

    auto vit = root.find("vocabulary");
    if (vit == root.end()) r.fail("vocabulary", "is missing");
    if (!vit->is_array()) r.fail("vocabulary", "is not a list");
    // List order is preserved, so an entry's index in the file is its index in c.vocabulary.
    for (const auto& v : *vit) {
        if (!v.is_string()) r.fail("vocabulary", "holds an entry that is not a string");
        c.vocabulary.push_back(v.get<std::string>());
    }
    if (static_cast<int>(c.vocabulary.size()) != vocabSize)
        r.fail("vocabulary", "has " + std::to_string(c.vocabulary.size()) + " entries, decoder.vocab_size is " +
                                 std::to_string(vocabSize));
    c.maxSymbols = r.integer(root, "max_symbols", "max_symbols", 1, 1000, 10);
    return c;
}

// The size limit is handed to the read, ahead of any parsing.
ModelConfig ModelConfig::load(const std::filesystem::path& file) {
    return parse(rt::readModelFile(file, rt::kConfigFileLimit), file);
}

}  // namespace orvella::asr
