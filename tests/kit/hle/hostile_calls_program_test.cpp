// The kit-built program of tests/guest/hostile_calls, installed as a game would be and run
// interpreted: pointers outside guest memory are answered with error codes, not by ending
// the run, and a semaphore waiter behind one that timed out is served at once.

#include <gtest/gtest.h>

#include <filesystem>

#include "interpreted_program.h"

namespace hle_test {
namespace {

std::filesystem::path program_path() {
#ifdef SKELDA_HOSTILE_CALLS_ELF
    return SKELDA_HOSTILE_CALLS_ELF;
#else
    return {};
#endif
}

TEST(HostileCallsProgram, BadPointersAnswerErrorsAndWaitersBehindALeaverAreServed) {
    const std::filesystem::path path = program_path();
    if (path.empty() || !std::filesystem::exists(path))
        GTEST_SKIP() << "the guest program hostile_calls is not built (guest programs off)";
    const InterpretedRun run = run_interpreted(path);
    EXPECT_EQ(run.stop_reason, "guest exited");
    const std::vector<std::string> expected = {
        "[guest] start wrapped length: 0x800200D3",
        "[guest] start past memory: 0x800200D3",
        "[guest] start larger than stack: 0x800200D3",
        "[guest] start fitting: 0x00000000",
        "[guest] thread saw 9 bytes",
        "[guest] dmac to null: 0x80000103",
        "[guest] dmac from null: 0x80000103",
        "[guest] dmac past memory: 0x80000103",
        "[guest] dmac: 0x00000000 a",
        "[guest] time outside memory: 0",
        "[guest] modest: 0x00000000 served at once",
        "[guest] greedy: 0x800201A8",
        "[guest] main: done",
    };
    EXPECT_EQ(run.guest, expected) << run.err;
}

}  // namespace
}  // namespace hle_test
