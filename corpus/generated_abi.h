#pragma once
// The one header of generated code: the runtime's binary interface (CPU
// context, host API table, fast memory view) and the inline pieces that every
// generated unit and import stub uses. Generated code reaches the runtime only
// through what this header gives it.
//
// Generated code is compiled with -ffp-contract=off and without fast-math:
// every guest FPU operation rounds on its own, and the host FP mode is never
// touched.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/allegrex_context.h"
#include "runtime/corpus_runtime.h"
#include "runtime/fpu.h"
#include "runtime/vfpu_lane_ops.h"
#include "runtime/vfpu_translated.h"

namespace corvane::gen {

// The in-unit dispatch loop hands back a target after this many lookups.
inline constexpr uint32_t kRedispatchLimit = 2048;

inline constexpr const char* kInvalidEntry = "invalid internal function entry";
inline constexpr const char* kGuestBreak = "guest break trap";

// RAM offset of a guest address: every segment mirror folds onto guest RAM;
// an address below RAM wraps to a large offset and fails the limit test.
inline uint32_t ram_offset(uint32_t ea) { return (ea & 0x1FFFFFFFu) - 0x08000000u; }

// Loads: the fast path when every byte lies in guest RAM, else the runtime's
// slow operation (which zero-extends and throws outside guest memory). Both
// views, the shared one and an activation's local copy, load alike.
template <class View>
inline uint32_t load8(const View& v, uint32_t ea) {
    const uint32_t off = ram_offset(ea);
    if (off <= v.limit8) [[likely]]
        return v.ram_base[off];
    return v.slow_paths->load8(*v.memory, ea);
}
template <class View>
inline uint32_t load16(const View& v, uint32_t ea) {
    const uint32_t off = ram_offset(ea);
    if (off <= v.limit16) [[likely]] {
        uint16_t x;
        std::memcpy(&x, v.ram_base + off, 2);
        return x;
    }
    return v.slow_paths->load16(*v.memory, ea);
}
template <class View>
inline uint32_t load32(const View& v, uint32_t ea) {
    const uint32_t off = ram_offset(ea);
    if (off <= v.limit32) [[likely]] {
        uint32_t x;
        std::memcpy(&x, v.ram_base + off, 4);
        return x;
    }
    return v.slow_paths->load32(*v.memory, ea);
}

// Stores: the slow operation for everything outside guest RAM and for every
// store while a write watch is armed.
inline void store8(const AotFastView& v, uint32_t ea, uint32_t value) {
    const uint32_t off = ram_offset(ea);
    if (!v.slow_only && off <= v.limit8) [[likely]] {
        v.ram_base[off] = static_cast<uint8_t>(value);
        return;
    }
    v.slow_paths->store8(*v.memory, ea, static_cast<uint8_t>(value));
}
inline void store16(const AotFastView& v, uint32_t ea, uint32_t value) {
    const uint32_t off = ram_offset(ea);
    if (!v.slow_only && off <= v.limit16) [[likely]] {
        const uint16_t x = static_cast<uint16_t>(value);
        std::memcpy(v.ram_base + off, &x, 2);
        return;
    }
    v.slow_paths->store16(*v.memory, ea, static_cast<uint16_t>(value));
}
inline void store32(const AotFastView& v, uint32_t ea, uint32_t value) {
    const uint32_t off = ram_offset(ea);
    if (!v.slow_only && off <= v.limit32) [[likely]] {
        std::memcpy(v.ram_base + off, &value, 4);
        return;
    }
    v.slow_paths->store32(*v.memory, ea, value);
}

// The view's fields as one activation of a unit's fast form reads them: once, into locals that
// no guest store can alias. A write watch folds into the store bounds (0: every store takes the
// slow path), so a store tests one bound as a load does.
struct LocalView {
    uint8_t* ram_base;
    uint32_t limit8, limit16, limit32;
    uint32_t store_bound8, store_bound16, store_bound32;  // offsets below these store directly
    GuestMemory* memory;
    const GuestMemory::AotSlowPaths* slow_paths;
    explicit LocalView(const AotFastView& v)
        : ram_base(v.ram_base),
          limit8(v.limit8),
          limit16(v.limit16),
          limit32(v.limit32),
          store_bound8(v.slow_only ? 0u : v.limit8 + 1u),
          store_bound16(v.slow_only ? 0u : v.limit16 + 1u),
          store_bound32(v.slow_only ? 0u : v.limit32 + 1u),
          memory(v.memory),
          slow_paths(v.slow_paths) {}
};

inline void store8(const LocalView& v, uint32_t ea, uint32_t value) {
    const uint32_t off = ram_offset(ea);
    if (off < v.store_bound8) [[likely]] {
        v.ram_base[off] = static_cast<uint8_t>(value);
        return;
    }
    v.slow_paths->store8(*v.memory, ea, static_cast<uint8_t>(value));
}
inline void store16(const LocalView& v, uint32_t ea, uint32_t value) {
    const uint32_t off = ram_offset(ea);
    if (off < v.store_bound16) [[likely]] {
        const uint16_t x = static_cast<uint16_t>(value);
        std::memcpy(v.ram_base + off, &x, 2);
        return;
    }
    v.slow_paths->store16(*v.memory, ea, static_cast<uint16_t>(value));
}
inline void store32(const LocalView& v, uint32_t ea, uint32_t value) {
    const uint32_t off = ram_offset(ea);
    if (off < v.store_bound32) [[likely]] {
        std::memcpy(v.ram_base + off, &value, 4);
        return;
    }
    v.slow_paths->store32(*v.memory, ea, value);
}

// The fast form's own accesses. The common address, in RAM without a segment
// bit, costs one subtraction and one test; a segment mirror of RAM folds on the
// second test. False for every other address (and for every store while a
// write watch is armed): the unit's context form then makes the access.
inline bool load_at(uint32_t limit, uint32_t ea, uint32_t& off) {
    off = ea - 0x08000000u;
    if (off <= limit) [[likely]]
        return true;
    off = ram_offset(ea);
    return off <= limit;
}
inline bool store_at(uint32_t bound, uint32_t ea, uint32_t& off) {
    off = ea - 0x08000000u;
    if (off < bound) [[likely]]
        return true;
    off = ram_offset(ea);
    return off < bound;
}
inline uint32_t ram8(const LocalView& v, uint32_t off) { return v.ram_base[off]; }
inline uint32_t ram16(const LocalView& v, uint32_t off) {
    uint16_t x;
    std::memcpy(&x, v.ram_base + off, 2);
    return x;
}
inline uint32_t ram32(const LocalView& v, uint32_t off) {
    uint32_t x;
    std::memcpy(&x, v.ram_base + off, 4);
    return x;
}
inline void set_ram8(const LocalView& v, uint32_t off, uint32_t value) { v.ram_base[off] = static_cast<uint8_t>(value); }
inline void set_ram16(const LocalView& v, uint32_t off, uint32_t value) {
    const uint16_t x = static_cast<uint16_t>(value);
    std::memcpy(v.ram_base + off, &x, 2);
}
inline void set_ram32(const LocalView& v, uint32_t off, uint32_t value) { std::memcpy(v.ram_base + off, &value, 4); }

// Added to a block number handed from the fast form to the context form: the
// context form carries out that word even where the fast form has its label.
inline constexpr uint32_t kResumeBlock = 0x10000;

// The block of a target in a unit, 0 when none: the target is compared with
// all its bits, so a segment mirror of a unit address is not in the unit.
inline uint32_t find_block(uint32_t target, uint32_t start, uint32_t extent, const uint16_t* blocks) {
    const uint32_t off = target - start;
    if (off >= extent || (target & 3u) != 0)
        return 0;
    return blocks[off >> 2];
}

inline uint32_t sext8(uint32_t x) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(x))); }
inline uint32_t sext16(uint32_t x) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(x)));
}
inline int32_t s32(uint32_t x) { return static_cast<int32_t>(x); }
// Arithmetic shift right; the count is 0 to 31.
inline uint32_t sra(uint32_t x, uint32_t n) { return static_cast<uint32_t>(static_cast<int32_t>(x) >> n); }

