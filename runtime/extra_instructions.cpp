// ll, sc, the unaligned VFPU quad transfers and the rare VFPU operations, shared
// by translated code (host entry 10) and the interpreter.

#include "runtime/extra_instructions.h"

#include <atomic>
#include <bit>
#include <cstdio>
#include <string>

#include "runtime/decoder.h"
#include "runtime/error.h"
#include "runtime/interpreter_memory.h"
#include "runtime/runtime.h"

namespace corvane {

namespace {

std::atomic<uint32_t> g_first_use{0};

enum ExtraClass : uint8_t {
    kLl = 1, kSc = 2, kLvlQ = 3, kLvrQ = 4, kSvlQ = 5, kSvrQ = 6,
    kVrnds = 10, kVmfvc = 20, kVmtvc = 21,
};

// Element index of lane i of the quad register named by bits 16..20 and bit 0.
unsigned quad_lane(uint32_t word, unsigned lane) {
    const uint32_t reg = ((word >> 16) & 0x1F) | ((word & 1) << 5);
    const unsigned matrix = (reg >> 2) & 7;
    const unsigned index = reg & 3;
    if (reg & 0x20) return matrix * 16 + lane * 4 + index;  // a row: lane i in column i
    return matrix * 16 + index * 4 + lane;                  // a column: lane i in row i
}

// Element index of a single register.
unsigned single_register(uint32_t reg) { return ((reg & 0x1F) << 2) | ((reg >> 5) & 3); }

uint32_t signed_imm(uint32_t word) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(word & 0xFFFF))); }

void note_first_use(uint8_t cls, uint32_t pc, uint32_t word) {
    const uint32_t bit = 1u << (cls & 31);
    if (g_first_use.fetch_or(bit, std::memory_order_relaxed) & bit) return;
    const std::string_view name = kExtraInstructionNames[cls];
    std::fprintf(stderr,
                 "[instruction] first use of %.*s (0x%08X) at 0x%08X: UNVERIFIED, not yet exercised by "
                 "a real game; check the result and update docs/INSTRUCTION_COVERAGE.md\n",
                 static_cast<int>(name.size()), name.data(), word, pc);
    std::fflush(stderr);
}

void quad_transfer(Runtime& runtime, AllegrexContext& ctx, uint8_t cls, uint32_t word) {
    const AotFastView& view = runtime.view;
    const uint32_t a = ctx.gpr[(word >> 21) & 31] + (signed_imm(word) & ~3u);
    const unsigned k = (a >> 2) & 3;
    uint32_t lanes[4];
    for (unsigned i = 0; i < 4; ++i) lanes[i] = std::bit_cast<uint32_t>(ctx.vfpu[quad_lane(word, i)]);
    switch (cls) {
    case kLvlQ:
        for (unsigned i = 0; i <= k; ++i) lanes[3 - i] = guest_access::load32(view, a - 4 * i);
        break;
    case kLvrQ:
        for (unsigned i = 0; i <= 3 - k; ++i) lanes[i] = guest_access::load32(view, a + 4 * i);
        break;
    case kSvlQ:
        for (unsigned i = 0; i <= k; ++i) guest_access::store32(view, a - 4 * i, lanes[3 - i]);
        return;
    default:  // svr.q
        for (unsigned i = 0; i <= 3 - k; ++i) guest_access::store32(view, a + 4 * i, lanes[i]);
        return;
    }
    // Loads write back only after every word arrived, so a failing load changes nothing.
    for (unsigned i = 0; i < 4; ++i) ctx.vfpu[quad_lane(word, i)] = std::bit_cast<float>(lanes[i]);
}

// vrnds: the seed is the single register vd through the source prefix's lane-0 rule.
void seed_random(AllegrexContext& ctx, uint32_t word) {
    uint32_t x = std::bit_cast<uint32_t>(ctx.vfpu[single_register(word & 0x7F)]);
    const uint32_t prefix = ctx.source_prefix();
    if (prefix != 0xE4) {
        static constexpr uint32_t kConstants[8] = {0x00000000, 0x3F800000, 0x40000000, 0x3F000000,
                                                   0x40400000, 0x3EAAAAAB, 0x3E800000, 0x3E2AAAAB};
        if (prefix & (1u << 12)) {
            x = kConstants[(prefix & 3) + 4 * ((prefix >> 8) & 1)];
        } else {
            if ((prefix & 3) != 0) x = 0;
            if (prefix & (1u << 8)) x &= 0x7FFFFFFF;
        }
        if (prefix & (1u << 16)) x ^= 0x80000000;
    }
    uint32_t* state = ctx.random_state();
    state[0] = x ^ 0x9E3779B9u;
    state[1] = x * 0x85EBCA6Bu + 0x243F6A88u;
    state[2] = ~x;
    state[3] = x + 0xB7E15162u;
    ctx.source_prefix() = 0xE4;
    ctx.target_prefix() = 0xE4;
    ctx.destination_prefix() = 0;
}

}  // namespace

uint32_t extra_instructions_used() { return g_first_use.load(std::memory_order_relaxed); }

bool try_execute_extra_instruction(Runtime& runtime, AllegrexContext& ctx, uint32_t pc, uint32_t word) {
    const uint8_t cls = classify_extra_instruction(word);
    if (cls == 0) throw Error("execute_extra_instruction: not an extra instruction");
    note_first_use(cls, pc, word);

    const uint32_t rs = (word >> 21) & 31;
    const uint32_t rt = (word >> 16) & 31;
    switch (cls) {
    case kLl: {
        const uint32_t value = guest_access::load32(runtime.view, ctx.gpr[rs] + signed_imm(word));
        if (rt != 0) ctx.gpr[rt] = value;
        return true;
    }
    case kSc:
        // No link state is kept: the store always succeeds.
        guest_access::store32(runtime.view, ctx.gpr[rs] + signed_imm(word), ctx.gpr[rt]);
        if (rt != 0) ctx.gpr[rt] = 1;
        return true;
    case kLvlQ:
    case kLvrQ:
    case kSvlQ:
    case kSvrQ:
        quad_transfer(runtime, ctx, cls, word);
        return true;
    case kVrnds:
        seed_random(ctx, word);
        return true;
    case kVmfvc: {
        const uint32_t r = (word >> 8) & 0x7F;
        ctx.vfpu[single_register(word & 0x7F)] = std::bit_cast<float>(r <= 15 ? ctx.vfpu_control[r] : 0u);
        return true;
    }
    case kVmtvc: {
        const uint32_t r = word & 0x7F;
        if (r <= 15) ctx.vfpu_control[r] = std::bit_cast<uint32_t>(ctx.vfpu[single_register((word >> 8) & 0x7F)]);
        return true;
    }
    default:
        // The prefixed VFPU operations need the VFPU operand functions, which
        // this runtime does not carry yet.
        runtime.unsupported(pc, word, std::string(kExtraInstructionNames[cls]) + " not interpreted");
        return false;
    }
}

void execute_extra_instruction(Runtime& runtime, AllegrexContext& ctx, uint32_t pc, uint32_t word) {
    try_execute_extra_instruction(runtime, ctx, pc, word);
}

}  // namespace corvane
