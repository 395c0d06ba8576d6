// The GE's pixel stage through the renderer's whole draw path on lavapipe: tables of small
// through-mode sprites, one cell of 8 x 8 PSP pixels each, drawn over a background of their
// own and read back; every host pixel of every cell is compared with the CPU reference.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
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

// Each table draws into a frame buffer of its own in main memory, apart from the addresses
// the other renderer tests draw into.
uint32_t target(uint32_t n) { return 0x09000000u + n * 0x100000u; }

struct Row {
    std::string name;
    uint32_t background = 0xFF806040u;  // 0xAABBGGRR, alpha and stencil included
    float background_z = 0;              // with depth written by the background
    // The draws of the row, made from a plain sprite over the cell (colour 0xFFFFFFFF).
    std::function<std::vector<DrawCall>(const DrawCall& sprite)> draws;
    // The colour at a point of the cell (PSP pixels from its corner) before the target's
    // format keeps its bits; alpha is the stencil the target holds.
    std::function<Rgba(float x, float y)> expected;
    int tolerance = 2;  // in 8-bit steps before a 16-bit format drops its low bits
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

// The bits of an alpha (the stencil) a format keeps: all of 8888, the top nibble of 4444,
// the top bit of 5551.
uint32_t alpha_kept(uint8_t alpha, uint32_t format) {
    return format == 3 ? alpha : format == 2 ? alpha >> 4u : alpha >> 7u;
}

// Whether a target byte is what the format keeps of an 8-bit value within the tolerance.
bool near(uint8_t got, uint8_t want, uint32_t format, int channel, int tolerance) {
    for (int k = -tolerance; k <= tolerance; ++k) {
        const int v = std::clamp(int(want) + k, 0, 255);
        Rgba c{};
        (channel == 0 ? c.r : channel == 1 ? c.g : c.b) = float(v) / 255.0f;
        const Bytes kept = stored(c, format);
        if (kept[channel] == got) return true;
    }
    return false;
}

// The cell of a through-mode sprite as a transformed strip at object depth z: the GE depth
// is 32767.5 x (1 - z), so z 0 meets a background at 32767.5 exactly.
DrawCall transformed_over(const DrawCall& sprite, float z, uint32_t colour) {
    const Vertex& a = sprite.vertices[0];
    const Vertex& b = sprite.vertices[1];
    DrawCall call = vulkan_test::screen_quad(sprite.target_address, a.x / 240 - 1, 1 - b.y / 136, b.x / 240 - 1,
                                             1 - a.y / 136, colour);
    call.target_format = sprite.target_format;
    for (Vertex& v : call.vertices) v.z = z;
    return call;
}

void set_blend(DrawCall& d, uint32_t source, uint32_t destination, uint32_t equation, uint32_t fixed_a = 0,
               uint32_t fixed_b = 0) {
    d.blend = {1, source, destination, equation, fixed_a, fixed_b};
}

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
        // Every background first, so that the rows' draws of one state can merge.
        for (size_t i = 0; i < rows.size(); ++i) {
            const float x = float(i % kColumns * kCell), y = float(i / kColumns * kCell);
            DrawCall back = sprite(address, format, x, y, x + kCell, y + kCell, rows[i].background,
                                   rows[i].background_z);
            back.clear_mode = 1;
            back.clear_flags = 7;
            renderer_->submit(back, guest_);
        }
        largest_batch_ = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const float x = float(i % kColumns * kCell), y = float(i / kColumns * kCell);
            for (const DrawCall& d : rows[i].draws(sprite(address, format, x, y, x + kCell, y + kCell, 0xFFFFFFFFu))) {
                renderer_->submit(d, guest_);
                largest_batch_ = std::max(largest_batch_, renderer_->state()->planner.batch.draws);
            }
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
                    const Bytes want = bytes_of(row.expected(px, py));
                    const uint8_t* got = rgba.data() + (size_t{hy} * width + hx) * 4;
                    bool same = !row.check_alpha || alpha_kept(got[3], format) == alpha_kept(want[3], format);
                    for (int c = 0; c < 3; ++c) same = same && near(got[c], want[c], format, c, row.tolerance);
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
    uint32_t largest_batch_ = 0;  // draws in the largest batch of the last run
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
    // Blend, the one function that reads it, also takes environment colours at and above
    // 0x800000, odd and even: white, red and blue with no green, and all but half the green.
    const std::vector<uint32_t> environments = {0x5ADC1Eu, 0xFFFFFFu, 0x8000FFu, 0xFF80FFu};
    const char* names[] = {"modulate", "decal", "blend", "replace", "add", "function 5"};
    for (const uint32_t format : {3u, 0u}) {
        std::vector<Row> rows;
        for (uint32_t function = 0; function < 6; ++function) {
            const std::vector<uint32_t> used = function == 2 ? environments : std::vector<uint32_t>{environments[0]};
            for (const uint32_t environment : used) {
                for (const bool alpha : {false, true}) {
                    for (const bool doubled : {false, true}) {
                        Row row;
                        char env_name[16];
                        std::snprintf(env_name, sizeof env_name, "0x%06X", environment);
                        row.name = std::string(names[function]) + (alpha ? ", RGBA" : ", RGB") +
                                   (doubled ? ", doubled" : "") + ", environment " + env_name + " on format " +
                                   std::to_string(format);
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
                            return blend(c, destination, 2, 3, 0, 0, 0);
                        };
                        rows.push_back(row);
                    }
                }
            }
        }
        EXPECT_TRUE(run(target(format == 3 ? 0 : 1), format, rows).empty());
    }
}

