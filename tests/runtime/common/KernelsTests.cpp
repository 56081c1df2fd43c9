/*
 * Compares the matrix kernels, on the instruction sets this machine offers, with plain scalar
 * references, and checks how quantised matrices are taken from files and how scratch memory is
 * cached. QuantFixture and randomX draw seeded random inputs at awkward addresses; reference and
 * kernel compute the same product, and expectClose or an exact comparison judges the pair.
 * EachTarget switches the target and extension settings, which outlast a test body, so TearDown
 * must put the defaults back. Product outputs under test start as NaN, which fails near and equal
 * comparisons alike, so an element that a kernel never writes can't pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>

#include "CpuTarget.h"
#include "KernelsInternal.h"
#include "SafetensorsWriter.h"
#include "tests/support/TempDir.h"

using namespace orvella::rt;

namespace {

// Stores v at p in type t by memcpy, since p may have no alignment. The two half formats drop the
// low mantissa bits instead of rounding; that costs no accuracy in the tests, because reference
// and kernel both read the stored value, not v.
void putScale(DType t, float v, std::byte* p) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    if (t == DType::F32) {
        std::memcpy(p, &v, 4);
    } else if (t == DType::BF16) {
        const uint16_t h = static_cast<uint16_t>(bits >> 16);
        std::memcpy(p, &h, 2);
    } else {  // F16 of values well inside its range
        const uint32_t sign = (bits >> 16) & 0x8000;
        // Moves the exponent from a bias of 127 to one of 15: 0.05 is 1.6 * 2^-5, stored in F32 as
        // exponent 122, which becomes 10 here.
        const int exp = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
        uint16_t h = static_cast<uint16_t>(sign);
        // With a new exponent outside 1 to 30, h stays a signed zero, so magnitudes below 2^-14
        // are flushed and not written as subnormals. A bias drawn close to zero can end up this
        // way.
        if (exp > 0 && exp < 31) h = static_cast<uint16_t>(sign | (exp << 10) | ((bits >> 13) & 0x3ff));
        std::memcpy(p, &h, 2);
    }
}

// A random quantised matrix laid out at deliberately odd addresses: codes uniform, about half
// the scales negative with the bias at the group's top (as MLX's quantiser writes them).
struct QuantFixture {
    // Owns the bytes that m points into. Moving a fixture keeps the heap buffer and so m's
    // pointers; a copy's m would still point into the original's storage.
    std::vector<std::byte> storage;
    QuantMatrix m;

    QuantFixture(int bits, int group, DType scaleType, int64_t rows, int64_t cols, std::mt19937& rng) {
        const std::size_t ss = dtypeSize(scaleType);
        const int64_t groups = cols / group;
        const std::size_t packedBytes = static_cast<std::size_t>(rows * cols * bits / 8);
        const std::size_t scaleBytes = static_cast<std::size_t>(rows * groups) * ss;
        // From the start of storage, codes begin at byte 1, scales at packedBytes + 2 and biases
        // at packedBytes + scaleBytes + 5. The end is therefore packedBytes + 2 * scaleBytes + 5,
        // within the 16 spare bytes. Change the offsets here, in the two putScale calls and in m
        // together.
        storage.resize(packedBytes + 2 * scaleBytes + 16);
        std::byte* base = storage.data() + 1;  // unaligned
        for (std::size_t i = 0; i < packedBytes; ++i) base[i] = static_cast<std::byte>(rng());
        std::uniform_real_distribution<float> mag(0.001f, 0.05f);
        // One scale and one bias per group, row by row: group g of row r is element r * groups +
        // g. cols must be a multiple of group, or the last columns would have no scale.
        for (int64_t i = 0; i < rows * groups; ++i) {
            const float s = mag(rng);
            const bool negative = rng() & 1;
            const float top = std::uniform_real_distribution<float>(-0.2f, 0.2f)(rng);
            putScale(scaleType, negative ? -s : s, base + packedBytes + 1 + i * ss);
            putScale(scaleType, top, base + packedBytes + 1 + scaleBytes + 3 + i * ss);
        }
        m.packed = base;
        m.scales = base + packedBytes + 1;
        m.biases = base + packedBytes + 1 + scaleBytes + 3;
        m.scaleType = scaleType;
        m.bits = bits;
        m.groupSize = group;
        m.rows = rows;
        m.cols = cols;
    }
};

// Returns one value more than asked for, so that callers can pass data() + 1: the n values then
// start 4 bytes past the allocation's own alignment, where aligned vector loads would fault.
std::vector<float> randomX(int64_t n, std::mt19937& rng) {
    std::normal_distribution<float> d(0.f, 1.f);
    std::vector<float> x(static_cast<std::size_t>(n) + 1);
    for (auto& v : x) v = d(rng);
    return x;
}

// Rounding differs with the order of the sums: tolerate a small part of sum |x * w|. The integer
// kernels also round x to steps of max |x| / levels per span of columns, each element by at most half
// a step; the error that reaches y is that times |w - bias| = |scale * q| (the bias term uses exact
// sums of x). Int16 steps over each group. sgemm (8 bits) is exact, as are targets without the
// integer kernels.
void expectClose(const QuantMatrix& w, const float* x, int64_t n, const float* got, const float* want,
                 const std::string& label) {
    // Steps are taken per group, so span and group coincide and c / w.groupSize below equals s.
    // The allowance is applied to all bit widths, also where the kernel is exact and would need
    // only the first term.
    const int64_t span = w.groupSize;
    constexpr double levels = 32767;
    const int64_t groups = w.cols / w.groupSize;
    std::vector<float> row(static_cast<std::size_t>(w.cols));
    for (int64_t r = 0; r < w.rows; ++r) {
        // The reference's weights, scale * code + bias, serve only to size the tolerance; the
        // expected products come from the caller in want.
        ref::qdequantRow(w, r, row.data());
        for (int64_t t = 0; t < n; ++t) {
            const float* xt = x + t * w.cols;
            double mag = 0, rounding = 0;
            for (int64_t s = 0; s < w.cols / span; ++s) {
                double maxAbs = 0, qAbs = 0;
                for (int64_t c = s * span; c < (s + 1) * span; ++c) {
                    const float bias = loadFloat(
                        w.scaleType, w.biases + (r * groups + c / w.groupSize) * dtypeSize(w.scaleType));
                    mag += std::fabs(xt[c] * row[c]);
                    maxAbs = std::max<double>(maxAbs, std::fabs(xt[c]));
                    // Taking the bias off leaves |scale * code|, the part of the weight that
                    // multiplies the rounded x.
                    qAbs += std::fabs(row[c] - bias);
                }
                // Half a step times the summed |scale * code|. With max |x| of 3.2767 the step is
                // 1e-4, so a group whose weights sum to 10 may add 5e-4 to the error.
                rounding += 0.5 * maxAbs / levels * qAbs;
            }
            // Outputs are stored token by token, w.rows values each. The 1e-6 keeps the bound
            // above zero where x or the weights vanish.
            ASSERT_NEAR(got[t * w.rows + r], want[t * w.rows + r], 2e-5 * mag + rounding + 1e-6)
                << label << " token " << t << " row " << r;
        }
    }
}

class EachTarget : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so the last target or a disabled extension set doesn't
    // leak into the tests that follow.
    void TearDown() override {
        cpu::setWithoutExtensions(false);
        cpu::setTarget(std::nullopt);
    }
    // Each target with the processor's VNNI and BF16, then without them where that changes what runs.
    template <class F>
    void forEachTarget(F f) {
        const auto targets = cpu::available();
        ASSERT_FALSE(targets.empty());
        std::set<std::string> kernels;
        // The loop relies on f returning normally. A fatal assertion inside f leaves only f, so
        // the remaining targets still run and report their own failures.
        for (cpu::Target t : targets) {
            cpu::setTarget(t);
            kernels.insert(simdTargetName());
            // Kept as a string of its own, because describe() is asked again below with the
            // extensions off and the two texts are compared.
            const std::string full(cpu::describe());
            f(full);
            cpu::setWithoutExtensions(true);
            if (std::string(cpu::describe()) != full) f(std::string(cpu::describe()) + " without extensions");
            // Must come before the next setTarget, or the next target's first pass would run
            // without its extensions and its second pass would look like a repeat.
            cpu::setWithoutExtensions(false);
        }
        EXPECT_EQ(kernels.size(), targets.size());  // each target really ran a kernel of its own
    }
};

}  // namespace

TEST_F(EachTarget, QuantisedProductsMatchTheScalarReference) {
    // The generator is shared by the targets and goes on from one to the next, so they see
    // different matrices. The seed is fixed, so a machine with the same targets repeats the same
    // run.
    std::mt19937 rng(7);
    ThreadPool pool(3);
    struct Case {
        int bits, group;
        DType scale;
        int64_t rows, cols;
    };
    const Case cases[] = {
        {4, 64, DType::BF16, 37, 256}, {4, 32, DType::F16, 19, 96},  {4, 128, DType::F32, 5, 384},
        {8, 64, DType::BF16, 23, 192}, {8, 32, DType::F32, 9, 64},   {8, 128, DType::F16, 41, 256},
        {2, 64, DType::BF16, 7, 128},  {3, 32, DType::BF16, 6, 96},  {6, 64, DType::F16, 5, 128},
        // More groups than the kernels convert at once, with a remainder not a multiple of a vector.
        {4, 32, DType::BF16, 5, 2176}, {8, 32, DType::F32, 3, 2240},
    };
    forEachTarget([&](const std::string& target) {
        for (const auto& c : cases) {
            QuantFixture f(c.bits, c.group, c.scale, c.rows, c.cols, rng);
            // The decode kernel (passes of up to 4 tokens); from 8 tokens the many-token kernel (4 bits),
            // with partial tiles of tokens; from 32 sgemm blocks (other widths).
            for (int64_t n : {1, 2, 3, 7, 8, 13, 31, 40, 75}) {
                // Unaligned activations as well.
                auto xs = randomX(n * c.cols, rng);
                const float* x = xs.data() + 1;
                std::vector<float> want(n * c.rows), got(n * c.rows, NAN), gotSerial(n * c.rows, NAN);
                ref::qmatmul(f.m, x, n, want.data());
                // Once split over the pool and once on the calling thread, both against the same
                // reference. A fault in dividing the work shows in the first alone, a fault in the
                // kernel in both.
                qmatmul(f.m, x, n, got.data(), &pool);
                qmatmul(f.m, x, n, gotSerial.data(), nullptr);
                const std::string label = target + " bits " + std::to_string(c.bits) + " group " +
                                          std::to_string(c.group) + " " + std::string(dtypeName(c.scale)) +
                                          " n " + std::to_string(n);
                expectClose(f.m, x, n, got.data(), want.data(), label);
                expectClose(f.m, x, n, gotSerial.data(), want.data(), label + " serial");
            }
            std::vector<float> want(c.cols), got(c.cols);
            // The last row lies at the highest offsets, so a wrong row stride shows here. No sums
            // are reordered when a row is expanded, hence the exact comparison below.
            const int64_t row = c.rows - 1;
            ref::qdequantRow(f.m, row, want.data());
            qdequantRow(f.m, row, got.data());
            EXPECT_EQ(got, want);
        }
    });
}

// The many-token product with 4-bit weights, written plainly: x of each token rounded to int16 per
// group (step max |x| / 32767, to nearest), times scale * code, plus bias times the exact sum of x
// over the group.
std::vector<double> int16RoundedProduct(const QuantMatrix& w, const float* x, int64_t n, std::vector<double>* magnitude) {
    const int64_t span = w.groupSize, groups = w.cols / w.groupSize;
    std::vector<double> y(static_cast<std::size_t>(n * w.rows));
    magnitude->assign(y.size(), 0.0);
    std::vector<float> row(static_cast<std::size_t>(w.cols)), xr(static_cast<std::size_t>(w.cols));
    for (int64_t t = 0; t < n; ++t) {
        const float* xt = x + t * w.cols;
        for (int64_t s = 0; s < w.cols / span; ++s) {
            float maxAbs = 0;
            for (int64_t c = s * span; c < (s + 1) * span; ++c) maxAbs = std::max(maxAbs, std::fabs(xt[c]));
            // A group of zeros has step 0; inv is then set to 0 rather than 1 / 0, which would
            // turn the products into NaN.
            const float step = maxAbs / 32767.0f, inv = step > 0 ? 1.0f / step : 0.0f;
            // With max |x| of 40 the step is about 0.0012207, so 1.0 becomes 819 steps and comes
            // back as about 0.99979. Small values that share a group with a large one lose the
            // most.
            for (int64_t c = s * span; c < (s + 1) * span; ++c) xr[c] = step * std::nearbyint(xt[c] * inv);
        }
        for (int64_t r = 0; r < w.rows; ++r) {
            ref::qdequantRow(w, r, row.data());
            double acc = 0, mag = 0;
            for (int64_t g = 0; g < groups; ++g) {
                const double bias = loadFloat(w.scaleType, w.biases + (r * groups + g) * dtypeSize(w.scaleType));
                double sum = 0;
                for (int64_t c = g * w.groupSize; c < (g + 1) * w.groupSize; ++c) {
                    // row[c] - bias is scale * code, the part that meets the rounded x. The bias
                    // part is added below from the unrounded sum; using xr there would give a
                    // different result from the kernel's.
                    acc += (row[c] - bias) * xr[c];
                    mag += std::fabs((row[c] - bias) * xr[c]);
                    sum += xt[c];
                }
                acc += bias * sum;
                // Magnitudes are summed without cancellation, so the caller's tolerance stays
                // meaningful where acc itself is close to zero.
                mag += std::fabs(bias * sum);
            }
            y[t * w.rows + r] = acc;
            (*magnitude)[t * w.rows + r] = mag;
        }
    }
    return y;
}

TEST_F(EachTarget, ManyTokenProductsRoundXAsTheScalarReferenceDoes) {
    std::mt19937 rng(13);
    ThreadPool pool(3);
    struct Case {
        int group;
        DType scale;
        int64_t rows, cols;
    };
    // Partial tiles of rows and tokens, groups of 32 to 128, up to two production calls' tokens.
    const Case cases[] = {{64, DType::BF16, 37, 256}, {32, DType::F16, 19, 96}, {128, DType::F32, 6, 384}, {64, DType::BF16, 64, 1024}};
    // Counts the products really computed, so that a machine whose targets all decline is reported
    // as skipped and not as passed.
    int ran = 0;
    forEachTarget([&](const std::string& target) {
        for (const auto& c : cases) {
            QuantFixture f(4, c.group, c.scale, c.rows, c.cols, rng);
            for (int64_t n : {32, 45, 130}) {
                auto xs = randomX(n * c.cols, rng);
                const float* x = xs.data() + 1;
                // A token of zeros, and columns far larger than the rest (their group's step grows).
                std::fill(xs.begin() + 1, xs.begin() + 1 + c.cols, 0.0f);
                // Token 1, column 5; the leading 1 skips the spare element of randomX. The value
                // raises the step of its own group to 40 / 32767 and must leave the other groups'
                // steps alone.
                xs[1 + c.cols + 5] = 40.0f;
                std::vector<float> got(n * c.rows, NAN);
                float* ys = got.data();
                // Returns false where the current target has no such kernel. It takes arrays of
                // matrices and outputs; here each holds one entry.
                if (!simd::qmatmulMany(&f.m, 1, x, n, &ys, &pool)) continue;
                ++ran;
                std::vector<double> magnitude;
                const auto want = int16RoundedProduct(f.m, x, n, &magnitude);
                // No allowance for the rounding of x, unlike expectClose: the reference rounds x
                // the same way, so only the order of the float sums may differ. A kernel that
                // chose its steps differently would fail.
                for (std::size_t i = 0; i < want.size(); ++i)
                    ASSERT_NEAR(got[i], want[i], 1e-5 * magnitude[i] + 1e-6)
                        << target << " group " << c.group << " n " << n << " token " << i / c.rows << " row " << i % c.rows;
            }
        }
    });
    if (ran == 0) GTEST_SKIP() << "no target here has the many-token kernel";
}

// Products that share x give what each matrix gives alone: one quantisation of x and one job over
// all rows must not change a row's result, whatever the path (the fused one, or separate products
// when layouts differ or there are many tokens). A decode plan gives the same for one token, run
// after run with new x, with ranges computed again at once by idle threads, or with no pool.
TEST_F(EachTarget, SharedProductsEqualSeparateOnes) {
    std::mt19937 rng(13);
    ThreadPool pool(3), repeating(4);
    repeating.setRepeatAfter(std::chrono::microseconds(0));
    struct Layout {
        int bits, group;
        DType scale;
        int64_t rows;
    };
    struct Case {
        int64_t cols;
        std::vector<Layout> matrices;
    };
    const std::vector<Case> cases = {
        {256, {{4, 64, DType::BF16, 37}, {4, 64, DType::BF16, 8}, {4, 64, DType::BF16, 9}}},
        {96, {{8, 32, DType::F16, 5}, {8, 32, DType::F16, 19}}},
        {128, {{4, 64, DType::F32, 1}, {4, 64, DType::F32, 0}, {4, 64, DType::F32, 6}}},
        {128, {{4, 64, DType::BF16, 7}, {8, 64, DType::BF16, 6}}},   // layouts differ
        {128, {{4, 64, DType::BF16, 7}, {4, 32, DType::BF16, 6}}},
        {96, {{3, 32, DType::BF16, 5}, {3, 32, DType::BF16, 4}}},    // no vector kernel
    };
    forEachTarget([&](const std::string& target) {
        for (std::size_t ci = 0; ci < cases.size(); ++ci) {
            const Case& c = cases[ci];
            // Owns the bytes behind the matrices in ws, so it must outlive ws's use and the plan
            // below. The case with 0 rows checks that an empty matrix among others disturbs
            // neither neighbour.
            std::vector<QuantFixture> fs;
            std::vector<QuantMatrix> ws;
            for (const Layout& l : c.matrices) fs.emplace_back(l.bits, l.group, l.scale, l.rows, c.cols, rng);
            for (const auto& f : fs) ws.push_back(f.m);
            for (int64_t n : {1, 3, 5, 9, 40}) {
                auto xs = randomX(n * c.cols, rng);
                std::vector<std::vector<float>> want, got;
                std::vector<float*> ys;
                for (const auto& w : ws) {
                    want.emplace_back(static_cast<std::size_t>(n * w.rows));
                    got.emplace_back(static_cast<std::size_t>(n * w.rows), NAN);
                    qmatmul(w, xs.data() + 1, n, want.back().data(), &pool);
                }
                for (auto& g : got) ys.push_back(g.data());
                qmatmulShared(ws.data(), static_cast<int>(ws.size()), xs.data() + 1, n, ys.data(), &pool);
                for (std::size_t i = 0; i < ws.size(); ++i)
                    EXPECT_EQ(got[i], want[i]) << target << " case " << ci << " matrix " << i << " n " << n;
            }
            // Built once and run twenty times with new x, so anything kept from an earlier run
            // would show as a wrong result.
            DecodePlan plan(ws);
            for (int run = 0; run < 20; ++run) {
                std::vector<std::vector<float>> got;
                std::vector<float*> ys;
                for (const auto& w : ws) got.emplace_back(static_cast<std::size_t>(w.rows), NAN);
                for (auto& g : got) ys.push_back(g.data());
                auto x = randomX(c.cols, rng);
                // Runs 4, 9, 14 and 19 have no pool; the others use the one whose repeat delay is
                // zero. Mixing them on one plan checks that a serial run leaves nothing behind
                // that upsets the next threaded one.
                plan.run(x.data() + 1, ys.data(), run % 5 == 4 ? nullptr : &repeating);
                for (std::size_t i = 0; i < ws.size(); ++i) {
                    std::vector<float> want(static_cast<std::size_t>(ws[i].rows));
                    qmatmul(ws[i], x.data() + 1, 1, want.data(), &pool);
                    ASSERT_EQ(got[i], want) << target << " case " << ci << " matrix " << i << " run " << run;
                }
            }
        }
    });
}

TEST_F(EachTarget, DenseProductsMatchTheScalarReference) {
    std::mt19937 rng(11);
    ThreadPool pool(3);
    forEachTarget([&](const std::string& target) {
        for (DType type : {DType::F32, DType::F16, DType::BF16}) {
            const int64_t rows = 29, cols = 70;
            // Sized for F32, the widest type, plus the 3 bytes of offset; the two half types fill
            // about half of it.
            std::vector<std::byte> storage(rows * cols * 4 + 8);
            std::normal_distribution<float> d(0.f, 0.1f);
            for (int64_t i = 0; i < rows * cols; ++i)
                putScale(type, d(rng), storage.data() + 3 + i * dtypeSize(type));
            const DenseMatrix w{storage.data() + 3, type, rows, cols};
            for (int64_t n : {1, 14, 33, 260}) {  // direct kernel, then sgemm blocks
                auto xs = randomX(n * cols, rng);
                std::vector<float> want(n * rows), got(n * rows, NAN);
                ref::matmul(w, xs.data() + 1, n, want.data());
                matmul(w, xs.data() + 1, n, got.data(), &pool);
                for (std::size_t i = 0; i < want.size(); ++i)
                    ASSERT_NEAR(got[i], want[i], 1e-4f * (1 + std::fabs(want[i])))
                        << target << " " << dtypeName(type) << " n " << n << " at " << i;
            }
        }
        // Conversion of odd lengths at odd addresses.
        std::vector<std::byte> raw(2 * 37 + 1);
        for (auto& b : raw) b = static_cast<std::byte>(rng());
        for (DType type : {DType::F16, DType::BF16}) {
            std::vector<float> want(37), got(37);
            ref::toFloat(type, raw.data() + 1, want.data(), 37);
            toFloat(type, raw.data() + 1, got.data(), 37);
            for (int i = 0; i < 37; ++i)
                if (!std::isnan(want[i])) {
                    EXPECT_EQ(got[i], want[i]) << target << " " << dtypeName(type) << " " << i;
                }
        }
    });
}

TEST(Kernels, HalfConversionCoversSubnormalsAndSpecials) {
    struct Case {
        uint16_t bits;
        float value;
    };
    // Worked from the format: 0x0001 is the smallest subnormal, 2^-24; 0x03ff is the largest, 1023
    // * 2^-24; 0x7bff is the largest finite value, (2 - 2^-10) * 2^15 = 65504.
    for (const auto& c : std::vector<Case>{{0x3c00, 1.f},
                                           {0xc000, -2.f},
                                           {0x0001, 5.9604645e-8f},
                                           {0x03ff, 6.097555e-5f},
                                           {0x7bff, 65504.f},
                                           {0x7c00, INFINITY},
                                           {0x8000, -0.f}}) {
        std::byte b[2];
        std::memcpy(b, &c.bits, 2);
        EXPECT_EQ(loadFloat(DType::F16, b), c.value) << std::hex << c.bits;
    }
    // The type is refused even with a count of 0 and null pointers, so the check may not depend on
    // there being elements to convert.
    EXPECT_THROW(toFloat(DType::I32, nullptr, nullptr, 0), std::invalid_argument);
}

TEST(Kernels, QuantMatrixFromFilesNamesTheTensorThatDoesNotFit) {
    using orvella::testing::TensorSpec;
    orvella::testing::TempDir dir;
    // 4 rows of 16 words: at 4 bits a word holds 8 codes, giving 128 columns. Groups of 64 make 2
    // per row, hence scales and biases of 4 x 2 two-byte values.
    std::vector<uint8_t> words(4 * 16 * 4, 0x11), halves(2 * 4 * 2, 0);
    auto write = [&](const std::string& weightType, std::vector<int64_t> scaleShape, const std::string& biasType) {
        orvella::testing::writeBytes(dir.path() / "model.safetensors",
                                     orvella::testing::safetensorsBytes(
                                         {{"p.weight", weightType, {4, 16}, words},
                                          {"p.scales", "BF16", scaleShape, halves},
                                          {"p.biases", biasType, scaleShape, halves}}));
        return TensorStore::openFolder(dir.path());
    };
    auto store = write("U32", {4, 2}, "BF16");
    const QuantMatrix m = quantMatrix(store, "p", 4, 128, 4, 64);
    EXPECT_EQ(m.rowBytes(), 64u);
    EXPECT_EQ(m.scaleType, DType::BF16);
    std::vector<float> row(128);
    qdequantRow(m, 3, row.data());
    // Scale and bias are both zero, so each code, here 1 from the 0x11 bytes, expands to 0.
    EXPECT_EQ(row[0], 0.f);

    // Passes only if f throws LoadError with the tensor's name in its message. Another exception
    // type isn't caught and fails the test.
    auto expectError = [](auto&& f, const std::string& what) {
        try {
            f();
            ADD_FAILURE() << what << ": accepted";
        } catch (const LoadError& e) {
            EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
        }
    };
    // Groups of 32 would need 4 scales per row where the file has 2, so the scales are blamed; 256
    // columns would need 32 words per row, so the weight is.
    expectError([&] { quantMatrix(store, "p", 4, 128, 4, 32); }, "p.scales");
    expectError([&] { quantMatrix(store, "p", 4, 256, 4, 64); }, "p.weight");
    expectError([&] { quantMatrix(store, "q", 4, 128, 4, 64); }, "q.weight");
    auto badWeight = write("I32", {4, 2}, "BF16");
    expectError([&] { quantMatrix(badWeight, "p", 4, 128, 4, 64); }, "p.weight");
    auto badBias = write("U32", {4, 2}, "F16");
    expectError([&] { quantMatrix(badBias, "p", 4, 128, 4, 64); }, "p.biases");
    // Shape 4 x 16 matches the file, so the refusal comes from the type: packed U32 words aren't
    // dense weights.
    expectError([&] { denseMatrix(store, "p.weight", 4, 16); }, "p.weight");
}

TEST(Kernels, ScratchCacheKeepsAtMostTheLimit) {
    // The limit outlives this test, so the old value is kept and set again at the end.
    const std::size_t before = scratchMemoryLimit();
    setScratchMemoryLimit(0);  // start empty
    setScratchMemoryLimit(1 << 20);
    {
        // Two buffers of 700 KiB make 1400 KiB, over the limit of 1024 KiB, so at most one of them
        // may stay cached after the block.
        ScratchBuffer a(700 << 10), b(700 << 10);
        a.as<char>()[0] = b.as<char>()[0] = 1;
    }
    EXPECT_LE(scratchMemoryCached(), std::size_t{1} << 20);
    EXPECT_GT(scratchMemoryCached(), 0u);
    {
        // The cached 700 KiB buffer is large enough for 600 KiB. While it is lent out it no longer
        // counts as cached, which is why the count drops to 0.
        ScratchBuffer reused(600 << 10);  // served from the cache
        EXPECT_GE(reused.size(), std::size_t{600} << 10);
        EXPECT_EQ(scratchMemoryCached(), 0u);
    }
    // Lowering the limit must free what is already cached at once, not just at the next release.
    setScratchMemoryLimit(0);
    EXPECT_EQ(scratchMemoryCached(), 0u);
    setScratchMemoryLimit(before);
}
