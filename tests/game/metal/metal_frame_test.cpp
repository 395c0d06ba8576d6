// The backend's object: extents, start errors, the chunk pool, the in-flight limit,
// GPU failures, the one-time messages and the frame capture.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "game/metal/layer/metal_layer_controls.h"
#include "game/metal/metal_shared.h"
#include "metal_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace metal_test;
namespace controls = skelda::metal::layer::controls;
using skelda::gpu::metal_backend::chunk_bytes;

TEST(MetalExtent, FollowsTheDrawableAndClampsRequests) {
    skelda::metal::set_fill(false);
    // With 0 requested the scale is the drawable's height over 272, rounded up: 272 gives 1, 273
    // gives 2, 1361 gives 6. A request is taken as it is up to 6, so 9 becomes 6. Without fill the
    // width is 480 times the scale.
    struct Case {
        uint32_t drawable_height, requested, scale, width;
    } cases[] = {{272, 0, 1, 480},  {273, 0, 2, 960},  {544, 0, 2, 960},  {545, 0, 3, 1440},
                 {1360, 0, 5, 2400}, {1361, 0, 6, 2880}, {0, 9, 6, 2880},   {0, 3, 3, 1440}};
    for (const Case& c : cases) {
        skelda::metal::set_drawable_size(c.drawable_height == 0 ? 0 : 1000, c.drawable_height);
        const auto extent = MetalGeBackend::extent_for(c.requested);
        EXPECT_EQ(extent.scale, c.scale) << c.drawable_height << " " << c.requested;
        EXPECT_EQ(extent.width, c.width) << c.drawable_height << " " << c.requested;
    }
    skelda::metal::set_fill(true);
    skelda::metal::set_drawable_size(1000, 500);
    // Fill widens the target to the drawable's shape: 2:1 at scale 2 is 544 lines high, so 1088
    // wide.
    EXPECT_EQ(MetalGeBackend::extent_for(2).width, 1088u);
    skelda::metal::set_drawable_size(10000, 100);  // 100:1 is clamped to 8:1
    EXPECT_EQ(MetalGeBackend::extent_for(1).width, 2176u);
    // Both settings are shared by the whole process, so they are put back for the tests that
    // follow.
    skelda::metal::set_fill(false);
    skelda::metal::set_drawable_size(0, 0);
}

TEST(MetalStart, FailuresGiveTheirTexts) {
    struct Case {
        controls::Creation kind;
        const char* reason;
        const char* error;
    } cases[] = {
        {controls::Creation::library, "line 3: unknown type", "the shaders do not compile: line 3: unknown type"},
        {controls::Creation::library, "", "the shaders do not compile: no message"},
        {controls::Creation::function, "", "the shaders have no ge_vertex"},
    };
    for (const Case& c : cases) {
        MetalGeBackend backend;
        // For functions the number picks the lookup that fails: with 1 it is the first, ge_vertex,
        // while the 2 used further down lets ge_vertex through and fails the specialised fragment
        // function.
        controls::fail_creations(c.kind, 1, c.reason);
        std::string error;
        const std::string out = output_of([&] { EXPECT_FALSE(backend.initialize({}, error)); });
        controls::fail_creations(c.kind, 0);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(out, "");
        EXPECT_FALSE(backend.running);
    }
    // The first fragment variant fails after ge_vertex was found.
    MetalGeBackend backend;
    controls::fail_creations(controls::Creation::function, 0);
    std::string error;
    {
        // ge_vertex takes the plain lookup; the specialised one fails with its reason.
        struct Once {
            Once() { controls::fail_creations(controls::Creation::function, 2, "constant 0 has no value"); }
            ~Once() { controls::fail_creations(controls::Creation::function, 0); }
        } once;
        EXPECT_FALSE(backend.initialize({}, error));
    }
    EXPECT_EQ(error, "the fragment function does not specialise: constant 0 has no value");
}

// Runs alone with SKELDA_METAL_TEST_NO_DEVICE set, before anything made the device.
TEST(MetalStartAlone, WithoutADeviceNothingStarts) {
    if (std::getenv("SKELDA_METAL_TEST_NO_DEVICE") == nullptr) GTEST_SKIP() << "runs in its own process";
    // The switch stays off when the test ends, so the test must not share a process with others
    // that need a device.
    controls::set_device_present(false);
    MetalGeBackend backend;
    std::string error;
    EXPECT_FALSE(backend.initialize({}, error));
    EXPECT_EQ(error, "there is no Metal device");
}

