// The recogniser against a reference written from the published formulas (torch, float64), on a
// tiny random model in the published folder format.
#include <gtest/gtest.h>
#include <sentencepiece_processor.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stop_token>
#include <thread>

#include "Cancellation.h"
#include "NemotronModel.h"
#include "Safetensors.h"
#include "tests/runtime/common/ForEachTarget.h"
#include "tests/support/TempDir.h"

namespace orvella::asr {
namespace {

namespace fs = std::filesystem;
using orvella::testing::forEachTarget;

void run(const std::string& cmd) {
    const std::string full = cmd + " > /dev/null 2> /tmp/orvella-asr-test-err.txt";
    ASSERT_EQ(0, std::system(full.c_str())) << cmd;
}

std::vector<float> readFloats(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

void writeFloats(const fs::path& p, const std::vector<float>& v) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * 4));
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<int> readIds(const fs::path& p) {
    std::ifstream in(p);
    std::vector<int> ids;
    for (int id; in >> id;) ids.push_back(id);
    return ids;
}

std::string python() { return "/usr/bin/python3 " ORVELLA_ASR_TINY_MODEL; }

// Speech made with espeak-ng at 16 kHz mono float.
std::vector<float> speak(const fs::path& dir, const std::string& name, const std::string& voice, const std::string& text) {
    const fs::path wav = dir / (name + ".wav"), raw = dir / (name + ".f32");
    run("espeak-ng -v " + voice + " -w '" + wav.string() + "' '" + text + "'");
    run("sox '" + wav.string() + "' -t raw -e floating-point -b 32 -r 16000 -c 1 '" + raw.string() + "'");
    return readFloats(raw);
}

float maxAbsDiff(const std::vector<float>& a, const std::vector<float>& b) {
    float m = 0.0f;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

constexpr const char* kSpeech = "Hello world, this is a short test of the speech recogniser.";
constexpr const char* kLong =
    "Guten Morgen. Heute sprechen wir über das Wetter, die Bahn und den Markt am Samstag. "
    "Danach gehen wir zusammen essen, und am Abend hören wir Musik im Park.";

// Models, audio and reference outputs are made once per build tree and shared by the test
// processes (ctest runs each test in its own process, possibly in parallel): a lock serialises
// the making, a stamp of the generator's text says whether what is there is current.
fs::path makeFixture() {
    const fs::path d = ORVELLA_ASR_FIXTURE_DIR;
    fs::create_directories(d);
    const int fd = ::open((d / ".lock").c_str(), O_CREAT | O_RDWR, 0644);
    ::flock(fd, LOCK_EX);
    const std::string stamp =
        std::to_string(std::hash<std::string>{}(readText(ORVELLA_ASR_TINY_MODEL) + kSpeech + kLong + "v2"));
    if (readText(d / "stamp") != stamp) {
        for (const char* m : {"bf16", "q8", "tags"}) fs::remove_all(d / m);
        fs::remove(d / "stamp");
        run(python() + " make '" + (d / "bf16").string() + "'");
        run(python() + " make '" + (d / "q8").string() + "' --quantize 8");
        run(python() + " make '" + (d / "tags").string() + "' --tag-bias 2.5");
        speak(d, "speech", "en", kSpeech);
        std::vector<float> longSpeech = speak(d, "long", "de", kLong);
        longSpeech.resize(160000, 0.0f);  // ten seconds
        writeFloats(d / "long.f32", longSpeech);
        std::mt19937 rng(11);
        std::normal_distribution<float> nd(0.0f, 0.003f);  // quiet: the tiny model emits tokens for it
        std::vector<float> noise(32000);
        for (auto& v : noise) v = nd(rng);
        writeFloats(d / "noise.f32", noise);
        for (const char* m : {"bf16", "q8"})
            run(python() + " reference '" + (d / m).string() + "' de-DE '" + (d / m / "ref").string() + "' '" +
                (d / "speech.f32").string() + "' '" + (d / "noise.f32").string() + "'");
        std::ofstream(d / "stamp") << stamp;
    }
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return d;
}

class AsrRuntime : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture_ = makeFixture();
        speech_ = readFloats(fixture_ / "speech.f32");
        long_ = readFloats(fixture_ / "long.f32");
        noise_ = readFloats(fixture_ / "noise.f32");
    }

