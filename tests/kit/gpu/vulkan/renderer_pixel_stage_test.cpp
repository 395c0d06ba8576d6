// The GE's pixel stage through the renderer's whole draw path on lavapipe: tables of small
// through-mode sprites, one cell of 8 x 8 PSP pixels each, drawn over a background of their
// own and read back; every host pixel of every cell is compared with the CPU reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "draw_state_scenes.h"
#include "pixel_stage_reference.h"
#include "renderer_fixture.h"
#include "runtime/guest_memory.h"

namespace {

using halvard::gpu::DrawCall;
using halvard::gpu::Vertex;
using namespace pixel_reference;

constexpr uint32_t kCell = 8;             // PSP pixels a side
constexpr uint32_t kColumns = 480 / kCell;

struct Row {
    std::string name;
    uint32_t background = 0xFF806040u;  // 0xAABBGGRR, alpha and stencil included
    float background_z = 0;              // with depth written by the background
    // The draws of the row, made from a plain sprite over the cell (colour 0xFFFFFFFF).
    std::function<std::vector<DrawCall>(const DrawCall& sprite)> draws;
    // The target's bytes at a point of the cell (PSP pixels from its corner).
    std::function<Bytes(float x, float y)> expected;
    int tolerance = 1;
    bool check_alpha = false;
    const char* not_emulated = nullptr;  // a known gap of the renderer: drawn, not compared
};

DrawCall sprite(uint32_t address, uint32_t format, float x0, float y0, float x1, float y1, uint32_t colour,
                float z = 0) {
    DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.target_address = address;
    call.target_format = format;
    call.vertex_has_color = 1;
    Vertex a, b;
    a.x = x0, a.y = y0, b.x = x1, b.y = y1;
    a.z = b.z = z;
    b.u = x1 - x0, b.v = y1 - y0;
    a.color = b.color = colour;
    call.vertices = {a, b};
    return call;
}

// One step of a format's kept bits: the tolerance of a 16-bit result.
int step_of(uint32_t format) { return format == 3 ? 1 : format == 2 ? 17 : 8; }

class PixelStage : public testing::Test {
protected:
    void SetUp() override {
        renderer_ = &vulkan_test::shared_renderer();
        ASSERT_TRUE(renderer_->available());
    }

    // A texture's bytes at a guest address; the draws name it.
    void store(uint32_t address, const std::vector<uint8_t>& bytes) {
        for (size_t i = 0; i < bytes.size(); ++i) guest_.store8(address + uint32_t(i), bytes[i]);
    }

    // Draws every row into the target at address and compares; returns the rows not compared.
    std::vector<std::string> run(uint32_t address, uint32_t format, const std::vector<Row>& rows) {
        EXPECT_LE(rows.size(), size_t{kColumns} * (272 / kCell));
        for (size_t i = 0; i < rows.size(); ++i) {
            const float x = float(i % kColumns * kCell), y = float(i / kColumns * kCell);
            DrawCall back = sprite(address, format, x, y, x + kCell, y + kCell, rows[i].background,
                                   rows[i].background_z);
            back.clear_mode = 1;
            back.clear_flags = 7;
            renderer_->submit(back, guest_);
            for (const DrawCall& d : rows[i].draws(sprite(address, format, x, y, x + kCell, y + kCell, 0xFFFFFFFFu)))
                renderer_->submit(d, guest_);
        }
        renderer_->present(address);
        uint32_t width = 0, height = 0;
        const std::vector<uint8_t> rgba = vulkan_test::read_target(*renderer_, address, width, height);
        EXPECT_FALSE(rgba.empty());
        if (rgba.empty()) return {};
        const float sx = float(width) / 480.0f, sy = float(height) / 272.0f;
        std::vector<std::string> skipped;
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            if (row.not_emulated != nullptr) {
                skipped.push_back(row.name + " (" + row.not_emulated + ")");
                continue;
            }
            const float x0 = float(i % kColumns * kCell), y0 = float(i / kColumns * kCell);
            int differing = 0;
            std::string first;
            for (uint32_t hy = uint32_t(std::ceil(y0 * sy)); float(hy) + 0.5f < (y0 + kCell) * sy; ++hy) {
                for (uint32_t hx = uint32_t(std::ceil(x0 * sx)); float(hx) + 0.5f < (x0 + kCell) * sx; ++hx) {
                    const float px = (float(hx) + 0.5f) / sx - x0, py = (float(hy) + 0.5f) / sy - y0;
                    const Bytes want = row.expected(px, py);
                    const uint8_t* got = rgba.data() + (size_t{hy} * width + hx) * 4;
                    bool same = true;
                    for (int c = 0; c < (row.check_alpha ? 4 : 3); ++c)
                        same = same && std::abs(int(got[c]) - int(want[c])) <= row.tolerance;
                    if (same) continue;
                    if (differing++ == 0) {
                        first = "at (" + std::to_string(px) + ", " + std::to_string(py) + ") got " +
                                std::to_string(got[0]) + " " + std::to_string(got[1]) + " " + std::to_string(got[2]) +
                                " " + std::to_string(got[3]) + ", expected " + std::to_string(want[0]) + " " +
                                std::to_string(want[1]) + " " + std::to_string(want[2]) + " " +
                                std::to_string(want[3]);
                    }
                }
            }
            EXPECT_EQ(differing, 0) << row.name << ": " << first;
        }
        return skipped;
    }

