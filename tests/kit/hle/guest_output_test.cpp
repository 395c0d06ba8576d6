// The guest's partial line at the end of a process: the flush at exit runs while the
// streams it reads still exist, so the line comes out once and whole.

#include <gtest/gtest.h>

#include <cstdlib>

#include "kit/hle/guest_output.h"

namespace hle_test {
namespace {

TEST(GuestOutputDeathTest, AnUnendedLineIsWrittenOnceAtExit) {
    // A fresh process, so that the streams are first made in it as in a run.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Longer than a short string keeps in place: the line lives on the heap.
    EXPECT_EXIT(
        {
            halvard::write_guest_output(2, "a line of the guest without its line end");
            std::exit(1);
        },
        testing::ExitedWithCode(1), "^\\[guest\\] a line of the guest without its line end\n$");
}

}  // namespace
}  // namespace hle_test