// Every equation with every pair of factors, the doubled factors and both fixed colours, over
// a destination alpha of 0xAA: on an 8888 target by the blend unit, or in the program where
// the blend unit has no such blend; on 4444 in the program.
TEST_F(PixelStage, BlendingEquationsAndFactors) {
    const uint32_t source = 0x5A8C4CCCu, background = 0xAA306090u;
    const uint32_t fixed_a = 0x2080C0u, fixed_b = 0x604020u;
    for (const uint32_t format : {3u, 2u}) {
        std::vector<Row> rows;
        const auto add = [&](uint32_t src, uint32_t dst, uint32_t equation) {
            Row row;
            row.name = "equation " + std::to_string(equation) + ", factors " + std::to_string(src) + " and " +
                       std::to_string(dst) + " on format " + std::to_string(format);
            row.background = background;
            row.draws = [=](DrawCall d) {
                for (Vertex& v : d.vertices) v.color = source;
                set_blend(d, src, dst, equation, fixed_a, fixed_b);
                return std::vector<DrawCall>{d};
            };
            row.expected = [=](float, float) {
                const Bytes kept = stored(rgba_of(background), format);
                const Rgba destination{kept[0] / 255.0f, kept[1] / 255.0f, kept[2] / 255.0f,
                                       float(stencil_in_format(background >> 24, format)) / 255.0f};
                return blend(rgba_of(source), destination, src, dst, equation, fixed_a, fixed_b);
            };
            rows.push_back(row);
        };
        // Each factor on either side against a plain one on the other (every pair would make
        // a pipeline each), and fixed colours on both sides: complementary, and not.
        for (uint32_t equation = 0; equation < 3; ++equation) {
            for (uint32_t factor = 0; factor <= 10; ++factor) {
                add(factor, 5, equation);
                add(3, factor, equation);
            }
            add(10, 10, equation);
        }
        for (uint32_t equation = 3; equation < 6; ++equation) add(2, 3, equation);
        EXPECT_TRUE(run(target(format == 3 ? 2 : 3), format, rows).empty());
    }
}

// Blended draws into 16-bit targets, each over its own cell, merge into batches; a second
// draw over the same cell reads what the first wrote, so it starts a batch of its own.
TEST_F(PixelStage, MergedBlendingOfSixteenBitTargets) {
    const uint32_t first = 0x80E02040u, second = 0x6020C0A0u;
    for (const uint32_t format : {0u, 1u, 2u}) {
        std::vector<Row> rows;
        for (int i = 0; i < 40; ++i) {
            Row row;
            const bool twice = i % 4 == 3;
            row.name = std::string(twice ? "two blended draws" : "one blended draw") + " in cell " + std::to_string(i) +
                       " on format " + std::to_string(format);
            row.draws = [=](const DrawCall& cell) {
                std::vector<DrawCall> draws{transformed_over(cell, 0, first)};
                if (twice) draws.push_back(transformed_over(cell, 0, second));
                for (DrawCall& d : draws) set_blend(d, 2, 3, 0);
                return draws;
            };
            const uint32_t background = row.background;
            row.expected = [=](float, float) {
                const auto kept = [format](Rgba c) {
                    const Bytes b = stored(c, format);
                    return Rgba{b[0] / 255.0f, b[1] / 255.0f, b[2] / 255.0f, 1};
                };
                Rgba c = kept(blend(rgba_of(first), kept(rgba_of(background)), 2, 3, 0, 0, 0));
                if (twice) c = kept(blend(rgba_of(second), c, 2, 3, 0, 0, 0));
                return c;
            };
            rows.push_back(row);
        }
        EXPECT_TRUE(run(target(4 + format), format, rows).empty());
        EXPECT_GE(largest_batch_, 3u) << "format " << format;
    }
}

