// The forward pass, the caches and greedy generation against an independent PyTorch reference.
#include <algorithm>
#include <cmath>

#include "LmTestSupport.h"
#include "tests/support/TempDir.h"

namespace orvella::lm::testing {
namespace {

namespace fs = std::filesystem;

// Both sides run float32 on the same dequantised weights (scale * code + bias, with the stored
// 16-bit scales widened exactly), and both round keys and values to half floats as the cache holds
// them. What differs: the order of summation (about 1e-6 relative), and the decode kernel, which
// rounds activations per group to int16 (a step of max|x| / 32767 in each group of inputs).
// The many-token products (32 tokens and more at once, 4-bit weights) round x as the decode kernel
// does, so a prompt prefilled whole, in pieces or token by token is held to one bound, on every
// instruction set. Measured: at most 7.3e-4 of the largest logit on any target and path (3.1e-4
// through the many-token products). 2e-3 leaves a margin for other orders of float sums, and any
// real mistake (a wrong rotary pairing, scale sign, group offset, mask or cache position) moves
// logits by whole units; x rounded to int8 per 32 columns in those products gave 3.8 % here.
constexpr float kTolerance = 2e-3f;

float tolerance(const std::vector<float>& reference, float relative = kTolerance) {
    float largest = 0;
    for (float x : reference) largest = std::max(largest, std::fabs(x));
    return relative * std::max(largest, 1.0f);
}

void expectClose(const std::vector<float>& ours, const std::vector<float>& reference, const std::string& what,
                 float relative = kTolerance) {
    ASSERT_EQ(ours.size(), reference.size()) << what;
    const float tol = tolerance(reference, relative);
    float worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(ours[i] - reference[i]));
    EXPECT_LE(worst, tol) << what << ": largest difference " << worst;
}

std::vector<int32_t> generate(Model& model, const std::vector<int32_t>& prompt, Caches* caches,
                              const GenerateParameters& params) {
    TokenIterator it(prompt, model, caches, params);
    std::vector<int32_t> out;
    while (auto t = it.next()) out.push_back(*t);
    return out;
}

const std::vector<int32_t> kPrompt = {1, 17, 200, 45, 3, 99, 250, 7, 64, 128, 5, 311, 42};
// Long enough for the many-token products (32 tokens and more at once), and for a cache of more
// than one block of positions (128).
const std::vector<int32_t> kLongPrompt = [] {
    std::vector<int32_t> p = {1,  17,  200, 45, 3,   99, 250, 7,  64,  128, 5,  311, 42, 9,   88, 301, 12, 76, 140, 33,
                              2,  219, 160, 57, 71,  8,  95,  270, 11, 48, 333, 6,  190, 27, 240, 4,  118, 61};
    for (int i = 0; p.size() < 150; ++i) p.push_back((i * 13 + 5) % 340);
    return p;
}();

struct Variant {
    const char* name;
    const char* flags;
    bool fourBit;  // some products have 4-bit weights
};

// Each variant stores the weights differently; the logits and the greedy ids must match the reference.
const Variant kVariants[] = {
    {"tied 4-bit, groups of 64, bf16", "--seed 1", true},
    {"untied 8-bit, groups of 32, f16, with per-module overrides",
     "--seed 2 --bits 8 --group-size 32 --dtype f16 --untied "
     "--override model.layers.0.mlp.down_proj=false --override model.layers.1.self_attn.v_proj=4:64",
     true},
    {"groups of 128, 4-bit, f32 scales, hidden 128, one KV head for four query heads",
     "--seed 3 --hidden 128 --head-dim 64 --intermediate 256 --group-size 128 --kv-heads 1 --dtype f32", true},
    {"unquantised f32", "--seed 4 --unquantized --dtype f32", false},
    {"unquantised bf16", "--seed 10 --unquantized", false},
};

TEST(LanguageModelForward, MatchesReferenceLogitsAndGreedyIds) {
    if (auto why = referenceMissing(); !why.empty()) ORVELLA_LM_REFERENCE_MISSING(why);
    orvella::testing::TempDir dir("orvella-lm");
    std::vector<ReferenceJob> jobs;
    for (std::size_t i = 0; i < std::size(kVariants); ++i) {
        const fs::path folder = dir.path() / std::to_string(i);
        makeTinyModel(folder, kVariants[i].flags);
        for (const auto* prompt : {&kPrompt, &kLongPrompt}) jobs.push_back({folder, *prompt, 12, 1.3f, 20});
    }
    const auto reference = runReference(jobs);
    ASSERT_EQ(reference.size(), jobs.size());

    forEachCpuTarget([&] {
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            SCOPED_TRACE(std::string(kVariants[i / 2].name) + ", prompt of " + std::to_string(jobs[i].prompt.size()));
            const auto& prompt = jobs[i].prompt;
            auto model = loadModel(jobs[i].folder, 2);
            Caches whole = model->newCache({});
            expectClose(model->forward(prompt, whole), reference[i].logits, "prompt logits");
            // In pieces: the first 32 tokens (the many-token products for the long prompt), then the
            // rest; and token by token.
            const std::size_t cut = std::min<std::size_t>(32, prompt.size() - 1);
            Caches pieces = model->newCache({});
            model->forward({prompt.begin(), prompt.begin() + static_cast<std::ptrdiff_t>(cut)}, pieces);
            expectClose(model->forward({prompt.begin() + static_cast<std::ptrdiff_t>(cut), prompt.end()}, pieces),
                        reference[i].logits, "prompt logits in two pieces");
            Caches single = model->newCache({});
            std::vector<float> last;
            for (int32_t t : prompt) last = model->forward({t}, single);
            expectClose(last, reference[i].logits, "prompt logits token by token");

            // A greedy step is decided by the top two logits; equal ids are only required when
            // they are further apart than the tolerance.
            ASSERT_GT(reference[i].minGap, 2 * tolerance(reference[i].logits)) << "fixture: near tie";
            GenerateParameters params;
            params.maxTokens = 12;
            params.repetitionPenalty = 1.3f;
            params.repetitionContextSize = 20;
            // Three chunks of the short prompt; the long one as 32 tokens, then the rest.
            params.prefillStepSize = prompt.size() > 32 ? 32 : 5;
            EXPECT_EQ(generate(*model, prompt, nullptr, params), reference[i].greedy);
        }
    });
}