    static fs::path folder(const std::string& name) { return fixture_ / name; }
    static std::unique_ptr<NemotronModel> load(const std::string& name, int threads = 2) {
        return std::make_unique<NemotronModel>(folder(name), threads);
    }

    static fs::path fixture_;
    static std::vector<float> speech_, long_, noise_;
};

fs::path AsrRuntime::fixture_;
std::vector<float> AsrRuntime::speech_, AsrRuntime::long_, AsrRuntime::noise_;

// Features: both sides compute the spectrum in double, but the reference's filterbank is float32
// (as the published front end's is); near a triangle's edge a weight is a difference of nearly
// equal frequencies, so its error, though ~1e-7 of the peak weight, is a large part of a small
// weight and can meet the strongest bins: measured up to 3e-5 in the log, hence 1e-4.
// Encoder: ours accumulates in float (fma chains of at most 128 products) against float64, with the
// same bfloat16 weights; outputs are LayerNorm-scaled (order 1), and float rounding through two
// layers measures 2e-6. 1e-4 leaves margin for the feature difference above while any formula
// slip (a shifted position, a wrong mask, a transposed kernel) gives errors of order 0.1 to 1.
TEST_F(AsrRuntime, MatchesReferenceOnSpeechAndNoise) {
    for (const char* variant : {"bf16", "q8"}) {
        auto model = load(variant);
        forEachTarget([&](rt::cpu::Target) {
            int i = 0;
            for (const auto* audio : {&speech_, &noise_}) {
                SCOPED_TRACE(std::string(variant) + " audio " + std::to_string(i));
                const std::string prefix = (folder(variant) / "ref").string() + std::to_string(i++);
                const auto mel = model->features(*audio);
                const auto refMel = readFloats(prefix + ".mel");
                ASSERT_EQ(refMel.size(), mel.size());
                EXPECT_LT(maxAbsDiff(mel, refMel), 1e-4f);

                const auto enc = model->encode(*audio, "de-DE", false);
                const auto refEnc = readFloats(prefix + ".enc");
                ASSERT_EQ(refEnc.size(), enc.size());
                EXPECT_LT(maxAbsDiff(enc, refEnc), 1e-4f);
                const auto encp = model->encode(*audio, "de-DE", true);
                EXPECT_LT(maxAbsDiff(encp, readFloats(prefix + ".encp")), 1e-4f);

                const auto ids = readIds(prefix + ".ids");
                EXPECT_FALSE(ids.empty());
                EXPECT_EQ(ids, model->tokenIds(*audio, "de-DE"));
                DecodeSettings s;
                s.language = "de-DE";
                EXPECT_EQ(readText(prefix + ".txt"), model->decode(*audio, s).text);
            }
        });
    }
}

