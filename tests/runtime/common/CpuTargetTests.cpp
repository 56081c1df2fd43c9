#include "CpuTarget.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Kernels.h"

namespace orvella::rt {
namespace {

// What Highway calls the target each of ours maps to.
std::string highwayName(cpu::Target t) {
    switch (t) {
        case cpu::Target::AVX512: return "AVX3";
        case cpu::Target::AVX2: return "AVX2";
        case cpu::Target::SSE4: return "SSE4";
        case cpu::Target::NEON: return "NEON";
        case cpu::Target::Scalar: return "SCALAR";
    }
    return "?";
}

TEST(CpuTarget, NamesParseBack) {
    for (auto t : {cpu::Target::Scalar, cpu::Target::SSE4, cpu::Target::AVX2, cpu::Target::AVX512, cpu::Target::NEON})
        EXPECT_EQ(cpu::parse(cpu::name(t)), t);
    EXPECT_EQ(cpu::parse("AVX2"), std::nullopt);
    EXPECT_EQ(cpu::parse(""), std::nullopt);
}

// Each target the processor has can be chosen, takes Highway with it, and switches off every
// extension above it.
TEST(CpuTarget, EachAvailableTargetRulesHighwayAndTheExtensions) {
    const auto targets = cpu::available();
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets.back(), cpu::Target::Scalar);
    for (cpu::Target t : targets) {
        SCOPED_TRACE(cpu::name(t));
        cpu::setTarget(t);
        EXPECT_EQ(cpu::active(), t);
        EXPECT_EQ(simdTargetName(), highwayName(t));
        const cpu::Features f = cpu::usable();
        EXPECT_EQ(f.avx512, t == cpu::Target::AVX512);
        EXPECT_EQ(f.avx2, t == cpu::Target::AVX512 || t == cpu::Target::AVX2);
        if (t != cpu::Target::AVX512) {
            EXPECT_FALSE(f.avx512Vnni || f.avx512Bf16);
        }
        if (t == cpu::Target::Scalar) {
            EXPECT_FALSE(f.sse4 || f.avxVnni || f.neon);
        }
        EXPECT_EQ(std::string(cpu::describe()).rfind(cpu::name(t), 0), 0u);
    }
    cpu::setTarget(std::nullopt);
    EXPECT_EQ(cpu::active(), targets.front());
}

// The environment caps the first choice of a fresh process; a name it does not know is ignored.
TEST(CpuTargetDeathTest, EnvironmentCapsAFreshProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const cpu::Target best = cpu::available().front();
    const auto runWith = [](const char* value) {
        setenv("ORVELLA_CPU_TARGET", value, 1);
        std::exit(static_cast<int>(cpu::active()));
    };
    EXPECT_EXIT(runWith("scalar"), testing::ExitedWithCode(static_cast<int>(cpu::Target::Scalar)), "");
    EXPECT_EXIT(runWith("no-such-target"), testing::ExitedWithCode(static_cast<int>(best)), "");
    unsetenv("ORVELLA_CPU_TARGET");
}

}  // namespace
}  // namespace orvella::rt
