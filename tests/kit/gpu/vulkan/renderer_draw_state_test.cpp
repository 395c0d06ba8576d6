// Lit, fogged, 16-bit dithered and stencilled GE draws through the renderer's whole draw path
// into real targets, read back and checked against the CPU transcription of the programs.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <iostream>

#include "draw_program_reference.h"
#include "draw_state_scenes.h"
#include "renderer_fixture.h"
#include "runtime/guest_memory.h"
#include "kit/gpu/vulkan/draw_blocks.h"
#include "kit/gpu/vulkan/renderer_state.h"

namespace vulkan_test {

using halvard::gpu::DrawCall;
using halvard::gpu::Vertex;
using Impl = halvard::gpu::VulkanRenderer::Impl;

// Builds a transformed draw whose corners are given directly in clip space. The three matrices are
// identity and w stays 1, so a test can work out by hand which PSP pixels are covered. The four
// corners go in strip order (left, right, then left, right of the other edge), which primitive 4,
// a triangle strip, needs to fill the rectangle; the draw trace counts them as 6 vertices, two
// triangles.
DrawCall screen_quad(uint32_t address, float x0, float y0, float x1, float y1, uint32_t colour) {
    DrawCall call;
    call.primitive = 4;
    call.target_address = address;
    call.target_format = 3;
    call.vertex_has_color = 1;
    call.clip_enabled = 1;
    for (float* m : {call.world, call.view, call.projection})
        for (int k = 0; k < 16; ++k) m[k] = k % 5 == 0 ? 1.0f : 0.0f;
    // Screen position is centre plus scale times the coordinate, minus the offset. For x = -0.5
    // that is 2048 - 120 - 1808 = 120, and for x = 0.5 it is 360. The negative y scale puts y =
    // 0.5 at row 68, so positive y is towards the top. The sample columns in the tests follow from
    // these numbers.
    call.viewport.scale_x = 240;
    call.viewport.scale_y = -136;
    call.viewport.scale_z = -32767.5f;
    call.viewport.center_x = 2048;
    call.viewport.center_y = 2048;
    call.viewport.center_z = 32767.5f;
    call.viewport.offset_x = 2048 - 240;
    call.viewport.offset_y = 2048 - 136;
    const float corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
    for (const auto& c : corners) {
        Vertex v;
        v.x = c[0];
        v.y = c[1];
        // A normal facing along +z, which the lit test repeats as (0, 0, 1) when it computes its
        // expected colour.
        v.nz = 1.0f;
        v.color = colour;
        call.vertices.push_back(v);
    }
    return call;
}

// Builds a through-mode sprite: primitive 6 takes two opposite corners, already in PSP pixels, so
// no matrix or viewport is filled in. Colours are packed with red in the low byte and alpha in the
// high one, so 0xFFC83264 is (100, 50, 200) and opaque.
DrawCall through_sprite(uint32_t address, float x0, float y0, float x1, float y1, uint32_t colour) {
    DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.target_address = address;
    call.target_format = 3;
    call.vertex_has_color = 1;
    Vertex a, b;
    a.x = x0, a.y = y0, b.x = x1, b.y = y1;
    a.color = b.color = colour;
    call.vertices = {a, b};
    return call;
}

// Copies the colour image of the target at an address into tightly packed RGBA bytes. An empty
// result means that no target exists there or that the buffer could not be created, and callers
// must check for it before they index. The size is written only once the target is found, so
// callers start from zero. Each caller presents before calling this.
std::vector<uint8_t> read_target(halvard::gpu::VulkanRenderer& renderer, uint32_t address, uint32_t& width,
                                 uint32_t& height) {
    Impl& s = *renderer.state();
    // Work already submitted may still be writing the image, so the device must be idle before the
    // copy is recorded.
    vkDeviceWaitIdle(s.device);
    const auto found = s.targets.find(address);
    if (found == s.targets.end()) return {};
    Impl::Target& t = found->second;
    width = t.width;
    height = t.height;
    halvard::gpu::MappedBuffer buffer;
    std::string error;
    if (!s.create_mapped_buffer(VkDeviceSize{width} * height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, buffer, error))
        return {};
    // The memcpy below reads the mapped memory straight away, so this call has to return only
    // after the copy has executed.
    s.run_commands([&](VkCommandBuffer cb) {
        s.barrier(cb, t.color_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_ASPECT_COLOR_BIT);
        // The zeroed row length and image height mean rows without padding, which is the layout
        // that pixel() and the size width * height * 4 both assume.
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {width, height, 1};
        vkCmdCopyImageToBuffer(cb, t.color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &copy);
        // The image goes back to the attachment layout, the one the first barrier names as its old
        // layout, so that later draws and a second read of the same target still find it as they
        // expect.
        s.barrier(cb, t.color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                  VK_IMAGE_ASPECT_COLOR_BIT);
    });
    std::vector<uint8_t> pixels(size_t{width} * height * 4);
    std::memcpy(pixels.data(), buffer.mapped, pixels.size());
    s.destroy_mapped_buffer(buffer);
    return pixels;
}

namespace {

// The host pixel of a PSP pixel's centre on a target of this width.
uint32_t host(float psp, uint32_t width, float psp_size) { return uint32_t(psp / psp_size * float(width)); }

// Returns a pointer into the vector, with no bounds check: the coordinates are host pixels, not
// PSP ones, and the vector must outlive the pointer.
const uint8_t* pixel(const std::vector<uint8_t>& rgba, uint32_t width, uint32_t x, uint32_t y) {
    return rgba.data() + (size_t{y} * width + x) * 4;
}

}  // namespace

// Body of the child process for the StencilCopy test, which compares the lines printed here as
// exact text, so wording and spacing must change in both places. Two targets start with the same
// clear and increment, then each provokes the stencil copy in its own way: a CPU read-back for the
// first, a blend reading destination alpha for the second. A failed target read gives exit code 1.
int run_stencil_copy_child(halvard::gpu::VulkanRenderer& renderer) {
    // Not const, unlike the guest memory elsewhere, since read_back_framebuffer puts the pixels
    // into it for the alpha lambda to load.
    corvane::GuestMemory guest{32 * 1024 * 1024};
    if (!renderer.state()->stencil_buffer) {
        std::cout << "no stencil buffer" << std::endl;
        return 0;
    }
    for (const uint32_t address : {0x04300000u, 0x04400000u}) {
        // Colour and stencil cleared to 0x80.
        DrawCall clear = through_sprite(address, 0, 0, 480, 272, 0x80000000u);
        clear.clear_mode = 1;
        clear.clear_flags = 7;
        renderer.submit(clear, guest);
        // The left half increments the stencil (alpha left alone: it no longer follows the stencil).
        DrawCall increment = through_sprite(address, 0, 0, 240, 272, 0xFF000000u);
        // Function 1 passes always and operation 4 increments, so the stencil goes from 128 to 129
        // in the left half and stays at 128 elsewhere. That difference of one is what tells a
        // copied stencil from the alpha left by the clear.
        increment.stencil.enabled = 1;
        increment.stencil.function = 1;
        increment.stencil.depth_pass = 4;
        renderer.submit(increment, guest);
        if (address == 0x04300000u) {
            // The right quarter zeroes it, writing alpha 0 as it goes.
            DrawCall zero = through_sprite(address, 360, 0, 480, 272, 0xFF000000u);
            zero.stencil.enabled = 1;
            zero.stencil.function = 1;
            zero.stencil.depth_pass = 1;
            renderer.submit(zero, guest);
            // Read back by the CPU while the pass is open: the stencil reaches alpha first.
            renderer.read_back_framebuffer(0x04300000u, guest);
            // Reads the top byte of a 32-bit pixel in row 136, with 512 pixels to a row in guest
            // memory although 480 are visible. Columns 120, 300 and 420 fall in the incremented,
            // untouched and zeroed areas, giving 129, 128 and 0.
            const auto alpha = [&](uint32_t x) { return int(guest.load32(0x04300000u + (136 * 512 + x) * 4) >> 24); };
            std::cout << "guest 0x4300000 alpha " << alpha(120) << " " << alpha(300) << " " << alpha(420) << std::endl;
        } else {
            // White weighted by the destination alpha: the stencil must be in alpha first.
            DrawCall blend = through_sprite(address, 0, 0, 480, 272, 0xFFFFFFFFu);
            blend.blend.enabled = 1;
            // Factors 4 and 5 are destination alpha and one minus it. White over black then gives
            // a red equal to the destination alpha: 129 on the left and 128 in the middle. Had the
            // blend read the alpha from the clear, both would be 128.
            blend.blend.source = 4;
            blend.blend.destination = 5;
            renderer.submit(blend, guest);
        }
    }
    renderer.present(0x04300000u);
    for (const uint32_t address : {0x04300000u, 0x04400000u}) {
        uint32_t width = 0, height = 0;
        const std::vector<uint8_t> rgba = read_target(renderer, address, width, height);
        if (rgba.empty()) return 1;
        const uint32_t y = height / 2;
        const uint8_t* left = pixel(rgba, width, host(120, width, 480), y);
        const uint8_t* middle = pixel(rgba, width, host(300, width, 480), y);
        const uint8_t* right = pixel(rgba, width, host(420, width, 480), y);
        // The address is printed in hex without its leading zero, as the test expects, and the
        // stream must return to decimal before the channel values.
        std::cout << "target 0x" << std::hex << address << std::dec << " alpha " << int(left[3]) << " "
                  << int(middle[3]) << " " << int(right[3]) << " red " << int(left[0]) << " " << int(middle[0])
                  << std::endl;
    }
    return 0;
}

// Body of the child process for the DrawTraceSwitches tests. The number and kind of draws are part
// of what they check: the clear, the plain sprite and the two stencil-tested sprites make
// through=4, and the one quad makes transformed=1. Adding or removing a draw changes the expected
// frame line.
int run_draw_traces_child(halvard::gpu::VulkanRenderer& renderer) {
    const corvane::GuestMemory guest{32 * 1024 * 1024};
    DrawCall clear = through_sprite(0x04000000, 0, 0, 480, 272, 0xFF000000u);
    clear.clear_mode = 1;
    clear.clear_flags = 1;
    renderer.submit(clear, guest);
    renderer.submit(through_sprite(0x04000000, 10, 20, 30, 40, 0xFF00FF00u), guest);
    renderer.submit(screen_quad(0x04000000, -0.5f, -0.5f, 0.5f, 0.5f, 0xFFFFFFFFu), guest);
    // Twice an "equal" stencil test: without a stencil buffer it is reported, once.
    for (int i = 0; i < 2; ++i) {
        DrawCall equal = through_sprite(0x04000000, 100, 100, 120, 120, 0xFFFFFFFFu);
        equal.stencil.enabled = 1;
        equal.stencil.function = 2;
        renderer.submit(equal, guest);
    }
    renderer.present(0x04000000);
    return 0;
}

namespace {

// The sprite switch is set to 0 and its lines are still expected, so that value does not turn it
// off. The expected text shows both stages of a draw: the sprite trace reports the quad with its 4
// submitted vertices, the 3d trace with the 6 it is expanded to.
TEST(DrawTraceSwitches, TheSpriteAnd3dLinesOfAFrame) {
    const auto run = run_child("draw_traces", {{"SKELDA_TRACE_3D", "1"}, {"SKELDA_TRACE_SPRITES", "0"}});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[3d] clear#1 flags=1 (colour=1 alpha=0 depth=0) through=1 verts=6 z=0..0\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("[sprite] pos=(10,20)-(30,40) uv=(0,0)-(0,0) tex=0 0x0 0x0 fmt=0 filter=0/0 wrap=0/0 "
                           "blend=0 color=0xff00ff00\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("[sprite] other prim=4 transform n=4 pos=(-0.5,-0.5)-(0.5,0.5)"), std::string::npos);
    EXPECT_NE(run.out.find("[3d] draw#1 prim=4 vtype=0x0 verts=6 clear=0/0"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[3d] frame 0 through=4 transformed=1 showing=0x4000000 transformed targets: "
                           "0x4000000x1\n     verts=6 onscreen=6 behind=0 ndc x[-0.5,0.5] y[-0.5,0.5] z[0,0]\n"),
              std::string::npos)
        << run.out;
}

TEST(DrawTraceSwitches, WithoutAStencilBufferAStencilTestIsReportedOnce) {
    const std::string line = "[render] stencil test function 0x2 is not emulated\n";
    const auto without = run_child("draw_traces", {{"SKELDA_NO_STENCIL_BUFFER", "1"}});
    ASSERT_EQ(without.exit_code, 0) << without.out << without.err;
    const size_t first = without.out.find(line);
    EXPECT_NE(first, std::string::npos) << without.out;
    // The second search starts one past the first match, so any hit is a repeat. If the first
    // search failed, npos + 1 wraps to 0 and this check passes; the one above is then the one that
    // fails.
    EXPECT_EQ(without.out.find(line, first + 1), std::string::npos) << without.out;
    const auto with = run_child("draw_traces", {});
    ASSERT_EQ(with.exit_code, 0);
    // A device may have no stencil buffer even without the switch, so the absence of the report is
    // checked only when the child says the buffer is on.
    if (with.out.find("stencil buffer on") != std::string::npos) {
        EXPECT_EQ(with.out.find(line), std::string::npos);
    }
}

// The tests take their renderer from shared_renderer() rather than making one, so each clears its
// own target before drawing and reads the size back instead of assuming it.
class DrawStatePixels : public testing::Test {
protected:
    void SetUp() override {
        renderer_ = &shared_renderer();
        ASSERT_TRUE(renderer_->available());
    }
    halvard::gpu::VulkanRenderer* renderer_ = nullptr;
    const corvane::GuestMemory guest_{32 * 1024 * 1024};
};

TEST_F(DrawStatePixels, LitAndFoggedDrawsMatchTheTranscription) {
    constexpr uint32_t address = 0x04500000;
    DrawCall background = through_sprite(address, 0, 0, 480, 272, 0xFF000000u);
    background.clear_mode = 1;
    background.clear_flags = 7;
    renderer_->submit(background, guest_);

    // Spans x from -0.9 to -0.1, so its middle is x = -0.5, which is PSP column 120. The expected
    // colour is computed for that same point.
    DrawCall lit = screen_quad(address, -0.9f, -0.5f, -0.1f, 0.5f, 0xFFFFFFFFu);
    // Without a vertex colour the draw has to take its colours from the material and lighting
    // fields set below.
    lit.vertex_has_color = 0;
    lit.lighting_enabled = 1;
    lit.lighting_generation = 77;
    lit.material_generation = 78;
    lit.material_color = 0xFF101010u;
    lit.lighting.ambient_color = 0x404040;
    lit.lighting.diffuse = 0xC04080;
    lit.lighting.emissive = 0x000020;
    lit.lighting.lights[0].enabled = 1;
    lit.lighting.lights[0].type = 0;
    // The direction (0.6, 0, 0.8) has length 1 and its dot product with the normal (0, 0, 1) is
    // 0.8. The blue diffuse of 0xC0, or 192, therefore contributes about 154, which is what
    // carries blue above the 100 checked at the end.
    lit.lighting.lights[0].position[0] = 0.6f;
    lit.lighting.lights[0].position[2] = 0.8f;
    lit.lighting.lights[0].diffuse = 0xFFFFFF;
    lit.lighting.lights[0].ambient = 0x101010;
    renderer_->submit(lit, guest_);

    DrawCall fogged = screen_quad(address, 0.1f, -0.5f, 0.9f, 0.5f, 0xFF0000FFu);
    fogged.fog.enabled = 1;
    // At view depth 0 the fog factor is 0.25 * 2 = 0.5, so red vertices and green fog mix evenly
    // to about (128, 128, 0). The exact half is 127.5, hence the tolerance of 1.
    fogged.fog.end = 0.25f;
    fogged.fog.scale = 2.0f;
    fogged.fog.color = 0x00FF00;
    fogged.lighting_generation = 79;
    renderer_->submit(fogged, guest_);
    renderer_->present(address);

    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> rgba = read_target(*renderer_, address, width, height);
    ASSERT_FALSE(rgba.empty());

    // The transcription, from the blocks the draw path built.
    halvard::gpu::MaterialColours material;
    material.update(lit);
    const auto env_block = halvard::gpu::environment_block(lit, {0, 0, 0, 0});
    const auto obj_block = halvard::gpu::object_block(lit, true, material, 0, {});
    Environment env;
    Object obj;
    // The bytes are reinterpreted, not converted field by field, so Environment and Object must
    // keep the same layout as the blocks and be no larger than them.
    std::memcpy(&env, &env_block, sizeof env);
    std::memcpy(&obj, &obj_block, sizeof obj);
    const Lit expected = light_vertex(env, obj, {-0.5f, 0, 0}, {0, 0, 1});
    const auto lit_bytes = bytes_of({expected.color[0], expected.color[1], expected.color[2]});
    const uint8_t* got = pixel(rgba, width, host(120, width, 480), height / 2);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], lit_bytes[c], 1) << "lit channel " << c;
    EXPECT_GT(got[2], 100);  // the light reaches the draw at all

