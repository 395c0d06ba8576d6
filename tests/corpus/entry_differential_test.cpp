// Every translated word of every corpus entered on its own, with VFPU prefixes
// pending, as a computed jump or a return would enter it: one activation of its
// unit (chaining off, so the activation ends where control leaves the unit)
// against the interpreter run step by step to the same end, compared in the
// whole CPU context and guest RAM. Translated code may trust a prefix only
// where every path into a word leaves it known; an entry from outside, at any
// word of the unit, must see the prefixes the guest left pending.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "corpus_branch/corpus.h"
#include "corpus_break/corpus.h"
#include "corpus_chain/corpus.h"
#include "corpus_demo/corpus.h"
#include "corpus_demo_prx/corpus.h"
#include "corpus_diag_calls/corpus.h"
#include "corpus_encodings/corpus.h"
#include "corpus_fixtures/corpus.h"
#include "corpus_fpu/corpus.h"
#include "corpus_ge_demo/corpus.h"
#include "corpus_guest_cpu/corpus.h"
#include "corpus_int/corpus.h"
#include "corpus_interp_ops/corpus.h"
#include "corpus_mem/corpus.h"
#include "corpus_overflow/corpus.h"
#include "corpus_random/corpus.h"
#include "corpus_relocs_prx/corpus.h"
#include "corpus_threads_wakeup/corpus.h"
#include "corpus_vfpu/corpus.h"
#include "corpus_vfpu_edges/corpus.h"
#include "corpus_vfpu_random/corpus.h"
#include "runtime/decoder.h"
#include "runtime/error.h"
#include "runtime/runtime_hooks.h"
#include "tests/corpus/corpus_harness.h"

