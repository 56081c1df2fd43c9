#pragma once
// The one place the runtimes choose their instruction set. Every SIMD path, Highway's and the
// hand-written ones alike, asks `active()` or `usable()` which code to run, so a cap set here
// (the ORVELLA_CPU_TARGET environment variable, or `setTarget` in tests and benchmarks) holds for
// all of them at once.
#include <optional>
#include <string_view>
#include <vector>

namespace orvella::rt::cpu {

// From least to most capable on each architecture. On x86-64: Scalar < SSE4 < AVX2 < AVX512;
// on arm64: Scalar < NEON.
enum class Target { Scalar, SSE4, AVX2, AVX512, NEON };

// What the processor reports, whatever the cap.
struct Features {
    bool sse4 = false;        // SSE4.1, SSE4.2, SSSE3
    bool avx2 = false;        // AVX2 with FMA and F16C
    bool avxVnni = false;     // VEX-encoded vpdpbusd / vpdpwssd (on AVX2 width)
    bool avx512 = false;      // AVX-512 F, BW, DQ, VL
    bool avx512Vnni = false;  // AVX512-VNNI
    bool avx512Bf16 = false;  // AVX512-BF16 (vdpbf16ps)
    bool neon = false;
};

const Features& detected();

// The targets this processor can run, best first (always ends with Scalar).
std::vector<Target> available();

// The target in force: the best available, lowered to ORVELLA_CPU_TARGET when that is set (read
// once, on first use) and to `setTarget`'s when a test or benchmark set one.
Target active();

// detected() with everything above the active target switched off: VNNI and BF16 only at
// AVX512 (AVX-VNNI at AVX2 and above), nothing at Scalar.
Features usable();

// Run on `t` from now on (it must be in available()); nullopt returns to the environment's
// choice. Not for use while another thread runs a kernel.
void setTarget(std::optional<Target> t);

// Tests: while set, usable() reports the active target without VNNI and BF16, as on a processor that
// lacks them, so that the kernels' plain forms run here too. Not for use while a kernel runs.
void setWithoutExtensions(bool without);

const char* name(Target);  // "scalar", "sse4", "avx2", "avx512", "neon"
std::optional<Target> parse(std::string_view);  // the inverse of name(); nullopt for anything else

// A line for logs and benchmarks: the target and the extensions it uses, e.g. "avx512 (vnni, bf16)".
std::string_view describe();

}  // namespace orvella::rt::cpu
