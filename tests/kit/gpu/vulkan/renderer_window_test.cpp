// End to end in a real window: a frame, a pass into the target of 0x04000000, two
// through-mode quads through pipeline_for keys, hand-placed blocks and push constants, and
// the target presented with a window capture pending, checked by its pixels.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "draw_support.h"
#include "kit/host/perf.h"
#include "runtime/stop_request.h"
#include "renderer_fixture.h"
#include "tests/support/hostile_names.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vulkan_test;
using Impl = halvard::gpu::VulkanRenderer::Impl;

// Red, green, blue, alpha. The first colour fills the screen and the second the small quad on top;
// the pixel checks compare the first three bytes.
constexpr std::array<uint8_t, 4> kColourA{200, 40, 20, 255};
constexpr std::array<uint8_t, 4> kColourB{10, 90, 230, 255};

// Records the frame by hand through the renderer's state instead of submit, so the pass, pipeline,
// bindings and present are tested without the draw call translation before them.
TEST(RendererWindow, DrawsTwoQuadsAndCapturesTheWindow) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    ASSERT_TRUE(renderer.available());
    Impl& s = *renderer.state();

    renderer.begin_frame();
    ASSERT_TRUE(s.frame_open);
    Impl::Target* target = s.begin_pass(0x04000000, 512, 0);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->width, 960u);
    EXPECT_EQ(target->height, 544u);

    // Vertices at the start of the vertex buffer, the uniform blocks further on.
    auto* bytes = static_cast<uint8_t*>(s.vertex_buffer.mapped);
    // Positions are in guest pixels, and each quad is six vertices, stored one after the other so
    // that a single buffer binding serves both draws.
    const auto whole = quad(0, 0, 480, 272, kColourA);
    const auto small = quad(100, 50, 200, 150, kColourB);
    std::memcpy(bytes, whole.data(), sizeof whole);
    std::memcpy(bytes + sizeof whole, small.data(), sizeof small);
    // Far beyond the twelve vertices, so clearing the blocks does not touch them. The 0x1000
    // zeroed bytes cover the three blocks, which start at 0, 0x400 and 0x800 from here.
    const uint32_t blocks = 0x100000;
    std::memset(bytes + blocks, 0, 0x1000);

    halvard::gpu::PipelineKey key;
    key.colour_mask = 0xF;
    // The target is 960 x 544 for a guest screen of 480 x 272, which is two pixels per guest pixel
    // in each direction.
    key.pixel_scale_x = 2;
    key.pixel_scale_y = 2;
    halvard::gpu::DrawState state;
    state.pipeline = s.pipeline_for(key);
    ASSERT_NE(state.pipeline, VK_NULL_HANDLE);
    EXPECT_EQ(s.pipeline_for(key), state.pipeline);  // the one-entry cache
    // The quads have no texture of their own, so the shared white one fills the texture binding.
    state.texture_set = s.white_texture.set;
    state.offsets = {blocks, blocks + 0x400, blocks + 0x800};
    state.viewport = {0, 0, 960, 544, 0, 1};
    state.scissor = {{0, 0}, {960, 544}};
    const Push push = through_push();
    std::memcpy(state.push.data(), &push, sizeof push);
    s.bind_draw_state(state);
    const VkDeviceSize first = 0;
    vkCmdBindVertexBuffers(s.commands, 0, 1, &s.vertex_buffer.buffer, &first);
    vkCmdDraw(s.commands, 6, 1, 0, 0);
    // Starts at vertex 6, the first of the small quad. It is recorded second, so it lands on top
    // of the full-screen one.
    vkCmdDraw(s.commands, 6, 1, 6, 0);
    // The pass has to be closed before the submit, since Vulkan does not let a command buffer end
    // inside a render pass.
    s.end_pass();
    EXPECT_FALSE(s.pass_open);

    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "window.bmp").string();
    // Asked for before the present, because the present is what writes the pending captures and
    // empties their list.
    renderer.capture_window(path);
    testing::internal::CaptureStdout();
    s.submit_and_present(s.commands, s.current_fence, target->color_image, {target->width, target->height}, true, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[render] window 960x544 -> " + path + "\n"), std::string::npos) << out;
    EXPECT_FALSE(s.frame_open);
    EXPECT_TRUE(s.capture_paths.empty());

    const Bmp bmp = read_bmp(path);
    ASSERT_EQ(bmp.width, 960u);
    ASSERT_EQ(bmp.height, 544u);
    const std::array<uint8_t, 3> a{kColourA[0], kColourA[1], kColourA[2]};
    const std::array<uint8_t, 3> b{kColourB[0], kColourB[1], kColourB[2]};
    // The small quad covers (200, 100)-(400, 300) of the 960 x 544 target, shown 1:1.
    EXPECT_EQ(bmp.at(300, 200), b);
    // The samples lie within two pixels of the quad's edges on both sides, so a small shift or a
    // wrong scale shows up as the other colour.
    EXPECT_EQ(bmp.at(201, 101), b);
    EXPECT_EQ(bmp.at(398, 298), b);
    EXPECT_EQ(bmp.at(198, 200), a);
    EXPECT_EQ(bmp.at(402, 200), a);
    EXPECT_EQ(bmp.at(300, 98), a);
    EXPECT_EQ(bmp.at(300, 302), a);
    EXPECT_EQ(bmp.at(0, 0), a);
    EXPECT_EQ(bmp.at(959, 543), a);
}