// The backend's pattern: a window that grows by 1.1 s and restarts after a commit.
TEST_F(AsrRuntime, IncrementalDecodeEqualsDecodeFromScratch) {
    auto incremental = load("bf16", 2);
    auto scratch = load("bf16", 1);
    forEachTarget([&](rt::cpu::Target) {
        incremental->resetIncrementalState();
        DecodeSettings s;
        s.language = "de-DE";
        int64_t reused = 0;
        for (std::size_t end = 17600;; end += 17600) {
            end = std::min(end, long_.size());
            std::vector<float> window(long_.begin(), long_.begin() + static_cast<std::ptrdiff_t>(end));
            const std::string text = incremental->decode(window, s).text;
            scratch->resetIncrementalState();
            EXPECT_EQ(scratch->decode(window, s).text, text) << end;
            EXPECT_EQ(scratch->lastTokens(), incremental->lastTokens()) << end;
            EXPECT_EQ(0, scratch->lastReusedFrames());
            if (end > 17600) {
                EXPECT_GT(incremental->lastReusedFrames(), reused) << end;
            }
            reused = incremental->lastReusedFrames();
            if (end == long_.size()) break;
        }
        // A new window after a commit does not extend the last one.
        std::vector<float> next(long_.begin() + 80000, long_.begin() + 80000 + 17600);
        EXPECT_EQ(scratch->decode(next, s).text, incremental->decode(next, s).text);
        EXPECT_EQ(0, incremental->lastReusedFrames());
        next.insert(next.end(), long_.begin() + 97600, long_.begin() + 97600 + 17600);
        EXPECT_EQ(scratch->decode(next, s).text, incremental->decode(next, s).text);
        EXPECT_GT(incremental->lastReusedFrames(), 0);
        // A first window of two encoder blocks, its reuse point near their border.
        for (std::size_t first = 78000; first <= 90000; first += 1280) {
            std::vector<float> window(long_.begin(), long_.begin() + static_cast<std::ptrdiff_t>(first));
            incremental->resetIncrementalState();
            incremental->decode(window, s);
            window.insert(window.end(), long_.begin() + static_cast<std::ptrdiff_t>(first),
                          long_.begin() + static_cast<std::ptrdiff_t>(first + 17600));
            const std::string text = incremental->decode(window, s).text;
            EXPECT_GT(incremental->lastReusedFrames(), 0) << first;
            scratch->resetIncrementalState();
            EXPECT_EQ(scratch->decode(window, s).text, text) << first;
            EXPECT_EQ(scratch->lastTokens(), incremental->lastTokens()) << first;
        }
        // After a reset, or with another language, the same array starts from scratch.
        incremental->resetIncrementalState();
        incremental->decode(next, s);
        EXPECT_EQ(0, incremental->lastReusedFrames());
        s.language = "fr-FR";
        incremental->decode(next, s);
        EXPECT_EQ(0, incremental->lastReusedFrames());
    });
}

TEST_F(AsrRuntime, LanguagePromptChoice) {
    auto model = load("bf16");
    EXPECT_EQ(1, model->promptIndex("de-DE"));
    EXPECT_EQ(2, model->promptIndex("fr-FR"));
    EXPECT_EQ(5, model->promptIndex("auto"));
    EXPECT_EQ(5, model->promptIndex("ja-JP"));  // unknown locale
    EXPECT_EQ(5, model->promptIndex(""));
    EXPECT_EQ(1, model->promptIndex("de-AT"));  // one German locale
    EXPECT_EQ(5, model->promptIndex("es-MX"));  // two Spanish locales: ambiguous
    EXPECT_EQ(0, model->promptIndex("en-us"));

    const auto de = model->encode(speech_, "de-DE", true), fr = model->encode(speech_, "fr-FR", true);
    EXPECT_GT(maxAbsDiff(de, fr), 1e-2f);
    EXPECT_EQ(model->encode(speech_, "ja-JP", true), model->encode(speech_, "auto", true));
}

TEST_F(AsrRuntime, LanguageTagsAreFedBackButNeverReachTheText) {
    auto model = load("tags");
    DecodeSettings s;
    s.language = "auto";
    const std::string text = model->decode(speech_, s).text;
    int tags = 0;
    for (int id : model->lastTokens()) tags += model->pieces().isLanguageTag(id);
    EXPECT_GT(tags, 0);
    for (const char* tag : {"<en-US>", "<de-DE>", "<fr-FR>", "<es-ES>"}) EXPECT_EQ(std::string::npos, text.find(tag));

    // Tags are dropped before detokenising, so the text has no leading space; byte pieces join into UTF-8.
    sentencepiece::SentencePieceProcessor sp;
    ASSERT_TRUE(sp.Load((folder("tags") / "tokenizer.model").string()).ok());
    const std::string phrase = "Grüße aus Köln 東京";
    std::vector<int> ids = {sp.PieceToId("<de-DE>")};
    for (int id : sp.EncodeAsIds(phrase)) ids.push_back(id);
    ids.push_back(sp.PieceToId("<fr-FR>"));
    EXPECT_TRUE(model->pieces().isLanguageTag(ids.front()));
    EXPECT_EQ(phrase, model->pieces().text(ids));
    EXPECT_TRUE(looksLikeLanguageTag("<yue-Hant>"));
    EXPECT_FALSE(looksLikeLanguageTag("<unk>"));
    EXPECT_FALSE(looksLikeLanguageTag("<De-DE>"));
}