// Every depth function against a background at GE depth 32767.5 from in front, level and
// behind, whether a draw with depth writes off leaves the depth for the next one, and the
// depth range a transformed draw is kept within.
TEST_F(PixelStage, DepthFunctionsAndWrites) {
    const uint32_t colour = 0xFF20C0E0u, second = 0xFF8000FFu, background = 0xFF402010u;
    std::vector<Row> rows;
    for (uint32_t function = 0; function < 8; ++function) {
        for (const float z : {-0.25f, 0.0f, 0.25f}) {
            Row row;
            row.name = "depth function " + std::to_string(function) + " at z " + std::to_string(z);
            row.background = background;
            row.background_z = 32767.5f;
            row.draws = [=](const DrawCall& cell) {
                DrawCall d = transformed_over(cell, z, colour);
                d.depth.test_enabled = 1;
                d.depth.function = function;
                return std::vector<DrawCall>{d};
            };
            const double incoming = 32767.5 * (1 - z);
            const bool pass = test(function, uint32_t(incoming * 2), uint32_t(32767.5 * 2));
            row.expected = [=](float, float) { return rgba_of(pass ? colour : background); };
            rows.push_back(row);
        }
    }
    for (const bool write : {true, false}) {
        Row row;
        row.name = std::string("depth writes ") + (write ? "on" : "off");
        row.background = background;
        row.background_z = 32767.5f;
        row.draws = [=](const DrawCall& cell) {
            DrawCall first = transformed_over(cell, 0.25f, colour);  // in front of the background
            first.depth.test_enabled = 1;
            first.depth.function = 1;
            first.depth.write_enabled = write;
            DrawCall next = transformed_over(cell, 0.1f, second);  // between the two
            next.depth.test_enabled = 1;
            next.depth.function = 4;  // less
            return std::vector<DrawCall>{first, next};
        };
        row.expected = [=](float, float) { return rgba_of(write ? colour : second); };
        rows.push_back(row);
    }
    {
        Row row;
        row.name = "through mode, depth function never";
        row.background_z = 65535;
        row.draws = [=](DrawCall d) {
            for (Vertex& v : d.vertices) v.color = colour;
            d.depth.test_enabled = 1;
            d.depth.function = 0;
            return std::vector<DrawCall>{d};
        };
        row.expected = [=](float, float) { return rgba_of(0xFF806040u); };
        row.not_emulated = "through-mode draws are drawn without the depth test";
        rows.push_back(row);
    }
    // The GE's depth range (MINZ to MAXZ) on a draw at GE depth 24575.625, depth test off.
    struct Range {
        uint16_t min_z, max_z;
    };
    for (const Range r : {Range{0, 65535}, Range{30000, 65535}, Range{0, 20000}, Range{20000, 30000}}) {
        Row row;
        row.name = "depth range " + std::to_string(r.min_z) + " to " + std::to_string(r.max_z);
        row.background = background;
        row.draws = [=](const DrawCall& cell) {
            DrawCall d = transformed_over(cell, 0.25f, colour);
            d.depth.min_z = r.min_z;
            d.depth.max_z = r.max_z;
            return std::vector<DrawCall>{d};
        };
        const bool inside = r.min_z <= 24575.625 && 24575.625 <= r.max_z;
        row.expected = [=](float, float) { return rgba_of(inside ? colour : background); };
        if (!renderer_->state()->depth_clamp) row.not_emulated = "the depth range needs the device's depth clamp";
        rows.push_back(row);
    }
    for (const std::string& name : run(target(7), 3, rows)) std::cout << "[not compared] " << name << "\n";
}