    const uint8_t* fog = pixel(rgba, width, host(360, width, 480), height / 2);
    EXPECT_NEAR(fog[0], 128, 1);
    EXPECT_NEAR(fog[1], 128, 1);
    EXPECT_NEAR(fog[2], 0, 1);
}

TEST_F(DrawStatePixels, ADrawTakesTheSizeOfTheTargetAtItsAddress) {
    Impl& s = *renderer_->state();
    // With targets already at the PSP's own size, the target's size and the window's cannot be
    // told apart, so there is nothing to check.
    if (s.target_extent.width == 480 && s.target_extent.height == 272) GTEST_SKIP() << "targets are 480 x 272";
    constexpr uint32_t address = 0x04600000;
    // Made by a narrow frame buffer: the PSP's own size.
    DrawCall background = through_sprite(address, 0, 0, 480, 272, 0xFF000000u);
    background.target_stride = 256;
    background.clear_mode = 1;
    background.clear_flags = 7;
    renderer_->submit(background, guest_);
    // Then drawn with a full stride: at the target's size, not the window's.
    renderer_->submit(screen_quad(address, 0.5f, -0.5f, 0.9f, 0.5f, 0xFFFFFFFFu), guest_);
    renderer_->present(address);
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> rgba = read_target(*renderer_, address, width, height);
    ASSERT_FALSE(rgba.empty());
    ASSERT_EQ(width, 480u);
    // The quad covers PSP columns 360 to 456, with 408 in the middle, and host and PSP pixels
    // coincide on this target. Scaled for a wider window it would land further right: at twice the
    // size it would start at 720, outside the image, and leave 408 black. Column 300 checks that
    // the background survives to the left.
    EXPECT_EQ(pixel(rgba, width, 408, 136)[0], 255);
    EXPECT_EQ(pixel(rgba, width, 300, 136)[0], 0);
}