TEST_F(AsrRuntime, EmptyAndSubFrameArraysDecodeToNothing) {
    auto model = load("bf16");
    DecodeSettings s;
    forEachTarget([&](rt::cpu::Target) {
        for (std::size_t n : {0, 1, 100, 159}) EXPECT_EQ("", model->decode(std::vector<float>(n, 0.3f), s).text) << n;
        model->decode(std::vector<float>(160, 0.3f), s);  // one frame: decodes without failing
        std::vector<float> odd(4000, std::nanf(""));
        odd[7] = INFINITY;
        EXPECT_EQ(model->decode(std::vector<float>(4000, 0.0f), s).text, model->decode(odd, s).text);
    });
}

TEST_F(AsrRuntime, ConfigFieldsAsWritten) {
    const auto base = nlohmann::json::parse(readText(folder("bf16") / "config.json"));
    auto parse = [](const nlohmann::json& j) { return ModelConfig::parse(j.dump(), "config.json"); };

    auto j = base;
    j["preprocessor"]["log_zero_guard_value"] = "2**-24";  // as training configs write it
    EXPECT_EQ(0x1p-24, parse(j).logGuard);

    // The attention context: the default entry when given, else the first of the list.
    EXPECT_EQ(3, parse(base).attRight);
    j = base;
    j["default_att_context_size"] = {16, 0};
    EXPECT_EQ(0, parse(j).attRight);
    j.erase("default_att_context_size");
    j["encoder"]["att_context_size"] = {{16, 1}, {16, 3}};
    EXPECT_EQ(1, parse(j).attRight);
    EXPECT_EQ(8, parse(j).leftChunks());

    j = base;
    j["vocabulary"].erase(j["vocabulary"].size() - 1);
    EXPECT_THROW(
        try { parse(j); } catch (const rt::LoadError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("vocabulary")) << e.what();
            throw;
        },
        rt::LoadError);
}

// Rewrites a safetensors header in place, keeping the data.
void editHeader(const fs::path& file, const std::function<void(nlohmann::json&)>& edit) {
    std::string bytes = readText(file);
    uint64_t n = 0;
    std::memcpy(&n, bytes.data(), 8);
    nlohmann::json h = nlohmann::json::parse(bytes.substr(8, n));
    edit(h);
    const std::string text = h.dump();
    const uint64_t m = text.size();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&m), 8);
    out << text << bytes.substr(8 + n);
}

TEST_F(AsrRuntime, BrokenFoldersFailWithAClearError) {
    const std::string dw = "encoder.layers.1.conv.depthwise_conv.weight";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> breakIt;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"no config", [](const fs::path& d) { fs::remove(d / "config.json"); }, "config.json"},
        {"config not JSON", [](const fs::path& d) { std::ofstream(d / "config.json") << "{\"model_type\": "; },
         "not valid JSON"},
        {"wrong model type",
         [](const fs::path& d) {
             auto j = nlohmann::json::parse(readText(d / "config.json"));
             j["model_type"] = "qwen3";
             std::ofstream(d / "config.json") << j.dump();
         },
         "model_type"},
        {"missing field",
         [](const fs::path& d) {
             auto j = nlohmann::json::parse(readText(d / "config.json"));
             j["encoder"].erase("d_model");
             std::ofstream(d / "config.json") << j.dump();
         },
         "encoder.d_model"},
        {"no weights", [](const fs::path& d) { fs::remove(d / "model.safetensors"); }, "model*.safetensors"},
        {"missing tensor",
         [&](const fs::path& d) {
             editHeader(d / "model.safetensors", [&](nlohmann::json& h) {
                 h[dw + "_renamed"] = h[dw];
                 h.erase(dw);
             });
         },
         dw},
        {"wrong shape",
         [&](const fs::path& d) {
             editHeader(d / "model.safetensors", [&](nlohmann::json& h) { h[dw]["shape"] = {32, 1, 9}; });
         },
         dw},
        {"truncated weights",
         [](const fs::path& d) { fs::resize_file(d / "model.safetensors", fs::file_size(d / "model.safetensors") / 2); },
         "model.safetensors"},
        {"tokenizer not SentencePiece", [](const fs::path& d) { std::ofstream(d / "tokenizer.model") << "not a model"; },
         "tokenizer.model"},
        {"no tokenizer", [](const fs::path& d) { fs::remove(d / "tokenizer.model"); }, "tokenizer.model"},
        {"config a FIFO",
         [](const fs::path& d) {
             fs::remove(d / "config.json");
             ASSERT_EQ(0, ::mkfifo((d / "config.json").c_str(), 0600));
         },
         "config.json: not a regular file"},
        {"tokenizer past its size limit",
         [](const fs::path& d) { fs::resize_file(d / "tokenizer.model", rt::kTokenizerFileLimit + 1); },
         "tokenizer.model: file of"},
    };
    orvella::testing::TempDir tmp("orvella-asr");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path d = tmp.path() / "broken";
        fs::remove_all(d);
        fs::create_directories(d);
        for (const char* f : {"config.json", "model.safetensors", "tokenizer.model"}) fs::copy(folder("bf16") / f, d / f);
        c.breakIt(d);
        try {
            SpeechModel::load(d, 1);
            ADD_FAILURE() << "loaded";
        } catch (const rt::LoadError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find(c.expect)) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a LoadError: " << e.what();
        }
    }
}