// Every stencil function against a stencil of 0x5A with a masked reference, and each
// operation in the fail, depth-fail and pass places, seen in the target's alpha; increment and
// decrement also at the ends of the format's stencil bits, where they saturate, and twice over.
TEST_F(PixelStage, StencilFunctionsAndOperations) {
    if (!renderer_->state()->stencil_buffer) GTEST_SKIP() << "the device has no stencil buffer";
    const uint32_t colour = 0xFF30A0F0u;
    for (const uint32_t format : {3u, 1u, 2u}) {
        std::vector<Row> rows;
        const uint32_t middle = format == 1 ? 0x80 : format == 2 ? 0x55 : 0x5A;
        const auto add = [&](const std::string& name, uint32_t stencil, uint32_t function, uint32_t reference,
                             uint32_t mask, uint32_t fail, uint32_t depth_fail, uint32_t pass, bool depth_passes,
                             int times = 1) {
            Row row;
            row.name = name + " over stencil " + std::to_string(stencil) + (times > 1 ? " twice" : "") +
                       " on format " + std::to_string(format);
            row.background = stencil << 24 | 0x402010u;
            row.background_z = 32767.5f;
            row.check_alpha = true;
            row.draws = [=](const DrawCall& cell) {
                DrawCall d = transformed_over(cell, depth_passes ? 0.25f : -0.25f, colour);
                d.depth.test_enabled = 1;
                d.depth.function = 5;  // less or equal: z 0.25 passes, z -0.25 fails
                d.depth.write_enabled = 0;
                d.stencil = {1, function, reference, mask, fail, depth_fail, pass};
                return std::vector<DrawCall>(size_t(times), d);
            };
            const uint32_t ref = stencil_in_format(reference, format);
            uint32_t after = stencil_in_format(stencil, format);
            bool drawn = false;
            for (int i = 0; i < times; ++i) {
                const bool passes = test(function, ref & mask, after & mask);
                drawn = drawn || (passes && depth_passes);
                after = stencil_operation(!passes ? fail : !depth_passes ? depth_fail : pass, after, reference, format);
            }
            row.expected = [=](float, float) {
                Rgba c = rgba_of(drawn ? colour : row.background);
                c.a = float(after) / 255.0f;
                return c;
            };
            rows.push_back(row);
        };
        for (uint32_t function = 0; function < 8; ++function)
            add("function " + std::to_string(function), middle, function, 0x5F, 0xF0, 2, 2, 2, true);
        for (uint32_t op = 0; op < 6; ++op) {
            add("fail op " + std::to_string(op), middle, 0, 0x9A, 0xFF, op, 0, 0, true);
            add("depth-fail op " + std::to_string(op), middle, 1, 0x9A, 0xFF, 0, op, 0, false);
            add("pass op " + std::to_string(op), middle, 1, 0x9A, 0xFF, 0, 0, op, true);
        }
        for (const uint32_t stencil : {0x00u, 0xFFu, middle}) {
            for (const uint32_t op : {4u, 5u}) {
                add("fail op " + std::to_string(op), stencil, 0, 0x9A, 0xFF, op, 0, 0, true);
                add("depth-fail op " + std::to_string(op), stencil, 1, 0x9A, 0xFF, 0, op, 0, false);
                add("pass op " + std::to_string(op), stencil, 1, 0x9A, 0xFF, 0, 0, op, true);
                add("pass op " + std::to_string(op), stencil, 1, 0x9A, 0xFF, 0, 0, op, true, 2);
            }
        }
        // A test after an increment compares the stepped stencil: one step above 0 is 0x10 of
        // 4444, 0x80 of 5551, 1 of 8888.
        for (const uint32_t function : {2u, 3u}) {
            Row row;
            row.name = "equality " + std::to_string(function) + " after an increment on format " + std::to_string(format);
            row.background = 0x402010u;
            row.check_alpha = true;
            const uint32_t step = format == 2 ? 0x10 : format == 1 ? 0x80 : 0x01;
            row.draws = [=](const DrawCall& cell) {
                DrawCall first = transformed_over(cell, 0, 0xFF000000u);
                first.stencil = {1, 1, 0, 0xFF, 0, 0, 4};
                first.color_mask = 0xFFFFFF;
                DrawCall second = transformed_over(cell, 0, colour);
                second.stencil = {1, function, step, 0xFF, 0, 0, 0};
                return std::vector<DrawCall>{first, second};
            };
            const uint32_t after = stencil_operation(4, 0, 0, format);
            row.expected = [=](float, float) {
                Rgba c = rgba_of(function == 2 ? colour : row.background);
                c.a = float(after) / 255.0f;
                return c;
            };
            rows.push_back(row);
        }
        EXPECT_TRUE(run(target(8 + format % 3), format, rows).empty());
    }
}

// A byte of a fixed pseudo-random sequence: texel and palette contents.
uint8_t noise(uint32_t i) { return uint8_t((i * 2654435761u) >> 13); }

struct Texture {
    std::string name;
    uint32_t format = 3;
    bool swizzled = false;
    uint32_t buffer_width = 8;
    Palette palette;           // bytes set by the test
    std::vector<uint8_t> bytes;  // linear
};

// The 8 x 8 texels of a texture as the GE decodes them.
std::vector<uint32_t> decoded(const Texture& t, const std::vector<uint8_t>& clut) {
    Palette p = t.palette;
    p.bytes = clut.data();
    std::vector<uint32_t> out;
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x) out.push_back(texel(t.bytes.data(), t.format, t.buffer_width, x, y, p));
    return out;
}