TEST_F(DrawStatePixels, SixteenBitTargetsDitherExactlyAndBlendInTheProgram) {
    constexpr uint32_t address = 0x04600000;
    const uint32_t rows[4] = {0x1F2E, 0x3D4C, 0x5B6A, 0x7980};
    DrawCall background = through_sprite(address, 0, 0, 480, 272, 0xFF204060u);
    background.target_format = 0;
    background.clear_mode = 1;
    background.clear_flags = 7;
    renderer_->submit(background, guest_);

    DrawCall dithered = through_sprite(address, 0, 0, 240, 272, 0xFFC83264u);  // (100, 50, 200)
    dithered.target_format = 0;
    dithered.dither.enabled = 1;
    std::copy(rows, rows + 4, dithered.dither.rows);
    renderer_->submit(dithered, guest_);

    DrawCall blended = through_sprite(address, 240, 0, 480, 272, 0x80FFFFFFu);
    blended.target_format = 0;
    blended.blend.enabled = 1;
    // Factors 2 and 3 are source alpha and one minus it, so alpha 0x80 mixes white and the
    // background almost evenly.
    blended.blend.source = 2;
    blended.blend.destination = 3;
    renderer_->submit(blended, guest_);
    renderer_->present(address);

    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> rgba = read_target(*renderer_, address, width, height);
    ASSERT_FALSE(rgba.empty());
    const float scale = float(width) / 480.0f;
    // The reference takes the dither matrix as two words with the lower row in the low half:
    // rows01 is 0x3D4C1F2E and rows23 is 0x79805B6A.
    const uint32_t rows01 = rows[0] | rows[1] << 16, rows23 = rows[2] | rows[3] << 16;
    uint32_t mismatched = 0;
    for (uint32_t y = 4; y < height - 4; y += 3) {
        // Starting at 4 and stopping 4 short keeps samples off the target's edges and the seam
        // with the blended half. A step of 3 shares no factor with the 4 x 4 matrix, so at 480
        // wide the columns 4, 7, 10 and 13 meet all four matrix columns.
        for (uint32_t x = 4; x < width / 2 - 4; x += 3) {
            // The matrix is indexed by PSP pixel, so host coordinates are divided by the scale
            // first: on a target 960 wide, host column 7 uses PSP column 3. The one scale, taken
            // from the width, serves both axes.
            const auto want = quantise16({100 / 255.0f, 50 / 255.0f, 200 / 255.0f}, 1, true, rows01, rows23,
                                         uint32_t(float(x) / scale), uint32_t(float(y) / scale));
            const uint8_t* p = pixel(rgba, width, x, y);
            if (p[0] != want[0] || p[1] != want[1] || p[2] != want[2]) ++mismatched;
        }
    }
    EXPECT_EQ(mismatched, 0u);

    // Half white over the background, as the program's blend and 565 quantisation give it.
    const auto background_565 = quantise16({0x60 / 255.0f, 0x40 / 255.0f, 0x20 / 255.0f}, 1, false, 0, 0, 0, 0);
    const Vec4 source{1, 1, 1, 128 / 255.0f};
    const Vec4 destination{background_565[0] / 255.0f, background_565[1] / 255.0f, background_565[2] / 255.0f, 1};
    const Vec3 mixed = ge_blend(source, destination, 2, 3, 0, 0, 0);
    const auto want = quantise16(mixed, 1, false, 0, 0, 0, 0);
    const uint8_t* p = pixel(rgba, width, width * 3 / 4, height / 2);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(p[c], want[c]) << "blended channel " << c;
}