class LanguageModelCache : public ::testing::Test {
protected:
    const fs::path& folder() { return sharedTinyModel("--seed 5"); }
};

TEST_F(LanguageModelCache, CachesStartEmptyAdvanceAndTrim) {
    auto model = loadModel(folder(), 1);
    Caches caches = model->newCache({});
    ASSERT_EQ(static_cast<int64_t>(caches.size()), model->config().numLayers);
    for (auto& c : caches) EXPECT_EQ(c->offset(), 0);
    model->forward({1, 2, 3, 4}, caches);
    model->prefill({5, 6}, caches);
    for (auto& c : caches) EXPECT_EQ(c->offset(), 6);
    for (auto& c : caches) c->trim(2);
    for (auto& c : caches) EXPECT_EQ(c->offset(), 4);
    for (auto& c : caches) c->trim(100);
    for (auto& c : caches) EXPECT_EQ(c->offset(), 0);
    EXPECT_EQ(model->prefilledTokens(), 6);
}

TEST_F(LanguageModelCache, PrefixThenRestEqualsOnePrefillAndTrimmedCachesRegenerateTheSame) {
    forEachCpuTarget([&] {
        auto model = loadModel(folder(), 2);
        const std::vector<int32_t> prefix(kPrompt.begin(), kPrompt.begin() + 8);
        const std::vector<int32_t> rest(kPrompt.begin() + 8, kPrompt.end());

        Caches whole = model->newCache({});
        const auto once = model->forward(kPrompt, whole);
        Caches split = model->newCache({});
        model->prefill(prefix, split);
        const auto twice = model->forward(rest, split);
        // Same arithmetic on the same positions; the kernels may take other paths for other row counts.
        expectClose(twice, once, "prefix then rest");

        GenerateParameters params;
        params.maxTokens = 10;
        params.repetitionPenalty = 1.3f;
        const auto fresh = generate(*model, kPrompt, nullptr, params);

        Caches warmed = model->newCache({});
        model->prefill(prefix, warmed);
        const int64_t prefixOffset = warmed.front()->offset();
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            const int64_t before = model->prefilledTokens();
            EXPECT_EQ(generate(*model, rest, &warmed, params), fresh);
            // The prefix was not run again: only the rest and the generated tokens but the last.
            EXPECT_EQ(model->prefilledTokens() - before, static_cast<int64_t>(rest.size()) + params.maxTokens - 1);
            for (auto& c : warmed) c->trim(c->offset() - prefixOffset);
            for (auto& c : warmed) EXPECT_EQ(c->offset(), prefixOffset);
        }
    });
}

