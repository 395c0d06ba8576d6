#pragma once
// The x86-64 AVX2 target for the decoders' wide paths. Code under HALVARD_AVX2 runs only after
// a run-time check of the processor; every other build takes the portable code, and so does an
// x86-64 build with HALVARD_PORTABLE_ONLY defined (to test that code where it is not the default).

#if defined(__x86_64__) && defined(__GNUC__) && !defined(HALVARD_PORTABLE_ONLY)
#include <immintrin.h>

// Unaligned 256-bit accesses whole: the generic tuning would split each in two.
#define HALVARD_AVX2 __attribute__((target("avx2,fma,tune=haswell")))

namespace halvard::gpu {

inline bool have_avx2_fma() {
    static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return have;
}

}  // namespace halvard::gpu

#endif