    halvard::gpu::VulkanRenderer* renderer_ = nullptr;
    corvane::GuestMemory guest_{32 * 1024 * 1024};
};

// A coordinate of a sprite 8 texels across drawn 1:1, in 0..1: sprites never sample past
// the centres of their edge texels, as the GE at its own resolution does not.
float edge(float pixels) { return std::clamp(pixels, 0.5f, 7.5f) / 8.0f; }

// An 8 x 8 RGBA texture whose texels differ in every channel, alpha from 0 to 252.
uint32_t function_texel(uint32_t x, uint32_t y) {
    return (32 * x + 16) | (32 * y + 8) << 8 | (255 - 14 * (x + y)) << 16 | (4 * (8 * y + x)) << 24;
}

TEST_F(PixelStage, TextureFunctionsWithAndWithoutTextureAlphaAndDoubling) {
    constexpr uint32_t texture = 0x08100000;
    std::vector<uint8_t> bytes;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(function_texel(x, y) >> (8 * k)));
    store(texture, bytes);
    std::vector<uint32_t> texels;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) texels.push_back(function_texel(x, y));
    const uint32_t colour = 0xA03264C8u;  // the fragment: 200, 100, 50, alpha 160
    const uint32_t environment = 0x5ADC1Eu;
    const char* names[] = {"modulate", "decal", "blend", "replace", "add", "function 5"};
    for (const uint32_t format : {3u, 0u}) {
        std::vector<Row> rows;
        for (uint32_t function = 0; function < 6; ++function) {
            for (const bool alpha : {false, true}) {
                for (const bool doubled : {false, true}) {
                    Row row;
                    row.name = std::string(names[function]) + (alpha ? ", RGBA" : ", RGB") +
                               (doubled ? ", doubled" : "") + " on format " + std::to_string(format);
                    row.tolerance = format == 3 ? 2 : step_of(format) + 1;
                    row.draws = [=](DrawCall d) {
                        for (Vertex& v : d.vertices) v.color = colour;
                        d.texture.enabled = 1;
                        d.texture.address = texture;
                        d.texture.buffer_width = 8;
                        d.texture.width = d.texture.height = 8;
                        d.texture.format = 3;
                        d.texture.min_filter = d.texture.mag_filter = 1;  // linear, as the renderer samples
                        d.texture.function = function;
                        d.texture.use_alpha = alpha;
                        d.texture.color_doubling = doubled;
                        d.texture.env_color = environment;
                        // The fragment's alpha shows through the blend.
                        d.blend.enabled = 1;
                        d.blend.source = 2;
                        d.blend.destination = 3;
                        return std::vector<DrawCall>{d};
                    };
                    const uint32_t background = row.background;
                    row.expected = [=](float x, float y) {
                        const Rgba t = sample(texels, 8, 8, edge(x), edge(y), true, false, false);
                        Rgba c = texture_function(rgba_of(colour), t, function, alpha, rgb_of(environment));
                        if (doubled) c = color_doubling(c);
                        const Bytes d = stored(rgba_of(background), format);
                        const Rgba destination{d[0] / 255.0f, d[1] / 255.0f, d[2] / 255.0f, 1};
                        return stored(blend(c, destination, 2, 3, 0, 0, 0), format);
                    };
                    rows.push_back(row);
                }
            }
        }
        EXPECT_TRUE(run(format == 3 ? 0x04400000u : 0x04480000u, format, rows).empty());
    }
}

}  // namespace
