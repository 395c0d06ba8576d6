// Every kit-built guest program runs twice in fresh runtimes, once under the
// interpreter and once with its translated corpus, and both runs must end in
// the same state: stop reason, the whole 848-byte CPU context, guest RAM and
// the sequence of OS calls with their arguments.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "corpus_branch/corpus.h"
#include "corpus_break/corpus.h"
#include "corpus_demo/corpus.h"
#include "corpus_demo_prx/corpus.h"
#include "corpus_diag_calls/corpus.h"
#include "corpus_encodings/corpus.h"
#include "corpus_fixtures/corpus.h"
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
#include "tests/corpus/corpus_harness.h"

namespace {

using namespace corpus_test;

// Each listed program goes through one parameterized test, which takes the interpreted outcome as
// the reference for the translated one. A table row pairs the program's path with the function
// that registers its translated corpus, so both runs load the same file. The overflow and break
// programs do not end in a normal exit under the interpreter, so they have tests of their own
// further down. Those tests locate the instruction by its encoding in the final RAM image and read
// the guest's results from 0x09000000 on.
struct Program {
    const char* name;
    const char* path;
    RegisterCorpus register_corpus;
};

// The argument is only stringized or pasted, so a keyword works too: XLAT_PROGRAM(int) yields
// "int", XLAT_PROGRAM_int and corpus_int.
#define XLAT_PROGRAM(name) Program{#name, XLAT_PROGRAM_##name, corvane::corpus_##name::register_generated_functions}

// GoogleTest finds this by argument-dependent lookup; without it a failing parameter would print
// as raw bytes.
void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

class Differential : public testing::TestWithParam<Program> {};

TEST_P(Differential, TranslatedRunEndsLikeTheInterpretedRun) {
    const Program& program = GetParam();
    const RunOutcome interpreted = run_interpreted(program.path);
    const RunOutcome translated = run_translated(program.path, program.register_corpus);

    // Pins the reference itself: two runs that failed in the same way would otherwise count as
    // equal.
    EXPECT_EQ(interpreted.stop_reason, kExitReason);
    EXPECT_EQ(translated.stop_reason, interpreted.stop_reason);
    EXPECT_GT(interpreted.interpreter_entries, 0u);
    // Zero entries prove the comparison is not partly the interpreter against itself.
    EXPECT_EQ(translated.interpreter_entries, 0u) << "the translated run fell back to the interpreter";
    // Comparing bits lets equal NaNs match and tells -0 from +0. The message can name any
    // mismatch, since its 32 + 3 + 33 + 128 + 16 = 212 words make up the 848 bytes.
    EXPECT_EQ(std::memcmp(&translated.ctx, &interpreted.ctx, sizeof translated.ctx), 0)
        << context_differences(interpreted.ctx, translated.ctx);
    // Digests keep a failure from printing 32 MiB; the scan for the first difference runs only
    // when they differ.
    EXPECT_EQ(translated.ram_sha256, interpreted.ram_sha256)
        << "first difference at " << corvane::hex32(first_ram_difference(interpreted.ram, translated.ram));
    EXPECT_EQ(translated.os_calls, interpreted.os_calls);
}

INSTANTIATE_TEST_SUITE_P(KitPrograms, Differential,
                         testing::Values(XLAT_PROGRAM(int), XLAT_PROGRAM(mem), XLAT_PROGRAM(branch),
                                         XLAT_PROGRAM(random), XLAT_PROGRAM(fixtures), XLAT_PROGRAM(interp_ops),
                                         XLAT_PROGRAM(demo), XLAT_PROGRAM(demo_prx), XLAT_PROGRAM(encodings),
                                         XLAT_PROGRAM(relocs_prx), XLAT_PROGRAM(diag_calls), XLAT_PROGRAM(ge_demo),
                                         XLAT_PROGRAM(threads_wakeup), XLAT_PROGRAM(guest_cpu), XLAT_PROGRAM(vfpu)),
                         [](const testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

// Where the two ways of running differ on purpose, each is tested on its own.
uint32_t find_word(const std::vector<uint8_t>& ram, uint32_t word) {
    // Offset 0x804000 is kLoadBase less the RAM base 0x08000000, so the search starts at the
    // program, and the lowest match wins. No match can have address 0, which leaves 0 free to mean
    // not found.
    for (size_t i = 0x804000; i + 4 <= ram.size(); i += 4) {
        uint32_t w;
        std::memcpy(&w, &ram[i], 4);
        if (w == word)
            return 0x08000000u + static_cast<uint32_t>(i);
    }
    return 0;
}
uint32_t ram_word(const RunOutcome& run, uint32_t address) {
    uint32_t w;
    // The address must lie in guest RAM: 0x09000004 reads offset 0x01000004.
    std::memcpy(&w, &run.ram[address - 0x08000000u], 4);
    return w;
}

TEST(DifferentialOnPurpose, SignedOverflowStopsTheInterpreterButWrapsWhenTranslated) {
    const RunOutcome interpreted = run_interpreted(XLAT_PROGRAM_overflow);
    const RunOutcome translated =
        run_translated(XLAT_PROGRAM_overflow, corvane::corpus_overflow::register_generated_functions);
    const uint32_t add = find_word(interpreted.ram, 0x00851020);  // add v0, a0, a1
    ASSERT_NE(add, 0u);
    EXPECT_EQ(interpreted.stop_reason, "Allegrex arithmetic overflow for 0x00851020 at " + corvane::hex32(add));
    EXPECT_EQ(interpreted.ctx.pc, add);
    // Still zero, so the interpreter stopped before the sum was stored.
    EXPECT_EQ(ram_word(interpreted, 0x09000000), 0u);

    EXPECT_EQ(translated.stop_reason, kExitReason);
    // Results wrap modulo 2^32, as 0x7FFFFFFF + 1 gives 0x80000000; having all three stored shows
    // the run went on past the first overflow.
    EXPECT_EQ(ram_word(translated, 0x09000000), 0x80000000u);  // add
    EXPECT_EQ(ram_word(translated, 0x09000004), 0x7FFFFFFFu);  // sub
    EXPECT_EQ(ram_word(translated, 0x09000008), 0x80000000u);  // addi
}

TEST(DifferentialOnPurpose, BreakStopsBothRunsAtTheBreak) {
    const RunOutcome interpreted = run_interpreted(XLAT_PROGRAM_break);
    const RunOutcome translated = run_translated(XLAT_PROGRAM_break, corvane::corpus_break::register_generated_functions);
    const uint32_t at = find_word(interpreted.ram, 0x000001CD);
    ASSERT_NE(at, 0u);
    // Only the tail after this prefix differs between the two runs, so the stop reasons are
    // checked separately instead of against each other.
    const std::string prefix = "Unsupported Allegrex instruction 0x000001CD at " + corvane::hex32(at) + ": ";
    EXPECT_EQ(interpreted.stop_reason, prefix + "break not interpreted");
    EXPECT_EQ(translated.stop_reason, prefix + "guest break trap");
    // The translated break leaves the guest PC on itself, as the interpreter does.
    EXPECT_EQ(translated.ctx.pc, at);
    EXPECT_EQ(std::memcmp(&translated.ctx, &interpreted.ctx, sizeof translated.ctx), 0)
        << context_differences(interpreted.ctx, translated.ctx);
    EXPECT_EQ(translated.ram_sha256, interpreted.ram_sha256);
    EXPECT_EQ(ram_word(translated, 0x09000000), 4u);
}

}  // namespace