TEST(MetalStart, PrintsTheDeviceAndScaleAndTheTotalsAtTheEnd) {
    skelda::metal::set_drawable_size(0, 0);
    auto tick = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
    // The clock moves 250 ms with each reading, so two readings in a row are exactly that far
    // apart. This makes the compile time of 250 ms and the run time of 0.25 s below fixed text.
    MetalGeBackend backend([&] { return tick += std::chrono::milliseconds(250); });
    std::string error;
    const std::string start = output_of([&] { ASSERT_TRUE(backend.initialize({nullptr, 2, false}, error)); });
    // rfind from position 0 is a prefix test. The scale of 2 passed above does not show in the
    // line, which still reports scale 1 and 480x272.
    EXPECT_EQ(start.rfind("[metal] drawing with Skelda host-memory GPU, internal scale 1: targets 480x272, "
                          "effects 480x272; shaders compiled in 250 ms\n", 0), 0u) << start;
    const std::string end = output_of([&] { backend.shutdown(); });
    EXPECT_NE(end.find("[metal] 0 frames, 0 draws, 0 passes, "), std::string::npos) << end;
    EXPECT_NE(end.find(" 0 uploads, 0 targets, "), std::string::npos) << end;
    EXPECT_NE(end.find(" in 0.25 s; 0 textures upscaled (0 ms)\n"), std::string::npos) << end;
}

TEST(MetalChunks, AllocationsRoundUpAndOnlyChunksReturnToThePool) {
    StartedBackend s;
    auto& b = s.backend;
    // One byte takes 256, so the second allocation lies 256 bytes further on in the same chunk.
    const auto first = b.allocate(1);
    const auto second = b.allocate(1);
    EXPECT_EQ(first.buffer, second.buffer);
    EXPECT_EQ(second.offset - first.offset, 256u);
    const auto whole = b.allocate(chunk_bytes);  // a fresh chunk holds exactly 4 MiB
    EXPECT_NE(whole.buffer, first.buffer);
    EXPECT_EQ(whole.offset, 0u);
    EXPECT_EQ(whole.buffer->length(), chunk_bytes);
    const auto dedicated = b.allocate(chunk_bytes + 1);
    EXPECT_EQ(dedicated.offset, 0u);
    EXPECT_EQ(dedicated.buffer->length(), chunk_bytes + 256);
    b.commit(true);
    // Buffers return to the pool as the command buffer completes, on the layer's thread; the drain
    // waits for that, and the lock below is needed for the same reason. Of the three buffers the
    // two chunks come back, the oversized one does not.
    controls::drain();
    {
        std::lock_guard lock(b.chunk_pool->mutex);
        ASSERT_EQ(b.chunk_pool->free.size(), 2u);
        for (const auto& buffer : b.chunk_pool->free) EXPECT_EQ(buffer->length(), chunk_bytes);
    }
    // The next command buffer takes a pooled chunk instead of making one.
    const uint64_t made = controls::buffers_made();
    b.allocate(64);
    EXPECT_EQ(controls::buffers_made(), made);
}

TEST(MetalInFlight, AtMostTwoCommandBuffersStayInFlight) {
    StartedBackend s;
    auto& b = s.backend;
    const uint64_t waits = b.stats.gpu_waits;
    // Held completions keep both buffers in flight for certain; otherwise they could finish before
    // the size is checked.
    controls::hold_completions(true);
    for (int i = 0; i < 2; ++i) {
        b.ensure_commands();
        b.commit(false);
    }
    EXPECT_EQ(b.in_flight.size(), 2u);
    EXPECT_EQ(b.stats.gpu_waits, waits);
    // This must start before the third round, which blocks until a completion arrives and so could
    // not release it itself. The delay gives that round time to begin waiting.
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        controls::hold_completions(false);
    });
    b.ensure_commands();
    b.commit(false);  // a third waits for the oldest
    release.join();
    EXPECT_LE(b.in_flight.size(), 2u);
    EXPECT_EQ(b.stats.gpu_waits, waits + 1);
    EXPECT_GT(b.stats.gpu_wait_ms, 0.0);
}

