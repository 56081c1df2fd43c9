// Small AVX2 pieces shared by the kernels' translation units, compiled once per instruction set
// (included after <hwy/highway.h> by a file that Highway builds for each target).
#if defined(ORVELLA_RT_KERNELS_AVX2_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORVELLA_RT_KERNELS_AVX2_INL_H_
#undef ORVELLA_RT_KERNELS_AVX2_INL_H_
#else
#define ORVELLA_RT_KERNELS_AVX2_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orvella::rt::simd {
namespace HWY_NAMESPACE {

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
// The int16 sums of four rows' products side by side, [r0 r0 r1 r1 r2 r2 r3 r3] per 128-bit half
// (a lane adds four of each row's lanes). Unpacks, not hadd: hadd takes two cycles of the one port
// the products also need.
HWY_INLINE __m256i SumRows4(const __m256i* p) {
    const __m256i s01 = _mm256_add_epi16(_mm256_unpacklo_epi32(p[0], p[1]), _mm256_unpackhi_epi32(p[0], p[1]));
    const __m256i s23 = _mm256_add_epi16(_mm256_unpacklo_epi32(p[2], p[3]), _mm256_unpackhi_epi32(p[2], p[3]));
    return _mm256_add_epi16(_mm256_unpacklo_epi64(s01, s23), _mm256_unpackhi_epi64(s01, s23));
}
#endif

}  // namespace HWY_NAMESPACE
}  // namespace orvella::rt::simd
HWY_AFTER_NAMESPACE();

#endif  // per-target include guard
