// The attention loops (both builds, on every instruction set the processor has) against a plain
// double-precision computation.
#include <algorithm>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "LmTestSupport.h"
#include "runtime/lm/Attention.h"

namespace orvella::lm {
namespace {

struct Case {
    int64_t heads, kvHeads, headDim, offset, n;
};

TEST(Attention, BothBuildsMatchADirectComputation) {
    testing::forEachCpuTarget([&] {
        // Decoding (n 1; keys taken several at a time, and a rest) and prefilling: units and tiles that end
        // inside a prompt, keys that end inside a key tile (offset + n not a multiple of 16), groups of 1, 2,
        // 3 and 4 heads, head sizes that are not a multiple of the 16 columns of a value tile.
        const Case cases[] = {
            {4, 2, 32, 0, 1},    {4, 2, 32, 9, 1},    {4, 2, 32, 0, 13},  {4, 4, 16, 5, 6},  {8, 2, 128, 20, 7},
            {4, 1, 12, 3, 5},    {16, 8, 128, 40, 1}, {6, 2, 64, 10, 1},  {16, 2, 128, 30, 1}, {6, 1, 40, 4, 3},
            {8, 2, 128, 0, 37},  {8, 2, 128, 45, 19}, {2, 2, 128, 17, 40}, {6, 2, 24, 0, 29}, {8, 4, 8, 3, 2},
            {4, 4, 16, 11, 1},   {3, 1, 12, 6, 1},
        };
        std::mt19937 rng(3);
        std::normal_distribution<float> normal(0.0f, 2.0f);
        rt::ThreadPool pool(2);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.heads << "/" << c.kvHeads << " heads, dim " << c.headDim << ", offset "
                                            << c.offset << ", n " << c.n);
            const int64_t D = c.headDim, T = c.offset + c.n, rowLen = c.heads * D;
            std::vector<float> q(static_cast<std::size_t>(c.n * rowLen));
            for (float& x : q) x = normal(rng);
            std::vector<std::vector<Half>> k(c.kvHeads), v(c.kvHeads);
            std::vector<const Half*> kp, vp;
            for (int64_t g = 0; g < c.kvHeads; ++g) {
                std::vector<float> kf(static_cast<std::size_t>(T * D)), vf(kf.size());
                for (float& x : kf) x = normal(rng);
                for (float& x : vf) x = normal(rng);
                k[g].resize(kf.size());
                v[g].resize(vf.size());
                toHalf(kf.data(), k[g].data(), static_cast<int64_t>(kf.size()), LoopCopy::Plain);
                std::vector<Half> check(kf.size());
                toHalf(kf.data(), check.data(), static_cast<int64_t>(kf.size()));
                EXPECT_EQ(check, k[g]);
                toHalf(vf.data(), v[g].data(), static_cast<int64_t>(vf.size()));
                kp.push_back(k[g].data());
                vp.push_back(v[g].data());
            }
            // Directly: every query against the positions it may see.
            std::vector<double> expected(q.size());
            const int64_t rep = c.heads / c.kvHeads;
            for (int64_t i = 0; i < c.n; ++i)
                for (int64_t h = 0; h < c.heads; ++h) {
                    const int64_t g = h / rep, visible = c.offset + i + 1;
                    std::vector<double> w(static_cast<std::size_t>(visible));
                    double mx = -1e300, sum = 0;
                    for (int64_t t = 0; t < visible; ++t) {
                        double s = 0;
                        for (int64_t d = 0; d < D; ++d) s += q[i * rowLen + h * D + d] * fromHalf(kp[g][t * D + d]);
                        w[t] = s / std::sqrt(static_cast<double>(D));
                        mx = std::max(mx, w[t]);
                    }
                    for (double& x : w) sum += (x = std::exp(x - mx));
                    for (int64_t d = 0; d < D; ++d) {
                        double o = 0;
                        for (int64_t t = 0; t < visible; ++t) o += w[t] / sum * fromHalf(vp[g][t * D + d]);
                        expected[i * rowLen + h * D + d] = o;
                    }
                }
            for (LoopCopy copy : {LoopCopy::Best, LoopCopy::Plain}) {
                std::vector<float> out(q.size(), NAN);
                attention({c.heads, c.kvHeads, D, c.offset, c.n}, q.data(), kp.data(), vp.data(), out.data(), &pool, copy);
                for (std::size_t i = 0; i < out.size(); ++i)
                    ASSERT_NEAR(out[i], expected[i], 1e-4 * (1 + std::fabs(expected[i]))) << "element " << i;
            }
            // The same bits when a group's query heads and new keys and values are only filled in by
            // `prepare`, which must run once for each group, before that group is attended.
            std::vector<float> want(q.size()), got(q.size(), NAN), lateQ(q.size(), 0.0f);
            attention({c.heads, c.kvHeads, D, c.offset, c.n}, q.data(), kp.data(), vp.data(), want.data(), &pool);
            auto lateK = k, lateV = v;
            std::vector<const Half*> lkp, lvp;
            for (int64_t g = 0; g < c.kvHeads; ++g) {
                std::fill(lateK[g].begin() + c.offset * D, lateK[g].end(), Half{0});
                std::fill(lateV[g].begin() + c.offset * D, lateV[g].end(), Half{0});
                lkp.push_back(lateK[g].data());
                lvp.push_back(lateV[g].data());
            }
            std::vector<int> prepared(static_cast<std::size_t>(c.kvHeads), 0);
            attention({c.heads, c.kvHeads, D, c.offset, c.n}, lateQ.data(), lkp.data(), lvp.data(), got.data(), &pool,
                      LoopCopy::Best, [&](int64_t g0, int64_t g1) {
                          for (int64_t g = g0; g < g1; ++g) {
                              ++prepared[static_cast<std::size_t>(g)];
                              for (int64_t i = 0; i < c.n; ++i)
                                  std::copy_n(q.begin() + i * rowLen + g * rep * D, rep * D,
                                              lateQ.begin() + i * rowLen + g * rep * D);
                              std::copy(k[g].begin() + c.offset * D, k[g].end(), lateK[g].begin() + c.offset * D);
                              std::copy(v[g].begin() + c.offset * D, v[g].end(), lateV[g].begin() + c.offset * D);
                          }
                      });
            EXPECT_EQ(got, want);
            EXPECT_EQ(prepared, std::vector<int>(prepared.size(), 1));
        }
        // Half floats keep what the cache needs and clamp what they cannot hold.
        const std::vector<float> values = {0.0f, 1.0f, -2.5f, 65504.0f, 1e6f, -1e6f, 1e-3f, 3.14159f};
        std::vector<Half> halves(values.size());
        toHalf(values.data(), halves.data(), static_cast<int64_t>(values.size()));
        EXPECT_EQ(fromHalf(halves[1]), 1.0f);
        EXPECT_EQ(fromHalf(halves[2]), -2.5f);
        EXPECT_EQ(fromHalf(halves[4]), 65504.0f);
        EXPECT_EQ(fromHalf(halves[5]), -65504.0f);
        EXPECT_NEAR(fromHalf(halves[7]), 3.14159f, 2e-3f);
    });
}