// Draws all four cases before reading any back. Each clear leaves alpha 0x40 and (0x10, 0x20,
// 0x30), then a white draw replaces the stencil with 0x9A. The alpha read back shows how many
// stencil bits the format keeps: 0x9A becomes 0x99 with four bits, 0xFF with one, and stays 0x9A
// with eight.
TEST_F(DrawStatePixels, StencilReplaceAlphaPerFormatAndColourWriteMasks) {
    struct Case {
        uint32_t address, format, colour_mask;
        int alpha;  // after a replace with 0x9A over a clear to 0x40
        std::array<int, 3> rgb;
    };
    const Case cases[] = {
        {0x04800000, 2, 0, 0x99, {0xFF, 0xFF, 0xFF}},         // 4444: the top nibble repeated
        {0x04880000, 1, 0, 0xFF, {0xFF, 0xFF, 0xFF}},         // 5551: bit 7 set
        {0x04900000, 0, 0, 0x40, {0xFF, 0xFF, 0xFF}},         // 5650: no stencil, alpha untouched
        {0x04980000, 3, 0x00FF00, 0x9A, {0xFF, 0x20, 0xFF}},  // green kept by the write mask
    };
    for (const Case& c : cases) {
        DrawCall clear = through_sprite(c.address, 0, 0, 480, 272, 0x40302010u);
        clear.target_format = c.format;
        clear.clear_mode = 1;
        clear.clear_flags = 3;
        renderer_->submit(clear, guest_);
        DrawCall replace = through_sprite(c.address, 0, 0, 480, 272, 0xFFFFFFFFu);
        replace.target_format = c.format;
        // Set bits in the mask protect the target: 0x00FF00 keeps the clear's green of 0x20 while
        // red and blue turn white.
        replace.color_mask = c.colour_mask;
        replace.stencil.enabled = 1;
        replace.stencil.function = 1;
        replace.stencil.depth_pass = 2;
        replace.stencil.reference = 0x9A;
        renderer_->submit(replace, guest_);
    }
    renderer_->present(cases[0].address);
    for (const Case& c : cases) {
        uint32_t width = 0, height = 0;
        const std::vector<uint8_t> rgba = read_target(*renderer_, c.address, width, height);
        ASSERT_FALSE(rgba.empty());
        const uint8_t* p = pixel(rgba, width, width / 2, height / 2);
        EXPECT_EQ(p[3], c.alpha) << "format " << c.format;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(p[k], c.rgb[k]) << "format " << c.format << " channel " << k;
    }
}