// Every texture format, linear and swizzled, with the palette's entry format, shift, mask and
// offset, replacing the colour with the texel (alpha included) over a background.
TEST_F(PixelStage, EveryTextureFormatLinearAndSwizzled) {
    constexpr uint32_t base = 0x08200000, clut_address = 0x08300000;
    std::vector<uint8_t> clut(2048);
    for (uint32_t i = 0; i < clut.size(); ++i) clut[i] = noise(i + 7777);
    store(clut_address, clut);
    std::vector<Texture> textures;
    const uint32_t bits[] = {16, 16, 16, 32, 4, 8, 16, 32};
    const auto direct = [&](uint32_t format, bool swizzled, Palette palette = {}, uint32_t buffer_width = 8) {
        Texture t;
        t.name = std::string(halvard::gpu::texture_format_name(uint8_t(format))) + (swizzled ? " swizzled" : " linear");
        t.format = format;
        t.swizzled = swizzled;
        t.buffer_width = buffer_width;
        t.palette = palette;
        const uint32_t size = format >= 8 ? (format == 8 ? 32 : 64) : bits[format] * buffer_width;  // 8 rows
        for (uint32_t i = 0; i < size; ++i) t.bytes.push_back(noise(i + 131 * format + (swizzled ? 5 : 0)));
        textures.push_back(t);
    };
    // Swizzled, a buffer at least 32 bytes a row, so that its rows are cut into two blocks or more.
    for (const bool swizzled : {false, true}) {
        const auto width = [swizzled](uint32_t bits_per_texel) { return swizzled ? 256 / bits_per_texel : 8; };
        for (uint32_t format = 0; format < 4; ++format) direct(format, swizzled, {}, std::max(width(bits[format]), 8u));
        direct(4, swizzled, {nullptr, 0, 0, 0x0F, 1}, width(4));
        direct(5, swizzled, {nullptr, 1, 4, 0x0F, 2}, width(8));
        direct(6, swizzled, {nullptr, 2, 8, 0xFF, 0}, width(16));
        direct(7, swizzled, {nullptr, 3, 24, 0x7F, 3}, std::max(width(32), 8u));
    }
    direct(5, false, {nullptr, 3, 0, 0xFF, 0});
    for (uint32_t format = 8; format <= 10; ++format) direct(format, false);
    // DXT1 blocks in both colour modes, DXT5 blocks in both alpha modes.
    for (uint32_t format : {8u, 10u}) {
        direct(format, false);
        Texture& t = textures.back();
        t.name += (format == 8 ? ", colour 0 at most colour 1" : ", alpha 0 at most alpha 1");
        const uint32_t block = format == 8 ? 8 : 16;
        for (uint32_t b = 0; b < 4; ++b) {
            uint8_t* p = t.bytes.data() + b * block;
            if (format == 8) {
                p[5] = 0x00;  // colour 0's high byte below colour 1's: the three-colour mode
                p[7] = 0xFF;
            } else {
                p[14] = 0x10;
                p[15] = 0xF0;
            }
        }
    }
    std::vector<Row> rows;
    const uint32_t background = 0xFF806040u;
    for (size_t i = 0; i < textures.size(); ++i) {
        const Texture& t = textures[i];
        const uint32_t address = base + uint32_t(i) * 0x1000;
        const uint32_t row_bytes = t.format >= 8 ? 0 : bits[t.format] * t.buffer_width / 8;
        store(address, t.swizzled ? swizzle(t.bytes, row_bytes, 8) : t.bytes);
        const std::vector<uint32_t> texels = decoded(t, clut);
        Row row;
        row.name = t.name + " (palette " + std::to_string(t.palette.format) + ")";
        row.draws = [=](DrawCall d) {
            d.texture.enabled = 1;
            d.texture.address = address;
            d.texture.buffer_width = t.buffer_width;
            d.texture.width = d.texture.height = 8;
            d.texture.format = uint8_t(t.format);
            d.texture.swizzled = t.swizzled;
            d.texture.clut_address = clut_address;
            d.texture.clut_format = t.palette.format;
            d.texture.clut_shift = t.palette.shift;
            d.texture.clut_mask = t.palette.mask;
            d.texture.clut_offset = t.palette.offset;
            d.texture.min_filter = d.texture.mag_filter = 1;
            d.texture.function = 3;
            d.texture.use_alpha = 1;
            set_blend(d, 2, 3, 0);
            return std::vector<DrawCall>{d};
        };
        row.expected = [=](float x, float y) {
            return blend(sample(texels, 8, 8, edge(x), edge(y), true, false, false), rgba_of(background), 2, 3, 0, 0,
                         0);
        };
        rows.push_back(row);
    }
    EXPECT_TRUE(run(target(11), 3, rows).empty());
}

