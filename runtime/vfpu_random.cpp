// The VFPU xorshift128 generator.

#include "runtime/vfpu_random.h"

#include "runtime/vfpu_prefixes.h"
#include "runtime/vfpu_registers.h"

namespace corvane {

// Each step is only shifts and XORs, so an all-zero state would return 0 for ever; the seed is
// stored into the state before the step.
uint32_t vfpu_random_next(uint32_t state[4]) {
    if ((state[0] | state[1] | state[2] | state[3]) == 0)
        for (unsigned i = 0; i < 4; ++i) state[i] = kVfpuRandomSeed[i];
    // state = (w, z, y, x): x is the oldest word, w the newest.
    const uint32_t x = state[3];
    const uint32_t w = state[0];
    const uint32_t u = x ^ (x << 11);
    const uint32_t next = w ^ (w >> 19) ^ u ^ (u >> 8);
    // Words move from the oldest end, so each is copied before it is overwritten.
    state[3] = state[2];
    state[2] = state[1];
    state[1] = w;
    state[0] = next;
    return next;
}

void vfpu_vrnd(AllegrexContext& ctx, uint32_t vd, unsigned n, unsigned kind) {
    if (n > 4) n = 4;
    uint32_t state[4];
    for (unsigned i = 0; i < 4; ++i) state[i] = ctx.random_state()[i];
    float lanes[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (unsigned i = 0; i < n; ++i) {
        // Lanes draw in order, so n lanes advance the generator n steps.
        const uint32_t word = vfpu_random_next(state);
        uint32_t bits = word;
        // The low 23 bits become the fraction under a fixed exponent: word 0x00400000 gives
        // 0x3FC00000 (1.5) for vrndf1 and 0x40400000 (3.0) for vrndf2.
        if (kind == kVfpuRndf1) bits = 0x3F800000 | (word & 0x7FFFFF);
        else if (kind == kVfpuRndf2) bits = 0x40000000 | (word & 0x7FFFFF);
        lanes[i] = vfpu_float(bits);
    }
    for (unsigned i = 0; i < 4; ++i) ctx.random_state()[i] = state[i];
    write_vfpu_result(ctx, lanes, vd, n);
}

}  // namespace corvane
