#pragma once
// The host's fused multiply-add a x b + c with one rounding. Where the processor has the
// instruction it is one instruction inline; elsewhere it is the library's fmaf. Both give
// the one correctly rounded result, so which of them runs never changes a number; which
// NaN comes out of NaN operands is left to the callers' own rule.

#include <cmath>

namespace corvane {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__FMA__)
// Built for x86-64 processors without FMA: the instruction behind a check made once per
// process, written as asm so that the compiler needs no FMA code generation.
inline bool detect_host_fma() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx");
}
inline const bool kHostHasFma = detect_host_fma();

inline bool host_fma_is_instruction() { return kHostHasFma; }
// Only where host_fma_is_instruction() answers true.
inline float host_fma_instruction(float a, float b, float c) {
    asm("vfmadd231ss %[b], %[a], %[c]" : [c] "+x"(c) : [a] "x"(a), [b] "x"(b));
    return c;
}
#else
// Built with FMA code generation, or for another processor: the compiler's own fma.
inline bool host_fma_is_instruction() { return false; }
inline float host_fma_instruction(float a, float b, float c) { return std::fma(a, b, c); }
#endif

inline float host_fma(float a, float b, float c) {
    return host_fma_is_instruction() ? host_fma_instruction(a, b, c) : std::fma(a, b, c);
}

}  // namespace corvane