// Repeating and clamping per axis with coordinates from -4 to 12 texels, filtered bilinearly
// and by the nearest texel, and the magnifying and minifying filters apart.
TEST_F(PixelStage, WrapAndClampPerAxisAndBothFilters) {
    constexpr uint32_t address = 0x08380000;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> texels;
    for (uint32_t i = 0; i < 64; ++i) {
        const uint32_t v = uint32_t(noise(3 * i)) | uint32_t(noise(3 * i + 1)) << 8 | uint32_t(noise(3 * i + 2)) << 16 |
                           0xFF000000u;
        texels.push_back(v);
        for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(v >> (8 * k)));
    }
    store(address, bytes);
    std::vector<Row> rows;
    for (const bool linear : {true, false}) {
        for (uint32_t clamps = 0; clamps < 4; ++clamps) {
            const bool clamp_s = (clamps & 1) != 0, clamp_t = (clamps & 2) != 0;
            Row row;
            row.name = std::string(linear ? "linear" : "nearest") + (clamp_s ? ", clamp s" : ", repeat s") +
                       (clamp_t ? ", clamp t" : ", repeat t");
            row.draws = [=](DrawCall d) {
                d.vertices[0].u = d.vertices[0].v = -4;
                d.vertices[1].u = d.vertices[1].v = 12;
                d.texture.enabled = 1;
                d.texture.address = address;
                d.texture.buffer_width = 8;
                d.texture.width = d.texture.height = 8;
                d.texture.format = 3;
                d.texture.min_filter = d.texture.mag_filter = linear ? 1 : 0;
                d.texture.clamp_s = clamp_s;
                d.texture.clamp_t = clamp_t;
                d.texture.function = 3;
                return std::vector<DrawCall>{d};
            };
            row.expected = [=](float x, float y) {
                return sample(texels, 8, 8, (2 * x - 4) / 8, (2 * y - 4) / 8, linear, clamp_s, clamp_t);
            };
            rows.push_back(row);
        }
    }
    // The magnifying filter where a texel covers more than a pixel (4 texels across the cell),
    // the minifying one where less (20 across), each with the other filter set the other way.
    for (const float span : {4.0f, 20.0f}) {
        for (const bool mag_linear : {true, false}) {
            const bool linear = span < 8 ? mag_linear : !mag_linear;
            Row row;
            row.name = std::string(mag_linear ? "linear" : "nearest") + " magnifying, " +
                       (mag_linear ? "nearest" : "linear") + " minifying, " + std::to_string(int(span)) +
                       " texels across";
            row.draws = [=](DrawCall d) {
                d.vertices[0].u = d.vertices[0].v = 0;
                d.vertices[1].u = d.vertices[1].v = span;
                d.texture.enabled = 1;
                d.texture.address = address;
                d.texture.buffer_width = 8;
                d.texture.width = d.texture.height = 8;
                d.texture.format = 3;
                d.texture.mag_filter = mag_linear ? 1 : 0;
                d.texture.min_filter = mag_linear ? 0 : 1;
                d.texture.function = 3;
                return std::vector<DrawCall>{d};
            };
            // A sprite within the texture samples no nearer its UV edges than half a pixel's texels.
            const auto at = [span](float p) {
                const float t = span * p / 8, half = span * 0.5f / 8;
                return (span <= 8 ? std::clamp(t, half, span - half) : t) / 8;
            };
            row.expected = [=](float x, float y) { return sample(texels, 8, 8, at(x), at(y), linear, false, false); };
            rows.push_back(row);
        }
    }
    for (const std::string& name : run(target(12), 3, rows)) std::cout << "[not compared] " << name << "\n";
}

// Mipmap levels of a constant level of detail picked by the bias (sixteenths of a level),
// rounded to a level or blended between two, and the automatic level at the GE's scale.
TEST_F(PixelStage, MipLevelsByBiasAndLevelMode) {
    constexpr uint32_t address = 0x08390000;
    const uint32_t colours[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu};
    for (uint32_t level = 0; level < 4; ++level) {
        const uint32_t side = 8 >> level;
        std::vector<uint8_t> bytes;
        for (uint32_t i = 0; i < side * side; ++i)
            for (int k = 0; k < 4; ++k) bytes.push_back(uint8_t(colours[level] >> (8 * k)));
        store(address + level * 0x400, bytes);
    }
    struct Mip {
        uint32_t mode;
        int bias;
        uint32_t min_filter;
        float level;      // the level the GE samples
        float slope = 0;  // of the slope mode
        float w = 0;      // a transformed draw's clip w (through mode when 0)
    };
    // The slope mode's level in sixteenths: 16 x log2 of the slope (the GE's approximation) +
    // 16 + the bias + 16 x log2 of the clip w: a farther draw samples a smaller level.
    const Mip mips[] = {{1, 0, 4, 0},   {1, 16, 4, 1},  {1, 24, 4, 2},  {1, 23, 4, 1},   {1, 32, 4, 2},
                        {1, 48, 4, 3},  {1, 80, 4, 3},  {1, -16, 4, 0}, {1, 8, 6, 0.5f}, {1, 20, 6, 1.25f},
                        {0, 0, 4, 0},   {0, 16, 4, 1},  {0, 0, 0, 0},
                        {2, 0, 4, 0, 0.5f},  {2, 0, 4, 1, 1.0f},      {2, 0, 4, 2, 2.0f},  {2, 32, 4, 1, 0.25f},
                        {2, 0, 4, 2, 1.5f},  {2, 0, 6, 1.5f, 1.5f},   {2, -8, 6, 1.0f, 1.5f}, {2, 0, 4, 3, 8.0f},
                        {2, 0, 4, 0, 0.125f},
                        {2, 0, 4, 1, 1.0f, 1},  {2, 0, 4, 2, 1.0f, 2},  {2, -16, 4, 1, 1.0f, 2},
                        {2, 4, 4, 2, 1.0f, 2},  {1, 16, 4, 1, 0, 2}};
    std::vector<Row> rows;
    for (const Mip& m : mips) {
        Row row;
        row.name = "level mode " + std::to_string(m.mode) + ", bias " + std::to_string(m.bias) + ", filter " +
                   std::to_string(m.min_filter);
        if (m.mode == 2) row.name += ", slope " + std::to_string(m.slope);
        if (m.w != 0) row.name += ", transformed at w " + std::to_string(m.w);
        row.draws = [=](DrawCall cell) {
            DrawCall d = cell;
            if (m.w != 0) {
                d = transformed_over(cell, 0, 0xFFFFFFFFu);
                for (int k = 0; k < 16; k += 5) d.projection[k] = m.w;  // the same picture, at clip w
                for (Vertex& v : d.vertices) v.u = v.v = 0.5f;
            }
            d.texture.enabled = 1;
            d.texture.address = address;
            d.texture.buffer_width = 8;
            d.texture.width = d.texture.height = 8;
            d.texture.format = 3;
            d.texture.level_count = 4;
            for (uint32_t level = 1; level < 4; ++level)
                d.texture.levels[level - 1] = {address + level * 0x400, 8u >> level, uint16_t(8 >> level),
                                               uint16_t(8 >> level)};
            d.texture.min_filter = m.min_filter;
            d.texture.mag_filter = 1;
            d.texture.level_mode = m.mode;
            d.texture.level_bias = m.bias;
            d.texture.lod_slope = m.slope;
            d.texture.function = 3;
            return std::vector<DrawCall>{d};
        };
        row.expected = [=](float, float) {
            const int low = int(m.level);
            const float f = m.level - float(low);
            const Rgba a = rgba_of(colours[low]), b = rgba_of(colours[std::min(low + 1, 3)]);
            return Rgba{a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f, 1};
        };
        if (m.mode == 0 && m.bias != 0) row.not_emulated = "the level bias of the automatic mode (translated as 0)";
        rows.push_back(row);
    }
    for (const std::string& name : run(target(13), 3, rows)) std::cout << "[not compared] " << name << "\n";
}

