// config.json fields and the errors of folders that cannot be loaded.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <stop_token>

#include "LmTestSupport.h"
#include "runtime/common/Cancellation.h"
#include "runtime/common/Safetensors.h"
#include "tests/support/TempDir.h"

namespace orvella::lm::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own fixture object, and so its own temporary folder and its own count of
// copies.
class LanguageModelLoading : public ::testing::Test {
protected:
    // A fresh copy of a good folder.
    fs::path copy() {
        const fs::path to = dir_.path() / std::to_string(copies_++);
        // The shared model is made once and copied here, so a test can damage its folder without
        // touching the one other tests use.
        fs::copy(sharedTinyModel("--seed 6"), to, fs::copy_options::recursive);
        return to;
    }

    orvella::testing::TempDir dir_{"orvella-lm"};
    int copies_ = 0;
};

TEST_F(LanguageModelLoading, ReadsTheFieldsOfConfigJson) {
    const fs::path folder = copy();
    editJson(folder / "config.json", [](json& c) {
        // Three forms of override: false means the module is not quantised, an object gives its
        // own values, and true takes those of the block itself.
        c["quantization"]["model.layers.0.mlp.down_proj"] = false;
        c["quantization"]["model.layers.1.mlp.up_proj"] = {{"group_size", 32}, {"bits", 8}};
        c["quantization"]["model.layers.1.mlp.gate_proj"] = true;
        // A plain setting of the block, not a module. It must not turn up among the overrides,
        // hence the three entries expected below.
        c["quantization"]["quant_method"] = "mlx";
        c["eos_token_id"] = json::array({7, 9});
    });
    ModelConfig c = loadModelConfig(folder);
    EXPECT_EQ(c.modelType, "qwen3");
    EXPECT_EQ(c.hiddenSize, 64);
    EXPECT_EQ(c.numLayers, 2);
    EXPECT_EQ(c.intermediateSize, 128);
    EXPECT_EQ(c.numHeads, 4);
    EXPECT_EQ(c.numKVHeads, 2);
    EXPECT_EQ(c.headDim, 32);
    EXPECT_EQ(c.vocabSize, 384);
    EXPECT_EQ(c.maxPositionEmbeddings, 40960);
    EXPECT_DOUBLE_EQ(c.rmsNormEps, 1e-6);
    EXPECT_DOUBLE_EQ(c.ropeTheta, 1e6);
    EXPECT_TRUE(c.tieWordEmbeddings);
    EXPECT_EQ(c.eosTokenIds, (std::set<int32_t>{7, 9}));
    ASSERT_TRUE(c.quantization);
    EXPECT_EQ(c.quantization->bits, 4);
    EXPECT_EQ(c.quantization->groupSize, 64);
    ASSERT_EQ(c.moduleQuantization.size(), 3u);
    // at() throws if the module is missing, so this passes only when the entry exists and holds no
    // value.
    EXPECT_FALSE(c.moduleQuantization.at("model.layers.0.mlp.down_proj"));
    EXPECT_EQ(c.moduleQuantization.at("model.layers.1.mlp.up_proj")->bits, 8);
    EXPECT_EQ(c.moduleQuantization.at("model.layers.1.mlp.up_proj")->groupSize, 32);
    EXPECT_EQ(c.moduleQuantization.at("model.layers.1.mlp.gate_proj")->bits, 4);

    // A single id; then generation_config.json's list replaces it.
    editJson(folder / "config.json", [](json& c) { c["eos_token_id"] = 151645; });
    EXPECT_EQ(loadModelConfig(folder).eosTokenIds, (std::set<int32_t>{151645}));
    // The order of the list does not matter, as the ids end up in a set, and top_k must not
    // disturb the reading.
    std::ofstream(folder / "generation_config.json") << R"({"eos_token_id": [151645, 151643], "top_k": 20})";
    EXPECT_EQ(loadModelConfig(folder).eosTokenIds, (std::set<int32_t>{151643, 151645}));

    // Older conversions carry only the quantization_config copy.
    editJson(folder / "config.json", [](json& c) { c.erase("quantization"); });
    EXPECT_EQ(loadModelConfig(folder).quantization->bits, 4);
}

