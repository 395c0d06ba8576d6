// The GE traces. Their switches are read once per process, so these cases run only in the
// process that CTest starts with the trace variables set (kit_gpu_traced).

#include <gtest/gtest.h>

#include <cstdlib>

#include "list_builder.h"

using namespace gpu_test;
using halvard::gpu::GeState;
namespace cmd = halvard::gpu::cmd;

namespace {

// Each case feeds commands or draws to the GE state while stdout or stderr is captured, then
// compares the whole captured text, so one extra or repeated trace line fails it. Skipping in
// SetUp keeps the bodies from running in a process without the trace variables.
struct TracedFixture : ::testing::Test, GeFixtureBase {
    void SetUp() override {
        if (std::getenv("SKELDA_TRACE_FB_TEXTURES") == nullptr)
            GTEST_SKIP() << "runs under kit_gpu_traced with the trace variables set";
    }
};

}  // namespace

// First in the file: the traced run is the process's run 0.
TEST_F(TracedFixture, ListTraceNamesTheRunAndEveryWord) {
    // A list word holds the command in its top byte and the data in the low 24 bits, so these two
    // print as 0x00000001 and 0x0C000000.
    auto l = list().cmd(0x00, 0x000001).end();
    testing::internal::CaptureStderr();
    run(l);
    run(l);  // run 1 is not traced
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[ge-list] run 0 from 0x08100000\n"
              "[ge-list] 0x08100000 0x00000001\n"
              "[ge-list] 0x08100004 0x0C000000\n");
}

TEST_F(TracedFixture, UnhandledCommandsPrintTheirFirstFourTimes) {
    testing::internal::CaptureStdout();
    // The data runs from 0x10 to 0x14. The fifth command prints no line of its own but still
    // counts in the x5 of the report, whose total of 1 distinct leaves no room for other ignored
    // commands.
    for (uint32_t i = 0; i < 5; ++i)
        command(0xE6, 0x10 + i);  // outside every other trace's range
    GeState::report_ignored_commands();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[fbtex] unhandled GE command 0xe6 data=0x10\n"
              "[fbtex] unhandled GE command 0xe6 data=0x11\n"
              "[fbtex] unhandled GE command 0xe6 data=0x12\n"
              "[fbtex] unhandled GE command 0xe6 data=0x13\n"
              "GE commands ignored: 1 distinct\n"
              "  0xe6 x5 first=0x10\n");
}

TEST_F(TracedFixture, BlockTransferLine) {
    command(0xB2, 0x100000);
    // Bits 16-23 supply the address's top byte and the low bits the row length: 0x040200 with
    // 0x100000 gives 0x4100000, row 512.
    command(0xB3, 0x040200);
    command(0xB4, 0x200040);
    command(0xB5, 0x0901E0);
    command(0xEB, (7u << 10) | 5u);
    command(0xEC, (9u << 10) | 3u);
    // Sizes are stored less one, so 31 and 15 mean 32x16.
    command(0xEE, (15u << 10) | 31u);
    testing::internal::CaptureStdout();
    command(0xEA, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[fbtex] block transfer 0x4100000 (5,7 row 512) -> 0x9200040 (3,9 row 480) 32x16 x4 bytes\n");
}

TEST_F(TracedFixture, LitDrawsPrintOncePerStateAndStateCommandsOncePerValue) {
    std::vector<halvard::gpu::Vertex> v(3);
    write_vertices(memory, kVertexAddress, kFloatPosition, v);
    testing::internal::CaptureStdout();
    command(cmd::vertex_type, kFloatPosition);
    command(0x17, 1);
    command(0x18, 1);
    command(0x18, 1);  // a value already seen
    command(0x5C, 0x102030);
    // The float shown is the data shifted left by 8 bits: 0x3F8000 becomes 0x3F800000, which is 1.
    command(0x87, 0x3F8000);
    for (int i = 0; i < 2; ++i) {
        ge.vertex_address = kVertexAddress;
        ge.draw_primitive(memory, (3u << 16) | 3);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[lighting] cmd=0x18 value=0x1 float=3.58732e-43\n"
              "[material] cmd=0x5c value=0x102030\n"
              "[lighting] cmd=0x87 value=0x3f8000 float=1\n"
              "[lit-draw] vtype=0x180 verts=3 n0=(0,0,0) c0=0xffffffff regs 18:1 19:0 1a:0 1b:0 1c:0 1d:0 1e:0 "
              "1f:0 5c:102030 87:3f8000\n");
    // Only the trace line is dropped for a repeated state; both draws still go through.
    EXPECT_EQ(draws.size(), 2u);
}

TEST_F(TracedFixture, PatchesPrintOncePerKey) {
    std::vector<halvard::gpu::Vertex> v(16);
    write_vertices(memory, kVertexAddress, kFloatPosition, v);
    command(cmd::vertex_type, kFloatPosition);
    command(cmd::patch_division, 0x0202);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i) {
        ge.vertex_address = kVertexAddress;
        // 0x0404 asks for 4x4 control points, the 16 vertices written above. That is one bezier
        // patch, and 2 divisions each way give 3x3 samples.
        ge.draw_patch(memory, cmd::bezier, 0x0404);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[patch] bezier data=0x404 div=0x202 prim=0x0 facing=0x0 vtype=0x180 -> 3x3 samples\n");
}
