// What was drawn reaches guest memory: the presented frame a flip later, a frame buffer at
// once when a block transfer reads it, depth a frame late; and render targets sampled as
// textures until the guest rewrites them.

#include <gtest/gtest.h>

#include <cstring>

#include "draw_support.h"
#include "renderer_fixture.h"
#include "runtime/guest_memory.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vulkan_test;
using Impl = halvard::gpu::VulkanRenderer::Impl;
using halvard::gpu::DrawCall;

corvane::GuestMemory& guest() {
    static corvane::GuestMemory memory{32 * 1024 * 1024};
    return memory;
}

DrawCall quad(uint32_t target, uint32_t format, float x0, float y0, float x1, float y1, uint32_t colour) {
    DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.target_address = target;
    call.target_stride = 512;
    call.target_format = format;
    halvard::gpu::Vertex a, b;
    a.x = x0, a.y = y0, b.x = x1, b.y = y1;
    a.color = b.color = colour;
    call.vertices = {a, b};
    call.vertex_has_color = 1;
    return call;
}

TEST(RendererWriteback, ThePresentedFrameReachesGuestMemoryAFlipLater) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    ASSERT_EQ(s.frames_in_flight, 2u);
    corvane::GuestMemory& m = guest();
    const uint32_t target = 0x04000000;
    m.zero(target, 512 * 272 * 4);
    renderer.submit(quad(target, 3, 0, 0, 480, 272, 0xFF203040u), m);
    renderer.submit(quad(target, 3, 100, 100, 200, 200, 0xFF00FF00u), m);
    renderer.write_back_frame(m);
    renderer.present(target);
    // Alpha is the stencil's, which these draws leave alone: colours are compared without it.
    auto rgb = [&](uint32_t x, uint32_t y) { return m.load32(target + (y * 512 + x) * 4) & 0xFFFFFF; };
    EXPECT_EQ(rgb(150, 150), 0u);  // not yet
    renderer.submit(quad(target, 3, 0, 0, 480, 272, 0xFF0000FFu), m);
    renderer.write_back_frame(m);  // flip N + 1 stores flip N
    EXPECT_EQ(rgb(150, 150), 0x00FF00u);
    EXPECT_EQ(rgb(10, 10), 0x203040u);
    EXPECT_EQ(rgb(479, 271), 0x203040u);
    EXPECT_EQ(rgb(500, 10), 0u);  // past the 480 pixels of a row
    renderer.present(target);
}

// A recording decides how many frame buffers there are: past the cap the least recently
// drawn target goes, never the shown one nor one whose write-back is pending, and a new
// target of its size takes its images over, drawn afresh from a clear.
TEST(RendererWriteback, TargetsAreCappedAndTheLeastRecentlyDrawnGoes) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    corvane::GuestMemory& m = guest();
    const size_t saved_count = s.max_targets;
    s.max_targets = s.targets.size() + 4;
    const uint64_t dropped = s.targets_dropped;
    // In a mirror of VRAM: no other test's frame buffer lies in these keys' ranges.
    const uint32_t shown = 0x04600000;
    renderer.submit(quad(shown, 3, 0, 0, 480, 272, 0xFF112233u), m);
    renderer.write_back_frame(m);
    renderer.present(shown);
    for (uint32_t i = 1; i <= 12; ++i) renderer.submit(quad(shown + i * 0x2000, 3, 0, 0, 8, 8, 0xFF00FF00u), m);
    EXPECT_LE(s.targets.size(), s.max_targets);
    EXPECT_GE(s.targets_dropped - dropped, 8u);
    EXPECT_TRUE(s.targets.count(shown));                  // shown
    EXPECT_TRUE(s.targets.count(shown + 12 * 0x2000));    // the newest
    EXPECT_FALSE(s.targets.count(shown + 1 * 0x2000));    // among the oldest
    renderer.write_back_frame(m);  // the shown frame's write-back still arrives
    EXPECT_EQ(m.load32(shown + (100 * 512 + 100) * 4) & 0xFFFFFF, 0x112233u);
    renderer.present(shown);
    s.max_targets = saved_count;
}

