// The translator's knowledge of the VFPU prefixes in a unit's fast form: which
// words it may trust them at (never at an entry, a return address or after an
// instruction it cannot follow), and that every kind it takes for resetting
// them does so in the interpreter's path.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "runtime/decoder.h"
#include "runtime/error.h"
#include "runtime/runtime.h"
#include "runtime/vfpu_interpreter.h"
#include "runtime/vfpu_prefixes.h"
#include "tools/translator/vfpu_prefix_flow.h"

namespace {

using skelda::translator::VfpuPrefixState;

constexpr uint32_t kBase = 0x08804000;
constexpr uint32_t kVpfxs = 0xDC000000, kVpfxt = 0xDD000000, kVpfxd = 0xDE000000;
constexpr uint32_t kVaddQ = 0x60008080 | (2u << 16) | (1u << 8) | 3u;  // vadd.q C030, C010, C020
constexpr uint32_t kNop = 0;
constexpr uint32_t kSyscall = 0x0000000C | (0x2000u << 6);
constexpr uint32_t kMtvS = 0x48E00000 | (8u << 16);  // mtv $t0 to the register field, or-ed in
constexpr uint32_t kVflush = 0xFFFF040D;
constexpr uint32_t kJrRa = 0x03E00008;

uint32_t branch(uint32_t opcode_bits, uint32_t at, uint32_t target) {
    return opcode_bits | (((target - at - 4) >> 2) & 0xFFFF);
}
uint32_t bnez_t0(uint32_t at, uint32_t target) { return branch(0x15000000, at, target); }   // bne $t0, $zero
uint32_t bnezl_t0(uint32_t at, uint32_t target) { return branch(0x55000000, at, target); }  // bnel $t0, $zero
uint32_t jal(uint32_t target) { return 0x0C000000 | ((target >> 2) & 0x03FFFFFF); }

// The words from kBase, entered at the first word (and at those in entered).
std::vector<VfpuPrefixState> states_of(const std::vector<uint32_t>& words, std::set<uint32_t> entered = {}) {
    skelda::translator::TranslationInput input;
    input.load_base = kBase;
    input.end = kBase + 4 * static_cast<uint32_t>(words.size());
    input.words = words;
    input.words.push_back(0);
    entered.insert(kBase);
    input.entered = entered;
    return skelda::translator::vfpu_prefix_states(input, kBase, static_cast<uint32_t>(words.size()));
}

// "r" a prefix word known to hold its reset value, "u" unknown, "k" known to another value.
std::string describe(const VfpuPrefixState& s) {
    std::string t;
    for (unsigned c = 0; c < 3; ++c) t += s.is_reset(c) ? 'r' : s.known(c) ? 'k' : 'u';
    return t;
}

uint32_t at(unsigned index) { return kBase + 4 * index; }

TEST(VfpuPrefixFlow, KnowsThePrefixesOnlyWhereEveryPathLeavesThem) {
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        std::set<uint32_t> entered;
        unsigned word;     // the word whose state is checked
        const char* want;  // as describe() writes it
    };
    const Case cases[] = {
        {"nothing is known at an entry", {kVaddQ, kNop}, {}, 0, "uuu"},
        {"an operation resets them", {kVaddQ, kNop}, {}, 1, "rrr"},
        {"prefix writes of known words", {kVpfxs | 0xE4, kVpfxt | 0x1234, kVpfxd | 0, kNop}, {}, 3, "rkr"},
        {"integer words keep them", {kVaddQ, 0x24080001 /* addiu $t0, $zero, 1 */, kNop}, {}, 2, "rrr"},
        {"an entry in the middle knows nothing", {kVaddQ, kNop, kNop}, {at(1)}, 2, "uuu"},
        {"an OS call forgets them", {kVaddQ, kSyscall, kNop}, {}, 2, "uuu"},
        {"mtv to the source prefix forgets it", {kVaddQ, kMtvS | 128, kNop}, {}, 2, "urr"},
        {"mtv to the condition word keeps them", {kVaddQ, kMtvS | 131, kNop}, {}, 2, "rrr"},
        {"the kit's vflush (above 0xFFFEFFFF) leaves them", {kVpfxs | 5, kVflush, kNop}, {}, 2, "kuu"},
        // Loop head at word 1: reached from word 0 (reset) and from the branch, whose delay
        // slot writes the source prefix.
        {"a delay slot's prefix write reaches the branch target",
         {kVaddQ, kNop, bnez_t0(at(2), at(1)), kVpfxs | 0x1B, kNop}, {}, 1, "urr"},
        {"and the word after the branch", {kVaddQ, kNop, bnez_t0(at(2), at(1)), kVpfxs | 0x1B, kNop}, {}, 4, "krr"},
        // A likely branch runs its delay slot only when taken: the target sees the write, the
        // fall-through does not.
        {"a likely branch's slot runs only when taken",
         {kVaddQ, bnezl_t0(at(1), at(5)), kVpfxs | 0x1B, kNop, kJrRa, kNop}, {}, 3, "rrr"},
        {"and its target sees it", {kVaddQ, bnezl_t0(at(1), at(5)), kVpfxs | 0x1B, kNop, kJrRa, kNop}, {}, 5, "krr"},
        // The callee may change anything: the return address knows nothing.
        {"a call's return address knows nothing", {kVaddQ, jal(0x08900000), kNop, kNop}, {}, 3, "uuu"},
        {"words no path reaches are unknown", {kVaddQ, 0x08000000 | ((kBase >> 2) & 0x3FFFFFF), kNop, kNop}, {}, 3,
         "uuu"},
    };
    for (const Case& c : cases) {
        const std::vector<VfpuPrefixState> states = states_of(c.words, c.entered);
        ASSERT_LT(c.word, states.size()) << c.name;
        EXPECT_EQ(describe(states[c.word]), c.want) << c.name;
    }
}

