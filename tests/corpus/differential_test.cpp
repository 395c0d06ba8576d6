// Every kit-built guest program runs twice in fresh runtimes, once under the
// interpreter and once with its translated corpus, and both runs must end in
// the same state: stop reason, the whole 848-byte CPU context, guest RAM and
// the sequence of OS calls with their arguments.

#include <gtest/gtest.h>

#include <cstring>

#include "corpus_demo/corpus.h"
#include "corpus_demo_prx/corpus.h"
#include "corpus_fixtures/corpus.h"
#include "corpus_interp_ops/corpus.h"
#include "tests/corpus/corpus_harness.h"

namespace {

using namespace corpus_test;

struct Program {
    const char* name;
    const char* path;
    RegisterCorpus register_corpus;
};

#define XLAT_PROGRAM(name) Program{#name, XLAT_PROGRAM_##name, corvane::corpus_##name::register_generated_functions}

class Differential : public testing::TestWithParam<Program> {};

TEST_P(Differential, TranslatedRunEndsLikeTheInterpretedRun) {
    const Program& program = GetParam();
    const RunOutcome interpreted = run_interpreted(program.path);
    const RunOutcome translated = run_translated(program.path, program.register_corpus);

    EXPECT_EQ(interpreted.stop_reason, kExitReason);
    EXPECT_EQ(translated.stop_reason, interpreted.stop_reason);
    EXPECT_GT(interpreted.interpreter_entries, 0u);
    EXPECT_EQ(translated.interpreter_entries, 0u) << "the translated run fell back to the interpreter";
    EXPECT_EQ(std::memcmp(&translated.ctx, &interpreted.ctx, sizeof translated.ctx), 0)
        << context_differences(interpreted.ctx, translated.ctx);
    EXPECT_EQ(translated.ram_sha256, interpreted.ram_sha256)
        << "first difference at " << corvane::hex32(first_ram_difference(interpreted.ram, translated.ram));
    EXPECT_EQ(translated.os_calls, interpreted.os_calls);
}

INSTANTIATE_TEST_SUITE_P(KitPrograms, Differential,
                         testing::Values(XLAT_PROGRAM(fixtures), XLAT_PROGRAM(interp_ops), XLAT_PROGRAM(demo),
                                         XLAT_PROGRAM(demo_prx)),
                         [](const testing::TestParamInfo<Program>& info) { return std::string(info.param.name); });

}  // namespace