TEST_F(LanguageModelLoading, PerModuleOverridesDecideWhatIsQuantised) {
    // The generator stores down_proj of layer 0 in float and v_proj of layer 1 with 8 bits; the
    // config says so, and the model loads and runs.
    const fs::path folder = dir_.path() / "mixed";
    // The part after the equals sign is either false or bits and group size, so 8:32 means 8 bits
    // in groups of 32.
    makeTinyModel(folder, "--seed 7 --override model.layers.0.mlp.down_proj=false "
                          "--override model.layers.1.self_attn.v_proj=8:32");
    auto model = loadModel(folder, 1);
    Caches caches = model->newCache({});
    // Three tokens go in but one row of 384 logits comes out, the vocabulary size, not three rows.
    EXPECT_EQ(model->forward({1, 2, 3}, caches).size(), 384u);

    // An override that disagrees with the stored bits is an error naming the tensor.
    editJson(folder / "config.json",
             [](json& c) { c["quantization"]["model.layers.1.self_attn.v_proj"] = {{"group_size", 32}, {"bits", 4}}; });
    try {
        loadModel(folder, 1);
        FAIL() << "loaded";
    } catch (const rt::LoadError& e) {
        // The message has to name the tensor and the bits that were found, not just say that
        // loading failed.
        EXPECT_NE(std::string(e.what()).find("model.layers.1.self_attn.v_proj.weight"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("8-bit"), std::string::npos) << e.what();
    }
}

// Sets one field of config.json.
std::function<void(const fs::path&)> setField(const std::string& key, json value) {
    // Key and value are captured by copy, because the returned function runs long after the
    // arguments are gone. The inner lambda may use references, as editJson calls it at once.
    return [key, value](const fs::path& f) { editJson(f / "config.json", [&](json& c) { c[key] = value; }); };
}

// One way to spoil a good folder. With mentions empty, only the type of the error is checked.
struct BadCase {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::vector<std::string> mentions;  // every one of these is in the message
};

TEST_F(LanguageModelLoading, BadFoldersFailWithMessagesNamingFileAndField) {
    // Several cases capture this by reference, so it has to outlive the loop that runs them.
    const std::string st = "model.safetensors";
    const BadCase cases[] = {
        {"no config", [](const fs::path& f) { fs::remove(f / "config.json"); }, {"config.json", "missing"}},
        {"wrong model type", [](const fs::path& f) { editJson(f / "config.json", [](json& c) { c["model_type"] = "llama"; }); },
         {"config.json", "model_type", "llama"}},
        {"missing field", [](const fs::path& f) { editJson(f / "config.json", [](json& c) { c.erase("head_dim"); }); },
         {"config.json", "head_dim"}},
        {"field of the wrong type",
         [](const fs::path& f) { editJson(f / "config.json", [](json& c) { c["hidden_size"] = "64"; }); },
         {"config.json", "hidden_size"}},
        {"bits 3",
         [](const fs::path& f) { editJson(f / "config.json", [](json& c) { c["quantization"]["bits"] = 3; }); },
         {"config.json", "quantization.bits", "3-bit", "unsupported"}},
        {"missing tensor",
         [&](const fs::path& f) {
             // The entry moves to another name instead of vanishing, so the tensor's bytes are
             // still described and only the lookup by name can fail.
             editSafetensorsHeader(f / st, [](json& h) {
                 h["renamed"] = h["model.layers.1.self_attn.k_norm.weight"];
                 h.erase("model.layers.1.self_attn.k_norm.weight");
             });
         },
         {"model.layers.1.self_attn.k_norm.weight"}},
        {"wrong shape", [](const fs::path& f) { editJson(f / "config.json", [](json& c) { c["intermediate_size"] = 256; }); },
         {"model.layers.0.mlp.gate_proj"}},
        {"untied without lm_head",
         [](const fs::path& f) { editJson(f / "config.json", [](json& c) { c["tie_word_embeddings"] = false; }); },
         {"lm_head"}},
        {"scales without a quantization block",
         [](const fs::path& f) {
             // Both blocks have to go, since the loader falls back to quantization_config when the
             // first is absent.
             editJson(f / "config.json", [](json& c) {
                 c.erase("quantization");
                 c.erase("quantization_config");
             });
         },
         {"config.json", "quantization", "model.embed_tokens.scales"}},
        {"truncated safetensors", [&](const fs::path& f) { fs::resize_file(f / st, fs::file_size(f / st) / 2); },
         {st}},
        {"header offset past the end",
         [&](const fs::path& f) {
             // The size of the whole file is larger than its data part, so an offset that starts
             // there lies past the end of the data.
             const auto size = static_cast<int64_t>(fs::file_size(f / st));
             editSafetensorsHeader(f / st, [&](json& h) {
                 auto& t = h["model.norm.weight"];
                 t["data_offsets"] = {size, size + 128};
             });
         },
         {st}},
        {"unknown dtype",
         [&](const fs::path& f) {
             // The header stays valid JSON with correct offsets; only the type name is one the
             // loader does not accept.
             editSafetensorsHeader(f / st, [](json& h) { h["model.norm.weight"]["dtype"] = "F8_E5M2"; });
         },
         {st}},
        {"no weights", [&](const fs::path& f) { fs::remove(f / st); }, {}},

        // Hostile sizes: refused before anything is sized by them, by the loader's own error.
        {"5e6 layers", setField("num_hidden_layers", 5000000), {"config.json", "num_hidden_layers", "5000000"}},
        {"2^62 layers", setField("num_hidden_layers", int64_t{1} << 62), {"config.json", "num_hidden_layers"}},
        {"more layers than the weights hold", setField("num_hidden_layers", 3),
         {"config.json", "num_hidden_layers", "hold 2 layers"}},
        {"2^62 heads", setField("num_attention_heads", int64_t{1} << 62), {"config.json", "num_attention_heads"}},
        {"2^62 head_dim", setField("head_dim", int64_t{1} << 62), {"config.json", "head_dim"}},
        {"2^64-1 hidden_size", setField("hidden_size", ~uint64_t{0}), {"config.json", "hidden_size"}},
        {"2^31 vocabulary", setField("vocab_size", int64_t{1} << 31), {"config.json", "vocab_size"}},
        {"bits narrowed to 4", [](const fs::path& f) {
             // 2^32 + 4 cut down to 32 bits is 4, a supported value. The range must be checked
             // before the number is narrowed, or the folder would load. The eos_token_id case
             // below works the same way with 5.
             editJson(f / "config.json", [](json& c) { c["quantization"]["bits"] = (int64_t{1} << 32) + 4; });
         },
         {"config.json", "quantization.bits"}},
        {"eos id narrowed to 5", setField("eos_token_id", (int64_t{1} << 32) + 5), {"config.json", "eos_token_id"}},
        {"config.json past its size limit",
         [](const fs::path& f) { fs::resize_file(f / "config.json", rt::kConfigFileLimit + 1); },
         {"config.json", "larger than"}},
        {"generation_config.json a FIFO",
         [](const fs::path& f) { ASSERT_EQ(mkfifo((f / "generation_config.json").c_str(), 0600), 0); },
         {"generation_config.json", "not a regular file"}},
    };
    ByteTokenizerLoader tokenizers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so that the damage of one does not hide or cause the failure
        // of the next.
        const fs::path folder = copy();
        c.spoil(folder);
        try {
            ModelContainer::load(folder, tokenizers, 1);
            // ADD_FAILURE does not return, unlike FAIL, so one bad case does not keep the
            // remaining ones from running.
            ADD_FAILURE() << "loaded";
        } catch (const rt::LoadError& e) {
            // Every listed word is looked for separately, so the wording and order of the message
            // can change while the file and field must still be named.
            for (const auto& m : c.mentions) EXPECT_NE(std::string(e.what()).find(m), std::string::npos) << e.what();
        } catch (const std::exception& e) {
            // Any other standard exception ends here, for example std::bad_alloc from a buffer
            // sized by one of the huge fields. It fails the case even though the load was refused.
            ADD_FAILURE() << "not a LoadError: " << e.what();
        }
    }
}