// Prefilling, a query's output must be the same bits whichever call, unit, tile or thread computes
// it: one prompt at once, or its tail after a cached prefix, on any number of threads, with the cache
// in one block or in several.
TEST(Attention, PrefillOutputDoesNotDependOnHowThePromptIsSplit) {
    testing::forEachCpuTarget([&] {
        struct Shape {
            int64_t heads, kvHeads, headDim;
        };
        std::mt19937 rng(5);
        std::normal_distribution<float> normal(0.0f, 2.0f);
        rt::ThreadPool one(1), three(3);
        for (const Shape& sh : {Shape{8, 2, 128}, Shape{6, 2, 40}, Shape{3, 3, 16}}) {
            SCOPED_TRACE(::testing::Message() << sh.heads << "/" << sh.kvHeads << " heads, dim " << sh.headDim);
            const int64_t N = 45, D = sh.headDim, rowLen = sh.heads * D;
            std::vector<float> q(static_cast<std::size_t>(N * rowLen));
            for (float& x : q) x = normal(rng);
            std::vector<std::vector<Half>> k(sh.kvHeads), v(sh.kvHeads);
            std::vector<const Half*> kp, vp;
            for (int64_t g = 0; g < sh.kvHeads; ++g) {
                std::vector<float> f(static_cast<std::size_t>(N * D));
                for (auto* dst : {&k[g], &v[g]}) {
                    for (float& x : f) x = normal(rng);
                    dst->resize(f.size());
                    toHalf(f.data(), dst->data(), static_cast<int64_t>(f.size()));
                }
                kp.push_back(k[g].data());
                vp.push_back(v[g].data());
            }
            std::vector<float> whole(q.size());
            attention({sh.heads, sh.kvHeads, D, 0, N}, q.data(), kp.data(), vp.data(), whole.data(), &one);
            for (int64_t offset : {1, 7, 20, 43})
                for (rt::ThreadPool* pool : {&three, static_cast<rt::ThreadPool*>(nullptr)}) {
                    SCOPED_TRACE(offset);
                    std::vector<float> tail(static_cast<std::size_t>((N - offset) * rowLen));
                    attention({sh.heads, sh.kvHeads, D, offset, N - offset}, q.data() + offset * rowLen, kp.data(),
                              vp.data(), tail.data(), pool);
                    ASSERT_TRUE(std::equal(tail.begin(), tail.end(), whole.begin() + offset * rowLen));
                }
            // The same bits from a cache that holds its positions in blocks of 32 (block b of KV head g at
            // [b * kvHeads + g]), for prompts and for decoding (n 1) across the blocks' ends.
            const int64_t B = 32, blocks = (N + B - 1) / B;
            std::vector<std::vector<Half>> kb(static_cast<std::size_t>(blocks * sh.kvHeads)), vb(kb.size());
            std::vector<const Half*> kbp, vbp;
            for (int64_t b = 0; b < blocks; ++b)
                for (int64_t g = 0; g < sh.kvHeads; ++g) {
                    const auto i = static_cast<std::size_t>(b * sh.kvHeads + g);
                    const int64_t from = b * B * D, to = std::min(N, (b + 1) * B) * D;
                    kb[i].assign(k[g].begin() + from, k[g].begin() + to);
                    vb[i].assign(v[g].begin() + from, v[g].begin() + to);
                    kb[i].resize(static_cast<std::size_t>(B * D));
                    vb[i].resize(kb[i].size());
                    kbp.push_back(kb[i].data());
                    vbp.push_back(vb[i].data());
                }
            for (int64_t offset : {0, 20, 33, 44}) {
                SCOPED_TRACE(offset);
                const int64_t n = N - offset;
                std::vector<float> want(static_cast<std::size_t>(n * rowLen)), got(want.size(), NAN);
                const float* qt = q.data() + offset * rowLen;
                attention({sh.heads, sh.kvHeads, D, offset, n}, qt, kp.data(), vp.data(), want.data(), &three);
                attention({sh.heads, sh.kvHeads, D, offset, n, B}, qt, kbp.data(), vbp.data(), got.data(), &three);
                ASSERT_EQ(got, want);
            }
        }
    });
}

