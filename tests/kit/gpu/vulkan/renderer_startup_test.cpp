// Bringing the renderer up on lavapipe: the start-up lines in step order, the switches'
// effects (each in a child process), the failures before a device exists, and a second
// initialisation after shutdown.

#include <gtest/gtest.h>

#include <regex>

#include "renderer_fixture.h"

namespace {

using vulkan_test::run_child;

TEST(RendererStartup, PrintsTheDeviceLinesInStepOrder) {
    const std::string& out = vulkan_test::startup_output();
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

TEST(RendererStartup, SwitchesChangeWhatIsMade) {
    struct Case {
        std::map<std::string, std::string> environment;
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
        {{{"SKELDA_NO_CLEAR_LOAD", "1"}}, {"initialize: ok\n"}},
        {{{"SKELDA_NO_PIPELINE_CACHE", "1"}}, {"[render] pipeline cache off (SKELDA_NO_PIPELINE_CACHE)\n"}},
    };
    for (const Case& c : cases) {
        const test_support::ChildRun run = run_child("initialize", c.environment);
        EXPECT_EQ(run.exit_code, 0) << c.environment.begin()->first << "\n" << run.out << run.err;
        for (const std::string& text : c.expected) {
            EXPECT_NE(run.out.find(text), std::string::npos) << c.environment.begin()->first << ": " << run.out;
        }
    }
}

TEST(RendererStartup, FailsBeforeADeviceWithSdlsText) {
    const test_support::ChildRun no_display = run_child("initialize", {{"DISPLAY", "<unset>"}, {"WAYLAND_DISPLAY", "<unset>"}});
    EXPECT_EQ(no_display.exit_code, 2);
    EXPECT_NE(no_display.out.find("initialize failed: SDL_Init failed: No available video device"), std::string::npos)
        << no_display.out;

    const test_support::ChildRun no_driver = run_child("initialize", {{"VK_ICD_FILENAMES", "/nonexistent/icd.json"}});
    EXPECT_EQ(no_driver.exit_code, 2);
    EXPECT_NE(no_driver.out.find("initialize failed: SDL_CreateWindow failed: "), std::string::npos) << no_driver.out;
}

TEST(RendererStartup, ShutdownThenInitializeWorksAgain) {
    const test_support::ChildRun run = run_child("initialize", {});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // The child brings one renderer up and down; here the shared one goes down and up again.
    halvard::gpu::VulkanRenderer& renderer = vulkan_test::shared_renderer();
    renderer.shutdown();
    EXPECT_FALSE(renderer.available());
    EXPECT_EQ(renderer.window(), nullptr);
    std::string error;
    testing::internal::CaptureStdout();
    const bool again = renderer.initialize({"vulkan tests"}, error);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again) << error;
    EXPECT_TRUE(renderer.available());
    EXPECT_NE(out.find("Renderer: Vulkan on "), std::string::npos) << out;
}

TEST(RendererStartup, DeviceLossEndsTheProcessWithCode3) {
    const test_support::ChildRun run = run_child("device_lost", {{"SKELDA_TEST_DEVICE_LOST", "1"}});
    EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
    EXPECT_NE(run.out.find("[render] the GPU stopped responding (VK_ERROR_DEVICE_LOST) in the wait for a frame two back\n"),
              std::string::npos)
        << run.out;
}

}  // namespace