TEST(RendererWriteback, ABlockTransferReadsASixteenBitFrameBufferAtOnce) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    corvane::GuestMemory& m = guest();
    const uint32_t target = 0x04088000;
    m.zero(target, 512 * 272 * 2);
    renderer.submit(quad(target, 0, 0, 0, 480, 272, 0xFF80C0E0u), m);
    // From inside the frame buffer: the whole target is read back.
    renderer.read_back_framebuffer(target + 1000, m);
    const uint16_t p = m.load16(target + (200 * 512 + 300) * 2);
    EXPECT_EQ(p & 31, 28);
    EXPECT_EQ((p >> 5) & 63, 48);
    EXPECT_EQ(p >> 11, 16);
    renderer.present(target);
}

TEST(RendererWriteback, DepthIsWrittenBackAFrameLate) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    corvane::GuestMemory& m = guest();
    const uint32_t target = 0x04000000;
    const uint32_t depth = 0x04110000;
    // No target, a short stride: nothing.
    EXPECT_FALSE(renderer.write_back_depth(0x04190000, depth, 512, m, "signal 0x123"));
    EXPECT_FALSE(renderer.write_back_depth(target, depth, 479, m, "signal 0x123"));
    m.zero(depth, 512 * 272 * 2);
    DrawCall clear = quad(target, 3, 0, 0, 480, 272, 0xFF000000u);
    clear.clear_mode = 1;
    clear.clear_flags = 7;
    clear.vertices[0].z = clear.vertices[1].z = 32768;
    renderer.submit(clear, m);
    testing::internal::CaptureStdout();
    const bool first = renderer.write_back_depth(target, depth, 512, m, "signal 0x123");
    renderer.present(target);
    renderer.begin_frame();
    const bool second = renderer.write_back_depth(target, depth, 512, m, "signal 0x123");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(first);
    EXPECT_TRUE(second);
    const uint16_t z = m.load16(depth + (100 * 512 + 100) * 2);
    EXPECT_NEAR(z, 32768, 1);
    EXPECT_NE(out.find("[render] depth written back to guest memory at 0x04110000 for signal 0x123 "
                       "(SKELDA_NO_DEPTH_READBACK turns it off; a frame late, SKELDA_SYNC_READBACK waits for it)\n"),
              std::string::npos)
        << out;
    (void)s;
    renderer.present(target);
}

TEST(RendererWriteback, ARenderTargetIsSampledUntilTheGuestRewritesIt) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    corvane::GuestMemory& m = guest();
    const uint32_t picture = 0x04000000;
    const uint32_t second = 0x04088000;
    m.zero(picture, 512 * 272 * 4);
    renderer.submit(quad(picture, 3, 0, 0, 480, 272, 0xFF0000FFu), m);
    renderer.submit(quad(picture, 3, 0, 0, 240, 272, 0xFF00FF00u), m);
    renderer.present(picture);

    // A sprite textured from the picture (its left 256 x 256) into the second buffer.
    auto textured = [&] {
        DrawCall call = quad(second, 3, 0, 0, 480, 272, 0xFFFFFFFFu);
        call.texture.enabled = 1;
        call.texture.address = picture;
        call.texture.buffer_width = 512;
        call.texture.width = 256;
        call.texture.height = 256;
        call.texture.format = 3;
        call.texture.function = 3;
        call.vertices[1].u = 256;
        call.vertices[1].v = 256;
        return call;
    };
    renderer.submit(textured(), m);
    ASSERT_NE(s.targets.at(picture).copy_image, VK_NULL_HANDLE);
    renderer.present(second);
    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "sampled.bmp").string();
    ASSERT_TRUE(renderer.capture_frame(path));
    Bmp bmp = read_bmp(path);
    // Texels 0..239 are green, 240..255 red: screen x 480 shows texel 120.
    EXPECT_EQ(bmp.at(480, 272), (std::array<uint8_t, 3>{0, 255, 0}));
    EXPECT_EQ(bmp.at(955, 272), (std::array<uint8_t, 3>{255, 0, 0}));

    // The guest writes new texels over the picture: they are decoded from memory.
    for (uint32_t y = 0; y < 256; ++y)
        for (uint32_t x = 0; x < 256; ++x) m.store32(picture + (y * 512 + x) * 4, 0xFFFF0000u);
    renderer.begin_display_list();
    renderer.submit(textured(), m);
    renderer.present(second);
    ASSERT_TRUE(renderer.capture_frame(path));
    bmp = read_bmp(path);
    EXPECT_EQ(bmp.at(480, 272), (std::array<uint8_t, 3>{0, 0, 255}));
}

