#pragma once
// The VFPU random generator: xorshift128 over the context's four random-state
// words, so each guest thread has its own. All-zero state takes a fixed seed.

#include <cstdint>

#include "runtime/allegrex_context.h"

namespace corvane {

// The seed an all-zero state takes, as (w, z, y, x) = random_state[0..3].
inline constexpr uint32_t kVfpuRandomSeed[4] = {0x9E3779B9, 0x243F6A88, 0xB7E15162, 0x85EBCA6B};

// One step: the new word, which also becomes random_state[0].
uint32_t vfpu_random_next(uint32_t state[4]);

// kind: bits 16 to 20 of the word, 1 vrndi (words), 2 vrndf1 (floats in [1, 2)),
// 3 vrndf2 (floats in [2, 4)).
inline constexpr unsigned kVfpuRndi = 1, kVfpuRndf1 = 2, kVfpuRndf2 = 3;
void vfpu_vrnd(AllegrexContext& ctx, uint32_t vd, unsigned n, unsigned kind);

}  // namespace corvane