TEST(RendererWindow, ATargetPerAddressAndNarrowFrameBuffersAtThePspsSize) {
    Impl& s = *shared_renderer().state();
    std::string error;
    // A stride of 256 gives a target at the guest's own 480 x 272; the strides 0, 480 and 1024
    // below give the doubled size.
    Impl::Target* narrow = s.target_for(0x04100000, error, 256);
    ASSERT_NE(narrow, nullptr) << error;
    EXPECT_EQ(narrow->width, 480u);
    EXPECT_EQ(narrow->height, 272u);
    for (uint32_t stride : {0u, 480u, 1024u}) {
        // The stride also moves the address, to 0x04200000, 0x04200780 and 0x04201000. Targets are
        // found by address, so a shared one would return the first target again and test nothing
        // new.
        Impl::Target* wide = s.target_for(0x04200000 + stride * 4, error, stride);
        ASSERT_NE(wide, nullptr) << error;
        EXPECT_EQ(wide->width, 960u) << stride;
    }
    EXPECT_EQ(s.target_for(0x04100000, error, 512), narrow);  // looked up by address, whatever the stride
}

TEST(RendererWindow, ACaptureThatCannotBeWrittenSaysSo) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    renderer.begin_frame();
    renderer.capture_window("/nonexistent-folder/window.bmp");
    testing::internal::CaptureStdout();
    s.submit_and_present(s.commands, s.current_fence, VK_NULL_HANDLE, s.target_extent, false, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[render] cannot write /nonexistent-folder/window.bmp\n"), std::string::npos) << out;
    // A capture that fails is dropped from the list, not tried again at the next present.
    EXPECT_TRUE(s.capture_paths.empty());

    // Captures asked for before one presented frame each get it; one whose name is not a
    // regular file says what it is and stays as it was.
    const test_support::TempFolder folder;
    std::vector<std::string> expected;
    std::vector<std::unique_ptr<test_support::HostileEntry>> rows;
    renderer.begin_frame();
    for (const auto& row : test_support::hostile_names()) {
        const std::filesystem::path at = folder.path() / (std::string("shot-") + row.label + ".bmp");
        // Each entry is kept in the list so that it still exists when it is checked for changes
        // after the present.
        rows.push_back(std::make_unique<test_support::HostileEntry>(row.kind, at));
        // An entry that could not be made on this system gets no capture and no expected line.
        if (!rows.back()->made()) continue;
        renderer.capture_window(at.string());
        // The first three characters of the row's reason are cut off before it is put in brackets.
        expected.push_back("[render] cannot write " + at.string() + " (" + std::string(row.reason).substr(3) + ")\n");
    }
    renderer.capture_window((folder.path() / "a.bmp").string());
    renderer.capture_window((folder.path() / "b.bmp").string());
    testing::internal::CaptureStdout();
    s.submit_and_present(s.commands, s.current_fence, VK_NULL_HANDLE, s.target_extent, false, true);
    const std::string both = testing::internal::GetCapturedStdout();
    for (const std::string& line : expected) EXPECT_NE(both.find(line), std::string::npos) << line << both;
    // An empty text means that the entry is as it was made, so the failed capture did not write
    // through it or replace it.
    for (const auto& row : rows) EXPECT_EQ(row->changed(), "");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.path() / "a.bmp")) << both;
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.path() / "b.bmp")) << both;
}

}  // namespace