// Culling: triangles of both windings with culling off and on for each cull direction, and
// sprites and through-mode triangles, which are never culled. A cull direction names the
// winding on screen that is drawn (y down): the other is culled.
TEST_F(PixelStage, CullingOfBothWindings) {
    const uint32_t colour = 0xFF30C0F0u, background = 0xFF806040u;
    std::vector<Row> rows;
    for (const bool clockwise : {true, false}) {
        for (const int cull : {0, 1, 2}) {  // off, on with direction 0, on with direction 1
            for (const bool sprite_draw : {false, true}) {
                if (sprite_draw && !clockwise) continue;
                Row row;
                row.name = std::string(sprite_draw ? "transformed sprite" : clockwise ? "clockwise" : "counter-clockwise") +
                           (cull == 0 ? ", culling off" : cull == 1 ? ", culling counter-clockwise" : ", culling clockwise");
                row.draws = [=](const DrawCall& cell) {
                    DrawCall d = transformed_over(cell, 0, colour);
                    // The strip's first triangle (bottom left, bottom right, top left) runs
                    // counter-clockwise on screen; swapped, clockwise.
                    if (clockwise) std::swap(d.vertices[1], d.vertices[2]);
                    if (sprite_draw) {
                        d.primitive = 6;
                        d.vertices = {d.vertices[1], d.vertices[2]};  // opposite corners
                    }
                    d.cull_enabled = cull != 0;
                    d.cull_clockwise = cull == 2;
                    return std::vector<DrawCall>{d};
                };
                const bool drawn = sprite_draw || cull == 0 || (cull == 2) == clockwise;
                row.expected = [=](float, float) { return rgba_of(drawn ? colour : background); };
                rows.push_back(row);
            }
        }
    }
    // Through-mode triangles are never culled, whatever their winding and cull direction.
    for (const bool clockwise : {true, false}) {
        for (const int cull : {1, 2}) {
            Row row;
            row.name = std::string("through mode, ") + (clockwise ? "clockwise" : "counter-clockwise") +
                       (cull == 1 ? ", culling counter-clockwise" : ", culling clockwise");
            row.draws = [=](const DrawCall& cell) {
                DrawCall d = cell;
                const Vertex a = cell.vertices[0], b = cell.vertices[1];
                d.primitive = 3;
                Vertex corner[4] = {a, a, a, a};  // top left, top right, bottom left, bottom right
                corner[1].x = corner[3].x = b.x;
                corner[2].y = corner[3].y = b.y;
                for (Vertex& v : corner) v.color = colour;
                // Clockwise on screen (y down): top left, top right, bottom left.
                d.vertices = {corner[0], corner[1], corner[2], corner[1], corner[3], corner[2]};
                if (!clockwise) {
                    std::swap(d.vertices[1], d.vertices[2]);
                    std::swap(d.vertices[4], d.vertices[5]);
                }
                d.cull_enabled = 1;
                d.cull_clockwise = cull == 2;
                return std::vector<DrawCall>{d};
            };
            row.expected = [=](float, float) { return rgba_of(colour); };
            rows.push_back(row);
        }
    }
    EXPECT_TRUE(run(target(14), 3, rows).empty());
}