TEST(VfpuPrefixFlow, KnownValuesAreTheWordsWritten) {
    const std::vector<VfpuPrefixState> states =
        states_of({kVpfxs | 0xFFFFF, kVpfxt | 0x1B, kVpfxd | 0xFFF, kNop});
    EXPECT_EQ(states[3].value[0], 0xFFFFFu);
    EXPECT_EQ(states[3].value[1], 0x1Bu);
    EXPECT_EQ(states[3].value[2], 0xFFFu);
    // A loop whose paths write two values of one prefix word: unknown at its head.
    const std::vector<VfpuPrefixState> loop =
        states_of({kVpfxs | 1, kNop, bnez_t0(at(2), at(1)), kVpfxs | 2, kNop});
    EXPECT_FALSE(loop[1].known(0));
}

// A word where the fast form is cut into parts, or that another part jumps to, is a
// label entered from outside like any other, whatever the words before it leave.
TEST(VfpuPrefixFlow, FurtherLabelsKnowNothing) {
    skelda::translator::TranslationInput input;
    input.load_base = kBase;
    input.words = {kVaddQ, kNop, kNop, kNop, 0};
    input.end = kBase + 16;
    input.entered = {kBase};
    EXPECT_EQ(describe(skelda::translator::vfpu_prefix_states(input, kBase, 4)[2]), "rrr");
    const std::vector<VfpuPrefixState> split = skelda::translator::vfpu_prefix_states(input, kBase, 4, {at(2)});
    EXPECT_EQ(describe(split[2]), "uuu");
    EXPECT_EQ(describe(split[1]), "rrr");
}

// Every kind the translator takes for one that resets the prefixes resets them in
// the interpreter's path too, whatever they held and whatever its operand fields.
TEST(VfpuPrefixFlow, ResettingKindsResetInTheInterpreter) {
    corvane::Runtime runtime(32u << 20);
    corvane::AllegrexContext& ctx = runtime.cpu();
    std::mt19937 random(29);
    std::set<uint32_t> seen;
    for (uint32_t high = 0; high <= 0xFFFF; ++high) {
        const uint32_t word = (high << 16) | (random() & 0xFFFF);
        const corvane::DecodedInstruction insn = corvane::decode_allegrex(word);
        if (!skelda::translator::vfpu_kind_resets_prefixes(insn.kind_value())) continue;
        seen.insert(insn.kind);
        ctx.vfpu_control[0] = random() & 0xFFFFF;
        ctx.vfpu_control[1] = random() & 0xFFFFF;
        ctx.vfpu_control[2] = random() & 0xFFF;
        if (!corvane::execute_vfpu_instruction(runtime, ctx, insn.kind, word, 0x08900000)) continue;  // refused
        ASSERT_EQ(ctx.vfpu_control[0], 0xE4u) << insn.mnemonic << " " << corvane::hex32(word);
        ASSERT_EQ(ctx.vfpu_control[1], 0xE4u) << insn.mnemonic << " " << corvane::hex32(word);
        ASSERT_EQ(ctx.vfpu_control[2], 0u) << insn.mnemonic << " " << corvane::hex32(word);
    }
    // Every such kind took part.
    for (uint32_t kind = 0; kind < corvane::kInstructionKindCount; ++kind)
        if (skelda::translator::vfpu_kind_resets_prefixes(static_cast<corvane::InstructionKind>(kind))) {
            EXPECT_EQ(seen.count(kind), 1u) << "kind " << kind;
        }
}

}  // namespace
