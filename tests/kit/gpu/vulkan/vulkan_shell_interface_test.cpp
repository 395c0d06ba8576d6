// The Vulkan shell's own window: a CPU picture reaches the window through the shell's
// present, the interface is set up once on both of its sides, and the settings slots reach
// the renderer.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_sdl3.h>

#include <SDL3/SDL.h>

#include <memory>
#include <vector>

#include "draw_support.h"
#include "kit/gpu/vulkan/vulkan_shell.h"
#include "kit/host/shell_registry.h"
#include "tests/kit/install/dialog_driver.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace halvard::gpu;
using Impl = VulkanRenderer::Impl;

TEST(VulkanShellWindow, CpuPicturesInterfaceAndSettingsReachTheRenderer) {
    const dialog_test::DisplayLock lock;
    register_vulkan_shell();
    std::unique_ptr<halvard::host::Shell> made = halvard::host::make_shell("vulkan");
    auto& shell = dynamic_cast<VulkanShell&>(*made);
    std::string error;
    // Before the window: no interface.
    ImGui::CreateContext();
    EXPECT_FALSE(shell.initialize_ui(error));
    EXPECT_EQ(error, "ImGui_ImplSDL3_InitForVulkan failed");
    EXPECT_FALSE(shell.ui_platform_ready());
    testing::internal::CaptureStdout();
    const bool up = shell.initialize({}, error);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(up) << error;

    // A present of CPU pixels uploads them into the flipped frame buffer's target.
    std::vector<uint8_t> pixels(480 * 272 * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) pixels[i] = 200, pixels[i + 1] = 100, pixels[i + 3] = 255;
    PresentImage cpu;
    cpu.kind = PresentImage::cpu_pixels;
    cpu.width = 480;
    cpu.height = 272;
    cpu.pixels = pixels.data();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(shell.present(cpu, 0x04000000, std::nullopt));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(shell.uploads(), 1u);
    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "frame.bmp").string();
    ASSERT_TRUE(shell.renderer().capture_frame(path));
    EXPECT_EQ(vulkan_test::read_bmp(path).at(480, 272), (std::array<uint8_t, 3>{200, 100, 0}));

    // The interface: the SDL3 side once, then the renderer's.
    ASSERT_TRUE(shell.initialize_ui(error)) << error;
    EXPECT_TRUE(shell.ui_platform_ready());
    void* platform = ImGui::GetIO().BackendPlatformUserData;
    EXPECT_NE(platform, nullptr);
    EXPECT_NE(ImGui::GetIO().BackendRendererUserData, nullptr);
    EXPECT_TRUE(shell.initialize_ui(error));
    EXPECT_EQ(ImGui::GetIO().BackendPlatformUserData, platform);

    // Settings slots.
    EXPECT_TRUE(shell.supports_present_mode(halvard::settings::PresentMode::vsync));
    EXPECT_FLOAT_EQ(shell.game_aspect(), 480.0f / 272.0f);
    shell.set_window_scale(0);
    SDL_SyncWindow(shell.window());
    int w = 0, h = 0;
    SDL_GetWindowSize(shell.window(), &w, &h);
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 272);
    EXPECT_TRUE(shell.renderer().state()->swapchain_stale);
    // Render targets that follow the window (internal scale 0) follow it to the PSP's size:
    // at once after the window's own size event, else once the size has settled.
    Impl& s = *shell.renderer().state();
    s.internal_scale = 0;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 16 && s.target_extent.width != 480; ++i) {
        shell.pump_events();
        EXPECT_TRUE(shell.present(cpu, 0x04000000, std::nullopt));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[render] swapchain 480x272, "), std::string::npos) << out;
    EXPECT_NE(out.find("[render] internal resolution 480x272\n"), std::string::npos) << out;
    EXPECT_EQ(s.target_extent.width, 480u);
    EXPECT_EQ(s.target_extent.height, 272u);
    ASSERT_TRUE(shell.renderer().capture_frame(path));
    const vulkan_test::Bmp small = vulkan_test::read_bmp(path);
    EXPECT_EQ(small.width, 480u);
    EXPECT_EQ(small.at(240, 136), (std::array<uint8_t, 3>{200, 100, 0}));
    shell.set_window_scale(9);
    SDL_SyncWindow(shell.window());
    SDL_GetWindowSize(shell.window(), &w, &h);
    EXPECT_EQ(w, 1920);  // asked for; the screen may hold less
    EXPECT_EQ(h, 1088);

    made.reset();  // the renderer shuts its interface backend down with it
    EXPECT_EQ(ImGui::GetIO().BackendRendererUserData, nullptr);
    ImGui_ImplSDL3_Shutdown();
    ImGui::DestroyContext();
}

}  // namespace
