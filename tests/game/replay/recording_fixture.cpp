/*
 * Builds small draws and runs them through a recorder set up by environment variables that are
 * scoped to one call. record_frames asks for exactly as many frames as it is given and follows
 * each present with a begin_frame, so the last of these ends the window and shutdown finds the
 * file finished. own_folders looks for leftover folders by process id.
 */
#include "recording_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "game/replay/record_backend.h"
#include "paint_backend.h"
#include "tests/support/scoped_env.h"

namespace replay_test {

// Another x moves all three vertices (x, x + 1, x + 2), which gives the paint backend other bytes
// to hash.
halvard::gpu::DrawCall simple_draw(float x, uint32_t texture) {
    halvard::gpu::DrawCall d;
    d.primitive = 3;
    for (int i = 0; i < 3; ++i) {
        halvard::gpu::Vertex v;
        v.x = x + static_cast<float>(i);
        d.vertices.push_back(v);
    }
    d.target_address = 0x04000000;
    if (texture != 0) {
        d.texture.enabled = 1;
        d.texture.address = texture;
        d.texture.width = d.texture.height = 16;
        d.texture.buffer_width = 16;
        d.texture.format = 3;
    }
    return d;
}

std::string record_frames(const std::string& path, const std::vector<std::vector<halvard::gpu::DrawCall>>& frames,
                          corvane::GuestMemory& memory) {
    register_paint_backends();
    test_support::ScopedEnv inner("SKELDA_GE_RECORD_INNER", "paint");
    test_support::ScopedEnv file("SKELDA_GE_RECORD", path.c_str());
    test_support::ScopedEnv frames_env("SKELDA_GE_RECORD_FRAMES", std::to_string(frames.size()).c_str());
    testing::internal::CaptureStdout();
    {
        auto backend = skelda::gerec::make_record_backend();
        EXPECT_NE(backend, nullptr);
        std::string error;
        EXPECT_TRUE(backend->initialize({}, error));
        backend->begin_frame();
        for (const auto& frame : frames) {
            backend->begin_display_list();
            for (const auto& draw : frame) backend->submit(draw, memory);
            backend->present_image(0x04000000);
            backend->begin_frame();
        }
        backend->shutdown();
    }
    // Read after the block, so that what the backend prints while being destroyed is included.
    return testing::internal::GetCapturedStdout();
}

int own_folders(const std::string& prefix) {
    // The closing dash keeps id 12 from matching a folder of process 123.
    const std::string start = prefix + std::to_string(::getpid()) + "-";
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        if (entry.path().filename().string().starts_with(start)) ++n;
    return n;
}

}  // namespace replay_test