// The alpha test (every function, reference and mask), the colour test (every function with
// a masked reference), fog at factors from below 0 to above 1, and the colour write masks.
TEST_F(PixelStage, AlphaAndColourTestsFogAndWriteMasks) {
    const uint32_t background = 0xFF806040u;
    std::vector<Row> rows;
    for (uint32_t function = 0; function < 8; ++function) {
        for (const uint32_t alpha : {0x40u, 0x80u, 0x81u, 0xC0u}) {
            for (const uint32_t mask : {0xFFu, 0xF0u}) {
                Row row;
                row.name = "alpha test " + std::to_string(function) + " of alpha " + std::to_string(alpha) +
                           " against 0x80 masked " + std::to_string(mask);
                const uint32_t colour = alpha << 24 | 0x20C0E0u;
                row.draws = [=](DrawCall d) {
                    for (Vertex& v : d.vertices) v.color = colour;
                    d.alpha_test = {1, function, 0x80, mask};
                    return std::vector<DrawCall>{d};
                };
                const bool pass = test(function, alpha & mask, 0x80 & mask);
                row.expected = [=](float, float) { return rgb_of(pass ? colour : background); };
                row.tolerance = 0;
                rows.push_back(row);
            }
        }
    }
    for (uint32_t function = 0; function < 4; ++function) {
        for (const uint32_t colour : {0xFF3080C0u, 0xFF3080C1u, 0xFF3F80C0u}) {
            Row row;
            row.name = "colour test " + std::to_string(function) + " of " + std::to_string(colour & 0xFFFFFF);
            row.draws = [=](DrawCall d) {
                for (Vertex& v : d.vertices) v.color = colour;
                d.color_test = {1, function, 0x3080C0, 0xF0FFFF};  // the blue low nibble left out
                return std::vector<DrawCall>{d};
            };
            const uint32_t value = color_test_value(rgba_of(colour), 0xF0FFFF);
            const bool pass = function == 1 || (function == 2 && value == (0x3080C0u & 0xF0FFFF)) ||
                              (function == 3 && value != (0x3080C0u & 0xF0FFFF));
            row.expected = [=](float, float) { return rgb_of(pass ? colour : background); };
            row.tolerance = 0;
            rows.push_back(row);
        }
    }
    // The strip at object z lies at view depth z (identity view): factor (z + end) x scale.
    for (const float end : {-1.0f, 0.25f, 0.5f, 1.0f, 3.0f}) {
        Row row;
        row.name = "fog with end " + std::to_string(end);
        const uint32_t colour = 0xFF2040E0u, fog_colour = 0x30F060u;
        row.draws = [=](const DrawCall& cell) {
            DrawCall d = transformed_over(cell, 0.25f, colour);
            d.fog = {1, end, 0.8f, fog_colour};
            d.lighting_generation = 1000 + uint64_t(end * 4 + 8);  // fog parameters changed
            return std::vector<DrawCall>{d};
        };
        row.expected = [=](float, float) { return fog(rgba_of(colour), rgb_of(fog_colour), 0.25f, end, 0.8f); };
        rows.push_back(row);
    }
    for (const uint32_t mask : {0x000000u, 0x0000FFu, 0x00FF00u, 0xFF0000u, 0xFFFFFFu}) {
        Row row;
        row.name = "colour write mask " + std::to_string(mask);
        const uint32_t colour = 0xFF30A0F0u;
        row.draws = [=](DrawCall d) {
            for (Vertex& v : d.vertices) v.color = colour;
            d.color_mask = mask;  // a set bit keeps what the target holds
            return std::vector<DrawCall>{d};
        };
        row.expected = [=](float, float) {
            const uint32_t kept = (background & mask) | (colour & ~mask & 0xFFFFFFu);
            return rgb_of(kept);
        };
        row.tolerance = 0;
        rows.push_back(row);
    }
    EXPECT_TRUE(run(target(15), 3, rows).empty());
}

// Dithering of a 16-bit target: the matrix's offset at each PSP pixel is added before the
// format keeps its bits, for colours that land on either side of a kept step.
TEST_F(PixelStage, DitheringOfEachSixteenBitFormat) {
    const uint32_t rows_registers[4] = {0x1F2E, 0x3D4C, 0x5B6A, 0x7980};
    for (const uint32_t format : {0u, 1u, 2u}) {
        std::vector<Row> rows;
        for (const uint32_t colour : {0xFF0884C4u, 0xFF7F3F01u, 0xFFFEF7FCu}) {
            Row row;
            row.name = "dithered " + std::to_string(colour & 0xFFFFFF) + " on format " + std::to_string(format);
            row.draws = [=](DrawCall d) {
                for (Vertex& v : d.vertices) v.color = colour;
                d.dither.enabled = 1;
                std::copy(rows_registers, rows_registers + 4, d.dither.rows);
                return std::vector<DrawCall>{d};
            };
            row.expected = [=](float x, float y) {
                const float k = float(dither_offset(rows_registers, uint32_t(x), uint32_t(y))) / 255.0f;
                const Rgba c = rgba_of(colour);
                return Rgba{c.r + k, c.g + k, c.b + k, 1};
            };
            row.tolerance = 0;
            rows.push_back(row);
        }
        EXPECT_TRUE(run(target(16 + format), format, rows).empty());
    }
}

}  // namespace
