// Bringing the renderer up on lavapipe: the start-up lines in step order, the switches'
// effects (each in a child process), the failures before a device exists, and a second
// initialisation after shutdown.

#include <gtest/gtest.h>

#include <regex>

#include "renderer_fixture.h"

namespace {

using vulkan_test::run_child;

// Each expected line is a pattern and the whole is searched for in the captured start-up text, so
// other lines may surround it. What the test pins down is the order of the steps and the shape of
// each number, not the values a given driver reports.
TEST(RendererStartup, PrintsTheDeviceLinesInStepOrder) {
    // The pipeline prewarm's thread prints its one line whenever it is done, which on a
    // loaded machine can fall between the summary's two lines or inside one of them.
    const std::string out = std::regex_replace(
        vulkan_test::startup_output(),
        std::regex("\\[render\\] [0-9]+ pipelines of earlier runs made in the background in [0-9.]+ ms\n"), "");
    // Each (.*\n)* admits any number of whole lines between two expected ones, so a new start-up
    // message does not break the match but a swapped pair does. The Vulkan summary and the
    // Renderer line have no such gap and must follow each other directly.
    const std::regex lines(
        "\\[render\\] robust buffer access on\n"
        "(.*\n)*\\[render\\] pipeline cache: .*\n"
        "(.*\n)*\\[render\\] swapchain 960x544, [0-9]+ images, FIFO\n"
        "(.*\n)*\\[render\\] 2 frames in flight\n"
        "(.*\n)*\\[perf\\] GPU timestamps: [0-9]+ bits, [0-9.]+ ns per tick\n"
        "(.*\n)*\\[render\\] Vulkan [0-9]+\\.[0-9]+\\.[0-9]+, driver 0x[0-9a-f]+, vendor 0x[0-9a-f]+, device 0x[0-9a-f]+; "
        "vertex buffer 108 MiB in memory type [0-9]+ \\((device local, )?(cached|uncached)\\); depth format 130, "
        "stencil buffer on, dual-source blending on\n"
        "Renderer: Vulkan on .+, target 960x544\n");
    EXPECT_TRUE(std::regex_search(out, lines)) << out;
    EXPECT_TRUE(vulkan_test::shared_renderer().available());
}

// Each row starts a child with one variable set, so the shared renderer of this process keeps its
// own settings. The rows also fix how a count is limited: 0 and 1 both give one frame in flight,
// while 7 and -1 both give two.
TEST(RendererStartup, SwitchesChangeWhatIsMade) {
    struct Case {
        // Every row holds a single variable, which is why begin()->first is enough to name the row
        // in a failure message.
        std::map<std::string, std::string> environment;
        // Pieces of standard output that must each occur somewhere, in no fixed order. A text
        // without a line end is a fragment of a longer line, and a switch with two effects, such
        // as SKELDA_NO_STENCIL_ALPHA, lists one text for each.
        std::vector<std::string> expected;
    } cases[] = {
        {{{"SKELDA_FRAMES_IN_FLIGHT", "0"}}, {"[render] 1 frame in flight\n"}},
        {{{"SKELDA_FRAMES_IN_FLIGHT", "1"}}, {"[render] 1 frame in flight\n"}},
        {{{"SKELDA_FRAMES_IN_FLIGHT", "7"}}, {"[render] 2 frames in flight\n"}},
        {{{"SKELDA_FRAMES_IN_FLIGHT", "-1"}}, {"[render] 2 frames in flight\n"}},
        {{{"SKELDA_GPU_BREADCRUMBS", "1"}},
         {"[render] SKELDA_GPU_BREADCRUMBS needs VK_AMD_buffer_marker, which this device lacks\n"}},
        {{{"SKELDA_NO_GPU_TIMESTAMPS", ""}}, {"[perf] no GPU time: turned off (SKELDA_NO_GPU_TIMESTAMPS)\n"}},
        {{{"SKELDA_NO_STENCIL_BUFFER", "1"}}, {"depth format 126, stencil buffer off"}},
        {{{"SKELDA_NO_DUAL_SOURCE", "1"}}, {"dual-source blending off"}},
        {{{"SKELDA_NO_ROBUST_BUFFERS", "1"}}, {"[render] robust buffer access off\n"}},
        {{{"SKELDA_NO_CLEAR_LOAD", "1"}}, {"clear variants: 0\n"}},
        {{{"SKELDA_NO_STENCIL_ALPHA", "1"}}, {"depth format 126, stencil buffer off", "clear variants: 3\n"}},
        {{{"SKELDA_NO_PIPELINE_CACHE", "1"}}, {"[render] pipeline cache off (SKELDA_NO_PIPELINE_CACHE)\n"}},
    };
    for (const Case& c : cases) {
        const test_support::ChildRun run = run_child("initialize", c.environment);
        // A switch may change what is made but must not stop the start, so every row expects exit
        // code 0.
        EXPECT_EQ(run.exit_code, 0) << c.environment.begin()->first << "\n" << run.out << run.err;
        for (const std::string& text : c.expected) {
            EXPECT_NE(run.out.find(text), std::string::npos) << c.environment.begin()->first << ": " << run.out;
        }
    }
}

// Both runs must end with exit code 2 and name the SDL call that failed on standard output. The
// two causes stop the start at different calls: a missing display in SDL_Init, a missing driver in
// SDL_CreateWindow.
TEST(RendererStartup, FailsBeforeADeviceWithSdlsText) {
    // SDL can reach a display through X11 or Wayland, so both variables are named; one left in
    // place could still give it a video device.
    const test_support::ChildRun no_display = run_child("initialize", {{"DISPLAY", "<unset>"}, {"WAYLAND_DISPLAY", "<unset>"}});
    EXPECT_EQ(no_display.exit_code, 2);
    EXPECT_NE(no_display.out.find("initialize failed: SDL_Init failed: No available video device"), std::string::npos)
        << no_display.out;

    // The Vulkan loader takes its driver list from this variable, so a path to no file leaves it
    // without a driver. The text after the colon is not compared.
    const test_support::ChildRun no_driver = run_child("initialize", {{"VK_ICD_FILENAMES", "/nonexistent/icd.json"}});
    EXPECT_EQ(no_driver.exit_code, 2);
    EXPECT_NE(no_driver.out.find("initialize failed: SDL_CreateWindow failed: "), std::string::npos) << no_driver.out;
}

TEST(RendererStartup, ShutdownThenInitializeWorksAgain) {
    const test_support::ChildRun run = run_child("initialize", {});
    // An assertion, so that a start-up which already fails in the child ends the test before the
    // shared renderer is taken down.
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The child brings one renderer up and down; here the shared one goes down and up again.
    halvard::gpu::VulkanRenderer& renderer = vulkan_test::shared_renderer();
    renderer.shutdown();
    EXPECT_FALSE(renderer.available());
    EXPECT_EQ(renderer.window(), nullptr);
    std::string error;
    testing::internal::CaptureStdout();
    // The shared renderer must be up again when this test ends, because the tests after it use the
    // same object.
    const bool again = renderer.initialize({"vulkan tests"}, error);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(renderer.available());
    EXPECT_NE(out.find("Renderer: Vulkan on "), std::string::npos) << out;
}

// Runs in a child because the expected result is the end of the process itself, with code 3 and a
// line naming the wait that failed.
TEST(RendererStartup, DeviceLossEndsTheProcessWithCode3) {
    const test_support::ChildRun run = run_child("device_lost", {{"SKELDA_TEST_DEVICE_LOST", "1"}});
    EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
    EXPECT_NE(run.out.find("[render] the GPU stopped responding (VK_ERROR_DEVICE_LOST) in the wait for a frame two back\n"),
              std::string::npos)
        << run.out;
}

}  // namespace