// mult, multu, div, divu write HI and LO together. The two cases where the
// host's idiv would trap (a zero divisor, the minimum by -1) are tested first.
inline void mult(AllegrexContext& ctx, uint32_t a, uint32_t b) {
    const uint64_t p = static_cast<uint64_t>(static_cast<int64_t>(s32(a)) * static_cast<int64_t>(s32(b)));
    ctx.hi = static_cast<uint32_t>(p >> 32);
    ctx.lo = static_cast<uint32_t>(p);
}
inline void multu(AllegrexContext& ctx, uint32_t a, uint32_t b) {
    const uint64_t p = static_cast<uint64_t>(a) * b;
    ctx.hi = static_cast<uint32_t>(p >> 32);
    ctx.lo = static_cast<uint32_t>(p);
}
inline void div(AllegrexContext& ctx, uint32_t n, uint32_t d) {
    if (d == 0) {
        ctx.lo = s32(n) < 0 ? 1u : 0xFFFFFFFFu;
        ctx.hi = n;
    } else if (n == 0x80000000u && d == 0xFFFFFFFFu) {
        ctx.lo = 0x80000000u;
        ctx.hi = 0;
    } else {
        const uint32_t q = static_cast<uint32_t>(s32(n) / s32(d));
        ctx.lo = q;
        ctx.hi = n - q * d;
    }
}
inline void divu(AllegrexContext& ctx, uint32_t n, uint32_t d) {
    if (d == 0) {
        ctx.lo = 0xFFFFFFFFu;
        ctx.hi = n;
    } else {
        ctx.lo = n / d;
        ctx.hi = n % d;
    }
}
// madd, maddu, msub, msubu on the 64-bit HI:LO accumulator.
inline void accumulate(AllegrexContext& ctx, uint64_t product, bool add) {
    uint64_t acc = (static_cast<uint64_t>(ctx.hi) << 32) | ctx.lo;
    acc = add ? acc + product : acc - product;
    ctx.hi = static_cast<uint32_t>(acc >> 32);
    ctx.lo = static_cast<uint32_t>(acc);
}
inline uint64_t signed_product(uint32_t a, uint32_t b) {
    return static_cast<uint64_t>(static_cast<int64_t>(s32(a)) * static_cast<int64_t>(s32(b)));
}

