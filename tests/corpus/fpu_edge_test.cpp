// FPU instructions of generated units against the Allegrex's results: the
// edge cases of tests/guest/xlat_fpu/fpu_cases.h run translated and
// interpreted, and both must give every expected word.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corpus_fpu/corpus.h"
#include "tests/corpus/corpus_harness.h"

namespace {

using namespace corpus_test;

// Builds a table of descriptions and expected words from the case list, then checks it against the
// words the guest program leaves in RAM, once per way of running. A row's position is its only
// link to its result, so the table must keep the order in which the guest stores them.
struct FpuCase {
    const char* text;
    uint32_t expected;
};

// Operands go only into the failure text; the arithmetic happens in the guest.
#define FPU_BIN(op, a, b, r) {#op " " #a ", " #b, r},
#define FPU_UN(op, a, r) {#op " " #a, r},
#define FPU_UN_RM(op, fcr, a, r) {#op " " #a " with fcr31 " #fcr, r},
#define FPU_MUL_SUB(a, b, c, r) {"mul.s " #a ", " #b " then sub.s " #c, r},
#define FPU_MEM(w, r) {"lwc1 and swc1 of " #w, r},
#define FPU_CMP(op, fcr, a, b, after) {#op " " #a ", " #b " from fcr31 " #fcr, after},
const FpuCase kCases[] = {
#include "tests/guest/xlat_fpu/fpu_cases.h"
};

uint32_t result_word(const RunOutcome& run, size_t k) {
    uint32_t w;
    // Results start at guest address 0x09000000, so case 3 is read from 0x0900000C.
    std::memcpy(&w, &run.ram[0x01000000 + 4 * k], 4);
    return w;
}

void expect_table(const RunOutcome& run, const char* how) {
    // A run that ended early leaves results missing, so the table is not compared then.
    ASSERT_EQ(run.stop_reason, kExitReason) << how;
    for (size_t k = 0; k < std::size(kCases); ++k)
        EXPECT_EQ(corvane::hex32(result_word(run, k)), corvane::hex32(kCases[k].expected)) << how << ": " << kCases[k].text;
}

TEST(FpuEdgeTable, TranslatedCodeGivesTheAllegrexResults) {
    const RunOutcome translated = run_translated(XLAT_PROGRAM_fpu, corvane::corpus_fpu::register_generated_functions);
    EXPECT_EQ(translated.interpreter_entries, 0u) << "the translated run fell back to the interpreter";
    expect_table(translated, "translated");
}

TEST(FpuEdgeTable, TheInterpreterGivesTheSameResults) { expect_table(run_interpreted(XLAT_PROGRAM_fpu), "interpreted"); }

}  // namespace