namespace {

// A renderer that was not initialised must still answer each query and accept each call below
// without a device behind it.
TEST(RendererLifetime, AConstructedRendererAnswersNeutrally) {
    halvard::gpu::VulkanRenderer renderer;
    EXPECT_FALSE(renderer.available());
    EXPECT_FALSE(renderer.quit_requested());
    EXPECT_EQ(renderer.frames_presented(), 0u);
    EXPECT_EQ(renderer.draws_submitted(), 0u);
    EXPECT_EQ(renderer.window(), nullptr);
    EXPECT_EQ(renderer.camera().valid, 0);
    // The width sits in the low 32 bits and the height in the high 32; the shift binds tighter
    // than the or, so the value is 544 * 2^32 + 960.
    EXPECT_EQ(renderer.target_size(), 960u | uint64_t{544} << 32);  // the defaults before a swapchain
    EXPECT_FALSE(renderer.gpu_decode());
    renderer.begin_frame();
    // With no device the request is dropped rather than queued, so the list of captures stays
    // empty.
    renderer.capture_window("/tmp/never.bmp");
    EXPECT_TRUE(renderer.state()->capture_paths.empty());
    EXPECT_FALSE(renderer.state()->frame_open);
    renderer.shutdown();
    EXPECT_FALSE(renderer.available());
    EXPECT_EQ(renderer.state()->config.window_title, halvard::gpu::default_window_title());
    EXPECT_EQ(halvard::gpu::default_window_title(), "SkeldaNative");
}

TEST(RendererLifetime, UploadImageIsRemadeAndFreed) {
    halvard::gpu::VulkanRenderer::Impl& s = *vulkan_test::shared_renderer().state();
    std::string error;
    ASSERT_TRUE(s.create_upload(480, 272, error)) << error;
    EXPECT_NE(s.upload_image, VK_NULL_HANDLE);
    EXPECT_EQ(s.upload_view, VK_NULL_HANDLE);  // a transfer-only image has no view
    EXPECT_NE(s.frames[0].upload_staging.mapped, nullptr);
    EXPECT_NE(s.frames[1].upload_staging.mapped, nullptr);
    // The second size is asked for with no destroy_upload in between, so create_upload has to
    // replace the 480 x 272 image itself.
    ASSERT_TRUE(s.create_upload(960, 544, error)) << error;
    EXPECT_EQ(s.upload_width, 960u);
    s.destroy_upload();
    EXPECT_EQ(s.upload_image, VK_NULL_HANDLE);
    EXPECT_EQ(s.frames[0].upload_staging.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(s.upload_width, 0u);
}

// Each turn runs two complete frames, so six frames pass over the two slots. Every frame opened
// here is submitted before the next is wanted, since begin_frame does nothing while one is open.
TEST(RendererLifetime, FramesAlternateSlotsAndArenas) {
    halvard::gpu::VulkanRenderer& renderer = vulkan_test::shared_renderer();
    halvard::gpu::VulkanRenderer::Impl& s = *renderer.state();
    for (int i = 0; i < 3; ++i) {
        renderer.begin_frame();
        ASSERT_TRUE(s.frame_open);
        renderer.begin_frame();  // a frame is open: nothing happens
        // Each slot owns its own part of the buffers, so the frame being recorded does not
        // overwrite what the previous one still reads. Slot 0 starts its vertices at 0 and slot 1
        // at 0x2000000; the index parts end at 0x400000 and 0x800000.
        EXPECT_EQ(s.vertex_offset, 0x2000000ull * s.frame_slot);
        EXPECT_EQ(s.index_limit, 0x400000ull * s.frame_slot + 0x400000);
        EXPECT_EQ(s.frames[s.frame_slot].arena_slot, int32_t(s.frame_slot));
        const uint32_t slot = s.frame_slot;
        s.submit_and_present(s.commands, s.current_fence, VK_NULL_HANDLE, s.target_extent, true, true);
        EXPECT_FALSE(s.frame_open);
        renderer.begin_frame();
        EXPECT_NE(s.frame_slot, slot);
        s.submit_and_present(s.commands, s.current_fence, VK_NULL_HANDLE, s.target_extent, true, true);
    }
}

}  // namespace