// Loads the byte tokenizer once the test has asked the load to stop: a load stopped from another
// thread while it reads one file goes no further.
class StoppingTokenizerLoader : public TokenizerLoader {
public:
    std::shared_ptr<Tokenizer> load(const fs::path&, const ModelConfig&) const override {
        // Tells the test that the load has got as far as the tokenizer. A promise can be set only
        // once, so one loader object serves a single load.
        reached.set_value();
        // Blocks until the test has requested its stop. The tokenizer is then returned normally,
        // so a Cancelled can only come from the code that called this loader.
        released.wait();
        return std::make_shared<ByteTokenizer>();
    }
    // Mutable because load() is const while set_value() changes the promise.
    mutable std::promise<void> reached;
    // Has to be assigned before the load starts, as waiting on an empty shared_future is
    // undefined.
    std::shared_future<void> released;
};

TEST_F(LanguageModelLoading, AStoppedLoadEndsWithCancelled) {
    const fs::path folder = copy();
    std::stop_source before;
    // First case: the stop is already there when the load begins, so no timing is involved.
    before.request_stop();
    EXPECT_THROW(loadModel(folder, 1, before.get_token()), rt::Cancelled);

    std::stop_source stop;
    std::promise<void> release;
    StoppingTokenizerLoader loader;
    loader.released = release.get_future().share();
    std::future<void> reached = loader.reached.get_future();
    auto loading =
        std::async(std::launch::async, [&] { return ModelContainer::load(folder, loader, 1, stop.get_token()); });
    // The order fixes the outcome: wait until the load is inside the tokenizer loader, request the
    // stop, and only then let it go on. With release before stop, the load could finish first and
    // return a container.
    reached.wait();
    stop.request_stop();
    release.set_value();
    // get() rethrows what the loading thread threw, so the exception type can be checked here.
    EXPECT_THROW(loading.get(), rt::Cancelled);
}

}  // namespace
}  // namespace orvella::lm::testing
