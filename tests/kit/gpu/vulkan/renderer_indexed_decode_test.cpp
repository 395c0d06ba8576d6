// Indexed draws through the GE front end into the renderer, each beside its plain list: the
// indexed draw's vertices stored far apart (so that only those its indices name are decoded)
// and named out of order, the plain list's one after another. Some scenes place one draw's
// vertices across the end of a VRAM mirror, where no one host view covers them. With the GPU
// decoding program on, both must give the same pixels, exactly, for each primitive and vertex
// type.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>

#include "draw_state_scenes.h"
#include "renderer_fixture.h"
#include "kit/gpu/ge_commands.h"
#include "kit/gpu/ge_state.h"
#include "kit/gpu/vertex_decoder.h"
#include "runtime/guest_memory.h"

namespace vulkan_test {

using halvard::gpu::DrawCall;

namespace {

constexpr uint32_t kPlain = 0x04700000;
constexpr uint32_t kIndexed = 0x04780000;
constexpr uint32_t kListVertices = 0x08100000;
constexpr uint32_t kNamedVertices = 0x08200000;
constexpr uint32_t kIndices = 0x08000000 + 0x1C00000;
// The end of VRAM's first mirror: the bytes past it are VRAM's first bytes again.
constexpr uint32_t kMirrorEnd = 0x04200000;

struct Scene {
    const char* name;
    uint32_t primitive;
    uint32_t type;        // without its index format
    uint32_t index_size;  // 2 or 4
    uint32_t spacing;     // between the indexed draw's vertices, in vertices
    // The draw whose vertices lie half before, half past the end of VRAM's first mirror: none,
    // the plain list, or the indexed draw (then with spacing 1, a span decoded whole).
    enum { kInRam, kListAcross, kIndexedAcross } across = kInRam;
};

// A vertex's bytes: 8888 colour, 8-bit normal, 16-bit or float position and, for a skinned
// type, weights that lean on bone 0, all at the layout's offsets.
void put_vertex(uint8_t* p, uint32_t type, float x, float y, uint32_t colour) {
    const halvard::gpu::VertexFormat f = halvard::gpu::vertex_format(type);
    std::memset(p, 0, f.size);
    const uint32_t weights = ((type >> 9) & 3) != 0 ? ((type >> 14) & 7) + 1 : 0;
    for (uint32_t k = 0; k < weights; ++k)
        p[f.weight_offset + static_cast<int32_t>(k)] = static_cast<uint8_t>(k == 0 ? 96 : 32 / (weights - 1));
    if (f.color_offset >= 0)
        std::memcpy(p + f.color_offset, &colour, 4);
    if (f.normal_offset >= 0)
        p[f.normal_offset + 2] = 127;
    if (((type >> 7) & 3) == 3) {
        const float xyz[3] = {x, y, 0.0f};
        std::memcpy(p + f.position_offset, xyz, 12);
    } else {
        const int16_t xyz[3] = {static_cast<int16_t>(std::lround(x * 32767.0f)),
                                static_cast<int16_t>(std::lround(y * 32767.0f)), 0};
        std::memcpy(p + f.position_offset, xyz, 6);
    }
}

// The scene's vertices in cell `cell` of a 4 × 3 grid over the screen: a list of triangles,
// a strip or a fan, 60 vertices, with colours that vary across them.
void scene_positions(uint32_t primitive, uint32_t cell, std::vector<float>& xy) {
    const float cx = -0.75f + 0.5f * static_cast<float>(cell % 4);
    const float cy = 0.6f - 0.6f * static_cast<float>(cell / 4);
    xy.clear();
    for (uint32_t k = 0; k < 60; ++k) {
        float x = 0, y = 0;
        if (primitive == 3) {  // twenty small triangles
            const float tx = cx - 0.2f + 0.1f * static_cast<float>((k / 3) % 5);
            const float ty = cy - 0.2f + 0.1f * static_cast<float>(k / 15);
            x = tx + (k % 3 == 1 ? 0.087f : 0.0f);
            y = ty + (k % 3 == 2 ? 0.093f : 0.0f);
        } else if (primitive == 4) {  // a zigzag band
            x = cx - 0.22f + 0.0075f * static_cast<float>(k);
            y = cy + (k % 2 == 0 ? -0.13f : 0.11f) + 0.001f * static_cast<float>(k % 7);
        } else {  // a fan round a centre
            const float angle = 6.2831853f * static_cast<float>(k) / 62.0f;
            x = k == 0 ? cx : cx + 0.23f * std::cos(angle);
            y = k == 0 ? cy : cy + 0.23f * std::sin(angle);
        }
        xy.push_back(x);
        xy.push_back(y);
    }
}

}  // namespace

int run_indexed_decode_child(halvard::gpu::VulkanRenderer& renderer) {
    corvane::GuestMemory guest{32 * 1024 * 1024};
    std::cout << "gpu decode " << (renderer.gpu_decode() ? 1 : 0) << std::endl;
    const uint32_t colour_position16 = 7u << 2 | 2u << 7;
    const uint32_t colour_float = 7u << 2 | 3u << 7;
    const uint32_t skinned = 1u << 9 | 3u << 14 | 7u << 2 | 1u << 5 | 2u << 7;
    const Scene scenes[] = {
        {"triangles", 3, colour_position16, 2, 997},
        {"strip", 4, colour_position16, 2, 1009},
        {"fan", 5, colour_position16, 2, 1013},
        {"float triangles", 3, colour_float, 2, 503},
        {"skinned triangles", 3, skinned, 2, 811},
        {"skinned strip", 4, skinned, 4, 1201},
        {"triangles over a span past 65536", 3, colour_position16, 4, 1499},
        {"fan over a span past 65536", 5, skinned, 4, 1777},
        {"triangles listed across the mirror", 3, colour_position16, 2, 997, Scene::kListAcross},
        {"skinned strip listed across the mirror", 4, skinned, 2, 1009, Scene::kListAcross},
        {"fan indexed across the mirror", 5, colour_position16, 2, 1, Scene::kIndexedAcross},
        {"skinned triangles indexed across the mirror", 3, skinned, 4, 1, Scene::kIndexedAcross},
    };

    halvard::gpu::GeState ge;
    ge.gpu_decode = renderer.gpu_decode();
    ge.check_gpu_decode = renderer.check_gpu_decode();
    for (int b = 0; b < 8; ++b) {
        float* m = ge.bones + 12 * b;
        m[0] = m[4] = m[8] = 1.0f - 0.03f * static_cast<float>(b);
        m[9] = 0.01f * static_cast<float>(b);
        m[10] = -0.013f * static_cast<float>(b);
    }
    const DrawCall state = screen_quad(kPlain, 0, 0, 0, 0, 0xFFFFFFFFu);
    uint32_t target = kPlain;
    uint32_t raw = 0;
    ge.draw_sink = [&](const DrawCall& d) {
        DrawCall call = state;
        call.target_address = target;
        call.primitive = d.primitive;
        call.vertices = d.vertices;
        call.indices = d.indices;
        call.vertex_type = d.vertex_type;
        call.vertex_has_color = 1;
        call.vertex_address = d.vertex_address;
        call.index_address = d.index_address;
        call.vertex_count = d.vertex_count;
        call.raw_vertices = d.raw_vertices;
        call.raw_vertex_count = d.raw_vertex_count;
        call.raw_vertex_stride = d.raw_vertex_stride;
        call.bone_matrices = d.bone_matrices;
        raw += d.raw_vertices != nullptr ? 1 : 0;
        renderer.submit(call, guest);
    };

    std::vector<float> xy;
    std::vector<uint8_t> vertex(64);
    uint32_t cell = 0;
    for (const Scene& scene : scenes) {
        scene_positions(scene.primitive, cell, xy);
        const uint32_t stride = halvard::gpu::vertex_format(scene.type).size;
        const uint32_t count = static_cast<uint32_t>(xy.size() / 2);
        const uint32_t list_at = scene.across == Scene::kListAcross ? kMirrorEnd - count / 2 * stride : kListVertices;
        const uint32_t named_at =
            scene.across == Scene::kIndexedAcross ? kMirrorEnd - (3 + count / 2) * stride : kNamedVertices;
        for (uint32_t k = 0; k < count; ++k) {
            const uint32_t colour = 0xFF000000u | (k * 37 % 256) | (255 - k * 11 % 256) << 8 | (cell * 20) << 16;
            put_vertex(vertex.data(), scene.type, xy[2 * k], xy[2 * k + 1], colour);
            guest.copy_in(list_at + k * stride, std::span<const uint8_t>(vertex.data(), stride));
            // The indexed draw names vertex k out of order, its vertices far apart.
            const uint32_t number = (k * 23 % count) * scene.spacing + 3;
            guest.copy_in(named_at + number * stride, std::span<const uint8_t>(vertex.data(), stride));
            if (scene.index_size == 2)
                guest.store16(kIndices + 2 * k, static_cast<uint16_t>(number));
            else
                guest.store32(kIndices + 4 * k, number);
        }
        const uint32_t index_format = scene.index_size == 2 ? 2u << 11 : 3u << 11;
        target = kPlain;
        ge.handle_command(guest, halvard::gpu::cmd::vertex_type, scene.type);
        ge.vertex_address = list_at;
        ge.draw_primitive(guest, scene.primitive << 16 | count);
        target = kIndexed;
        ge.handle_command(guest, halvard::gpu::cmd::vertex_type, scene.type | index_format);
        ge.vertex_address = named_at;
        ge.index_address = kIndices;
        ge.draw_primitive(guest, scene.primitive << 16 | count);
        ++cell;
    }
    renderer.present(kPlain);
    uint32_t w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    const std::vector<uint8_t> a = read_target(renderer, kPlain, w1, h1);
    const std::vector<uint8_t> b = read_target(renderer, kIndexed, w2, h2);
    if (a.empty() || a.size() != b.size()) return 1;
    uint32_t differ = 0, drawn = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        drawn += (a[i] | a[i + 1] | a[i + 2]) != 0 ? 1 : 0;
        differ += std::memcmp(&a[i], &b[i], 3) != 0 ? 1 : 0;
    }
    std::cout << "scenes " << std::size(scenes) << ", raw draws " << raw << ", pixels drawn " << drawn
              << ", pixels differ " << differ << std::endl;
    return 0;
}

namespace {

TEST(GpuDecode, AnIndexedDrawGivesThePixelsOfItsPlainList) {
    for (const char* on : {"1", "0"}) {
        const auto run = run_child("indexed_decode", {{"SKELDA_GPU_DECODE", on}});
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(std::string("gpu decode ") + on), std::string::npos) << run.out;
        // Every draw of both takes the decoding program when it is on.
        EXPECT_NE(run.out.find(std::string("scenes 12, raw draws ") + (on[0] == '1' ? "24" : "0")), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find(", pixels differ 0\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("pixels drawn 0,"), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace vulkan_test