TEST(StencilCopy, StencilBitsBecomeAlphaBeforeThePassEndsOrABlendReadsThem) {
    const auto run = run_child("stencil_copy", {{"SKELDA_TRACE_STENCIL_COPY", "1"}});
    ASSERT_EQ(run.exit_code, 0) << run.out;
    // The child exits with 0 in this case too, so the skip depends on its message and must come
    // before the checks on the output.
    if (run.out.find("no stencil buffer") != std::string::npos) GTEST_SKIP() << "the device has no stencil buffer";
    EXPECT_NE(run.out.find("target 0x4300000 alpha 129 128 0 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("guest 0x4300000 alpha 129 128 0\n"), std::string::npos) << run.out;
    // Red on the left equals the incremented 129, which shows the copy came before the blend.
    // Alpha stays 129 and 128 under a source alpha of 0xFF, so the blend draw does not overwrite
    // it.
    EXPECT_NE(run.out.find("target 0x4400000 alpha 129 128 128 red 129 128"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[render] stencil copied into the alpha of 0x4400000 in frame "), std::string::npos);
    // Searched for apart from the line's beginning so that the frame number between them is left
    // open; the end-of-pass line below does fix it at frame 0.
    EXPECT_NE(run.out.find(" (destination alpha read)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[render] stencil copied into the alpha of 0x4300000 in frame 0 (end of pass)"),
              std::string::npos)
        << run.out;
}

}  // namespace
}  // namespace vulkan_test
