// The draw programs on the GPU against the CPU transcription: small transformed quads, one
// per case, each with its own blocks, push constants and pipeline key, drawn over a
// background into one target and read back pixel by pixel.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "draw_program_reference.h"
#include "draw_support.h"
#include "renderer_fixture.h"

namespace {

using namespace vulkan_test;
using Impl = halvard::gpu::VulkanRenderer::Impl;
using halvard::gpu::PipelineKey;
using Rgb = std::array<uint8_t, 3>;

// Twice the PSP's 480 x 272 in each direction, so one PSP pixel covers 2 x 2 target pixels.
constexpr uint32_t kWidth = 960, kHeight = 544;
constexpr Rgb kBackground{20, 30, 40};
// Byte offset of the uniform blocks inside the mapped vertex buffer; the vertices occupy the space
// below it.
constexpr uint32_t kBlocks = 0x200000;
constexpr float kHalf = 0.005f;  // the quads' half size in object units: lighting is constant across them

// One quad with all the state it is drawn with, and the colour it should leave. The fields default
// to a plain untextured quad at the origin, so a case sets what it tests. draw() overwrites the
// transform in push, so a value set there by a case has no effect.
struct Case {
    const char* name;
    Environment env{};
    Object obj{};
    Push push{};
    PipelineKey key{};
    Vec3 position{0, 0, 0};
    Vec3 normal{0, 0, 1};
    std::array<float, 2> uv{0, 0};
    bool textured = false;
    bool through = false;        // placed in PSP pixels instead of transformed
    bool barrier_first = false;  // reads the target drawn before it
    // Largest allowed difference per channel in 8-bit steps; cases whose result is exactly known
    // set it to 0.
    int tolerance = 2;
    // Takes target pixel coordinates, because a dithered result depends on the position.
    std::function<Rgb(uint32_t x, uint32_t y)> expected;
};

Object identity_object() {
    Object o{};
    // Steps of five walk the diagonal of a 4 x 4 matrix: elements 0, 5, 10 and 15.
    for (int i = 0; i < 4; ++i) o.world[i * 5] = 1;
    for (int i = 0; i < 4; ++i) o.texture_matrix[i * 5] = 1;
    return o;
}

// Base key for the cases, which then switch on the stages they test.
PipelineKey plain_key() {
    PipelineKey k;
    k.colour_mask = 0xF;
    k.pixel_scale_x = 1;
    k.pixel_scale_y = 1;
    return k;
}

// Lighting on, no lights: the colour is the emissive colour plus nothing, with alpha a.
Case emissive_case(const char* name, Vec3 rgb, float alpha) {
    Case c{name};
    c.obj = identity_object();
    c.obj.emissive = {rgb[0], rgb[1], rgb[2], 1};
    // The ambient colour is black on both sides and adds nothing, but its alpha carries through as
    // the quad's alpha.
    c.obj.material_ambient = {0, 0, 0, alpha};
    c.env.ambient = {0, 0, 0, 1};
    // Bit 1 turns lighting on; bit 0 is fog, which the fog case adds to make 3.
    c.push.enables = 2;
    c.key = plain_key();
    return c;
}

// Centres of a grid of 32-pixel cells, 30 to a row: case 31 is centred on (48, 48). The target has
// 17 rows of them, so 510 cases fit.
uint32_t cell_x(uint32_t i) { return (i % 30) * 32 + 16; }
uint32_t cell_y(uint32_t i) { return (i / 30) * 32 + 16; }

// Draws test cases through the real pipelines of the shared renderer and reads the target back. A
// test opens the frame and the pass, either through draw() or by itself, records its quads and
// ends with finish(), which closes the pass, submits and waits. The vertex buffer is written
// directly through its mapping, so its contents must stay put until that wait is over.
class DrawPrograms : public testing::Test {
protected:
    void SetUp() override {
        renderer_ = &shared_renderer();
        ASSERT_TRUE(renderer_->available());
        s_ = renderer_->state();
        uint32_t texels[256 * 256];
        for (uint32_t y = 0; y < 256; ++y) {
            // Each texel stores its own coordinates, x in red and y in green, so the colour read
            // back tells which texel was sampled.
            for (uint32_t x = 0; x < 256; ++x) texels[y * 256 + x] = x | y << 8 | 0xFF000000u;
        }
        // The last argument is the number of mip levels.
        gradient_ = s_->create_texture(256, 256, texels, 1);
        ASSERT_NE(gradient_.set, VK_NULL_HANDLE);
    }
    void TearDown() override {
        // Vulkan forbids destroying an image the GPU may still be using, and the device outlives
        // each test.
        vkDeviceWaitIdle(s_->device);
        s_->destroy_texture(gradient_);
    }

