#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "Linear.h"
#include "Safetensors.h"
#include "ThreadPool.h"
#include "tests/runtime/common/ForEachTarget.h"

namespace orvella::asr {
namespace {

using orvella::testing::forEachTarget;

Linear randomLinear(int64_t rows, int64_t cols, bool bias, std::mt19937& rng) {
    std::normal_distribution<float> nd;
    std::vector<float> w(rows * cols), b;
    for (auto& v : w) v = nd(rng);
    if (bias) {
        b.resize(rows);
        for (auto& v : b) v = nd(rng);
    }
    return Linear(rows, cols, [&](int64_t r, float* o) { std::copy_n(w.data() + r * cols, cols, o); }, b, nullptr);
}

// On every target, the product equals the plain loop bit for bit (so the targets equal one
// another), and a row's result does not depend on how many rows share the call or how the work is
// split between threads: incremental decoding relies on both.
TEST(AsrLinear, SimdMatchesReferenceAndRowsAreIndependent) {
    forEachTarget([&](rt::cpu::Target) {
        std::mt19937 rng(7);
        std::normal_distribution<float> nd;
        rt::ThreadPool pool(3);
        // Row counts: two rows, streamed a row at a time over groups of panels split between the
        // threads (the last group short); one tile of 4 or 5 at either width; at 256 bits tiles of 4 with a spare row
        // (7), of 6 and 6 (12), of 5 and 4 (13), of 6 and 5 (27); at 512 bits one tile of 7 or 12,
        // tiles of 7 and 6 (13), of 9 (27); weights widened beforehand at 256 bits (50), rows split between the
        // threads when the panels are few (200).
        for (auto [rows, cols] : {std::pair<int64_t, int64_t>{37, 50}, {16, 8}, {130, 257}}) {
            for (int64_t n : {2, 4, 5, 7, 12, 13, 27, 50, 200}) {
                for (bool bias : {false, true}) {
                    Linear lin = randomLinear(rows, cols, bias, rng);
                    std::vector<float> x(n * cols);
                    for (auto& v : x) v = nd(rng);
                    std::vector<float> simd(n * rows), ref(n * rows), one(rows);
                    lin.forward(x.data(), n, simd.data(), &pool);
                    lin.forwardReference(x.data(), n, ref.data());
                    EXPECT_EQ(0, std::memcmp(simd.data(), ref.data(), simd.size() * 4)) << rows << "x" << cols << " n " << n;
                    for (int64_t t : {int64_t{0}, std::min<int64_t>(5, n - 1), n - 1}) {
                        lin.forward(x.data() + t * cols, 1, one.data(), nullptr);
                        EXPECT_EQ(0, std::memcmp(one.data(), simd.data() + t * rows, rows * 4)) << "row " << t;
                    }
                    // And the value is the product of the bfloat16 weights.
                    if (!bias) {
                        double expect = 0.0;
                        for (int64_t c = 0; c < cols; ++c) expect += double(x[c]) * lin.weight(3, c);
                        EXPECT_NEAR(expect, ref[3], 1e-4 * (1 + std::abs(expect)));
                    }
                }
            }
        }
    });
}

// The finishing step: the activation matches its plain definition (the SIMD exponential to a few
// units in the last place, also far out where it saturates), a residual adds scale * value to
// what y held, and a row still does not depend on the rows sharing its call.
TEST(AsrLinear, EpilogueActivationsAndResidual) {
    forEachTarget([&](rt::cpu::Target) {
        std::mt19937 rng(11);
        std::normal_distribution<float> nd(0.0f, 30.0f);  // sums from about -1000 to 1000
        rt::ThreadPool pool(3);
        using E = Linear::Epilogue;
        const int64_t rows = 40, cols = 33, n = 9;
        Linear lin = randomLinear(rows, cols, true, rng);
        std::vector<float> x(n * cols);
        for (auto& v : x) v = nd(rng);
        std::vector<float> plain(n * rows);
        lin.forwardReference(x.data(), n, plain.data());
        std::vector<float> base(n * rows);
        for (auto& v : base) v = nd(rng);
        struct Case {
            E e;
            float (*expect)(float v, float y);
        };
        const Case cases[] = {
            {{E::Act::Relu}, [](float v, float) { return std::max(v, 0.0f); }},
            {{E::Act::Silu}, [](float v, float) { return static_cast<float>(v / (1.0 + std::exp(-double(v)))); }},
            {{E::Act::None, true, 0.5f}, [](float v, float y) { return y + 0.5f * v; }},
            {{E::Act::Silu, true, 1.0f}, [](float v, float y) { return y + static_cast<float>(v / (1.0 + std::exp(-double(v)))); }},
        };
        for (const Case& c : cases) {
            std::vector<float> y = base, one(base.begin() + 4 * rows, base.begin() + 5 * rows);
            lin.forward(x.data(), n, y.data(), &pool, c.e);
            lin.forward(x.data() + 4 * cols, 1, one.data(), nullptr, c.e);
            EXPECT_EQ(0, std::memcmp(one.data(), y.data() + 4 * rows, rows * 4));
            for (int64_t i = 0; i < n * rows; ++i) {
                const float want = c.expect(plain[i], base[i]);
                ASSERT_NEAR(want, y[i], 4e-7f * std::abs(want) + 1e-30f) << i << " of " << plain[i];
            }
        }
    });
}

TEST(AsrLinear, Bfloat16RoundsToNearestEven) {
    EXPECT_EQ(0x3f80, toBf16(1.0f));
    EXPECT_EQ(0x3f80, toBf16(1.00390625f));  // halfway, rounds to even
    EXPECT_EQ(0x3f82, toBf16(1.01171875f));  // halfway, rounds up to even
    EXPECT_EQ(1.0f, rt::bf16ToFloat(0x3f80));
}

// The attention, convolution and normalisation kernels against their definitions in double, on
// lengths the vector loops cover whole (1024, 128) and with a tail (13, 12: the plain loops).
TEST(AsrLinear, SmallKernelsMatchTheirDefinitions) {
    forEachTarget([&](rt::cpu::Target) {
        std::mt19937 rng(7);
        std::normal_distribution<float> nd(0.5f, 2.0f);
        auto random = [&](int64_t n) {
            std::vector<float> v(n);
            for (auto& x : v) x = nd(rng);
            return v;
        };
        for (int64_t d : {1024, 12}) {
            const auto x = random(d), w = random(d), b = random(d);
            std::vector<float> out(d);
            layerNorm(x.data(), w.data(), b.data(), d, out.data());
            double mean = 0.0, var = 0.0;
            for (float v : x) mean += v;
            mean /= d;
            for (float v : x) var += (v - mean) * (v - mean);
            var /= d;
            for (int64_t i = 0; i < d; ++i) {
                const double want = (x[i] - mean) / std::sqrt(var + 1e-5) * w[i] + b[i];
                ASSERT_NEAR(want, out[i], 1e-5 * (1 + std::abs(want))) << d << " " << i;
            }
        }
        for (int64_t n : {128, 13}) {
            const auto a = random(n), b = random(n), c = random(n), e = random(n);
            double want = 0.0, scale = 0.0;
            for (int64_t i = 0; i < n; ++i) {
                want += double(a[i]) * b[i] + double(c[i]) * e[i];
                scale += std::abs(double(a[i]) * b[i]) + std::abs(double(c[i]) * e[i]);
            }
            // Rows of b forwards and of e backwards (as the attention reads keys and positions), each
            // row a copy of the same: rows taken a few at a time give what one row alone gives.
            constexpr int kCopies = 5;
            std::vector<float> b2(kCopies * n), e2(kCopies * n);
            for (int r = 0; r < kCopies; ++r) {
                std::copy(b.begin(), b.end(), b2.begin() + r * n);
                std::copy(e.begin(), e.end(), e2.begin() + r * n);
            }
            float rows[kCopies];
            dot2Rows(a.data(), b2.data(), n, c.data(), e2.data() + (kCopies - 1) * n, -n, kCopies, n, rows);
            EXPECT_NEAR(want, rows[0], 1e-6 * scale) << n;
            for (int r = 0; r + 1 < kCopies; ++r) EXPECT_EQ(rows[r], rows[kCopies - 1]) << n << " " << r;
            std::vector<float> y = c;
            const float w[2] = {0.3f, -0.7f};
            axpyRows(w, b2.data(), n, 2, n, y.data());
            for (int64_t i = 0; i < n; ++i)
                ASSERT_NEAR(c[i] - 0.4 * b[i], y[i], 1e-6 * (1 + std::abs(c[i]) + std::abs(b[i]))) << n;
            y = c;
            const float* ta[2] = {a.data(), e.data()};
            const float* tb[2] = {b.data(), b.data()};
            mulAddTaps(ta, tb, 2, n, y.data());
            for (int64_t i = 0; i < n; ++i) {
                const double want = c[i] + double(a[i]) * b[i] + double(e[i]) * b[i];
                ASSERT_NEAR(want, y[i], 1e-6 * (1 + std::abs(c[i]) + std::abs(a[i] * b[i]) + std::abs(e[i] * b[i]))) << n;
            }
            // The convolution's gate and activation, out to where the exponential saturates.
            std::vector<float> big(n), gated(n);
            for (int64_t i = 0; i < n; ++i) big[i] = 30.0f * b[i];
            glu(a.data(), big.data(), gated.data(), n);
            y = big;
            siluInPlace(y.data(), n);
            for (int64_t i = 0; i < n; ++i) {
                const double sig = 1.0 / (1.0 + std::exp(-double(big[i])));
                ASSERT_NEAR(a[i] * sig, gated[i], 4e-7 * std::abs(a[i] * sig) + 1e-30) << n << " " << big[i];
                ASSERT_NEAR(big[i] * sig, y[i], 4e-7 * std::abs(big[i] * sig) + 1e-30) << n << " " << big[i];
            }
        }
    });
}

}  // namespace
}  // namespace orvella::asr
