// The kit-built program of tests/guest/pool_pipe_limits, installed as a game would be and
// run interpreted: what no pool or pipe could ever do is refused at once rather than left
// waiting into a deadlock, a freed block stays its waiter's through a delete, and a
// cancelled wait stays cancelled through one.

#include <gtest/gtest.h>

#include <filesystem>

#include "interpreted_program.h"

namespace hle_test {
namespace {

std::filesystem::path program_path() {
#ifdef SKELDA_POOL_PIPE_LIMITS_ELF
    return SKELDA_POOL_PIPE_LIMITS_ELF;
#else
    return {};
#endif
}

TEST(PoolPipeLimitsProgram, AnswersAtOnceAndKeepsWhatAWaitWasGiven) {
    const std::filesystem::path path = program_path();
    if (path.empty() || !std::filesystem::exists(path))
        GTEST_SKIP() << "the guest program pool_pipe_limits is not built (guest programs off)";
    const InterpretedRun run = run_interpreted(path);
    EXPECT_EQ(run.stop_reason, "guest exited");
    const std::vector<std::string> expected = {
        "[guest] vpl: 1024 bytes of 1024: 0x800201B7",
        "[guest] vpl: 1016 bytes of 1024: 0x00000000",
        "[guest] pipe: receive 32 of 16: 0x800201BC",
        "[guest] pipe: receive 32 of 16, some: 0x800201BC",
        "[guest] pipe: send 32 of 16: 0x800201BC",
        "[guest] pipe: send 32 of 16 from nowhere: 0x800201BC",
        "[guest] pipe: nothing moved: 0x000000AA",
        "[guest] fpl: free 0x00000000, then delete 0x00000000",
        "[guest] freed-to waiter: 0x00000000, the freed block: 1",
        "[guest] fpl: cancel 0x00000000 (1 waiting), then delete 0x00000000",
        "[guest] cancelled waiter: 0x800201A9, the freed block: 0",
        "[guest] pipe: cancel 0x00000000 (1 receiving), then delete 0x00000000",
        "[guest] cancelled pipe waiter: 0x800201A9",
        "[guest] main: done",
    };
    EXPECT_EQ(run.guest, expected) << run.err;
}

}  // namespace
}  // namespace hle_test
