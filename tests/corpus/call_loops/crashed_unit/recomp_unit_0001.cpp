// A unit that g++ 12.2 at -O2 stops on with an internal compiler error (in
// compute_live_loop_exits): the last unit of call-loop program 15 of seed 0x6A11 (see
// gen_call_loop_program), whose main loop calls a function of the unit before. With
// -fno-tree-vrp g++ compiles it into a loop that never ends. Kept as the translator wrote it
// but for this heading; the build compiles it as every generated source, so that its line
// "[corpus] crashed_unit/recomp_unit_0001.cpp: the compiler failed on it at -O2; compiled
// again at -O1"
// shows where the compiler still crashes.

#include "corpus.h"

namespace corvane {

// Declared extern first because a const array at namespace scope would otherwise have internal
// linkage.
extern const uint16_t recomp_unit_0001_blocks[50];
// The context form, which takes the blocks the fast form cannot enter. Like the fast form it
// answers the next block, or 0 when the activation is over.
uint32_t recomp_unit_0001_context(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx, uint32_t b, uint32_t& redispatch, ::corvane::AotFastView& view);

// Indexed by word, (address - 0x08808000) / 4, and holds that index plus 1. The two zeros, at
// 0x088080B8 and 0x088080C0, mark words without a block, and the range checks on b turn a 0 away.
const uint16_t recomp_unit_0001_blocks[50] = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
    33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 0, 48,
    0, 50,
};

