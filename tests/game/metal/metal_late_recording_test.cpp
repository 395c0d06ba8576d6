// A recording of a Metal run that starts after the first frame, replayed into the Metal
// backend: its first frame begins with what the targets held, so it replays exactly.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "game/metal/metal_backend.h"
#include "game/replay/record_backend.h"
#include "game/replay/replay_tool.h"
#include "kit/gpu/backend_registry.h"
#include "metal_fixture.h"
#include "runtime/guest_memory.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

namespace {

using test_support::ScopedEnv;

// The address passed below and the stride of 512 match those of the uploaded frame, so the sprites
// land in the target that holds the picture.
halvard::gpu::DrawCall sprite_into(uint32_t address) {
    halvard::gpu::DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.vertices.resize(2);
    call.vertices[1].x = 32;
    call.vertices[1].y = 32;
    call.target_address = address;
    call.target_stride = 512;
    call.target_format = 3;
    return call;
}

struct ToolRun {
    int code = 0;
    std::string out;
};

ToolRun replay(std::vector<std::string> arguments) {
    // The strings are inserted before their pointers are taken, since growing the vector would
    // leave earlier pointers dangling. The closing null is not counted in argc.
    arguments.insert(arguments.begin(), {"SkeldaNative", "--replay"});
    std::vector<char*> argv;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    const int code = skelda::replay::run(static_cast<int>(arguments.size()), argv.data());
    return {code, testing::internal::GetCapturedStdout()};
}

// Frame 1 shows a CPU picture in a VRAM frame buffer and draws over it (the layer draws no
// pixels, so the picture stays); the recording holds frames 2 and 3, sprites alone.
TEST(MetalLateRecording, StartedAtFrameTwoReplaysIntoMetalExactly) {
    // Both names must be registered first: the record backend is made by name and in turn wraps
    // the one named metal.
    skelda::gpu::metal_backend::register_metal_backend();
    skelda::gerec::register_record_backend();
    test_support::TempFolder folder;
    const std::string path = (folder.path() / "late.gerec").string();
    {
        // The variables last for this block, so the replay further down runs without them.
        ScopedEnv inner("SKELDA_GE_RECORD_INNER", "metal");
        ScopedEnv file("SKELDA_GE_RECORD", path.c_str());
        ScopedEnv at("SKELDA_GE_RECORD_AT", "2");
        ScopedEnv count("SKELDA_GE_RECORD_FRAMES", "2");
        corvane::GuestMemory memory{0x2000000};
        std::vector<uint32_t> picture(512 * 272);
        // A texel's value encodes its place, (3, 2) being 0xFF002003, so a shifted or missing
        // picture shows in the comparison.
        for (uint32_t y = 0; y < 272; ++y)
            for (uint32_t x = 0; x < 512; ++x) picture[y * 512 + x] = 0xFF000000u | (y << 12) | x;
        const std::string printed = metal_test::output_of([&] {
            auto backend = halvard::gpu::make_backend("record");
            std::string error;
            // A failed assertion here leaves the lambda, not the test; the check for the recording
            // message then stops the test.
            ASSERT_TRUE(backend->initialize({nullptr, 1, false}, error)) << error;
            backend->begin_frame();
            backend->upload_frame(0x04000000, reinterpret_cast<const uint8_t*>(picture.data()), 480, 272, 512);
            // The picture is uploaded in frame 1 and not again, so frames 2 and 3 replay exactly
            // provided the recording carries what the target held.
            for (int frame = 0; frame < 3; ++frame) {
                backend->begin_display_list();
                backend->submit(sprite_into(0x04000000), memory);
                backend->present_image(0x04000000);
                backend->begin_frame();
            }
            backend->shutdown();
        });
        ASSERT_NE(printed.find("[gerec] recording from frame 2\n"), std::string::npos) << printed;
    }
    const ToolRun run = replay({path, "--backend", "metal", "--compare"});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out.find("cannot replay whole"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", 2 compared, 2 passed, worst diff 0.000000 (frame 2); exit 0\n"), std::string::npos)
        << run.out;
}

}  // namespace
