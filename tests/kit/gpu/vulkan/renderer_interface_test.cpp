// The Dear ImGui interface drawn by the renderer into the window: its set-up, and its own
// present alone (over the background colour) and over the shown game picture, checked in
// window captures.

#include <gtest/gtest.h>
#include <imgui.h>

#include <vector>

#include "draw_support.h"
#include "renderer_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vulkan_test;
using Impl = halvard::gpu::VulkanRenderer::Impl;
using Rgb = std::array<uint8_t, 3>;

constexpr Rgb kPanel{255, 0, 255};
constexpr Rgb kGame{20, 180, 60};
constexpr Rgb kBackground{19, 14, 11};  // (0.075, 0.055, 0.045)

// One interface frame: an undecorated opaque panel over (100, 100)-(400, 300).
void draw_panel(halvard::gpu::VulkanRenderer& renderer) {
    ImGuiIO& io = ImGui::GetIO();
    const Impl& s = *renderer.state();
    // The display size equals the swapchain extent, so interface coordinates are window pixels and
    // the captures can be probed at the panel's own coordinates.
    io.DisplaySize = ImVec2(float(s.swapchain_extent.width), float(s.swapchain_extent.height));
    io.DeltaTime = 1.0f / 60.0f;
    renderer.begin_ui_frame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(100, 100));
    ImGui::SetNextWindowSize(ImVec2(300, 200));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(1, 0, 1, 1));
    // Without a border or rounded corners the fill reaches the panel's edges, so a probe two
    // pixels inside the corner reads the plain panel colour.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::Begin("test panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs);
    ImGui::TextUnformatted("interface");
    ImGui::End();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    ImGui::Render();
    // ImGui owns this draw data and keeps it valid only until the next NewFrame, so the present
    // has to come before another panel is drawn.
    renderer.set_ui_draw_data(ImGui::GetDrawData());
}

// The capture is requested before the present that fills it, and the bitmap is read while the
// temporary folder is still in scope. Standard output is swallowed around the present to keep the
// test log quiet.
Bmp present_ui_captured(halvard::gpu::VulkanRenderer& renderer, bool over_game) {
    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "window.bmp").string();
    renderer.capture_window(path);
    testing::internal::CaptureStdout();
    renderer.present_ui(over_game);
    testing::internal::GetCapturedStdout();
    return read_bmp(path);
}

TEST(RendererInterface, NeedsARenderer) {
    halvard::gpu::VulkanRenderer down;
    std::string error;
    EXPECT_FALSE(down.initialize_ui(error));
    EXPECT_EQ(error, "no renderer");
}

TEST(RendererInterface, DrawsAloneAndOverTheGame) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    ASSERT_TRUE(renderer.available());
    Impl& s = *renderer.state();
    ImGui::CreateContext();
    // A null name keeps ImGui from loading or saving its settings file in the working directory.
    ImGui::GetIO().IniFilename = nullptr;
    std::string error;
    ASSERT_TRUE(renderer.initialize_ui(error)) << error;
    EXPECT_TRUE(s.ui_ready);
    EXPECT_NE(s.ui_render_pass, VK_NULL_HANDLE);
    EXPECT_EQ(s.ui_framebuffers.size(), s.swapchain_images.size());
    EXPECT_TRUE(renderer.initialize_ui(error));  // once is enough

    draw_panel(renderer);
    Bmp bmp = present_ui_captured(renderer, false);
    ASSERT_EQ(bmp.width, s.swapchain_extent.width);
    // The panel's centre: 100 + 300 / 2 = 250 and 100 + 200 / 2 = 200, well below the line of text
    // at the top.
    EXPECT_EQ(bmp.at(250, 200), kPanel);
    EXPECT_EQ(bmp.at(102, 102), kPanel);
    EXPECT_EQ(bmp.at(50, 50), kBackground);
    EXPECT_EQ(bmp.at(450, 200), kBackground);
    EXPECT_EQ(s.ui_draw_data, nullptr);  // taken by the present
    EXPECT_FALSE(s.frame_open);

    // Over the game: the shown target under the panel.
    std::vector<uint8_t> game(480 * 272 * 4);
    for (size_t i = 0; i < game.size(); i += 4) {
        game[i] = kGame[0], game[i + 1] = kGame[1], game[i + 2] = kGame[2], game[i + 3] = 255;
    }
    renderer.upload_frame(0x04800000, game.data(), 480, 272, 480);
    testing::internal::CaptureStdout();
    // The game picture has to be presented first, as this sets the shown address that the
    // interface is then drawn over.
    ASSERT_TRUE(renderer.present(0x04800000));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.shown_address, 0x04800000u);
    draw_panel(renderer);
    bmp = present_ui_captured(renderer, true);
    EXPECT_EQ(bmp.at(250, 200), kPanel);
    EXPECT_EQ(bmp.at(50, 50), kGame);
    // This point lies outside 480x272, so it has the game colour only if the picture is scaled up
    // to the window.
    EXPECT_EQ(bmp.at(900, 500), kGame);

    // A present with no interface frame handed over draws none.
    bmp = present_ui_captured(renderer, true);
    EXPECT_EQ(bmp.at(250, 200), kGame);

    // Down and up again in the same process.
    renderer.shutdown_ui();
    EXPECT_FALSE(s.ui_ready);
    EXPECT_EQ(s.ui_render_pass, VK_NULL_HANDLE);
    ASSERT_TRUE(renderer.initialize_ui(error)) << error;
    draw_panel(renderer);
    EXPECT_EQ(present_ui_captured(renderer, false).at(250, 200), kPanel);
    // The renderer is shared with other tests, so its interface is taken down here, while the
    // ImGui context still exists.
    renderer.shutdown_ui();
    ImGui::DestroyContext();
}

}  // namespace
