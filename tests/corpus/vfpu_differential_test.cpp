// The FPU and VFPU guest programs run interpreted and translated in fresh
// runtimes: both runs must end in the same state, bit for bit (the whole CPU
// context, guest RAM, the OS calls), and the translated run must never fall
// back to the interpreter. The random program's seed is a build setting.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "corpus_fpu/corpus.h"
#include "corpus_vfpu_edges/corpus.h"
#include "corpus_vfpu_random/corpus.h"
#include "tests/corpus/corpus_harness.h"

namespace {

using namespace corpus_test;

struct FloatProgram {
    const char* name;
    const char* path;
    RegisterCorpus register_corpus;
};
void PrintTo(const FloatProgram& program, std::ostream* out) { *out << program.name; }

class FloatDifferential : public testing::TestWithParam<FloatProgram> {};

TEST_P(FloatDifferential, TranslatedRunEndsBitForBitLikeTheInterpretedRun) {
    const FloatProgram& program = GetParam();
    const RunOutcome interpreted = run_interpreted(program.path);
    const RunOutcome translated = run_translated(program.path, program.register_corpus);

    EXPECT_EQ(interpreted.stop_reason, kExitReason);
    EXPECT_EQ(translated.stop_reason, interpreted.stop_reason);
    EXPECT_EQ(translated.interpreter_entries, 0u) << "the translated run fell back to the interpreter";
    EXPECT_EQ(std::memcmp(&translated.ctx, &interpreted.ctx, sizeof translated.ctx), 0)
        << context_differences(interpreted.ctx, translated.ctx);
    EXPECT_EQ(translated.ram_sha256, interpreted.ram_sha256)
        << "first difference at " << corvane::hex32(first_ram_difference(interpreted.ram, translated.ram));
    EXPECT_EQ(translated.os_calls, interpreted.os_calls);
}

#define FLOAT_PROGRAM(name) FloatProgram{#name, XLAT_PROGRAM_##name, corvane::corpus_##name::register_generated_functions}

INSTANTIATE_TEST_SUITE_P(KitPrograms, FloatDifferential,
                         testing::Values(FLOAT_PROGRAM(fpu), FLOAT_PROGRAM(vfpu_edges), FLOAT_PROGRAM(vfpu_random)),
                         [](const testing::TestParamInfo<FloatProgram>& info) { return std::string(info.param.name); });

}  // namespace