// Values read at the width they are written in: none is narrowed into range before the check.
TEST_F(AsrRuntime, HostileConfigValuesAreRefusedWithTheField) {
    const auto base = nlohmann::json::parse(readText(folder("bf16") / "config.json"));
    const int64_t huge = int64_t{1} << 62, wraps = (int64_t{1} << 32) + 2;
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> edit;
        std::string field;
    };
    const std::vector<Case> cases = {
        {"context 2^62",
         [&](nlohmann::json& j) {
             j.erase("default_att_context_size");
             j["encoder"]["att_context_size"] = {{huge, 0}};
         },
         "encoder.att_context_size[0][0]"},
        {"default context wraps to 2", [&](nlohmann::json& j) { j["default_att_context_size"] = {16, wraps}; },
         "default_att_context_size[1]"},
        {"prompt index 2^62",
         [&](nlohmann::json& j) { j["prompt"]["prompt_dictionary"]["de-DE"] = huge; },
         "prompt.prompt_dictionary.de-DE"},
        {"layers wrap to 2", [&](nlohmann::json& j) { j["encoder"]["n_layers"] = wraps; }, "encoder.n_layers"},
        {"vocabulary 2^64-1", [&](nlohmann::json& j) { j["decoder"]["vocab_size"] = ~uint64_t{0}; },
         "decoder.vocab_size"},
        {"convolution context wraps",
         [&](nlohmann::json& j) {
             const int64_t kernel = j["encoder"]["conv_kernel_size"].get<int64_t>();
             j["encoder"]["conv_context_size"] = {(int64_t{1} << 32) + kernel - 1, 0};
         },
         "encoder.conv_context_size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = base;
        c.edit(j);
        try {
            ModelConfig::parse(j.dump(), "config.json");
            ADD_FAILURE() << "accepted";
        } catch (const rt::LoadError& e) {
            EXPECT_NE(std::string::npos, std::string(e.what()).find("'" + c.field + "'")) << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "not a LoadError: " << e.what();
        }
    }
}

// A stop requested before the load or at any point during it ends the load with Cancelled (or lets
// it finish, when it came too late): never another error, and nothing of the load is left behind.
TEST_F(AsrRuntime, AStoppedLoadEndsWithCancelled) {
    std::stop_source before;
    before.request_stop();
    EXPECT_THROW(SpeechModel::load(folder("q8"), 1, before.get_token()), rt::Cancelled);

    int cancelled = 0;
    for (int delayUs = 0;; delayUs = delayUs * 2 + 50) {
        std::stop_source stop;
        auto loading =
            std::async(std::launch::async, [&] { return SpeechModel::load(folder("q8"), 1, stop.get_token()); });
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        stop.request_stop();
        try {
            loading.get();
            break;  // the stop came after the last check
        } catch (const rt::Cancelled&) {
            ++cancelled;
        }
    }
    EXPECT_GT(cancelled, 0);
}

}  // namespace
}  // namespace orvella::asr
