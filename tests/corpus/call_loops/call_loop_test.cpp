// Each call-loop program runs interpreted and translated in fresh runtimes: the
// same guest output, and the same end (the whole CPU context, guest RAM, the OS
// calls), with no word interpreted in the translated run.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "call_loop_programs.h"
#include "tests/corpus/corpus_harness.h"

namespace {

using namespace corpus_test;

// What the program wrote to descriptor 1, from the buffers its sceIoWrite calls named.
std::string guest_output(const RunOutcome& run) {
    std::string text;
    for (const std::string& call : run.os_calls) {
        unsigned nid = 0, fd = 0, buffer = 0, size = 0;
        if (std::sscanf(call.c_str(), "IoFileMgrForUser::%X %X %X %X", &nid, &fd, &buffer, &size) != 4 || fd != 1)
            continue;
        const uint32_t offset = buffer - 0x08000000u;
        if (offset < run.ram.size() && size <= run.ram.size() - offset)
            text.append(reinterpret_cast<const char*>(&run.ram[offset]), size);
    }
    return text;
}

class CallLoop : public testing::TestWithParam<size_t> {};

TEST_P(CallLoop, RunsTranslatedAsInterpreted) {
    const CallLoopProgram& program = kCallLoopPrograms[GetParam()];
    const RunOutcome interpreted = run_interpreted(program.path);
    const RunOutcome translated = run_translated(program.path, program.register_corpus);

    EXPECT_EQ(interpreted.stop_reason, kExitReason);
    EXPECT_EQ(translated.stop_reason, interpreted.stop_reason);
    const std::string output = guest_output(interpreted);
    EXPECT_EQ(output.rfind("s ", 0), 0u) << output;
    EXPECT_EQ(guest_output(translated), output);
    EXPECT_EQ(translated.interpreter_entries, 0u) << "the translated run fell back to the interpreter";
    EXPECT_EQ(std::memcmp(&translated.ctx, &interpreted.ctx, sizeof translated.ctx), 0)
        << context_differences(interpreted.ctx, translated.ctx);
    EXPECT_EQ(translated.ram_sha256, interpreted.ram_sha256)
        << "first difference at " << corvane::hex32(first_ram_difference(interpreted.ram, translated.ram));
    EXPECT_EQ(translated.os_calls, interpreted.os_calls);
}

INSTANTIATE_TEST_SUITE_P(Programs, CallLoop,
                         testing::Range<size_t>(0, sizeof kCallLoopPrograms / sizeof kCallLoopPrograms[0]));

}  // namespace