// The products split rows, and attention heads, across the threads in ranges that depend on the
// thread count and on which thread is free first; each row is still one call's work, so the logits
// must be bitwise the same whatever the split. Wide enough that gate and up split into several ranges.
TEST(LanguageModelDecode, LogitsAreBitwiseTheSameForAnyThreadCount) {
    forEachCpuTarget([&] {
        for (const char* flags : {"--seed 6 --heads 8 --intermediate 2048", "--seed 7 --unquantized --intermediate 2048"}) {
            SCOPED_TRACE(flags);
            std::vector<std::vector<float>> first;
            for (int threads : {1, 2, 3, 5}) {
                SCOPED_TRACE(threads);
                auto model = loadModel(sharedTinyModel(flags), threads);
                Caches caches = model->newCache({});
                std::vector<std::vector<float>> steps{model->forward(kPrompt, caches)};
                for (int32_t t : {9, 130, 4, 77}) steps.push_back(model->forward({t}, caches));
                Caches fresh = model->newCache({});
                steps.push_back(model->forward(kLongPrompt, fresh));  // the many-token products
                if (first.empty())
                    first = steps;
                else
                    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i], first[i]) << "step " << i;
            }
        }
    });
}

TEST_F(LanguageModelCache, IteratorStopsAtMaxTokensAndPenaltyChangesTheChoice) {
    auto model = loadModel(folder(), 1);
    GenerateParameters params;
    params.maxTokens = 3;
    TokenIterator it(kPrompt, *model, nullptr, params);
    EXPECT_TRUE(it.next());
    EXPECT_TRUE(it.next());
    EXPECT_TRUE(it.next());
    EXPECT_FALSE(it.next());
    EXPECT_FALSE(it.next());

    params.maxTokens = 0;
    EXPECT_FALSE(TokenIterator(kPrompt, *model, nullptr, params).next());

    // Without a penalty this model repeats one token; a strong one forbids repeating it at once.
    params.maxTokens = 6;
    const auto plain = generate(*model, kPrompt, nullptr, params);
    params.repetitionPenalty = 50.0f;
    params.repetitionContextSize = 20;
    const auto penalised = generate(*model, kPrompt, nullptr, params);
    EXPECT_NE(plain, penalised);
    for (std::size_t i = 1; i < penalised.size(); ++i) EXPECT_NE(penalised[i], penalised[i - 1]);
}

TEST_F(LanguageModelCache, RejectsTokensOutsideTheVocabularyAndForeignCaches) {
    auto model = loadModel(folder(), 1);
    Caches caches = model->newCache({});
    EXPECT_THROW(model->forward({1, static_cast<int32_t>(model->config().vocabSize)}, caches), std::out_of_range);
    EXPECT_THROW(model->forward({-1}, caches), std::out_of_range);
    for (auto& c : caches) EXPECT_EQ(c->offset(), 0);
    Caches tooFew;
    EXPECT_THROW(model->forward({1}, tooFew), std::invalid_argument);
    auto otherShape = loadModel(sharedTinyModel("--seed 5 --kv-heads 1"), 1);
    Caches foreign = otherShape->newCache({});
    EXPECT_THROW(model->forward({1}, foreign), std::invalid_argument);
    EXPECT_THROW(TokenIterator({}, *model, nullptr, {}), std::invalid_argument);
}

}  // namespace
}  // namespace orvella::lm::testing
