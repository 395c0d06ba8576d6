// The kit-built program of tests/guest/sync_exchange, installed as a game would be and
// run interpreted: a producer and a consumer pass items through a semaphore, a message
// pipe and a variable pool.

#include <gtest/gtest.h>

#include <filesystem>

#include "interpreted_program.h"

namespace hle_test {
namespace {

std::filesystem::path program_path() {
#ifdef SKELDA_SYNC_EXCHANGE_ELF
    return SKELDA_SYNC_EXCHANGE_ELF;
#else
    return {};
#endif
}

TEST(SyncExchangeProgram, ProducerAndConsumerPassItemsInterpreted) {
    const std::filesystem::path path = program_path();
    if (path.empty() || !std::filesystem::exists(path))
        GTEST_SKIP() << "the guest program sync_exchange is not built (guest programs off)";
    const InterpretedRun run = run_interpreted(path);
    EXPECT_EQ(run.stop_reason, "guest exited");
    const std::vector<std::string> expected = {
        "[guest] main: started",
        "[guest] producer: sent apple (0: 4 bytes)",
        "[guest] consumer: got apple (4 bytes)",
        "[guest] producer: sent pear (0: 4 bytes)",
        "[guest] consumer: got pear (4 bytes)",
        "[guest] producer: sent plum (0: 4 bytes)",
        "[guest] consumer: got plum (4 bytes)",
        "[guest] consumer: done after 3 items",
        "[guest] main: consumer 3, producer 0",
        "[guest] main: pool names has 248 of 256 bytes in one piece",
        "[guest] main: done",
    };
    EXPECT_EQ(run.guest, expected) << run.err;
}

}  // namespace
}  // namespace hle_test
