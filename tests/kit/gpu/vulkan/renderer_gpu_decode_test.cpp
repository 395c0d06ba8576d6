// GPU vertex decoding: a table of raw vertex formats drawn by the decoding program and by the
// CPU's decoding into two targets, which must match pixel for pixel, with the decoding check
// comparing every vertex; the check's comparison itself on hand-made outputs; and the switches.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iostream>

#include "draw_state_scenes.h"
#include "renderer_fixture.h"
#include "runtime/guest_memory.h"
#include "kit/gpu/vertex_decoder.h"
#include "kit/gpu/vulkan/gpu_decode_check.h"
#include "kit/gpu/vulkan/renderer_state.h"

namespace vulkan_test {

using halvard::gpu::DrawCall;

namespace {

// The raw vertices of all draws are laid out upwards from this guest address.
constexpr uint32_t kGuestVertices = 0x08100000;

// Writes one component at a byte offset: a float as it is, or a fixed-point number where 128 (one
// byte) or 32768 (two bytes) stands for 1.0. So 0.5 in one byte is 64, and -0.5 is -64, stored as
// 0xC0. The caller must leave room for size bytes, as nothing is checked here.
void put(std::vector<uint8_t>& bytes, size_t at, uint32_t size, float value, bool is_signed) {
    if (size == 4) {
        std::memcpy(bytes.data() + at, &value, 4);
        return;
    }
    const float scale = size == 1 ? 128.0f : 32768.0f;
    int32_t v = int32_t(std::lround(value * scale));
    // The clamp keeps a value from wrapping: a signed one-byte 1.0 would be 128 and is stored as
    // 127, while unsigned it fits as 128.
    const int32_t low = is_signed ? (size == 1 ? -128 : -32768) : 0;
    const int32_t high = size == 1 ? (is_signed ? 127 : 255) : (is_signed ? 32767 : 65535);
    v = std::clamp(v, low, high);
    // Copies the low bytes of v, which relies on a little-endian host.
    std::memcpy(bytes.data() + at, &v, size);
}

// Types 1, 2 and 3 take 1, 2 and 4 bytes. Type 0 means the component is absent, and quad_bytes
// tests for it before writing weights, texture coordinates and normals.
uint32_t component_size(uint32_t type) { return type == 3 ? 4 : type; }

// Raw bytes of four vertices of a small quad at (cx, cy) in the given vertex type.
std::vector<uint8_t> quad_bytes(uint32_t type, float cx, float cy, uint32_t& stride) {
    const halvard::gpu::VertexFormat f = halvard::gpu::vertex_format(type);
    stride = f.size;
    std::vector<uint8_t> bytes(size_t{f.size} * 4, 0);
    // Strip order: as a strip these corners give triangles 0-1-2 and 1-2-3, the same two that
    // decoded_draw names by index.
    const float corners[4][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    for (int i = 0; i < 4; ++i) {
        const size_t base = size_t{f.size} * i;
        // The type word packs a format per component; the weight count is stored less one, so 0 in
        // bits 14 to 16 means one weight and 7 means eight.
        const uint32_t tc = type & 3, colour = (type >> 2) & 7, normal = (type >> 5) & 3, position = (type >> 7) & 3,
                       weight = (type >> 9) & 3, weights = ((type >> 14) & 7) + 1;
        // The first weight is 0.5 and the others share another 0.5: three weights are 0.5, 0.25
        // and 0.25. A lone weight stays at 0.5, and the inner condition keeps its divisor from
        // being zero.
        if (weight != 0) {
            for (uint32_t k = 0; k < weights; ++k)
                put(bytes, base + f.weight_offset + k * component_size(weight), component_size(weight),
                    k == 0 ? 0.5f : 0.5f / float(weights - 1 == 0 ? 1 : weights - 1) + (k == 1 ? 0.0f : 0.0f), false);
        }
        if (tc != 0) {
            put(bytes, base + f.texcoord_offset, component_size(tc), 0.25f * float(i), false);
            put(bytes, base + f.texcoord_offset + component_size(tc), component_size(tc), 0.5f, false);
        }
        // Only formats 4 to 7 get a colour. All start from one 32-bit word whose two low bytes
        // vary by corner: 30 and 200 at corner 0, 150 and 110 at corner 3.
        if (colour >= 4) {
            const uint32_t word = 0x80000000u | uint32_t(40 * i + 30) | uint32_t(200 - 30 * i) << 8 | 0x5A0000u;
            uint16_t packed = 0;
            // Format 4 has no alpha and splits 5-6-5: corner 0 gives 30 >> 3 = 3, 200 >> 2 = 50
            // and 90 >> 3 = 11, packed as 0x5E43. Formats 5 and 6 set the top bit, which is a full
            // one-bit alpha in the former and 8 of 15 in the latter.
            if (colour == 4) packed = uint16_t(((word & 0xFF) >> 3) | (((word >> 8) & 0xFF) >> 2) << 5 | (((word >> 16) & 0xFF) >> 3) << 11);
            if (colour == 5) packed = uint16_t(((word & 0xFF) >> 3) | (((word >> 8) & 0xFF) >> 3) << 5 | (((word >> 16) & 0xFF) >> 3) << 10 | 0x8000);
            if (colour == 6) packed = uint16_t(((word & 0xFF) >> 4) | (((word >> 8) & 0xFF) >> 4) << 4 | (((word >> 16) & 0xFF) >> 4) << 8 | 0x8000);
            if (colour == 7) std::memcpy(bytes.data() + base + f.color_offset, &word, 4);
            else std::memcpy(bytes.data() + base + f.color_offset, &packed, 2);
        }
        if (normal != 0) {
            const float n[3] = {0.25f, -0.5f, 0.75f};
            for (int k = 0; k < 3; ++k)
                put(bytes, base + f.normal_offset + k * component_size(normal), component_size(normal), n[k], true);
        }
        // Corners lie 0.05 from the centre, so a quad is 0.1 wide, just the column step in
        // run_gpu_decode_child. Coordinates stay inside -1 to 1, which the fixed-point formats can
        // hold.
        const float p[3] = {cx + 0.05f * corners[i][0], cy + 0.05f * corners[i][1], 0.0f};
        for (int k = 0; k < 3; ++k)
            put(bytes, base + f.position_offset + k * component_size(position), component_size(position), p[k], true);
    }
    return bytes;
}

// Builds a draw that carries the same four vertices twice: decoded by the CPU in vertices, and as
// a pointer to the raw guest bytes. Clearing raw_vertices afterwards leaves a draw with only the
// CPU's result to go by.
DrawCall decoded_draw(uint32_t address, uint32_t type, const corvane::GuestMemory& guest, uint32_t at,
                      uint32_t stride, bool indexed, const float* bones) {
    // Taken for its draw state only; its own vertices are cleared before the decoded ones go in.
    DrawCall call = screen_quad(address, 0, 0, 0, 0, 0xFFFFFFFFu);
    call.vertex_type = type;
    call.vertex_has_color = ((type >> 2) & 7) != 0;
    call.material_color = 0xFF3366CCu;
    call.vertex_address = at;
    call.vertices.clear();
    // Bones are passed only when the type has weights, here and in bone_matrices below, so both
    // ways of decoding agree on whether to skin.
    halvard::gpu::decode_vertices(guest, at, type, 4, call.vertices, ((type >> 9) & 3) != 0 ? bones : nullptr);
    if (indexed) {
        call.primitive = 3;
        call.indices = {0, 1, 2, 2, 1, 3};
    } else {
        call.primitive = 4;
    }
    // A pointer into guest memory, not a copy, so guest must outlive its use and the bytes must
    // stay unchanged.
    call.raw_vertices = guest.raw_pointer(at, uint64_t{stride} * 4);
    call.raw_vertex_count = 4;
    call.raw_vertex_stride = stride;
    call.bone_matrices = ((type >> 9) & 3) != 0 ? bones : nullptr;
    return call;
}

}  // namespace

// Draws each format twice, plain and indexed, into one target from raw bytes and into another from
// CPU-decoded vertices, then compares the two pictures. It reports mismatches only in its printed
// counts; exit code 1 means the targets could not be read or differ in size.
int run_gpu_decode_child(halvard::gpu::VulkanRenderer& renderer) {
    corvane::GuestMemory guest{32 * 1024 * 1024};
    halvard::gpu::VulkanRenderer::Impl& s = *renderer.state();
    std::cout << "gpu decode " << (renderer.gpu_decode() ? 1 : 0) << ", check " << (renderer.check_gpu_decode() ? 1 : 0)
              << std::endl;
    // Eight matrices of 12 floats: three diagonal entries scale, and entries 9 to 11 move. Bone 0
    // is the identity and bone 2 scales by 0.9 and moves by (0.02, -0.02), so a wrong bone index
    // changes the position.
    float bones[96] = {};
    for (int b = 0; b < 8; ++b) {
        float* m = bones + 12 * b;
        m[0] = m[4] = m[8] = 1.0f - 0.05f * float(b);
        m[9] = 0.01f * float(b);
        m[10] = -0.01f * float(b);
    }
    // The table comes to 22 types: 3 positions, 3 texture coordinates, 4 colours, 3 normals, 8
    // weight counts and one with everything. The parent test's expected totals depend on this
    // number.
    std::vector<uint32_t> types;
    for (uint32_t position = 1; position <= 3; ++position) types.push_back(position << 7);
    for (uint32_t tc = 1; tc <= 3; ++tc) types.push_back(tc | 3u << 7);
    for (uint32_t colour = 4; colour <= 7; ++colour) types.push_back(colour << 2 | 2u << 7);
    // The shift by 2 * 0 is a shift by zero, so this term sets texture coordinate format 1 beside
    // the normal.
    for (uint32_t normal = 1; normal <= 3; ++normal) types.push_back(normal << 5 | 1u << 2 * 0 | 3u << 7);
    // The weight format cycles with the count: one weight uses format 2, two use 3, three use 1,
    // and so on.
    for (uint32_t count = 1; count <= 8; ++count)
        types.push_back(((count % 3) + 1) << 9 | (count - 1) << 14 | 2u << 5 | 7u << 2 | 2u << 7);
    types.push_back(1 | 7u << 2 | 1u << 5 | 1u << 7 | 2u << 9 | 7u << 14);  // everything, eight 16-bit weights
    uint32_t at = kGuestVertices;
    uint32_t cell = 0;
    for (const uint32_t type : types) {
        for (const bool indexed : {false, true}) {
            // Cells fill rows of 19 columns: cell 43, the last, is column 5 of row 2, centred at
            // (-0.4, -0.4).
            const float cx = -0.9f + 0.1f * float(cell % 19), cy = -0.8f + 0.2f * float(cell / 19);
            uint32_t stride = 0;
            const std::vector<uint8_t> bytes = quad_bytes(type, cx, cy, stride);
            guest.copy_in(at, std::span<const uint8_t>(bytes));
            DrawCall raw = decoded_draw(0x04700000, type, guest, at, stride, indexed, bones);
            DrawCall cpu = decoded_draw(0x04780000, type, guest, at, stride, indexed, bones);
            // Without the raw pointer this draw can only use the vertices the CPU decoded.
            cpu.raw_vertices = nullptr;
            renderer.submit(raw, guest);
            renderer.submit(cpu, guest);
            // Rounds up to the next multiple of 64, so 48 bytes take 64. Moving on, rather than
            // reusing one place, keeps the bytes of earlier draws intact.
            at += (uint32_t(bytes.size()) + 63) / 64 * 64;
            ++cell;
        }
    }
    renderer.present(0x04700000);
    uint32_t w1 = 0, h1 = 0, w2 = 0, h2 = 0;
    const std::vector<uint8_t> a = read_target(renderer, 0x04700000, w1, h1);
    const std::vector<uint8_t> b = read_target(renderer, 0x04780000, w2, h2);
    if (a.empty() || a.size() != b.size()) return 1;
    uint32_t differ = 0, drawn = 0;
    // Compares three channels and leaves out the fourth byte; a difference of 1 is allowed, so 100
    // against 101 passes and 100 against 102 counts. The drawn count keeps two blank targets from
    // passing as a match.
    for (size_t i = 0; i < a.size(); i += 4) {
        if (a[i] | a[i + 1] | a[i + 2]) ++drawn;
        if (std::abs(int(a[i]) - int(b[i])) > 1 || std::abs(int(a[i + 1]) - int(b[i + 1])) > 1 ||
            std::abs(int(a[i + 2]) - int(b[i + 2])) > 1)
            ++differ;
    }
    // Goes through every frame slot, so that captures still waiting in any of them are in the
    // totals before these are printed.
    for (uint32_t slot = 0; slot < s.frames.size(); ++slot) s.compare_gpu_decode(slot);
    const halvard::gpu::DecodeCheckTotals& t = s.decode_totals;
    std::cout << "formats " << types.size() << " drawn " << (drawn > 0 ? "yes" : "no") << " pixels differ " << differ
              << std::endl;
    std::cout << "checked " << t.draws << " draws, " << t.vertices << " vertices, " << t.differed << " differed"
              << std::endl;
    return 0;
}

// Draws nothing: the setting after initialisation is all the parent test needs.
int run_gpu_decode_switch_child(halvard::gpu::VulkanRenderer& renderer) {
    std::cout << "gpu decode " << (renderer.gpu_decode() ? 1 : 0) << std::endl;
    return 0;
}

namespace {

// The totals follow from the child's table: 22 types, each plain and indexed, make 44 raw draws,
// and four vertices each make 176. Changing the table means changing these numbers. Only the check
// variable is set, so this also shows that it turns decoding on by itself.
TEST(GpuDecode, BothPathsDrawTheSamePixelsAndEveryVertexIsChecked) {
    const auto run = run_child("gpu_decode", {{"SKELDA_CHECK_GPU_DECODE", "1"}});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("gpu decode 1, check 1"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("drawn yes pixels differ 0\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("checked 44 draws, 176 vertices, 0 differed"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("differs by"), std::string::npos) << run.out;
}

// The value "10" catches a comparison that looks only at the first character. The last three cases
// show that a trace, or turning direct vertices off, wins over a request for decoding.
TEST(GpuDecode, OnlyWhenAskedForExactlyAndNeverUnderATrace) {
    struct Case {
        std::map<std::string, std::string> environment;
        bool on;
    };
    const Case cases[] = {
        {{}, false},
        {{{"SKELDA_GPU_DECODE", "1"}}, true},
        {{{"SKELDA_GPU_DECODE", "yes"}}, false},
        {{{"SKELDA_GPU_DECODE", "10"}}, false},
        {{{"SKELDA_CHECK_GPU_DECODE", ""}}, true},
        {{{"SKELDA_GPU_DECODE", "1"}, {"SKELDA_TRACE_GE", "1"}}, false},
        {{{"SKELDA_GPU_DECODE", "1"}, {"SKELDA_TRACE_LIGHTING", "1"}}, false},
        {{{"SKELDA_CHECK_GPU_DECODE", "1"}, {"SKELDA_NO_DIRECT_VERTICES", "1"}}, false},
    };
    for (const Case& c : cases) {
        const auto run = run_child("gpu_decode_switch", c.environment);
        ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(c.on ? "gpu decode 1" : "gpu decode 0"), std::string::npos)
            << run.out << (c.environment.empty() ? "" : c.environment.begin()->first);
    }
}

// A capture of one draw with one vertex, marked as used so that it is compared. The test makes a
// new one for each comparison, because compare_decoded empties the draws.
halvard::gpu::DecodeCapture one_vertex(const halvard::gpu::GpuVertex& v, uint32_t type, uint32_t first_vec4) {
    halvard::gpu::DecodeCapture capture;
    capture.draws.push_back({first_vec4, 0, 1, type});
    capture.vertices.push_back(v);
    capture.used.push_back(1);
    capture.count = 1;
    return capture;
}

// Feeds hand-made program output to compare_decoded. The totals add up from step to step, so the
// later expectations depend on all the earlier comparisons and on their order.
TEST(GpuDecodeCheck, RoundingColoursAndTheSummary) {
    halvard::gpu::GpuVertex v;
    v.x = 100.0f;
    v.y = 2.0f;
    v.color = 0x80402010u;
    std::vector<float> check(4 * 12, 0.0f);
    // A vertex takes three vec4s: position with u, normal with v, then the colour's bytes divided
    // by 255. This order gives the component slots in the summary: x is 0 and the lowest colour
    // byte is 8.
    auto write = [&](size_t vec4, const halvard::gpu::GpuVertex& g) {
        const float values[12] = {g.x,  g.y,  g.z,  g.u,  g.nx, g.ny, g.nz, g.v, float(g.color & 0xFF) / 255.0f,
                                  float((g.color >> 8) & 0xFF) / 255.0f, float((g.color >> 16) & 0xFF) / 255.0f,
                                  float(g.color >> 24) / 255.0f};
        std::memcpy(check.data() + vec4 * 4, values, sizeof values);
    };
    halvard::gpu::DecodeCheckTotals totals;
    std::vector<std::string> lines;

    write(0, v);
    auto capture = one_vertex(v, 0x180, 0);
    halvard::gpu::compare_decoded(capture, check.data(), 12, totals, 1, lines);
    EXPECT_EQ(totals.exact, 1u);
    EXPECT_TRUE(capture.draws.empty());

    halvard::gpu::GpuVertex near = v;
    // The nearest float to this is one step above 100, about 0.0000076 away: not exact, but within
    // rounding.
    near.x = 100.00001f;
    write(0, near);
    capture = one_vertex(v, 0x180, 0);
    halvard::gpu::compare_decoded(capture, check.data(), 12, totals, 1, lines);
    EXPECT_EQ(totals.within, 1u);
    EXPECT_EQ(totals.unskinned[0], 1u);
    EXPECT_TRUE(lines.empty());

    halvard::gpu::GpuVertex off = v;
    // One step in the lowest colour byte is 1/255, about 0.00392, which is too much to pass as
    // rounding.
    off.color = 0x80402011u;
    write(0, off);
    for (int i = 0; i < 25; ++i) {
        capture = one_vertex(v, 0x1C, 0);
        halvard::gpu::compare_decoded(capture, check.data(), 12, totals, 7, lines);
    }
    EXPECT_EQ(totals.differed, 25u);
    // Detail lines stop at 20 while the total goes on to 25, which keeps a broken format from
    // flooding the log.
    ASSERT_EQ(lines.size(), 20u);
    EXPECT_EQ(lines[0].rfind("[gpu-decode-check] vertex type 0x1c vertex 0 differs by 0.00392", 0), 0u) << lines[0];
    // The message prints positions only, so both sides read the same here although the colour
    // differs.
    EXPECT_NE(lines[0].find(": got (100, 2, 0) expected (100, 2, 0)"), std::string::npos) << lines[0];

    // A skinned vertex tolerates more; an unused vertex is not compared.
    halvard::gpu::GpuVertex skinned = v;
    skinned.x = 100.0005f;
    write(0, skinned);
    // Bit 0x200 gives the type a weight format, which makes the vertex count as skinned.
    capture = one_vertex(v, 0x180 | 0x200, 0);
    lines.clear();
    halvard::gpu::compare_decoded(capture, check.data(), 12, totals, 300, lines);
    EXPECT_EQ(totals.within, 2u);
    EXPECT_EQ(totals.skinned[0], 1u);
    ASSERT_EQ(lines.size(), 3u);
    // The summary comes with 300 as the frame argument, and not with 1, 7 or 301. Its 28 vertices
    // are 1 exact, 2 within and 25 differing, and the largest difference includes those that
    // failed.
    EXPECT_EQ(lines[0], "[gpu-decode-check] 28 draws, 28 vertices: 1 exact, 2 within rounding (largest 0.00392157), 25 differed");
    // Slot 0 holds the x that was one step off, and slot 8 the 25 colour differences: inexact
    // covers both rounding and real differences.
    EXPECT_EQ(lines[1], "[gpu-decode-check] inexact unskinned: 1 0 0 0 0 0 0 0 25 0 0 0");
    EXPECT_EQ(lines[2], "[gpu-decode-check] inexact skinned: 1 0 0 0 0 0 0 0 0 0 0 0");
    capture = one_vertex(v, 0x180, 0);
    capture.used[0] = 0;
    lines.clear();
    halvard::gpu::compare_decoded(capture, check.data(), 12, totals, 301, lines);
    // Still 28: an unused vertex is left out of the count as well as the comparison.
    EXPECT_EQ(totals.vertices, 28u);
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace vulkan_test