// Indexed by block number minus 1. The ones must match the case labels of the fast form (1, 10,
// 13, 16, 22, 26, 29, 31): a one without a case would reach default, which returns the same block,
// and the entry's loop would repeat it forever.
static const uint8_t recomp_unit_0001_labelled[50] = {
    1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// The list must name every guest register the fast form keeps in a local, and CG_RELOAD the same
// ones. A register left out would lose its new value on leaving or calling.
#define CG_FLUSH ctx.gpr[2] = r2; ctx.gpr[3] = r3; ctx.gpr[4] = r4; ctx.gpr[5] = r5; ctx.gpr[6] = r6; ctx.gpr[16] = r16; ctx.gpr[29] = r29; ctx.gpr[31] = r31;
#define CG_RELOAD r2 = ctx.gpr[2]; r3 = ctx.gpr[3]; r4 = ctx.gpr[4]; r5 = ctx.gpr[5]; r6 = ctx.gpr[6]; r16 = ctx.gpr[16]; r29 = ctx.gpr[29]; r31 = ctx.gpr[31];
// From here the callee owns the context. With live false, an exception out of the callee does not
// overwrite its registers with the stale locals.
#define CG_CALL_BEGIN CG_FLUSH live = false;
#define CG_CALL_END CG_RELOAD live = true;
#define CG_LEAVE goto leave;
// Gives up before the failed access and names its word for the context form to go on at. For
// 0x0880800C that is 0xC / 4 + 1 = block 4, plus the resume flag.
#define CG_SLOW(address) { b = ((address) - 0x08808000u) / 4u + 1u + cg::kResumeBlock; goto slow_leave; }

// The fast form: entered at a labelled block; answers 0 when the activation is over, or the
// unlabelled block the context form goes on at.
static uint32_t recomp_unit_0001_fast(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx, uint32_t b, uint32_t& redispatch, ::corvane::AotFastView& shared_view) {
    namespace cg = ::corvane::gen;
    const cg::LocalView view(shared_view);
    (void)view;
    (void)redispatch;
    uint32_t target = 0;
    (void)target;
    uint32_t r2 = ctx.gpr[2];
    uint32_t r3 = ctx.gpr[3];
    uint32_t r4 = ctx.gpr[4];
    uint32_t r5 = ctx.gpr[5];
    uint32_t r6 = ctx.gpr[6];
    uint32_t r16 = ctx.gpr[16];
    uint32_t r29 = ctx.gpr[29];
    uint32_t r31 = ctx.gpr[31];
    bool live = true;  // the locals hold the guest registers
    try {
dispatch:
    // Only places where control can arrive from outside have a case; the loop head b_0880801C is
    // reached by goto or by falling through.
    switch (b) {
    default:
        CG_FLUSH
        return b;
    case 1: b_08808000: { r29 = r29 + 0xFFFFFFE0u; }
    { r3 = 0u | 0u; }
    { r2 = 0u | 0u; }
    { { uint32_t o; if (cg::store_at(view.store_bound32, (r29 + 0x0000001Cu), o)) [[likely]] cg::set_ram32(view, o, r31); else CG_SLOW(0x0880800Cu) } }
    { { uint32_t o; if (cg::store_at(view.store_bound32, (r29 + 0x00000018u), o)) [[likely]] cg::set_ram32(view, o, r16); else CG_SLOW(0x08808010u) } }
    { r6 = 0u + 0x00000121u; }
    { r5 = r3 | 0u; }
    // The delay slot's move to r4 comes before the call. Block 158 is 0x274 / 4 + 1 in unit 0. If
    // the callee ends anywhere but at the return address, the plain return skips the flush, which
    // would put old locals over the callee's registers.
    b_0880801C: { r31 = 0x08808024u; r4 = r2 | 0u; CG_CALL_BEGIN if (cg::chain(runtime, ctx, 0x08804274u, 0u, recomp_unit_0000_entry, 158, shared_view) && ctx.pc == 0x08808024u) { CG_CALL_END goto b_08808024; } return 0u; }
    case 10: b_08808024: { r4 = r2 + 0x00000001u; }
    { r31 = 0x08808030u; r5 = 0u + 0x00000001u; CG_CALL_BEGIN if (cg::chain(runtime, ctx, 0x08804274u, 0u, recomp_unit_0000_entry, 158, shared_view) && ctx.pc == 0x08808030u) { CG_CALL_END goto b_08808030; } return 0u; }
    case 13: b_08808030: { r4 = r2 + 0x00000001u; }
    { r31 = 0x0880803Cu; r3 = r3 + 0x00000001u; CG_CALL_BEGIN if (cg::chain(runtime, ctx, 0x08804274u, 0u, recomp_unit_0000_entry, 158, shared_view) && ctx.pc == 0x0880803Cu) { CG_CALL_END goto b_0880803C; } return 0u; }
    // The comparison is made before the delay slot writes r5. r3 starts at 0 and gains 1 a pass,
    // so if the callees preserve r3 and r6 the loop ends after 0x121 = 289 passes.
    case 16: b_0880803C: { const bool taken = r3 != r6; r5 = r3 | 0u; if (taken) { goto b_0880801C; } goto b_08808044; }
    // Two words folded into one constant, hence the empty block below. The store after it sits in
    // the call's delay slot, so its slow exit names the call at 0x0880804C and not the slot
    // itself.
    b_08808044: { { const uint32_t sum4 = 0x08808150u; r4 = sum4; } }
    {}
    { r31 = 0x08808054u; { uint32_t o; if (cg::store_at(view.store_bound32, (r29 + 0x00000010u), o)) [[likely]] cg::set_ram32(view, o, r2); else CG_SLOW(0x0880804Cu) } CG_CALL_BEGIN if (cg::chain(runtime, ctx, 0x08804150u, 0u, recomp_unit_0000_entry, 85, shared_view) && ctx.pc == 0x08808054u) { CG_CALL_END goto b_08808054; } return 0u; }
    case 22: b_08808054: { { uint32_t o; if (cg::load_at(view.limit32, (r29 + 0x00000010u), o)) [[likely]] { r2 = cg::ram32(view, o); } else CG_SLOW(0x08808054u) } }
    { r16 = 0x08810000u; }
    { r31 = 0x08808064u; r4 = r2 | 0u; CG_CALL_BEGIN if (cg::chain(runtime, ctx, 0x088041B0u, 0u, recomp_unit_0000_entry, 109, shared_view) && ctx.pc == 0x08808064u) { CG_CALL_END goto b_08808064; } return 0u; }
    // The next word adds 0xFFFF8154, a negative low half, which makes 0x08808154.
    case 26: b_08808064: { r4 = 0x08810000u; }
    { r31 = 0x08808070u; r4 = r4 + 0xFFFF8154u; CG_CALL_BEGIN if (cg::chain(runtime, ctx, 0x08804150u, 0u, recomp_unit_0000_entry, 85, shared_view) && ctx.pc == 0x08808070u) { CG_CALL_END goto b_08808070; } return 0u; }
    case 29: b_08808070: { r31 = 0x08808078u; r4 = 0u + 0x00000001u; CG_CALL_BEGIN if (cg::chain(runtime, ctx, 0x088041B0u, 0u, recomp_unit_0000_entry, 109, shared_view) && ctx.pc == 0x08808078u) { CG_CALL_END goto b_08808078; } return 0u; }
    // With r16 at 0x08810000 this loads the word at 0x08808160. The sums below are all taken
    // before any register is assigned, since two need the old r2: for 5, r2 becomes 0x08808169 and
    // r6 becomes 6. The counter r6 is stored back first, then the byte 0x0A at r2.
    case 31: b_08808078: { { uint32_t o; if (cg::load_at(view.limit32, (r16 + 0xFFFF8160u), o)) [[likely]] { r2 = cg::ram32(view, o); } else CG_SLOW(0x08808078u) } }
    { { const uint32_t sum2 = r2 + 0x08808164u; const uint32_t sum3 = 0x0000000Au; const uint32_t sum4 = 0x00000001u; const uint32_t sum5 = 0x08808164u; const uint32_t sum6 = r2 + 0x00000001u; r2 = sum2; r3 = sum3; r4 = sum4; r5 = sum5; r6 = sum6; } }
    {}
    {}
    {}
    {}
    {}
    { { uint32_t o; if (cg::store_at(view.store_bound32, (r16 + 0xFFFF8160u), o)) [[likely]] cg::set_ram32(view, o, r6); else CG_SLOW(0x08808094u) } }
    { r31 = 0x088080A0u; { uint32_t o; if (cg::store_at(view.store_bound8, r2, o)) [[likely]] cg::set_ram8(view, o, r3); else CG_SLOW(0x08808098u) } ctx.pc = 0x088080B8u; CG_LEAVE }
    }
    ctx.pc = 0x088080C8u; CG_LEAVE
jump:
    if (++redispatch >= cg::kRedispatchLimit) {
        ctx.pc = target;
        CG_LEAVE
    }
    b = cg::find_block(target, 0x08808000u, 0x000000C8u, recomp_unit_0001_blocks);
    if (b - 1u >= 50u) {
        ctx.pc = target;
        CG_LEAVE
    }
    goto dispatch;
leave:
    CG_FLUSH
    return 0u;
// The flush lets the context form see the registers as they stood before the failed access.
slow_leave:
    CG_FLUSH
    return b;
    } catch (...) {
        // A guest memory fault or a host failure: the context holds the registers as they were.
        if (live) {
            CG_FLUSH
        }
        throw;
    }
}

#undef CG_FLUSH
#undef CG_RELOAD
#undef CG_CALL_BEGIN
#undef CG_CALL_END
#undef CG_LEAVE
#undef CG_SLOW

// Callers that know the block pass its number and need not set ctx.pc; block 0 means look it up
// from ctx.pc.
void recomp_unit_0001_entry(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx, uint16_t block, ::corvane::AotFastView& view) {
    namespace cg = ::corvane::gen;
    uint32_t redispatch = 0;
    uint32_t b = block;
    if (b == 0)
        b = cg::find_block(ctx.pc, 0x08808000u, 0x000000C8u, recomp_unit_0001_blocks);
    // For b = 0 the unsigned subtraction wraps, so one comparison rejects both 0 and numbers above
    // 50.
    if (b - 1u >= 50u) {
        runtime.api->unsupported(runtime, ctx.pc, 0u, cg::kInvalidEntry);
        return;
    }
    // The resume flag is tested first, because a flagged number would index past the end of the
    // labelled table.
    while (b != 0)
        b = (b & cg::kResumeBlock) == 0 && recomp_unit_0001_labelled[b - 1] != 0 ? recomp_unit_0001_fast(runtime, ctx, b, redispatch, view)
                                          : recomp_unit_0001_context(runtime, ctx, b, redispatch, view);
}

void recomp_unit_0001(::corvane::CorpusRuntime& runtime, ::corvane::AllegrexContext& ctx) {
    ::corvane::AotFastView view = runtime.view;
    recomp_unit_0001_entry(runtime, ctx, 0, view);
}

void register_recomp_unit_1(::corvane::CorpusRuntime& runtime) {
    runtime.api->register_unit(runtime, 1u, 0x08808000u, 0x00004000u, recomp_unit_0001, recomp_unit_0001_entry);
    // Each of the 50 words is registered, so the unit can be entered at an address in the middle
    // of a function.
    for (uint32_t address = 0x08808000u; address != 0x088080C8u; address += 4)
        runtime.api->register_function(runtime, address, recomp_unit_0001, "recomp_unit_recomp_unit_0001");
}

}  // namespace corvane