inline uint32_t low_mask(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
inline uint32_t ext(uint32_t rs, uint32_t pos, uint32_t size) { return (rs >> pos) & low_mask(size); }
inline uint32_t ins(uint32_t rt, uint32_t rs, uint32_t pos, uint32_t msb) {
    const uint32_t m = low_mask(msb < pos ? 0 : msb - pos + 1);
    return (rt & ~(m << pos)) | ((rs & m) << pos);
}
inline uint32_t bitrev(uint32_t x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
    return __builtin_bswap32(x);
}
inline uint32_t wsbh(uint32_t x) { return ((x & 0x00FF00FFu) << 8) | ((x >> 8) & 0x00FF00FFu); }

// FPU registers hold bit patterns: moves go through the bits, so NaN payloads
// and signalling NaNs pass unchanged.
inline uint32_t fbits(const AllegrexContext& ctx, unsigned r) {
    uint32_t x;
    std::memcpy(&x, &ctx.fpr[r], 4);
    return x;
}
inline void set_fbits(AllegrexContext& ctx, unsigned r, uint32_t x) { std::memcpy(&ctx.fpr[r], &x, 4); }
inline void set_f(AllegrexContext& ctx, unsigned r, float value) {
    set_fbits(ctx, r, std::bit_cast<uint32_t>(value));
}

// VFPU registers by element index (0 to 127), as bit patterns.
inline uint32_t vbits(const AllegrexContext& ctx, unsigned index) {
    uint32_t x;
    std::memcpy(&x, &ctx.vfpu[index], 4);
    return x;
}
inline void set_vbits(AllegrexContext& ctx, unsigned index, uint32_t x) { std::memcpy(&ctx.vfpu[index], &x, 4); }
inline float vfloat(const AllegrexContext& ctx, unsigned index) { return std::bit_cast<float>(vbits(ctx, index)); }
inline void set_vfloat(AllegrexContext& ctx, unsigned index, float x) {
    set_vbits(ctx, index, std::bit_cast<uint32_t>(x));
}
// The prefixes as a reset leaves them: the condition of the VFPU operations written inline.
inline bool vfpu_prefixes_identity(const AllegrexContext& ctx) {
    return ctx.vfpu_control[0] == 0xE4u && ctx.vfpu_control[1] == 0xE4u && ctx.vfpu_control[2] == 0u;
}
inline void reset_vfpu_prefixes(AllegrexContext& ctx) {
    ctx.vfpu_control[0] = 0xE4u;
    ctx.vfpu_control[1] = 0xE4u;
    ctx.vfpu_control[2] = 0u;
}

// Chaining. Routes of a transfer into another unit of the corpus.
enum class Route { direct, slot1, slot2 };

// The runtime's services must see every transfer while a chained-call hook is
// installed or the fast unit table is off; a unit taken out of the table
// (registered over by a non-unit function) is entered through its words.
inline Route route_to(const CorpusRuntime& rt, uint32_t unit) {
    if ((rt.process->slow_chaining & 1u) != 0 || !rt.units_uniform)
        return Route::slot2;
    if (rt.unit_blocked[unit] != 0)
        return Route::slot1;
    return Route::direct;
}

// Lowers the chain depth when the call and its accounting are over, also when
// an exception leaves them; the exception goes on unchanged.
struct ChainLevel {
    uint32_t& depth;
    explicit ChainLevel(uint32_t& d) : depth(d) { ++depth; }
    ~ChainLevel() { --depth; }
    ChainLevel(const ChainLevel&) = delete;
    ChainLevel& operator=(const ChainLevel&) = delete;
};

// After every direct call: the chained-call counters, then the starvation
// budget, whose check (slot 3) runs only here in translated code. False when
// the guest thread changed during this dispatch.
inline bool after_call(CorpusRuntime& rt, AllegrexContext& ctx) {
    if (rt.count_dispatches) {
        ++rt.chained_calls;
        ++rt.counted_calls;
    }
    const uint64_t budget = rt.process->starvation_budget;
    if (rt.thread_switched) {
        if (budget != 0)
            ++rt.dispatch_work;
        return false;
    }
    if (budget != 0 && ++rt.dispatch_work >= budget)
        return rt.api->starvation_check(rt, ctx);
    return true;
}

// A chained transfer to target, the target's unit entry and block given.
// True when the code ran on the same guest thread; the caller then compares
// ctx.pc with its return address. At the depth limit ctx.pc is the target.
// Kept out of line of the entry: its frame is then paid only on the way in.
[[gnu::noinline]] inline bool chain(CorpusRuntime& rt, AllegrexContext& ctx, uint32_t target, uint32_t unit,
                                    UnitEntry entry, uint16_t block, AotFastView& view) {
    switch (route_to(rt, unit)) {
    case Route::slot2:
        ctx.pc = target;
        return rt.api->chained_unit(rt, ctx, unit, &view);
    case Route::slot1:
        ctx.pc = target;
        return rt.api->chained_call(rt, ctx, &view);
    case Route::direct:
        break;
    }
    if (rt.chain_depth >= rt.chain_depth_limit) {
        ctx.pc = target;
        return false;
    }
    const ChainLevel level(rt.chain_depth);
    entry(rt, ctx, block, view);
    return after_call(rt, ctx);
}

// A register call (slot 1 enters even this unit anew), or a transfer into
// code the runtime holds word by word only, as overlay code is: through slot 1.
inline bool register_call(CorpusRuntime& rt, AllegrexContext& ctx, uint32_t target, AotFastView& view) {
    ctx.pc = target;
    return rt.api->chained_call(rt, ctx, &view);
}

// A translated import stub: hands the call to the HLE handler bound to
// (module, NID) and returns the guest to its caller, unless the run stopped,
// the thread changed, or the handler sent the thread elsewhere.
inline void import_call(CorpusRuntime& rt, AllegrexContext& ctx, uint32_t ordinal, const char* module,
                        uint32_t nid) {
    const RuntimeExecutionContextToken token = rt.api->capture_token();
    const uint32_t pc = ctx.pc;
    const uint32_t ra = ctx.gpr[31];
    rt.api->import(rt, ordinal, module, nid, ctx);
    if (rt.api->stopped(rt))
        return;
    if (rt.api->token_matches(token) && ctx.pc == pc)
        ctx.pc = ra;
}

}  // namespace corvane::gen