// A render target sampled magnified takes the GE's filter: nearest keeps the texel at its
// edge whole, linear mixes it with its neighbour.
TEST(RendererWriteback, ARenderTargetIsSampledWithTheGeFilter) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    corvane::GuestMemory& m = guest();
    const uint32_t picture = 0x04000000;
    const uint32_t second = 0x04088000;
    m.zero(picture, 512 * 272 * 4);
    renderer.submit(quad(picture, 3, 0, 0, 480, 272, 0xFF0000FFu), m);
    renderer.submit(quad(picture, 3, 0, 0, 240, 272, 0xFF00FF00u), m);
    renderer.present(picture);
    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "filtered.bmp").string();
    for (const uint32_t filter : {0u, 1u}) {
        DrawCall call = quad(second, 3, 0, 0, 480, 272, 0xFFFFFFFFu);
        call.texture.enabled = 1;
        call.texture.address = picture;
        call.texture.buffer_width = 512;
        call.texture.width = 256;
        call.texture.height = 256;
        call.texture.format = 3;
        call.texture.function = 3;
        call.texture.mag_filter = call.texture.min_filter = filter;
        call.vertices[1].u = 256;
        call.vertices[1].v = 256;
        renderer.submit(call, m);
        renderer.present(second);
        ASSERT_TRUE(renderer.capture_frame(path));
        // Screen x 899.5 of 960 samples texel 239.87, the last green one, next to the red.
        const std::array<uint8_t, 3> at = read_bmp(path).at(899, 272);
        if (filter == 0) {
            EXPECT_EQ(at, (std::array<uint8_t, 3>{0, 255, 0}));
        } else {
            EXPECT_GT(at[0], 20) << int(at[0]) << " " << int(at[1]);
            EXPECT_GT(at[1], 20) << int(at[0]) << " " << int(at[1]);
        }
    }
}

TEST(RendererWriteback, A5650TextureFromATargetSamplesAlphaOne) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    corvane::GuestMemory& m = guest();
    const uint32_t picture = 0x04110000;
    const uint32_t second = 0x04000000;
    m.zero(picture, 512 * 272 * 2);
    // Drawn with alpha 0; sampled as 5650 with the modulate function and alpha blending, the
    // texel's alpha (one) lets the sprite's colour through.
    renderer.submit(quad(picture, 0, 0, 0, 480, 272, 0x0000FF00u), m);
    renderer.submit(quad(second, 3, 0, 0, 480, 272, 0xFF000000u), m);
    DrawCall call = quad(second, 3, 0, 0, 480, 272, 0xFFFFFFFFu);
    call.texture.enabled = 1;
    call.texture.address = picture;
    call.texture.buffer_width = 512;
    call.texture.width = 256;
    call.texture.height = 256;
    call.texture.format = 0;
    call.texture.function = 0;
    call.texture.use_alpha = 1;
    call.blend.enabled = 1;
    call.blend.source = 2;       // source alpha
    call.blend.destination = 3;  // one minus source alpha
    call.vertices[1].u = 256;
    call.vertices[1].v = 256;
    renderer.submit(call, m);
    renderer.present(second);
    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "opaque.bmp").string();
    ASSERT_TRUE(renderer.capture_frame(path));
    const Bmp bmp = read_bmp(path);
    EXPECT_EQ(bmp.at(480, 272), (std::array<uint8_t, 3>{0, 255, 0}));
}

}  // namespace
