// Texture-pack switches on the shared renderer: requests wait for the next frame start, the
// status texts of a missing, a named-but-missing, an unreadable and a loaded pack, and the
// hold while a pack is updated.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kit/settings/settings.h"
#include "renderer_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vulkan_test;

// Starts and presents one frame, so that the requests apply; returns what it printed.
std::string next_frame(halvard::gpu::VulkanRenderer& renderer) {
    testing::internal::CaptureStdout();
    renderer.begin_frame();
    renderer.present(0);
    return testing::internal::GetCapturedStdout();
}

TEST(RendererTexturePack, SwitchesApplyAtTheNextFrameWithTheirStatus) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    ASSERT_TRUE(renderer.available());
    halvard::settings::Settings& settings = halvard::settings::current();
    const std::string kept_folder = settings.texture_pack_folder;

    renderer.set_texture_pack(false);
    next_frame(renderer);
    EXPECT_EQ(renderer.texture_pack_status(), "Off");
    renderer.set_texture_pack(true);
    EXPECT_EQ(renderer.texture_pack_status(), "Loading");  // until the next frame start
    std::string out = next_frame(renderer);
    // No pack in the data folder's textures/<disc id>.
    EXPECT_EQ(renderer.texture_pack_status(), "Not installed") << out;
    EXPECT_NE(renderer.texture_pack_folder().find("textures/"), std::string::npos);

    // A chosen folder that is not there.
    settings.texture_pack_folder = "/nonexistent/skelda-pack";
    renderer.reload_texture_pack();
    EXPECT_EQ(renderer.texture_pack_status(), "Loading");
    next_frame(renderer);
    EXPECT_EQ(renderer.texture_pack_status(), "Folder missing: /nonexistent/skelda-pack");
    EXPECT_EQ(renderer.texture_pack_folder(), "/nonexistent/skelda-pack");

    // A folder without a readable pack, then a pack of two textures.
    const test_support::TempFolder folder;
    settings.texture_pack_folder = folder.path().string();
    renderer.reload_texture_pack();
    out = next_frame(renderer);
    EXPECT_EQ(renderer.texture_pack_status().rfind("Not loaded: ", 0), 0u) << renderer.texture_pack_status();
    EXPECT_NE(out.find("[texpack] "), std::string::npos);
    std::ofstream(folder.path() / "textures.ini") << "[options]\nhash = xxh64\n[hashes]\n1 = a.png\n2 = b.png\n";
    renderer.reload_texture_pack();
    out = next_frame(renderer);
    EXPECT_NE(out.find("[texpack] 2 textures from " + folder.path().string() + "\n"), std::string::npos) << out;
    EXPECT_EQ(renderer.texture_pack_status(), "2 textures, 0 on the GPU (0 MB)");
    EXPECT_FALSE(renderer.texture_pack_held());

    // Held while it is updated: the pack goes, and comes back when released.
    renderer.hold_texture_pack(true);
    EXPECT_EQ(renderer.texture_pack_status(), "Updating");
    next_frame(renderer);
    EXPECT_TRUE(renderer.texture_pack_held());
    EXPECT_EQ(renderer.texture_pack_status(), "Updating");
    renderer.hold_texture_pack(false);
    EXPECT_EQ(renderer.texture_pack_status(), "Loading");
    next_frame(renderer);
    EXPECT_EQ(renderer.texture_pack_status(), "2 textures, 0 on the GPU (0 MB)");

    renderer.set_texture_pack(false);
    next_frame(renderer);
    EXPECT_EQ(renderer.texture_pack_status(), "Off");
    settings.texture_pack_folder = kept_folder;
}

}  // namespace
