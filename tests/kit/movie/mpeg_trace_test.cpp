// The call trace lines, with SKELDA_TRACE_MPEG set for this process alone.

#include <gtest/gtest.h>

#include <cstdlib>

#include "movie_fixture.h"

namespace movie_test {
namespace {

// Runs mpeg, psmf and psmfplayer calls with standard error captured and compares the whole text,
// which fixes argument counts, results, the note and the order of lines together. The fixture
// skips its test when the environment variable is absent, before the modules are set up.
class MpegTrace : public MovieModules {
protected:
    void SetUp() override {
        if (std::getenv("SKELDA_TRACE_MPEG") == nullptr)
            GTEST_SKIP() << "needs SKELDA_TRACE_MPEG (its own CTest entry)";
        MovieModules::SetUp();
    }
};

TEST_F(MpegTrace, CallsPrintTheirArgumentsResultAndNote) {
    testing::internal::CaptureStderr();
    mpeg("sceMpegRingbufferConstruct", {0x08A00000, 8, 0x08A10000, 0, 0x08801000, 0x55});
    mpeg("sceMpegRingbufferPut", {0x08A00000, 8, 0});
    // Register 2 carries a guest function's result, so this plays the callback answering 8
    // packets. The put call finishes in the return stub, which is why its line follows the
    // callback's and ends in packets=8.
    cpu().gpr[2] = 8;
    halvard::kernel().guest_call_return_stub(cpu());
    mpeg("sceMpegQueryMemSize", {0});
    psmf("scePsmfGetNumberOfStreams", {0x08900000, 1, 2});
    player("scePsmfPlayerGetCurrentStatus", {0x08900000});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[mpeg] sceMpegRingbufferConstruct(0x08A00000, 0x00000008, 0x08A10000, 0x00000000, 0x08801000, "
              "0x00000055) -> 0x00000000\n"
              "[mpeg] ring callback 0x08801000(0x08A10000, 8, 0x00000055)\n"
              "[mpeg] sceMpegRingbufferPut(0x08A00000, 0x00000008) -> 0x00000008 packets=8\n"
              "[mpeg] sceMpegQueryMemSize(0x00000000) -> 0x00010000\n"
              "[psmf] scePsmfGetNumberOfStreams(0x08900000, 0x00000001, 0x00000002) -> 0x80615001\n"
              "[psmfplayer] scePsmfPlayerGetCurrentStatus(0x08900000) -> 0x80616001\n");
}

}  // namespace
}  // namespace movie_test