TEST(MetalFailures, OnlyTheFirstEightFailedBuffersArePrinted) {
    StartedBackend s;
    controls::fail_command_buffers(10, "the GPU hung");
    const std::string out = output_of([&] {
        for (int i = 0; i < 10; ++i) {
            // Waiting for each buffer brings its failure out while the output is still captured.
            // Ten fail, eight are printed.
            s.backend.ensure_commands();
            s.backend.commit(true);
        }
    });
    controls::fail_command_buffers(0, "");
    EXPECT_EQ(count_of(out, "[metal] the GPU failed a frame's commands: the GPU hung\n"), 8u) << out;
}

TEST(MetalMessages, NotEmulatedOncePerTextAndValue) {
    // The pair of text and value decides whether a message is new. The function belongs to no
    // backend, so what it has printed is remembered for the process, and a test before this one
    // must not report these pairs.
    const std::string out = output_of([] {
        skelda::gpu::metal_backend::not_emulated("logic op", 0x1A);
        skelda::gpu::metal_backend::not_emulated("logic op", 0x1A);
        skelda::gpu::metal_backend::not_emulated("logic op", 0x2);
    });
    EXPECT_EQ(out, "[metal] logic op 0x1a is not emulated\n[metal] logic op 0x2 is not emulated\n");
}

TEST(MetalFrames, FlipChoosesTheTargetAndCaptureCopiesOncePerFrame) {
    StartedBackend s;
    auto& b = s.backend;
    EXPECT_EQ(b.present_image(0x04000000).kind, 0);  // nothing drawn yet
    Target& t = s.draw(0x04000000, 512, 3);
    s.paint(t, [](uint32_t x, uint32_t y) { return 0xFF000000u | (y << 8) | (x & 0xFF); });
    // A flip to an address no target was drawn at shows the last drawn target.
    const auto image = b.present_image(0x04100000);
    EXPECT_EQ(image.kind, 3);
    EXPECT_EQ(image.width, 480u);
    EXPECT_EQ(image.height, 272u);
    EXPECT_EQ(image.texture, reinterpret_cast<uint64_t>(t.color.get()));
    test_support::TempFolder folder;
    const uint64_t waits = b.stats.gpu_waits;
    EXPECT_TRUE(b.capture_frame((folder.path() / "a.bmp").string()));
    EXPECT_TRUE(b.capture_frame((folder.path() / "b.bmp").string()));
    // The first capture copies the target back and waits for the GPU; the second, in the same
    // frame, writes the pixels already held.
    EXPECT_EQ(b.stats.gpu_waits, waits + 1);
    // A 54-byte header and three bytes a pixel; a row of 1440 bytes is a multiple of four, so BMP
    // adds no padding.
    EXPECT_EQ(std::filesystem::file_size(folder.path() / "a.bmp"), 54u + 480 * 272 * 3);
    // Pixels keep four bytes each, red first: column 7 and row 5 come back as 7 and 5.
    EXPECT_EQ(b.pixels[(5 * 480 + 7) * 4], 7);
    EXPECT_EQ(b.pixels[(5 * 480 + 7) * 4 + 1], 5);
}

TEST(MetalFrames, ScaleChangesWaitForTheFrameAndRetireWideTargets) {
    StartedBackend s;
    auto& b = s.backend;
    // The pointer is read again after the target has retired, so retiring must not move or free
    // the object.
    Target* wide = &s.draw(0x04000000, 512, 3);
    s.draw(0x04100000, 256, 3);
    std::string out = output_of([&] { b.set_internal_scale(2); });
    EXPECT_EQ(b.extent.scale, 1u);  // a pass has begun: the request waits
    b.present_image(0x04000000);
    out = output_of([&] { b.begin_frame(); });
    EXPECT_EQ(out, "[metal] internal scale now 2: targets 960x544, effects 480x272\n");
    EXPECT_EQ(b.targets.size(), 1u);  // the narrow target stays
    ASSERT_EQ(b.retired_targets.size(), 1u);
    // The next flip of a frame buffer not drawn again shows the retired target...
    auto image = b.present_image(0x04000000);
    EXPECT_EQ(image.texture, reinterpret_cast<uint64_t>(wide->color.get()));
    EXPECT_EQ(b.retired_targets.size(), 1u);
    // ...and the first flip that shows a live target destroys the retired ones.
    Target& fresh = s.draw(0x04000000, 512, 3);
    EXPECT_EQ(fresh.width, 960u);
    image = b.present_image(0x04000000);
    EXPECT_EQ(image.width, 960u);
    EXPECT_TRUE(b.retired_targets.empty());
}

}  // namespace