TEST(Attention, BoundedExponentialIsAccurate) {
    double worst = 0;
    for (float x = -80.0f; x <= 0.0f; x += 0.01f)
        worst = std::max(worst, std::fabs(expNonPositive(x) - std::exp(double(x))) / std::exp(double(x)));
    EXPECT_LT(worst, 1e-6);
    EXPECT_EQ(expNonPositive(0.0f), 1.0f);
    EXPECT_GE(expNonPositive(-1000.0f), 0.0f);
}

// The vector lanes and the scalar tail against g / (1 + e^-g) * u in double: 8 + 5 values, so both
// paths run, from far negative (the exponent's floor) through zero to far positive.
TEST(Attention, SwigluMatchesItsDefinition) {
    testing::forEachCpuTarget([&] {
        std::vector<float> gate = {-200.0f, -87.5f, -20.0f, -3.0f, -0.5f, -1e-8f, 0.0f, 1e-8f,
                                   0.5f,    3.0f,   20.0f,  88.0f, 200.0f};
        std::vector<float> up(gate.size());
        for (std::size_t i = 0; i < up.size(); ++i) up[i] = 0.25f + static_cast<float>(i) * ((i % 2) ? -0.5f : 0.75f);
        std::vector<float> out = gate;
        swiglu(out.data(), up.data(), static_cast<int64_t>(out.size()));
        for (std::size_t i = 0; i < gate.size(); ++i) {
            const double g = gate[i], want = g / (1.0 + std::exp(-g)) * up[i];
            EXPECT_NEAR(out[i], want, 1e-6 * std::fabs(want) + 1e-30) << "gate " << g;
        }
    });
}

// Rows of 13 (eight lanes and a scalar tail), one of them large enough that float squares would
// lose digits, normalised in place against the definition in double.
TEST(Attention, RmsNormMatchesItsDefinition) {
    testing::forEachCpuTarget([&] {
        constexpr int64_t dim = 13;
        std::vector<float> x(2 * dim), w(dim);
        for (int64_t i = 0; i < dim; ++i) {
            x[i] = 0.1f * static_cast<float>(i) - 0.6f;
            x[dim + i] = (i % 3 ? 1.0f : -1.0f) * 3e18f * static_cast<float>(i + 1);
            w[i] = 0.5f + 0.125f * static_cast<float>(i);
        }
        std::vector<float> y = x;
        rmsNorm(y.data(), w.data(), y.data(), 2, dim, 1e-6f);
        for (int64_t r = 0; r < 2; ++r) {
            double ss = 0;
            for (int64_t i = 0; i < dim; ++i) ss += static_cast<double>(x[r * dim + i]) * x[r * dim + i];
            const double inv = 1.0 / std::sqrt(ss / dim + 1e-6);
            for (int64_t i = 0; i < dim; ++i) {
                const double want = x[r * dim + i] * inv * w[i];
                EXPECT_NEAR(y[r * dim + i], want, 1e-6 * std::fabs(want) + 1e-30) << "row " << r << " column " << i;
            }
        }
    });
}

}  // namespace
}  // namespace orvella::lm