    // Draws every case and reads the target back, RGBA8 rows.
    std::vector<uint8_t> draw(std::vector<Case>& cases) {
        renderer_->begin_frame();
        Impl::Target* target = s_->begin_pass(0x04400000, 512, 0);
        EXPECT_NE(target, nullptr);
        auto* bytes = static_cast<uint8_t*>(s_->vertex_buffer.mapped);
        // Clears the whole block area, so leftovers from an earlier use of the shared buffer
        // cannot leak into a case.
        std::memset(bytes + kBlocks, 0, 0x100000);
        // The background, in through mode.
        const auto back = quad(0, 0, 480, 272, {kBackground[0], kBackground[1], kBackground[2], 255});
        std::memcpy(bytes, back.data(), sizeof back);
        halvard::gpu::DrawState state;
        state.texture_set = s_->white_texture.set;
        state.viewport = {0, 0, float(kWidth), float(kHeight), 0, 1};
        state.scissor = {{0, 0}, {kWidth, kHeight}};
        state.pipeline = s_->pipeline_for(plain_key());
        // The background and the cases share the third block, at 0xF0000, which stays zero; it
        // matters when raw vertices are decoded.
        state.offsets = {kBlocks, kBlocks + 512, kBlocks + 0xF0000};
        const Push through = through_push();
        std::memcpy(state.push.data(), &through, sizeof through);
        s_->bind_draw_state(state);
        const VkDeviceSize zero = 0;
        // Bound once from offset 0; each later draw picks its quad by the first vertex number.
        vkCmdBindVertexBuffers(s_->commands, 0, 1, &s_->vertex_buffer.buffer, &zero);
        vkCmdDraw(s_->commands, 6, 1, 0, 0);

        for (uint32_t i = 0; i < cases.size(); ++i) {
            Case& c = cases[i];
            // Every case gets 1024 bytes, the environment in the first half and the object in the
            // second, starting past the background's own blocks.
            const uint32_t block = kBlocks + 0x1000 + i * 1024;
            std::memcpy(bytes + block, &c.env, sizeof c.env);
            std::memcpy(bytes + block + 512, &c.obj, sizeof c.obj);
            // Scales the small object to ten target pixels either side of the centre: 10 / 480 in
            // clip space, where 480 pixels make one unit. The same factor vertically gives about
            // 5.7 pixels, so the quad stays well inside its 32-pixel cell.
            const float k = (10.0f / 480.0f) / kHalf;
            const float cx = float(cell_x(i)) / kWidth * 2 - 1;
            const float cy = float(cell_y(i)) / kHeight * 2 - 1;
            Push p = c.push;
            std::memset(p.transform, 0, sizeof p.transform);
            p.transform[0] = k;
            p.transform[5] = k;
            // Taking off the scaled position puts the quad on its cell wherever the object lies,
            // so a case can choose its position purely for lighting or fog. The z row stays zero,
            // which gives every transformed quad clip z 0.
            p.transform[12] = cx - k * c.position[0];
            p.transform[13] = cy - k * c.position[1];
            p.transform[15] = 1;
            // A scale left at zero would collapse all texture coordinates to one point, so it
            // becomes 1.
            if (p.uv_transform[0] == 0 && p.uv_transform[1] == 0) {
                p.uv_transform[0] = 1;
                p.uv_transform[1] = 1;
            }
            auto [x, y, z] = c.position;
            float half = kHalf;
            // Through mode skips the transform, so the corners are given in PSP pixels: half the
            // target coordinates, with a half size of 5 that again makes ten target pixels.
            if (c.through) {
                p.viewport[0] = 480;
                p.viewport[1] = 272;
                p.viewport[2] = 1;
                x = float(cell_x(i)) / 2;
                y = float(cell_y(i)) / 2;
                half = 5;
            }
            Vertex v[6];
            const float corners[6][2] = {{-1, -1}, {1, -1}, {-1, 1}, {-1, 1}, {1, -1}, {1, 1}};
            for (int j = 0; j < 6; ++j) {
                v[j] = Vertex{x + corners[j][0] * half, y + corners[j][1] * half, z, 1, c.uv[0], c.uv[1],
                              {255, 255, 255, 255}, c.normal[0], c.normal[1], c.normal[2]};
            }
            // The background's six vertices of 40 bytes take the first 240 bytes, so case i starts
            // at vertex 6 + 6 * i, as its draw call says.
            std::memcpy(bytes + 240 + i * sizeof v, v, sizeof v);
            // The fragment program reads the target as an input attachment. Without the barrier it
            // might not see the background written just before; inside a render pass this relies
            // on the subpass's self-dependency.
            if (c.barrier_first) {
                VkMemoryBarrier barrier{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
                barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
                barrier.dstAccessMask = VK_ACCESS_INPUT_ATTACHMENT_READ_BIT;
                vkCmdPipelineBarrier(s_->commands, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_DEPENDENCY_BY_REGION_BIT, 1, &barrier, 0,
                                     nullptr, 0, nullptr);
            }
            state.pipeline = s_->pipeline_for(c.key);
            EXPECT_NE(state.pipeline, VK_NULL_HANDLE) << c.name;
            state.texture_set = c.textured ? gradient_.set : s_->white_texture.set;
            state.offsets = {block, block + 512, kBlocks + 0xF0000};
            std::memcpy(state.push.data(), &p, sizeof p);
            s_->bind_draw_state(state);
            vkCmdDraw(s_->commands, 6, 1, 6 + 6 * i, 0);
        }
        return finish(target);
    }

    // Submits the frame and reads the target back, RGBA8 rows; its depth goes to depth_.
    std::vector<uint8_t> finish(Impl::Target* target) {
        s_->end_pass();
        s_->submit_and_present(s_->commands, s_->current_fence, VK_NULL_HANDLE, s_->target_extent, true, true);
        // The copies below use the finished image, so the frame's own commands must have completed
        // first.
        s_->wait_fence(s_->current_fence, "the test's read-back");
        halvard::gpu::MappedBuffer readback;
        std::string error;
        EXPECT_TRUE(s_->create_mapped_buffer(VkDeviceSize{kWidth} * kHeight * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                             readback, error))
            << error;
        // The image goes back to the attachment layout after the copy, because the next render
        // pass expects to find it there.
        s_->run_commands([&](VkCommandBuffer cb) {
            s_->barrier(cb, target->color_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
            // The buffer row length is left at 0, which Vulkan takes as tightly packed, so rows
            // are exactly kWidth * 4 bytes apart.
            VkBufferImageCopy copy{};
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {kWidth, kHeight, 1};
            vkCmdCopyImageToBuffer(cb, target->color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1,
                                   &copy);
            s_->barrier(cb, target->color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
        });
        const auto* pixels = static_cast<const uint8_t*>(readback.mapped);
        // Copied out at once, because the depth read-back reuses the same buffer.
        std::vector<uint8_t> out(pixels, pixels + size_t{kWidth} * kHeight * 4);
        // These two formats copy out as 32-bit floats. With any other format depth_ stays empty,
        // and the depth test skips itself.
        if (s_->depth_format == VK_FORMAT_D32_SFLOAT_S8_UINT || s_->depth_format == VK_FORMAT_D32_SFLOAT) {
            // A layout change of a combined image has to name both aspects, while the copy itself
            // takes the depth alone.
            const VkImageAspectFlags aspect = s_->stencil_buffer
                                                  ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                                                  : VK_IMAGE_ASPECT_DEPTH_BIT;
            s_->run_commands([&](VkCommandBuffer cb) {
                s_->barrier(cb, target->depth_image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, aspect);
                VkBufferImageCopy copy{};
                copy.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
                copy.imageExtent = {kWidth, kHeight, 1};
                vkCmdCopyImageToBuffer(cb, target->depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer,
                                       1, &copy);
                s_->barrier(cb, target->depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                            VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, aspect);
            });
            const auto* depth = static_cast<const float*>(readback.mapped);
            depth_.assign(depth, depth + size_t{kWidth} * kHeight);
        }
        s_->destroy_mapped_buffer(readback);
        return out;
    }

    // Returns -1, which no stored depth can equal, when the depth was not read back.
    float depth_at(uint32_t x, uint32_t y) const { return depth_.empty() ? -1 : depth_[size_t{y} * kWidth + x]; }

    std::vector<float> depth_;
    halvard::gpu::VulkanRenderer* renderer_ = nullptr;
    Impl* s_ = nullptr;
    // The texture bound for textured cases. A test may swap in another for one draw() but must put
    // this one back, since TearDown() destroys whatever is here.
    halvard::gpu::Texture gradient_;
};

Rgb pixel(const std::vector<uint8_t>& image, uint32_t x, uint32_t y) {
    const size_t i = (size_t{y} * kWidth + x) * 4;
    return {image[i], image[i + 1], image[i + 2]};
}

// The CPU's answer for a lit quad: the specular part is added to the colour and each channel
// capped at 1, then rounded to bytes.
Rgb lit_bytes(const Case& c) {
    const Lit lit = light_vertex(c.env, c.obj, c.position, c.normal);
    return bytes_of({std::min(lit.color[0] + lit.specular[0], 1.0f), std::min(lit.color[1] + lit.specular[1], 1.0f),
                     std::min(lit.color[2] + lit.specular[2], 1.0f)});
}

// Lighting on with one light of the given type and kind, and the usual materials.
Case light_case(const char* name, uint32_t type, uint32_t kind) {
    Case c{name};
    c.obj = identity_object();
    c.obj.emissive = {0.05f, 0.02f, 0.0f, 8};  // w: the specular power
    c.obj.material_ambient = {0.5f, 0.5f, 0.5f, 1};
    c.obj.material_diffuse = {0.8f, 0.7f, 0.6f, 0};
    c.obj.material_specular = {1, 1, 1, 0};
    c.env.ambient = {0.1f, 0.1f, 0.1f, 1};
    c.env.light_position[0] = {0.3f, 0.4f, 0.866f, 1};
    // The spare w components carry settings: the light's type here and its kind in the
    // attenuation.
    c.env.light_direction[0] = {0, 0, -1, float(type)};
    c.env.light_attenuation[0] = {1, 0.5f, 0.25f, float(kind)};
    c.env.light_spot[0] = {2, 0.5f, 0, 0};
    c.env.light_ambient[0] = {0.05f, 0.1f, 0.15f, 0};
    c.env.light_diffuse[0] = {0.9f, 0.6f, 0.3f, 0};
    c.env.light_specular[0] = {0.3f, 0.3f, 0.3f, 0};
    c.push.enables = 2;
    c.key = plain_key();
    // The lambda holds its own copy of the case as it is now. A caller that changes the lights or
    // materials afterwards must set expected again, or the comparison would use the old values.
    c.expected = [c](uint32_t, uint32_t) { return lit_bytes(c); };
    return c;
}

TEST_F(DrawPrograms, MatchTheTranscriptionOfTheGesStages) {
    std::vector<Case> cases;
    cases.push_back(light_case("directional light", 0, 0));
    {
        Case c = light_case("point light with specular", 1, 1);
        c.env.light_position[0] = {0.2f, -0.1f, 1.5f, 1};
        c.expected = [c](uint32_t, uint32_t) { return lit_bytes(c); };
        cases.push_back(c);
    }
    {
        Case c = light_case("spot light, powered diffuse", 2, 2);
        // Lowers the power from 8 to 2; it sits in the emissive w and here shapes the diffuse
        // term.
        c.obj.emissive[3] = 2;
        c.env.light_position[0] = {0.5f, 0, 2, 1};
        c.expected = [c](uint32_t, uint32_t) { return lit_bytes(c); };
        cases.push_back(c);
    }
    {
        Case c = light_case("spot light outside its cone", 2, 0);
        // Seen from the quad the light is 1 / sqrt(3.25) = 0.555 off its axis as a cosine, which
        // the usual limit of 0.5 would still let through. The limit of 0.999 below puts the quad
        // outside the cone.
        c.env.light_position[0] = {1.5f, 0, 1, 1};
        c.env.light_spot[0] = {2, 0.999f, 0, 0};
        c.expected = [c](uint32_t, uint32_t) { return lit_bytes(c); };
        cases.push_back(c);
    }
    {
        Case c = light_case("separate specular", 1, 1);
        c.env.light_position[0] = {0, 0.3f, 1.2f, 1};
        // Switches the specular colour to its separate path. lit_bytes() adds the two parts in
        // either mode, so the same expectation serves.
        c.obj.material_diffuse[3] = 1;
        c.expected = [c](uint32_t, uint32_t) { return lit_bytes(c); };
        cases.push_back(c);
    }
    {
        Case c = light_case("fog", 0, 0);
        c.push.enables = 3;  // fog and lighting
        // Makes the view depth equal to the position's z, here 0.1.
        c.push.view_z[2] = 1;
        c.position = {0, 0, 0.1f};
        c.env.fog = {0.3f, 1.0f, 0, 0};  // fog = (0.1 + 0.3) x 1
        c.env.fog_color = {0.9f, 0.1f, 0.5f, 0};
        c.expected = [c](uint32_t, uint32_t) {
            const Lit lit = light_vertex(c.env, c.obj, c.position, c.normal);
            // The factor worked out above: 40 percent of the lit colour and 60 percent of the fog
            // colour.
            const float f = 0.4f;
            Vec3 rgb;
            for (int i = 0; i < 3; ++i) rgb[i] = c.env.fog_color[i] + (lit.color[i] - c.env.fog_color[i]) * f;
            return bytes_of(rgb);
        };
        cases.push_back(c);
    }
    // Texture coordinates from the gradient texture (R = u x 256, G = v x 256), replaced (function 3).
    const auto sampled = [](float u, float v) {
        // Texel n has its centre at (n + 0.5) / 256, hence the half taken off: 0.3 gives 76.8 -
        // 0.5 = 76.3, so 76. The limits are long because std::clamp needs one type and std::lround
        // returns long.
        const auto at = [](float t) { return uint8_t(std::clamp(std::lround(t * 256 - 0.5f), 0l, 255l)); };
        return Rgb{at(u), at(v), 0};
    };
    {
        Case c{"environment map"};
        c.obj = identity_object();
        c.obj.texture_map = {0, 0, 0, 1};
        // Lights 0 and 1 provide the two directions from which the coordinates are generated;
        // neither lights the quad, whose colour the texture replaces.
        c.env.light_position[0] = {-0.70710678f, 0, 0.70710678f, 1};
        c.env.light_position[1] = {0, 0.6f, 0.8f, 1};
        c.env.light_direction[1] = {0, 0, 0, 0};
        c.normal = {0.6f, 0, 0.8f};
        c.push.texture_params[0] = 8;  // textured, coordinates generated
        c.push.texture_params[1] = 3;
        c.textured = true;
        c.key = plain_key();
        c.expected = [c, sampled](uint32_t, uint32_t) {
            const auto uv = environment_map(c.env, c.obj, c.position, c.normal);
            return sampled(uv[0], uv[1]);
        };
        cases.push_back(c);
    }
    {
        Case c{"texture matrix from the coordinates"};
        c.obj = identity_object();
        c.obj.texture_map = {1, 1, 0, 0};
        // Halves the coordinates and shifts them by (0.2, 0.1): (0.3, 0.6) becomes (0.35, 0.4),
        // which reads texel (89, 102).
        c.obj.texture_matrix[0] = 0.5f;
        c.obj.texture_matrix[5] = 0.5f;
        c.obj.texture_matrix[12] = 0.2f;
        c.obj.texture_matrix[13] = 0.1f;
        c.uv = {0.3f, 0.6f};
        c.push.texture_params[0] = 8;
        c.push.texture_params[1] = 3;
        c.textured = true;
        c.key = plain_key();
        c.expected = [c, sampled](uint32_t, uint32_t) {
            const Vec3 stq = texture_matrix_map(c.obj, {c.uv[0], c.uv[1], 0});
            return sampled(stq[0], stq[1]);
        };
        cases.push_back(c);
    }
    {
        Case c = emissive_case("colour test equal: 0.5 rounds to 128", {1, 0.5f, 0}, 1);
        // Bit 0 enables the test and the function sits above it, 2 being equal. The reference has
        // red in its low byte: 255, 128, 0.
        c.key.colour_test = 1 | 2 << 1;
        c.key.colour_reference = 0x0080FF;
        c.key.colour_test_mask = 0xFFFFFF;
        c.tolerance = 0;
        c.expected = [](uint32_t, uint32_t) { return Rgb{255, 128, 0}; };
        cases.push_back(c);
        // push_back() stored a copy, so the same object can be altered into the next case without
        // touching the first. Here the green reference is one step too high, and the quad must
        // vanish.
        c.name = "colour test equal fails";
        c.key.colour_reference = 0x0081FF;
        c.expected = [](uint32_t, uint32_t) { return kBackground; };
        cases.push_back(c);
    }
    {
        Case c = emissive_case("alpha test equal passes at 128", {0.2f, 0.6f, 0.4f}, 0.5f);
        c.key.alpha_test = 1;
        // The reference takes bits 0 to 7, the function starts at bit 8 and the mask at bit 11.
        c.push.texture_params[2] = 128 + 256 * 2 + 2048 * 255;  // reference 128, function equal, mask 0xFF
        c.expected = [](uint32_t, uint32_t) { return bytes_of({0.2f, 0.6f, 0.4f}); };
        cases.push_back(c);
        c.name = "alpha test equal fails at 129";
        c.push.texture_params[2] = 129 + 256 * 2 + 2048 * 255;
        c.expected = [](uint32_t, uint32_t) { return kBackground; };
        cases.push_back(c);
    }
    {
        Case c = emissive_case("565 red 8 without dither", {8.0f / 255, 0, 0}, 1);
        // 1 selects 5650 and 3 below selects 4444. Red 8 is exactly one step of five bits, so it
        // survives unchanged.
        c.key.sixteen_bit = 1;
        c.tolerance = 0;
        c.expected = [](uint32_t, uint32_t) { return Rgb{8, 0, 0}; };
        cases.push_back(c);
        c.name = "565 red 8 with a dither of -1";
        c.key.dither = 1;
        // Every nibble is 15, an offset of -1 at all positions. Red drops from 8 to 7, below the
        // first five-bit step, and is stored as 0.
        c.key.dither_rows01 = 0xFFFFFFFF;
        c.key.dither_rows23 = 0xFFFFFFFF;
        c.expected = [](uint32_t, uint32_t) { return Rgb{0, 0, 0}; };
        cases.push_back(c);
    }
    {
        Case c = emissive_case("4444 quantisation", {0.31f, 0.62f, 0.93f}, 1);
        c.key.sixteen_bit = 3;
        c.tolerance = 0;
        // The channels round to 79, 158 and 237; their top nibbles 4, 9 and 14, each times 17,
        // give these values.
        c.expected = [](uint32_t, uint32_t) { return Rgb{68, 153, 238}; };
        cases.push_back(c);
    }
    {
        Case c = emissive_case("GE blend of a 565 target, dithered", {0.8f, 0.2f, 0.44f}, 0.25f);
        c.key.blend_enable = 1;
        // Source alpha and one minus source alpha. With alpha 0.25, red is 0.25 * 204 + 0.75 * 20
        // = 66 before dithering.
        c.key.blend_source = 2;
        c.key.blend_destination = 3;
        c.key.sixteen_bit = 1;
        c.key.dither = 1;
        // The nibbles differ from one position to the next, so a mix-up of rows or columns would
        // change the pixels.
        c.key.dither_rows01 = 0x7531ECA8;
        c.key.dither_rows23 = 0x0F1E2D3C;
        // This blend happens in the fragment program, which has to read the background first.
        c.barrier_first = true;
        c.tolerance = 0;
        // Copied before the key is changed for the next case, so the lambda goes on using the
        // values this case is drawn with.
        const PipelineKey k = c.key;
        c.expected = [k](uint32_t x, uint32_t y) {
            const Vec4 src{0.8f, 0.2f, 0.44f, 0.25f};
            const Vec4 dst{kBackground[0] / 255.0f, kBackground[1] / 255.0f, kBackground[2] / 255.0f, 1};
            const Vec3 rgb = ge_blend(src, dst, k.blend_source, k.blend_destination, k.blend_equation, 0, 0);
            return quantise16(rgb, 1, true, k.dither_rows01, k.dither_rows23, x, y);
        };
        cases.push_back(c);
        c.name = "GE blend with fixed colours and reverse subtract";
        c.key.blend_source = 10;
        c.key.blend_destination = 10;
        // Destination minus source. Red is about 0.08 - 0.8 * 0.5, below zero, so the clamp at 0
        // is tested as well.
        c.key.blend_equation = 2;
        c.key.fixed_source = 0x204080;
        c.key.fixed_destination = 0xFFFFFF;
        c.key.dither = 0;
        const PipelineKey f = c.key;
        c.expected = [f](uint32_t x, uint32_t y) {
            const Vec4 src{0.8f, 0.2f, 0.44f, 0.25f};
            const Vec4 dst{kBackground[0] / 255.0f, kBackground[1] / 255.0f, kBackground[2] / 255.0f, 1};
            const Vec3 rgb = ge_blend(src, dst, f.blend_source, f.blend_destination, f.blend_equation, f.fixed_source,
                                      f.fixed_destination);
            return quantise16(rgb, 1, false, 0, 0, x, y);
        };
        cases.push_back(c);
    }

    const std::vector<uint8_t> image = draw(cases);
    // Outside the first quad, which starts at x = 6: shows that the background was drawn and that
    // the quads stay in their cells.
    EXPECT_EQ(pixel(image, 2, 2), kBackground);
    for (uint32_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A 4 x 4 block at the quad's centre, so every dither position is seen.
        for (uint32_t dy = 0; dy < 4; ++dy) {
            for (uint32_t dx = 0; dx < 4; ++dx) {
                const uint32_t x = cell_x(i) - 2 + dx;
                const uint32_t y = cell_y(i) - 2 + dy;
                const Rgb got = pixel(image, x, y);
                // Evaluated for each pixel, so dithered cases get the offset of that very
                // position.
                const Rgb want = c.expected(x, y);
                for (int ch = 0; ch < 3; ++ch) {
                    EXPECT_LE(std::abs(int(got[ch]) - int(want[ch])), c.tolerance)
                        << c.name << " at (" << x << ", " << y << ") channel " << ch << ": got " << int(got[ch])
                        << ", expected " << int(want[ch]);
                }
            }
        }
    }
}

}  // namespace

namespace {

// Raw GE vertices decoded by the decoding vertex program, drawn in through mode over a 1 x 1
// space: each format's colour expansion and one-bone skinning, checked by their pixels.
TEST_F(DrawPrograms, TheDecodingProgramExpandsRawVertices) {
    // One quad in a raw vertex layout. The vertex type holds the colour format from bit 2, the
    // position format from bit 7 and the weight format from bit 9.
    struct RawQuad {
        const char* name;
        uint32_t vertex_type;
        uint32_t colour;       // as stored (16 or 32 bits)
        uint32_t colour_bytes;  // 0: no colour in the vertex
        Rgb expected;
        bool skinned = false;
    };
    // Widens a field with a truncating division: five bits of 16 give 4080 / 31 = 131. The
    // comparison below is exact, so the rounding has to match the program's.
    const auto expand = [](uint32_t v, uint32_t bits) { return uint8_t(v * 255 / ((1u << bits) - 1)); };
    const uint32_t c565 = 0x7BEF, c5551 = 0xC631, c4444 = 0x5A3C, c8888 = 0xFF336699;
    const RawQuad quads[] = {
        {"565", 4 << 2 | 3 << 7, c565, 2,
         {expand(c565 & 31, 5), expand((c565 >> 5) & 63, 6), expand((c565 >> 11) & 31, 5)}},
        {"5551", 5 << 2 | 3 << 7, c5551, 2,
         {expand(c5551 & 31, 5), expand((c5551 >> 5) & 31, 5), expand((c5551 >> 10) & 31, 5)}},
        {"4444", 6 << 2 | 3 << 7, c4444, 2,
         {uint8_t((c4444 & 15) * 17), uint8_t(((c4444 >> 4) & 15) * 17), uint8_t(((c4444 >> 8) & 15) * 17)}},
        {"8888", 7 << 2 | 3 << 7, c8888, 4, {0x99, 0x66, 0x33}},
        {"no colour", 3 << 7, 0, 0, {0x10, 0x80, 0xF0}},
        {"one bone", 1 << 9 | 7 << 2 | 3 << 7, c8888, 4, {0x99, 0x66, 0x33}, true},
    };

    renderer_->begin_frame();
    Impl::Target* target = s_->begin_pass(0x04500000, 512, 0);
    ASSERT_NE(target, nullptr);
    auto* bytes = static_cast<uint8_t*>(s_->vertex_buffer.mapped);
    std::memset(bytes + kBlocks, 0, 0x100000);
    const auto back = quad(0, 0, 480, 272, {kBackground[0], kBackground[1], kBackground[2], 255});
    std::memcpy(bytes, back.data(), sizeof back);
    halvard::gpu::DrawState state;
    state.texture_set = s_->white_texture.set;
    state.viewport = {0, 0, float(kWidth), float(kHeight), 0, 1};
    state.scissor = {{0, 0}, {kWidth, kHeight}};
    state.pipeline = s_->pipeline_for(plain_key());
    // The third block is a zeroed one for the background; each raw quad later points it at its own
    // vertex description.
    state.offsets = {kBlocks, kBlocks + 512, kBlocks + 1024};
    Push push = through_push();
    std::memcpy(state.push.data(), &push, sizeof push);
    s_->bind_draw_state(state);
    const VkDeviceSize zero = 0;
    vkCmdBindVertexBuffers(s_->commands, 0, 1, &s_->vertex_buffer.buffer, &zero);
    vkCmdDraw(s_->commands, 6, 1, 0, 0);

    PipelineKey raw_key = plain_key();
    raw_key.raw_vertices = 1;
    state.pipeline = s_->pipeline_for(raw_key);
    ASSERT_NE(state.pipeline, VK_NULL_HANDLE);
    // A 1 x 1 space makes the positions fractions of the target. The background needed the
    // PSP-sized space, so this is changed after its draw.
    push.viewport[0] = 1;
    push.viewport[1] = 1;
    std::memcpy(state.push.data(), &push, sizeof push);
    // Clear of the background's vertices and well below the uniform blocks. Each quad has 0x400
    // bytes and needs at most 6 * 20 = 120.
    const uint32_t data = 0x10000;
    for (uint32_t i = 0; i < std::size(quads); ++i) {
        const RawQuad& q = quads[i];
        // Layout: [weight u8, padded to 4] colour, then position x, y, z as floats.
        const uint32_t weight_offset = 0;
        const uint32_t colour_offset = q.skinned ? 4 : 0;
        // A 16-bit colour is padded to four bytes so that the position floats stay aligned. The
        // strides come to 16 for 16-bit colours, 12 without a colour and 20 for the skinned quad.
        const uint32_t position_offset = colour_offset + (q.colour_bytes == 2 ? 4 : q.colour_bytes);
        const uint32_t stride = position_offset + 12;
        // Quads are 0.1 wide with gaps of 0.05 between them; the last spans 0.8 to 0.9.
        const float x0 = 0.05f + 0.15f * i, x1 = x0 + 0.1f;
        const float corners[6][2] = {{x0, 0.1f}, {x1, 0.1f}, {x0, 0.3f}, {x0, 0.3f}, {x1, 0.1f}, {x1, 0.3f}};
        const uint32_t first = data + i * 0x400;
        for (uint32_t v = 0; v < 6; ++v) {
            uint8_t* at = bytes + first + v * stride;
            std::memset(at, 0, stride);
            if (q.skinned) at[weight_offset] = 128;  // 1.0
            // Copies the low bytes of the word, as a little-endian host stores them; with a size
            // of 0 nothing is copied.
            std::memcpy(at + colour_offset, &q.colour, q.colour_bytes);
            // The skinned quad is stored a quarter screen to the left; its bone moves it back.
            const float xyz[3] = {corners[v][0] - (q.skinned ? 0.25f : 0.0f), corners[v][1], 0};
            std::memcpy(at + position_offset, xyz, sizeof xyz);
        }
        // Eight words of description followed by room for 128 floats, which is eight 4 x 4 bone
        // matrices. The 544 bytes fit in the 1024 given to each quad.
        uint32_t raw[4 + 4 + 32 * 4] = {};
        raw[0] = stride;
        raw[1] = q.vertex_type;
        // Two offsets share a word, the weight's in the low half and the colour's in the high
        // half.
        raw[2] = weight_offset | colour_offset << 16;
        raw[3] = position_offset;
        raw[4] = 0xFFF08010;  // the colour of vertices without one
        // An identity matrix that moves x by 0.25, exactly undoing the shift in the stored
        // positions.
        const float bone[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0.25f, 0, 0, 0};
        std::memcpy(&raw[8], bone, sizeof bone);
        const uint32_t block = kBlocks + 0x2000 + i * 1024;
        std::memcpy(bytes + block, raw, sizeof raw);
        state.offsets = {kBlocks, kBlocks + 512, block};
        s_->bind_draw_state(state);
        vkCmdDraw(s_->commands, 6, 1, 0, first);  // the first instance carries the byte address
    }
    const std::vector<uint8_t> image = finish(target);
    for (uint32_t i = 0; i < std::size(quads); ++i) {
        // The quad's centre: it starts at 0.05 + 0.15 * i and is 0.1 wide.
        const uint32_t x = uint32_t((0.1f + 0.15f * i) * kWidth);
        const uint32_t y = uint32_t(0.2f * kHeight);
        EXPECT_EQ(pixel(image, x, y), quads[i].expected) << quads[i].name;
        // Just left of each quad the background shows (so the skinned one really moved).
        EXPECT_EQ(pixel(image, uint32_t((0.04f + 0.15f * i) * kWidth), y), kBackground) << quads[i].name;
    }
}

// The level-of-detail rule with a constant level: bias 2048 is level 0, bias 2048 + 24
// (1.5 levels) rounds to level 2 without blending between levels.
TEST_F(DrawPrograms, ConstantLevelOfDetailPicksTheLevel) {
    // No pixels are passed in; the three levels of 4, 2 and 1 texels are filled by the clears
    // below.
    halvard::gpu::Texture levels = s_->create_texture(4, 4, nullptr, 3);
    ASSERT_NE(levels.set, VK_NULL_HANDLE);
    // One primary colour per level, so the pixel names the level it came from and any mix of two
    // levels would show.
    const VkClearColorValue colours[3] = {{{1, 0, 0, 1}}, {{0, 1, 0, 1}}, {{0, 0, 1, 1}}};
    s_->run_commands([&](VkCommandBuffer cb) {
        // Clearing needs the transfer layout, and sampling the shader-read one afterwards, so the
        // image is moved there and back.
        s_->barrier(cb, levels.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_IMAGE_ASPECT_COLOR_BIT);
        for (uint32_t level = 0; level < 3; ++level) {
            const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
            vkCmdClearColorImage(cb, levels.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colours[level], 1, &range);
        }
        s_->barrier(cb, levels.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                    VK_IMAGE_ASPECT_COLOR_BIT);
    });
    std::vector<Case> cases;
    for (uint32_t bias : {2048u, 2048u + 24u}) {
        Case c{bias == 2048 ? "bias 2048" : "bias 2048 + 24"};
        c.obj = identity_object();
        c.push.texture_params[0] = 2u << 5 | bias << 8;
        c.push.texture_params[1] = 3;
        c.textured = true;
        c.key = plain_key();
        c.tolerance = 0;
        c.expected = [bias](uint32_t, uint32_t) { return bias == 2048 ? Rgb{255, 0, 0} : Rgb{0, 0, 255}; };
        cases.push_back(c);
    }
    const halvard::gpu::Texture gradient = gradient_;
    gradient_ = levels;  // the cases sample the texture the fixture binds
    const std::vector<uint8_t> image = draw(cases);
    // Must happen before the test ends, or TearDown() would destroy the levels a second time and
    // leak the gradient.
    gradient_ = gradient;
    vkDeviceWaitIdle(s_->device);
    s_->destroy_texture(levels);
    for (uint32_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(pixel(image, cell_x(i), cell_y(i)), cases[i].expected(0, 0)) << cases[i].name;
    }
}

}  // namespace

namespace {

// Depth: a through-mode vertex at z 65535 lands on depth 1; a transformed one at clip z 0 on
// 0.5; with the depth clamp, a vertex in front whose GE depth is above 65535 w is clamped to 1.
TEST_F(DrawPrograms, DepthOfThroughModeAndTheDepthClamp) {
    PipelineKey depth_key = plain_key();
    // With the always function and writing on, each quad leaves its own depth whatever was there
    // before.
    depth_key.depth_test = 1;
    depth_key.depth_write = 1;
    depth_key.depth_function = 1;  // always
    std::vector<Case> cases;
    {
        Case c = emissive_case("through mode at 65535", {0.5f, 0.5f, 0.5f}, 1);
        c.through = true;
        c.position = {0, 0, 65535};
        c.key = depth_key;
        cases.push_back(c);
        c.name = "through mode at 13107";
        // 13107 is a fifth of 65535, so the stored depth should be 0.2.
        c.position = {0, 0, 13107};
        cases.push_back(c);
    }
    {
        Case c = emissive_case("transformed without the clamp", {0.5f, 0.5f, 0.5f}, 1);
        c.key = depth_key;
        cases.push_back(c);
        // From here on the depth comes from the environment block instead of clip z; the quad
        // itself is unchanged.
        c.name = "clamped GE depth";
        c.key.depth_clamp = 1;
        c.env.depth = {1000, 70000, 0, 65535};  // g = 70000 w, above the 65535 w of the far plane
        cases.push_back(c);
        c.name = "GE depth inside the range";
        // 26214 / 65535 = 0.4, inside the range, so the clamp must leave it alone.
        c.env.depth = {1000, 26214, 0, 65535};
        cases.push_back(c);
    }
    // Through mode is never lit: it shows the vertices' white.
    for (Case& c : cases) {
        const Rgb colour = c.through ? Rgb{255, 255, 255} : Rgb{128, 128, 128};
        c.expected = [colour](uint32_t, uint32_t) { return colour; };
    }
    const std::vector<uint8_t> image = draw(cases);
    // Comes before the comparisons, since depth_at() would return -1 for every quad.
    if (depth_.empty()) GTEST_SKIP() << "this depth format is not read back as floats";
    // In the order the cases were added above.
    const float expected[] = {1.0f, 13107.0f / 65535.0f, 0.5f, 1.0f, 26214.0f / 65535.0f};
    for (uint32_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(pixel(image, cell_x(i), cell_y(i)), cases[i].expected(0, 0)) << cases[i].name;
        // The tolerance is smaller than one 16-bit depth step, 1 / 65535 or about 1.5e-5, so an
        // error of a single step still fails.
        EXPECT_NEAR(depth_at(cell_x(i), cell_y(i)), expected[i], 1e-5) << cases[i].name;
    }
}

}  // namespace