namespace {

// The performance overlay over a game present: at scale 1 its 196 x 72 picture sits at (4, 4).
TEST(RendererWindow, TheOverlayIsCopiedOverTheGamePicture) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    ASSERT_TRUE(s.overlay_ready);
    // Shown for this one present and turned off again below, so that later tests see the plain
    // picture.
    s.perf_overlay_shown = true;
    renderer.begin_frame();
    // The empty pass gives the present a game image to lay the overlay over.
    Impl::Target* target = s.begin_pass(0x04600000, 512, 0);
    ASSERT_NE(target, nullptr);
    s.end_pass();
    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "overlay.bmp").string();
    renderer.capture_window(path);
    testing::internal::CaptureStdout();
    s.submit_and_present(s.commands, s.current_fence, target->color_image, {target->width, target->height}, true, true);
    testing::internal::GetCapturedStdout();
    s.perf_overlay_shown = false;

    std::vector<uint32_t> expected(halvard::perf::kOverlayWidth * halvard::perf::kOverlayHeight);
    // The overlay is drawn a second time into plain memory, and the window must show the same
    // pixels.
    halvard::perf::draw_overlay(expected.data());
    // Guards the comparison: at least one pixel must differ from the first, because a picture of
    // one colour could match without showing anything.
    ASSERT_NE(std::count(expected.begin(), expected.end(), expected[0]), std::ptrdiff_t(expected.size()));
    const Bmp bmp = read_bmp(path);
    ASSERT_EQ(bmp.width, 960u);
    // The rows and columns include the first and the last of the 196 x 72 picture, so a copy that
    // is cut short or shifted is noticed.
    for (uint32_t y : {0u, 10u, 40u, 71u}) {
        for (uint32_t x : {0u, 20u, 100u, 195u}) {
            const uint32_t p = expected[y * halvard::perf::kOverlayWidth + x];
            // Red is the lowest byte of the packed pixel, so 0xFF0000FF becomes 255, 0, 0.
            const std::array<uint8_t, 3> rgb{uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)};
            EXPECT_EQ(bmp.at(4 + x, 4 + y), rgb) << x << ", " << y;
        }
    }
}

// A window that never hands out a swapchain image (a hidden or occluded one can do so for
// as long as it stays so): the present waits in bounded steps and a stop request ends the
// wait. The acquire is a stand-in that lets each step's time-out pass.
std::atomic<int> acquire_steps{0};
std::atomic<uint64_t> longest_step{0};
VkResult VKAPI_CALL never_an_image(VkDevice, VkSwapchainKHR, uint64_t timeout, VkSemaphore, VkFence, uint32_t*) {
    ++acquire_steps;
    if (timeout > longest_step) longest_step = timeout;
    // The sleep is capped at one second so that a wait without a bound does not hang the test; the
    // full time-out has already been recorded above and fails the check there.
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<uint64_t>(timeout, 1'000'000'000)));
    return VK_TIMEOUT;
}

TEST(RendererWindow, APresentWaitingForAnImageEndsOnAStopRequest) {
    using namespace std::chrono_literals;
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    ASSERT_TRUE(renderer.available());
    Impl& s = *renderer.state();
    acquire_steps = 0;
    longest_step = 0;
    s.acquire_next_image = never_an_image;
    // Written by the other thread and read here after the join, so it needs no lock.
    std::chrono::steady_clock::time_point asked{};
    std::thread stopper([&] {
        // Gives the present time to be waiting already. With steps of at most 100 ms, 300 ms
        // leaves room for more than the two steps expected below.
        std::this_thread::sleep_for(300ms);
        asked = std::chrono::steady_clock::now();
        corvane::request_stop("terminated (SIGTERM)");
    });
    testing::internal::CaptureStdout();
    renderer.present_ui(false);
    testing::internal::GetCapturedStdout();
    // Taken before the join, so that the time the thread needs to finish is not counted as
    // waiting.
    const auto ended = std::chrono::steady_clock::now();
    stopper.join();
    s.acquire_next_image = vkAcquireNextImageKHR;
    corvane::clear_stop_request();

    EXPECT_GE(acquire_steps.load(), 2) << "waited in steps";
    // The limit is in nanoseconds, which makes it 100 ms for each step.
    EXPECT_LE(longest_step.load(), 100'000'000u) << "no step waits without a bound";
    EXPECT_LT(ended - asked, 1s);

    // The next present takes its image as before.
    const test_support::TempFolder folder;
    // The file can exist only if this present got an image and wrote the capture, so it shows that
    // the abandoned wait left the renderer usable.
    const std::string path = (folder.path() / "after.bmp").string();
    renderer.capture_window(path);
    testing::internal::CaptureStdout();
    renderer.present_ui(false);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
