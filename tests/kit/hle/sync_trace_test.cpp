// The synchronisation trace of the event flags, message pipes and pools. The trace
// switch is read once per process, so this runs in a process of its own with
// SKELDA_TRACE_SYNC set (see CMakeLists.txt) and skips elsewhere.

#include <gtest/gtest.h>

#include "kit/hle/hle_helpers.h"
#include "sync_fixture.h"

namespace hle_test {
namespace {

class SyncTraceEnv : public SyncTest {};

TEST_F(SyncTraceEnv, LinesOfTheTracedCalls) {
    if (!halvard::trace_sync())
        GTEST_SKIP() << "runs in its own process with SKELDA_TRACE_SYNC";
    make_current_thread();
    testing::internal::CaptureStderr();
    const uint32_t flag = tm("sceKernelCreateEventFlag", {text("flag"), 0, 0});
    tm("sceKernelSetEventFlag", {flag, 3});
    tm("sceKernelPollEventFlag", {flag, 4, 0, 0});
    tm("sceKernelPollEventFlag", {flag, 4, 0, 0});  // reported once per flag and bits
    const uint32_t pipe = tm("sceKernelCreateMsgPipe", {text("pipe"), 2, 0x4000, 16, 0});
    const uint32_t vpl = tm("sceKernelCreateVpl", {text("names"), 2, 0, 256, 0});
    const uint32_t fpl = tm("sceKernelCreateFpl", {text("blocks"), 2, 0, 16, 2, 0});
    const uint32_t fpl_block = word(0);
    tm("sceKernelAllocateFpl", {fpl, fpl_block, 0});
    const std::string out = testing::internal::GetCapturedStderr();

    const uint32_t piece = word(0);
    tm("sceKernelTryAllocateVpl", {vpl, 8, piece});
    const uint32_t vpl_base = memory().load32(piece) - 8;
    const uint32_t fpl_base = memory().load32(fpl_block);
    const std::string f = std::to_string(flag);
    const std::string expected =
        "[sync] module_start CreateEventFlag " + f + " flag\n" +
        "[sync] module_start SetEventFlag " + f + " flag bits=0x00000003 -> 0x00000003\n" +
        "[sync] PollEventFlag " + f + " flag bits=0x00000004 pattern=0x00000003 (not met)\n" +
        "[sync] module_start [kernel] CreateMsgPipe \"pipe\" size=16 attr=0x00004000\n" +
        "[sync] module_start [kernel] vpl names size=0x00000100 at " + hex(vpl_base) + " uid=" +
        std::to_string(vpl) + "\n" +
        "[sync] module_start [kernel] CreateFpl \"blocks\" partition=2 attr=0x00000000 block=0x00000010 count=2 "
        "option=0x00000000 align=0\n" +
        "[sync] module_start [kernel] fpl blocks uid=" + std::to_string(fpl) + " at " + hex(fpl_base) +
        " bytes=0x00000020\n" +
        "[sync] module_start [kernel] AllocateFpl " + std::to_string(fpl) + " -> " + hex(fpl_base) + "\n";
    EXPECT_EQ(out, expected);
    EXPECT_GT(pipe, 0u);
}

}  // namespace
}  // namespace hle_test
