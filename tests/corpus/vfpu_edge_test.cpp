// VFPU edge cases of generated units (tests/guest/xlat_vfpu): operand fields,
// prefixes, saturation and masks, dot products, transforms, comparisons,
// conditional moves and rotations. Translated and interpreted runs must both
// store these words; where the two descriptions of the VFPU differ (vmmul's
// sums, vtfm's rows), the runtime's VFPU routines decide, since translated
// code calls them.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "corpus_vfpu_edges/corpus.h"
#include "tests/corpus/corpus_harness.h"

namespace {

using namespace corpus_test;

struct VfpuCase {
    const char* text;
    std::vector<uint32_t> words;
};

constexpr uint32_t kNan = 0x7FC00000, kMinusNan = 0xFFC00000, kInf = 0x7F800000, kMinusInf = 0xFF800000;
constexpr uint32_t k30 = 0x41F00000, k31 = 0x41F80000, k32 = 0x42000000, k33 = 0x42040000;
constexpr uint32_t kOne = 0x3F800000;

const VfpuCase kCases[] = {
    {"a quad at start row 2 names rows 2, 3, 0, 1", {0x40000000, 0x40400000, 0, kOne}},
    {"a row quad at start column 2 names columns 2, 3, 0, 1", {0x41A00000, k30, 0, 0x41200000}},
    {"the single field 0x61 is index 7", {0x41500000}},
    {"SPFX 0x8024 on a triple vdot keeps three lanes", {0x45345000}},
    {"SPFX 0xF000 makes every lane 0", {0, 0, 0, 0}},
    {"constant, abs and swizzle 1 give 1/3", {0x3EAAAAAB}},
    {"with negate, -1/3", {0xBEAAAAAB}},
    {"swizzle 3 of a triple reads 0", {0, k31, k32, 0}},
    {"swizzle 1 of a single reads 0", {0}},
    {"DPFX 0x900 masks lanes 0 and 3", {k30, kOne, kOne, k33}},
    {"mode 1: NaN and -0.5 to 0, 7 to 1, -0 to +0", {0, 0, kOne, 0}},
    {"mode 3: NaN to -1, 7 to 1, -0 stays", {0xBF800000, 0xBF000000, kOne, 0x80000000}},
    {"prefixes reset after vcmp", {0xE4, 0xE4, 0}},
    {"every lane masked: nothing written", {k30, k31, k32, k33}},
    {"prefixes reset after an instruction with every lane masked", {0xE4, 0xE4, 0}},
    {"vsqrt of -0, +0, -0, NaN", {0, 0, 0, kNan}},
    {"vrsq of -0, +0, -0, NaN", {kMinusInf, kInf, kMinusInf, kNan}},
    {"vrcp of -0, +0, -0, NaN", {kMinusInf, kInf, kMinusInf, kNan}},
    {"prefix constants 2 and 1 in lane 3 add 2 to a triple vdot", {0x42080000}},
    {"the exact pair dot keeps 2^-11 + 2^-24", {0x3A000400}},
    // The runtime's vmmul sums by a fused chain from +0, so the pair keeps 2^-24 as well.
    {"vmmul of the pair", {0x3A000400, 0x40000800, 0, 0}},
    {"an exact dot whose only product is of a denormal is +0", {0}},
    {"vcmp LT of a triple changes bits 0-2, 4 and 5 only", {0xFFFFFFDD}},
    {"vcmp EZ: -0 and +0 are zero, NaN is not", {0x17}},
    {"vcmp GT of NaN is false", {0x0E}},
    {"vcmovt with CC bit 0 clear saturates the old lanes", {kOne, 0, 0x3F000000, 0}},
    // The runtime's vtfm takes the matrix field's own vectors (columns of M000) for its lanes.
    {"vtfm3 writes lanes 0 and 1 although masked; lane 2 takes lane 0's mask", {0x41000000, 0x42880000, k32, k33}},
    {"vrot's cosine lane is written though masked, and not saturated", {k30, 0xB33BBD2E, k32, k33}},
    {"vmmul ignores the prefixes", {0x430C0000, 0x44390000, 0x44A78000, 0x44F28000}},
    {"and resets them", {0xE4, 0xE4, 0}},
    {"a prefix pending across lv.q applies to the loaded lanes", {0xBF800000, 0x40000000, 0x40400000, 0}},
    // -NaN x +NaN: the matrix's -NaN comes first in every sum.
    {"vtfm2 rows of -NaN x +NaN give -NaN", {kMinusNan, kMinusNan}},
    {"vmmul of the same gives -NaN", {kMinusNan, kMinusNan}},
    {"vdot of the same gives -NaN", {kMinusNan}},
    {"vmin of -NaN/-inf, +inf/+NaN, -0/+0, 1/1", {kMinusNan, kInf, 0, kOne}},
    {"vmax of the same", {kMinusInf, kNan, 0, kOne}},
    {"vmin.p with lane 1 read past the pair gives +0 there", {0xBF800000, 0, k32, k33}},
    {"vmax.p with the prefix written through mtv", {0x40800000, 0, k32, k33}},
    {"vhdp of a NaN clears its sign", {kNan}},
    {"vhdp.t replaces the last source lane by 1 under a target prefix", {0x41400000}},
    {"vcmp LT under a negating source prefix", {0x33}},
    {"vcmp LT with the identity prefix written through mtv", {0x11}},
};

void expect_table(const RunOutcome& run, const char* how) {
    ASSERT_EQ(run.stop_reason, kExitReason) << how;
    size_t offset = 0x01000000;
    for (const VfpuCase& c : kCases) {
        for (size_t i = 0; i < c.words.size(); ++i) {
            uint32_t w;
            std::memcpy(&w, &run.ram[offset + 4 * i], 4);
            EXPECT_EQ(corvane::hex32(w), corvane::hex32(c.words[i])) << how << ": " << c.text << ", word " << i;
        }
        offset += 4 * c.words.size();
    }
}

TEST(VfpuEdgeCases, TranslatedCodeGivesTheseResults) {
    const RunOutcome translated =
        run_translated(XLAT_PROGRAM_vfpu_edges, corvane::corpus_vfpu_edges::register_generated_functions);
    EXPECT_EQ(translated.interpreter_entries, 0u) << "the translated run fell back to the interpreter";
    expect_table(translated, "translated");
}

TEST(VfpuEdgeCases, TheInterpreterGivesTheSameResults) {
    expect_table(run_interpreted(XLAT_PROGRAM_vfpu_edges), "interpreted");
}

}  // namespace