namespace {

using namespace corpus_test;

struct Corpus {
    const char* name;
    const char* path;
    RegisterCorpus register_corpus;
};
void PrintTo(const Corpus& corpus, std::ostream* out) { *out << corpus.name; }

#define CORPUS(name) Corpus{#name, XLAT_PROGRAM_##name, corvane::corpus_##name::register_generated_functions}

constexpr uint32_t kUnitBytes = 0x4000;
constexpr uint32_t kGranule = 1u << corvane::GuestMemory::kGranuleShift;
// Steps the interpreter may take for one entry; an entry that takes more (a loop
// entered with a counter it never reaches) is not compared.
constexpr uint32_t kStepLimit = 20000;
// Register jumps within the unit before the translated activation hands back.
constexpr uint32_t kJumpLimit = 2000;

// A report of the unsupported-instruction path: both runs go on, at the word reported.
std::map<const corvane::Runtime*, uint32_t>& reports() {
    static std::map<const corvane::Runtime*, uint32_t> seen;
    return seen;
}
bool note_report(corvane::Runtime& runtime, corvane::AllegrexContext&, uint32_t, uint32_t) {
    ++reports()[&runtime];
    return true;
}

// The state every entry starts from: distinct values in every register, the
// general registers pointing into RAM well away from the program, and all three
// prefix words pending (negate lane 0 of the first source, lane 1 of the second,
// clamp lane 0 of the result).
corvane::AllegrexContext entry_state(const corvane::AllegrexContext& initial, uint32_t pc, uint32_t ra) {
    corvane::AllegrexContext ctx = initial;
    for (unsigned r = 1; r < 32; ++r) ctx.gpr[r] = 0x09800000u + (r << 12);
    ctx.gpr[29] = kStackTop - 0x1000;
    ctx.gpr[31] = ra;
    ctx.hi = 0x12345678;
    ctx.lo = 0x9ABCDEF0;
    for (unsigned i = 0; i < 32; ++i) {
        const float f = 1.25f + static_cast<float>(i);
        std::memcpy(&ctx.fpr[i], &f, 4);
    }
    for (unsigned i = 0; i < 128; ++i) {
        const float f = static_cast<float>(i % 7) * 0.75f - 2.0f + static_cast<float>(i) / 64.0f;
        std::memcpy(&ctx.vfpu[i], &f, 4);
    }
    ctx.vfpu_control[0] = 0x100E4;
    ctx.vfpu_control[1] = 0x200E4;
    ctx.vfpu_control[2] = 0x1;
    ctx.pc = pc;
    return ctx;
}

enum class Ending { compared, skipped };

class EntryDifferential : public testing::TestWithParam<Corpus> {
protected:
    void SetUp() override { corvane::set_runtime_unsupported_hook(note_report); }
    void TearDown() override {
        corvane::set_runtime_unsupported_hook(nullptr);
        reports().clear();
    }
};

TEST_P(EntryDifferential, EveryWordEnteredWithPrefixesPendingEndsLikeTheInterpreter) {
    const Corpus& corpus = GetParam();
    GuestProgram interpreted(corpus.path), translated(corpus.path);
    corvane::set_runtime_unsupported_hook(note_report);  // the programs' set-up cleared it
    translated.translate(corpus.register_corpus);
    interpreted.bind_imports();
    translated.bind_imports();
    corvane::Runtime& ri = interpreted.rt();
    corvane::Runtime& rt = translated.rt();
    rt.chain_depth_limit = 0;  // every call and transfer out of the unit ends the activation
    testing::internal::CaptureStderr();

    const corvane::AllegrexContext initial = ri.cpu();
    const uint32_t ra = interpreted.entry();
    std::vector<uint8_t> image(rt.memory.bytes().begin(), rt.memory.bytes().end());
    uint32_t corpus_end = kLoadBase;
    while (rt.lookup_function(corpus_end) != nullptr) corpus_end += 4;
    const size_t granules = ri.memory.bytes().size() / kGranule;
    std::vector<uint64_t> before(granules);
    const auto ram = [](corvane::Runtime& r, uint32_t offset) { return r.memory.raw_pointer(0x08000000u + offset, kGranule); };

    uint64_t compared = 0, skipped = 0, differing = 0;
    std::string first_difference;
    for (uint32_t unit = kLoadBase; unit < corpus_end; unit += kUnitBytes) {
        const uint32_t unit_end = std::min(unit + kUnitBytes, corpus_end);
        for (uint32_t word = unit; word < unit_end; word += 4) {
            if (rt.function_name(word).rfind("recomp_unit_", 0) != 0)
                continue;  // an import stub: the stub registered there stands for it
            std::memcpy(before.data(), ri.memory.write_generations(), granules * sizeof(uint64_t));
            // The interpreter, step by step, to where the unit's activation would end.
            corvane::AllegrexContext& ci = ri.cpu();
            ci = entry_state(initial, word, ra);
            reports().clear();
            Ending ending = Ending::compared;
            uint32_t steps = 0, jumps = 0;
            for (;;) try {
                const uint32_t pc = ci.pc;
                const corvane::DecodedInstruction insn = corvane::decode_allegrex(ri.memory.load32(pc));
                if (insn.has_delay_slot()) {
                    const uint32_t result = corvane::interpret_allegrex(ri, ci, 1);
                    if (result == corvane::kInterpretStopped)
                        ending = Ending::skipped;
                } else if (!corvane::execute_interpreted_instruction(ri, ci, insn, pc)) {
                    if (ri.stopped())
                        ending = Ending::skipped;
                } else {
                    ci.pc = pc + 4;
                }
                if (ending == Ending::skipped || reports()[&ri] != 0)
                    break;
                const uint32_t next = ci.pc;
                if (next < unit || next >= unit_end || ri.has_function(next))
                    break;  // left the unit, or at an import stub
                const auto kind = insn.kind_value();
                if (kind == corvane::InstructionKind::Jalr)
                    break;  // a register call: the runtime's chaining service, off here
                if (kind == corvane::InstructionKind::Jr && ++jumps >= kJumpLimit) {
                    ending = Ending::skipped;
                    break;
                }
                if (++steps >= kStepLimit) {
                    ending = Ending::skipped;
                    break;
                }
            } catch (const corvane::Error&) {  // a guest memory fault
                ending = Ending::skipped;
                break;
            }
            // The granules the interpreter wrote; a write to the code is not the translation's to follow.
            std::vector<uint32_t> written;
            const uint64_t* after = ri.memory.write_generations();
            for (size_t g = 0; g < granules; ++g)
                if (after[g] != before[g]) {
                    written.push_back(static_cast<uint32_t>(g * kGranule));
                    const uint32_t address = 0x08000000u + static_cast<uint32_t>(g * kGranule);
                    if (address + kGranule > kLoadBase && address < corpus_end)
                        ending = Ending::skipped;
                }
            if (ending == Ending::skipped) {
                ++skipped;
                if (ri.stopped())
                    ri.run(word, 0);  // clears the stop (a signed overflow, which translated code wraps)
                for (const uint32_t offset : written) {
                    std::memcpy(ram(ri, offset), ram(rt, offset), kGranule);
                    if (offset + kGranule > kLoadBase - 0x08000000u && offset < corpus_end - 0x08000000u) {
                        std::memcpy(ram(ri, offset), &image[offset], kGranule);
                        std::memcpy(ram(rt, offset), &image[offset], kGranule);
                    }
                }
                continue;
            }
            // One activation of the translated unit from the same state.
            corvane::AllegrexContext& ct = rt.cpu();
            ct = entry_state(initial, word, ra);
            bool threw = false;
            try {
                ASSERT_TRUE(rt.invoke_isolated_aot(word, ct));
            } catch (const corvane::Error&) {
                threw = true;
            }
            ++compared;
            const bool stopped = rt.stopped();
            if (stopped)
                rt.run(word, 0);
            const bool same =
                !threw && !stopped && std::memcmp(&ct, &ci, sizeof ct) == 0 && reports()[&rt] == reports()[&ri];
            uint32_t ram_difference = 0;
            for (const uint32_t offset : written)
                if (std::memcmp(ram(ri, offset), ram(rt, offset), kGranule) != 0) {
                    ram_difference = 0x08000000u + offset;
                    std::memcpy(ram(rt, offset), ram(ri, offset), kGranule);
                }
            if (!same || ram_difference != 0) {
                ++differing;
                if (first_difference.empty())
                    first_difference = "entered at " + corvane::hex32(word) + ":" + context_differences(ci, ct) +
                                       (ram_difference != 0 ? " RAM from " + corvane::hex32(ram_difference) : "");
            }
        }
        // A store only the translated code made shows in the whole RAM.
        const uint32_t at = first_ram_difference(
            std::vector<uint8_t>(ri.memory.bytes().begin(), ri.memory.bytes().end()),
            std::vector<uint8_t>(rt.memory.bytes().begin(), rt.memory.bytes().end()));
        EXPECT_EQ(at, 0u) << corpus.name << ": after the entries of the unit at " << corvane::hex32(unit)
                          << ", guest RAM differs from " << corvane::hex32(at);
        if (at != 0)
            std::memcpy(rt.memory.raw_pointer(0x08000000u, rt.memory.bytes().size()), ri.memory.bytes().data(),
                        rt.memory.bytes().size());
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(differing, 0u) << corpus.name << ": " << differing << " of " << compared
                             << " entries differ; the first " << first_difference;
    EXPECT_GT(compared, 0u);
    std::printf("%s: %llu entries compared, %llu not (a loop past %u steps, a write to the code)\n", corpus.name,
                static_cast<unsigned long long>(compared), static_cast<unsigned long long>(skipped), kStepLimit);
}

INSTANTIATE_TEST_SUITE_P(
    KitPrograms, EntryDifferential,
    testing::Values(CORPUS(int), CORPUS(mem), CORPUS(branch), CORPUS(random), CORPUS(fixtures), CORPUS(chain),
                    CORPUS(interp_ops), CORPUS(demo), CORPUS(demo_prx), CORPUS(encodings), CORPUS(relocs_prx),
                    CORPUS(diag_calls), CORPUS(ge_demo), CORPUS(threads_wakeup), CORPUS(guest_cpu), CORPUS(vfpu),
                    CORPUS(overflow), CORPUS(break), CORPUS(fpu), CORPUS(vfpu_edges), CORPUS(vfpu_random)),
    [](const testing::TestParamInfo<Corpus>& info) { return std::string(info.param.name); });

}  // namespace
