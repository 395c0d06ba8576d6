// Command state: each command's data decoded to its field, address forming, matrix uploads,
// palette loads, generations, block transfers, the ignored-command report, the VRAM copy table.

#include <gtest/gtest.h>

#include <functional>

#include "list_builder.h"

using namespace gpu_test;
using halvard::gpu::DrawCall;
using halvard::gpu::GeState;

namespace {

// GoogleTest builds a new fixture object for each test, so ge, memory and the captured transfers
// start fresh every time. The tally of ignored commands is static in GeState, which is why the
// base constructor has to clear it.
struct StateFixture : ::testing::Test, GeFixtureBase {
    DrawCall filled() {
        DrawCall d;
        ge.fill_draw_state(d);
        return d;
    }
};

// One command word and one decoded field to check after it. The getter returns double because a
// double holds every 32-bit integer and every float exactly, so a single column serves both kinds
// and == is a fair comparison.
struct Row {
    uint32_t command;
    uint32_t data;
    const char* field;
    std::function<double(const DrawCall&)> get;
    double expected;
};

// Expands to two initialisers, the field's text for the failure message and a lambda that reads
// it. That is why a row below lists four items for the five members of Row.
#define FIELD(expr) #expr, [](const DrawCall& d) { return static_cast<double>(d.expr); }

// Many rows set bits outside the field to show that they are masked off: 0xFFFFFF enables blending
// as 1, while 0xFFFFFE gives 0. Packed words appear once per field. For 0xC5 with 0x1FFF7F, bits
// 0-1 give format 3, bits 2-6 shift 0x1F, bits 8-15 mask 0xFF and bits 16-20 offset 0x1F. Sizes
// are powers of two, so 0x0908 means width 1 << 8 = 256 and height 1 << 9 = 512. The top byte of
// 0xC8 is signed: 0xFE is -2. Float values must fit the shortened mantissa, or the exact
// comparison fails.
const Row kRows[] = {
    {0x12, 0x80011F, FIELD(vertex_type), 0x80011F},
    {0x12, 0x800000, FIELD(through), 1},
    {0x12, 0x000010, FIELD(vertex_has_color), 1},
    {0x12, 0x000003, FIELD(vertex_has_color), 0},
    {0x17, 0xFFFFFF, FIELD(lighting_enabled), 1},
    {0x1A, 0xFFFFFF, FIELD(lighting.lights[2].enabled), 1},
    {0x1C, 0xFFFFFF, FIELD(clip_enabled), 1},
    {0x1D, 0xFFFFFF, FIELD(cull_enabled), 1},
    {0x1E, 0xFFFFFF, FIELD(texture.enabled), 1},
    {0x1F, 0xFFFFFF, FIELD(fog.enabled), 1},
    {0x20, 0xFFFFFF, FIELD(dither.enabled), 1},
    {0x21, 0xFFFFFF, FIELD(blend.enabled), 1},
    {0x22, 0xFFFFFF, FIELD(alpha_test.enabled), 1},
    {0x23, 0xFFFFFF, FIELD(depth.test_enabled), 1},
    {0x24, 0xFFFFFF, FIELD(stencil.enabled), 1},
    {0x27, 0xFFFFFF, FIELD(color_test.enabled), 1},
    {0x21, 0xFFFFFE, FIELD(blend.enabled), 0},
    {0x42, float_data(2.5f), FIELD(viewport.scale_x), 2.5},
    {0x43, float_data(-1.0f), FIELD(viewport.scale_y), -1.0},
    {0x44, float_data(0.5f), FIELD(viewport.scale_z), 0.5},
    {0x45, float_data(2048.0f), FIELD(viewport.center_x), 2048.0},
    {0x46, float_data(3.0f), FIELD(viewport.center_y), 3.0},
    {0x47, float_data(4.0f), FIELD(viewport.center_z), 4.0},
    {0x48, float_data(0.25f), FIELD(texture.scale_u), 0.25},
    {0x49, float_data(0.75f), FIELD(texture.scale_v), 0.75},
    {0x4A, float_data(-2.0f), FIELD(texture.offset_u), -2.0},
    {0x4B, float_data(6.0f), FIELD(texture.offset_v), 6.0},
    {0x4C, 0xFF0123, FIELD(viewport.offset_x), 0x123 / 16.0},
    {0x4D, 0x008000, FIELD(viewport.offset_y), 2048.0},
    {0x51, 0xFFFFFF, FIELD(lighting.reverse_normals), 1},
    {0x53, 0xFFFFFF, FIELD(lighting.material_update), 7},
    {0x54, 0x123456, FIELD(lighting.emissive), 0x123456},
    {0x55, 0x112233, FIELD(material_color), 0xFF112233u},
    {0x56, 0x654321, FIELD(lighting.diffuse), 0x654321},
    {0x57, 0xABCDEF, FIELD(lighting.specular), 0xABCDEF},
    {0x58, 0x001280, FIELD(material_color), 0x80FFFFFFu},
    {0x5B, float_data(8.0f), FIELD(lighting.specular_power), 8.0},
    {0x5C, 0x102030, FIELD(lighting.ambient_color), 0x102030},
    {0x5D, 0x001234, FIELD(lighting.ambient_alpha), 0x34},
    {0x5E, 0x000003, FIELD(lighting.light_mode), 1},
    {0x60, 0x000302, FIELD(lighting.lights[1].type), 2},
    {0x60, 0x000302, FIELD(lighting.lights[1].kind), 3},
    {0x67, float_data(5.0f), FIELD(lighting.lights[1].position[1]), 5.0},
    {0x7A, float_data(-3.0f), FIELD(lighting.lights[3].direction[2]), -3.0},
    {0x7E, float_data(0.5f), FIELD(lighting.lights[1].attenuation[0]), 0.5},
    {0x86, float_data(0.125f), FIELD(lighting.lights[3].attenuation[2]), 0.125},
    {0x88, float_data(12.0f), FIELD(lighting.lights[1].spot_exponent), 12.0},
    {0x8E, float_data(0.75f), FIELD(lighting.lights[3].spot_cutoff), 0.75},
    {0x8F, 0x0000FF, FIELD(lighting.lights[0].ambient), 0xFF},
    {0x93, 0x00FF00, FIELD(lighting.lights[1].diffuse), 0xFF00},
    {0x9A, 0xFF0000, FIELD(lighting.lights[3].specular), 0xFF0000},
    {0x9B, 0xFFFFFF, FIELD(cull_clockwise), 1},
    {0x9D, 0x0801E0, FIELD(target_stride), 480},
    {0x9F, 0x000200, FIELD(depth_stride), 512},
    {0xA8, 0x0A0100, FIELD(texture.buffer_width), 256},
    {0xAB, 0x000040, FIELD(texture.levels[2].buffer_width), 64},
    {0xB8, 0x000908, FIELD(texture.width), 256},
    {0xB8, 0x000908, FIELD(texture.height), 512},
    {0xBF, 0x000203, FIELD(texture.levels[6].width), 8},
    {0xBF, 0x000203, FIELD(texture.levels[6].height), 4},
    {0xC0, 0x000302, FIELD(texture_map_mode), 2},
    {0xC0, 0x000302, FIELD(texture_map_source), 3},
    {0xC1, 0x000201, FIELD(shade_light_s), 1},
    {0xC1, 0x000201, FIELD(shade_light_t), 2},
    {0xC2, 0x050001, FIELD(texture.swizzled), 1},
    {0xC2, 0x050001, FIELD(texture.level_count), 6},
    {0xC3, 0x00001F, FIELD(texture.format), 15},
    {0xC5, 0x1FFF7F, FIELD(texture.clut_word), 0xC51FFF7Fu},
    {0xC5, 0x1FFF7F, FIELD(texture.clut_format), 3},
    {0xC5, 0x1FFF7F, FIELD(texture.clut_shift), 0x1F},
    {0xC5, 0x1FFF7F, FIELD(texture.clut_mask), 0xFF},
    {0xC5, 0x1FFF7F, FIELD(texture.clut_offset), 0x1F},
    {0xC6, 0x000107, FIELD(texture.min_filter), 7},
    {0xC6, 0x000107, FIELD(texture.mag_filter), 1},
    {0xC7, 0x000100, FIELD(texture.clamp_s), 0},
    {0xC7, 0x000100, FIELD(texture.clamp_t), 1},
    {0xC8, 0xFE0002, FIELD(texture.level_mode), 2},
    {0xC8, 0xFE0002, FIELD(texture.level_bias), -2},
    {0xC9, 0x000104, FIELD(texture.function), 4},
    {0xC9, 0x000104, FIELD(texture.use_alpha), 1},
    {0xC9, 0x010104, FIELD(texture.color_doubling), 1},
    {0xC9, 0x000104, FIELD(texture.color_doubling), 0},
    {0xCA, 0x123456, FIELD(texture.env_color), 0x123456},
    {0xCD, float_data(100.0f), FIELD(fog.end), 100.0},
    {0xCE, float_data(0.5f), FIELD(fog.scale), 0.5},
    {0xCF, 0x808080, FIELD(fog.color), 0x808080},
    {0xD0, float_data(1.5f), FIELD(texture.lod_slope), 1.5},
    {0xD2, 0x000007, FIELD(target_format), 3},
    {0xD3, 0x000701, FIELD(clear_mode), 1},
    {0xD3, 0x000701, FIELD(clear_flags), 7},
    {0xD4, (50u << 10) | 100u, FIELD(viewport.scissor_x1), 100},
    {0xD4, (50u << 10) | 100u, FIELD(viewport.scissor_y1), 50},
    {0xD5, (200u << 10) | 300u, FIELD(viewport.scissor_x2), 300},
    {0xD5, (200u << 10) | 300u, FIELD(viewport.scissor_y2), 200},
    {0xD6, 0xFF1234, FIELD(depth.min_z), 0x1234},
    {0xD7, 0x00ABCD, FIELD(depth.max_z), 0xABCD},
    {0xD8, 0x000007, FIELD(color_test.function), 3},
    {0xD9, 0x112233, FIELD(color_test.reference), 0x112233},
    {0xDA, 0x00FF00, FIELD(color_test.mask), 0x00FF00},
    {0xDB, 0x563407, FIELD(alpha_test.function), 7},
    {0xDB, 0x563407, FIELD(alpha_test.reference), 0x34},
    {0xDB, 0x563407, FIELD(alpha_test.mask), 0x56},
    {0xDC, 0x7F8005, FIELD(stencil.function), 5},
    {0xDC, 0x7F8005, FIELD(stencil.reference), 0x80},
    {0xDC, 0x7F8005, FIELD(stencil.mask), 0x7F},
    {0xDD, 0x050403, FIELD(stencil.fail), 3},
    {0xDD, 0x050403, FIELD(stencil.depth_fail), 4},
    {0xDD, 0x050403, FIELD(stencil.depth_pass), 5},
    {0xDE, 0x0000FF, FIELD(depth.function), 7},
    {0xDF, 0x000A98, FIELD(blend.source), 8},
    {0xDF, 0x000A98, FIELD(blend.destination), 9},
    {0xDF, 0x000A98, FIELD(blend.equation), 10},
    {0xE0, 0x112233, FIELD(blend.fixed_a), 0x112233},
    {0xE1, 0x445566, FIELD(blend.fixed_b), 0x445566},
    {0xE5, 0xAB1234, FIELD(dither.rows[3]), 0x1234},
    {0xE7, 0x000001, FIELD(depth.write_enabled), 0},
    {0xE7, 0x000002, FIELD(depth.write_enabled), 1},
    {0xE8, 0xFFFFFF, FIELD(color_mask), 0xFFFFFF},
    {0xE9, 0x00ABCD, FIELD(alpha_mask), 0xCD},
};

#undef FIELD

}  // namespace

TEST_F(StateFixture, EachCommandDecodesItsDataIntoItsField) {
    for (const Row& row : kRows) {
        // A shared state would let rows affect each other. Row 0x58 expects 0x80FFFFFF, the new
        // alpha over the default white, but would find the colour 0x112233 left behind by row
        // 0x55.
        GeState fresh;
        fresh.handle_command(memory, row.command, row.data);
        DrawCall d;
        // The field is read from the DrawCall and not from the state, so a row fails if either the
        // decoding or the copy into the draw is wrong.
        fresh.fill_draw_state(d);
        EXPECT_EQ(row.get(d), row.expected) << "command 0x" << std::hex << row.command << " data 0x" << row.data
                                            << " field " << row.field;
        // The register keeps the full 24 bits as sent, including those the decoded field drops.
        EXPECT_EQ(fresh.regs[row.command], row.data) << "command 0x" << std::hex << row.command;
    }
}

TEST_F(StateFixture, NewStateHasTheHardwareDefaults) {
    DrawCall d;
    // These four fields are spoiled first. DrawCall may have initial values of its own, and only a
    // real write by fill_draw_state can bring the expected ones back.
    d.target_stride = 0;
    d.depth.max_z = 0;
    d.material_color = 0;
    d.lighting.lights[2].attenuation[0] = 0.0f;
    ge.fill_draw_state(d);
    EXPECT_EQ(d.target_stride, 512u);
    EXPECT_EQ(d.depth_stride, 512u);
    EXPECT_EQ(d.texture.scale_u, 1.0f);
    EXPECT_EQ(d.texture.level_count, 1u);
    // The palette word carries its command number in the top byte, so data 0 reads as 0xC5000000
    // and not as 0.
    EXPECT_EQ(d.texture.clut_word, 0xC5000000u);
    EXPECT_EQ(d.depth.write_enabled, 1);
    EXPECT_EQ(d.depth.max_z, 0xFFFF);
    EXPECT_EQ(d.alpha_test.mask, 0xFFu);
    EXPECT_EQ(d.stencil.mask, 0xFFu);
    EXPECT_EQ(d.color_test.mask, 0xFFFFFFu);
    // The corner is the last pixel and not the size: 479 and 271 close a 480 by 272 area counted
    // from 0.
    EXPECT_EQ(d.viewport.scissor_x2, 479u);
    EXPECT_EQ(d.viewport.scissor_y2, 271u);
    EXPECT_EQ(d.material_color, 0xFFFFFFFFu);
    EXPECT_EQ(d.lighting.specular_power, 1.0f);
    EXPECT_EQ(d.lighting.ambient_alpha, 0xFFu);
    EXPECT_EQ(d.lighting.lights[2].attenuation[0], 1.0f);
    // Both counters begin at 1, so the first command that advances one of them takes it to 2.
    EXPECT_EQ(d.lighting_generation, 1u);
    EXPECT_EQ(d.material_generation, 1u);
}

// Two commands build one address: the first carries the low 24 bits, the second has the high byte
// in bits 16-23 and the stride in its low bits. A high byte of 0 is replaced by 0x04, the start of
// VRAM.
TEST_F(StateFixture, BufferAddressesJoinLowHalfAndHighByteWithZeroMeaningVram) {
    // No high byte has been sent yet, so the address already falls in VRAM.
    command(0x9C, 0x088000);
    EXPECT_EQ(ge.target_address, 0x04088000u);
    // 0x080200 splits into high byte 0x08 and stride 0x200 = 512. The low part sent earlier is
    // kept.
    command(0x9D, 0x080200);
    EXPECT_EQ(ge.target_address, 0x08088000u);
    EXPECT_EQ(ge.target_stride, 512u);
    command(0x9C, 0x001000);  // keeps the high byte
    EXPECT_EQ(ge.target_address, 0x08001000u);
    command(0x9D, 0x000200);  // high byte 0 again: back in VRAM
    EXPECT_EQ(ge.target_address, 0x04001000u);

    command(0x9E, 0x110000);
    command(0x9F, 0x090000);
    EXPECT_EQ(ge.depth_address, 0x09110000u);
    command(0xA0, 0x123450);
    EXPECT_EQ(ge.texture.address, 0x04123450u);
    command(0xA8, 0x090080);
    EXPECT_EQ(ge.texture.address, 0x09123450u);
    // The levels array leaves out level 0, whose fields sit in texture itself. The fourth address
    // register, 0xA3, therefore lands in levels[2], and so does its partner 0xAB.
    command(0xA3, 0x000100);
    command(0xAB, 0x080040);
    EXPECT_EQ(ge.texture.levels[2].address, 0x08000100u);
    // Here the high byte comes before the low part, so the join must work in either order.
    command(0xB1, 0x090000);
    command(0xB0, 0x00ABC0);
    EXPECT_EQ(ge.texture.clut_address, 0x0900ABC0u);
}

// The base supplies bits 24-27, the offset is shifted left by 8, and the command's own 24 bits are
// added: 0x08000000 + 0x10000 + 0x123456 = 0x08133456. Base and offset are sent before the
// addresses that use them.
TEST_F(StateFixture, VertexAndIndexAddressesUseBaseAndOffset) {
    command(0x10, 0x0A0000);
    EXPECT_EQ(ge.base, 0x0A000000u);
    command(0x10, 0xF80000);  // only bits 16-19 count
    EXPECT_EQ(ge.base, 0x08000000u);
    command(0x13, 0x000100);
    EXPECT_EQ(ge.offset, 0x10000u);
    command(0x01, 0x123456);
    EXPECT_EQ(ge.vertex_address, 0x08133456u);
    command(0x02, 0x000010);
    EXPECT_EQ(ge.index_address, 0x08010010u);
}

TEST_F(StateFixture, MatrixUploadsFollowTheCursorAndDropDataPastTheEnd) {
    command(0x3A, 0);
    // A world matrix takes 12 values. The 13th and 14th must be dropped and not spill into the
    // bottom row or a neighbouring matrix.
    for (int i = 1; i <= 14; ++i)
        command(0x3B, float_data(static_cast<float>(i)));
    // Column-major: value k+1 at column k/3, row k%3; row 3 is 0, 0, 0, 1.
    const float expected_world[16] = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 1};
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(ge.world[i], expected_world[i]) << i;
    // The cursor goes on counting the dropped values, so it ends at 14 and does not stop at 12 or
    // wrap.
    EXPECT_EQ(ge.world_index, 14u);

    command(0x3A, 3);  // the fourth value: column 1, row 0
    command(0x3B, float_data(-7.0f));
    EXPECT_EQ(ge.world[4], -7.0f);

    command(0x3C, 0);
    command(0x3D, float_data(2.0f));
    EXPECT_EQ(ge.view[0], 2.0f);
    // No upload carries the bottom row, so this 1 has to come from the state itself.
    EXPECT_EQ(ge.view[15], 1.0f);
    // Cursor 11 is the last value of a 12-value matrix: column 11 / 3 = 3, row 11 % 3 = 2, stored
    // at 3 * 4 + 2 = 14.
    command(0x40, 11);
    command(0x41, float_data(9.0f));
    EXPECT_EQ(ge.texture_matrix[14], 9.0f);

    // Projection is the full 4 by 4 matrix, so values go in one to one with no implied row. The
    // 17th is past the end and is dropped.
    command(0x3E, 0);
    for (int i = 1; i <= 17; ++i)
        command(0x3F, float_data(static_cast<float>(i)));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(ge.projection[i], static_cast<float>(i + 1));

    // The bones stay a flat run of 96 floats and are not widened to 4 by 4. Starting at 94, two
    // values fit, the third is dropped, and the cursor still reaches 97.
    command(0x2A, 0xFFFF5E);  // bits 0-6: 94
    for (int i = 0; i < 3; ++i)
        command(0x2B, float_data(static_cast<float>(i + 1)));
    EXPECT_EQ(ge.bones[94], 1.0f);
    EXPECT_EQ(ge.bones[95], 2.0f);
    EXPECT_EQ(ge.bone_index, 97u);
}

// 0x40 loads 64 * 32 = 2048 bytes and 0x3F loads 63 * 32 = 2016. The two counts above 0x40 tried
// here, 0x41 and 0x80, each load a single block.
TEST_F(StateFixture, PaletteLoadsCountBlocksOfThirtyTwoBytes) {
    struct {
        uint32_t data;
        uint32_t loaded;
        uint32_t max;
    } cases[] = {{0x40, 2048, 2048}, {0x41, 32, 2048}, {0x80, 32, 2048}, {0x3F, 2016, 2048}};
    // The cases share one ge and their order matters: the 2048 maximum after the first load must
    // survive the smaller loads that follow.
    for (const auto& c : cases) {
        command(0xC4, c.data);
        EXPECT_EQ(ge.texture.clut_loaded_bytes, c.loaded) << std::hex << c.data;
        EXPECT_EQ(ge.texture.clut_max_bytes, c.max) << std::hex << c.data;
    }
}

// Both counters are checked after each command, so a command that moves the wrong one, or both,
// fails. The fog registers 0xCD to 0xCF count as light commands, and the light mode 0x5E counts as
// a material one.
TEST_F(StateFixture, GenerationsAdvanceOnLightAndMaterialCommandsOnly) {
    const uint32_t light_commands[] = {0x18, 0x1B, 0x5C, 0x5D, 0x5F, 0x62, 0x63, 0x9A, 0xCD, 0xCE, 0xCF};
    const uint32_t material_commands[] = {0x51, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x5B, 0x5E};
    const uint32_t neither[] = {0x17, 0x1C, 0x12, 0x9B, 0xD0, 0x59};
    for (uint32_t c : light_commands) {
        // Taken again on every pass, since the command before has already advanced a counter.
        const auto l = ge.lighting_generation, m = ge.material_generation;
        command(c, 1);
        EXPECT_EQ(ge.lighting_generation, l + 1) << std::hex << c;
        EXPECT_EQ(ge.material_generation, m) << std::hex << c;
    }
    for (uint32_t c : material_commands) {
        const auto l = ge.lighting_generation, m = ge.material_generation;
        command(c, 1);
        EXPECT_EQ(ge.lighting_generation, l) << std::hex << c;
        EXPECT_EQ(ge.material_generation, m + 1) << std::hex << c;
    }
    for (uint32_t c : neither) {
        // The lighting enable 0x17 is in this group: switching lighting on or off changes neither
        // counter.
        const auto l = ge.lighting_generation, m = ge.material_generation;
        command(c, 1);
        EXPECT_EQ(ge.lighting_generation, l) << std::hex << c;
        EXPECT_EQ(ge.material_generation, m) << std::hex << c;
    }
}

TEST_F(StateFixture, BlockTransferRecordComesFromTheTransferRegisters) {
    command(0xB2, 0x100000);
    command(0xB3, 0x040200);  // source high byte 0x04, stride 512
    command(0xB4, 0x200040);
    command(0xB5, 0x0901E0);  // destination high byte 0x09, stride 480
    // Positions pack x in the low 10 bits and y in the bits from 10 up.
    command(0xEB, (7u << 10) | 5u);
    command(0xEC, (9u << 10) | 3u);
    // Sizes are sent less one: 31 and 15 mean 32 by 16 pixels.
    command(0xEE, (15u << 10) | 31u);
    // Only this command produces a record; the registers before it just hold values. Bit 0 of its
    // data picks 4 bytes per pixel when set and 2 when clear.
    command(0xEA, 1);
    // ASSERT and not EXPECT, because indexing an empty vector on the next line would be undefined.
    ASSERT_EQ(transfers.size(), 1u);
    // This reference must not be used after the next 0xEA, since the sink's push_back may move the
    // vector's storage.
    const auto& t = transfers[0];
    EXPECT_EQ(t.source_address, 0x04100000u);
    EXPECT_EQ(t.source_stride, 512u);
    EXPECT_EQ(t.source_x, 5u);
    EXPECT_EQ(t.source_y, 7u);
    EXPECT_EQ(t.dest_address, 0x09200040u);
    EXPECT_EQ(t.dest_stride, 480u);
    EXPECT_EQ(t.dest_x, 3u);
    EXPECT_EQ(t.dest_y, 9u);
    EXPECT_EQ(t.width, 32u);
    EXPECT_EQ(t.height, 16u);
    EXPECT_EQ(t.bytes_per_pixel, 4u);

    command(0xEE, 0);
    // Size data 0 gives the smallest transfer, 1 by 1. 0xFFFFFE has bit 0 clear, so the other set
    // bits must not affect the pixel size.
    command(0xEA, 0xFFFFFE);
    ASSERT_EQ(transfers.size(), 2u);
    EXPECT_EQ(transfers[1].width, 1u);
    EXPECT_EQ(transfers[1].height, 1u);
    EXPECT_EQ(transfers[1].bytes_per_pixel, 2u);
    // The transfer registers themselves change no state and are not ignored.
    testing::internal::CaptureStdout();
    GeState::report_ignored_commands();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(StateFixture, IgnoredCommandsAreCountedKeptInRegistersAndReportedExactly) {
    // GetCapturedStdout also ends the capture, so each check of the report needs its own
    // CaptureStdout before it.
    testing::internal::CaptureStdout();
    GeState::report_ignored_commands();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing when empty

    command(0x2C, 0x000005);  // a morph weight: ignored, yet stored
    EXPECT_EQ(ge.regs[0x2C], 5u);
    command(0xCC, 0x000001);
    command(0xCC, 0x000002);
    command(0x36, 0x000404);  // patch division: kept for patches
    EXPECT_EQ(ge.regs[0x36], 0x404u);
    // 0xE11 does not fit the 8-bit command field of a list word, so it is handed to the tally
    // directly.
    GeState::trace_unhandled(0xE11, 0x110000);
    testing::internal::CaptureStdout();
    GeState::report_ignored_commands();
    // Lines are ordered by code and not by arrival: 0x36 was sent after 0xcc but prints before it.
    // The heading counts codes, so five events make 4 distinct, and first= keeps the earliest
    // data, 0x1 and not 0x2 for 0xcc.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "GE commands ignored: 4 distinct\n"
              "  0x2c x1 first=0x5\n"
              "  0x36 x1 first=0x404\n"
              "  0xcc x2 first=0x1\n"
              "  0xe11 x1 first=0x110000\n");
}

TEST_F(StateFixture, EveryUnlistedCommandIsIgnoredAndEveryListedOneIsNot) {
    const uint32_t ignored[] = {0x03, 0x07, 0x0D, 0x11, 0x15, 0x16, 0x25, 0x26, 0x28, 0x29, 0x2C, 0x39,
                                0x4E, 0x50, 0x52, 0x59, 0x5A, 0xB6, 0xB7, 0xCC, 0xD1, 0xE6, 0xED,
                                0xEF, 0xFF};
    for (uint32_t c : ignored)
        command(c, 0);
    const uint32_t handled[] = {0x00, 0x01, 0x10, 0x13, 0x2A, 0x4D, 0x51, 0x9B, 0xB5, 0xCA, 0xCB, 0xEE, 0xE9};
    for (uint32_t c : handled)
        command(c, 0);
    testing::internal::CaptureStdout();
    GeState::report_ignored_commands();
    const std::string report = testing::internal::GetCapturedStdout();
    // Only the heading is compared. The 25 is the length of the ignored array and must change with
    // it; a handled command that reached the tally would raise it.
    EXPECT_EQ(report.substr(0, report.find('\n')), "GE commands ignored: 25 distinct");
}

// The copy table is reached through free functions and outlives a test, so it is reset by hand and
// needs no fixture.
TEST(VramCopyTable, KeepsOneEntryPerDestinationAndAtMostSixtyFour) {
    using halvard::gpu::find_vram_copy;
    using halvard::gpu::note_vram_copy;
    halvard::gpu::reset_vram_copies_for_tests();
    uint32_t source = 0, destination = 0;
    EXPECT_FALSE(find_vram_copy(0x08000000, source, destination));
    // A failed lookup leaves the output at the 0 it was given.
    EXPECT_EQ(source, 0u);

    // The arguments are destination, source and length. With the top bits cleared, this is a copy
    // from 0x04000000 to 0x08000000.
    note_vram_copy(0x48000000, 0x44000000, 0x100);  // segment bits cleared
    note_vram_copy(0x08000000, 0x04100000, 0x80);   // same destination: replaces
    // The lookup address is stripped in the same way, to 0x08000010, which is 16 bytes into the
    // copy. The results are the starts of the copy, not the matching address inside it.
    ASSERT_TRUE(find_vram_copy(0x88000010, source, destination));
    EXPECT_EQ(source, 0x04100000u);
    EXPECT_EQ(destination, 0x08000000u);
    // 0x80 is the first byte past the new end. The replaced entry, 0x100 long, would still have
    // matched.
    EXPECT_FALSE(find_vram_copy(0x08000080, source, destination));  // the shorter length now

    // A newer overlapping copy wins.
    note_vram_copy(0x07FFFFF0, 0x04200000, 0x40);
    // The new copy runs from 0x07FFFFF0 to 0x08000030, so both entries cover this address.
    ASSERT_TRUE(find_vram_copy(0x08000000, source, destination));
    EXPECT_EQ(source, 0x04200000u);

    halvard::gpu::reset_vram_copies_for_tests();
    // The destinations are 0x1000 apart and only 0x10 long, so none overlap or replace another.
    // The 65th copy exceeds the limit of 64 and pushes out i = 0.
    for (uint32_t i = 0; i < 65; ++i)
        note_vram_copy(0x08000000 + i * 0x1000, 0x04000000 + i, 0x10);
    EXPECT_FALSE(find_vram_copy(0x08000000, source, destination));  // the oldest went
    EXPECT_TRUE(find_vram_copy(0x08001000, source, destination));
    // The newest entry, i = 64: 64 * 0x1000 = 0x40000.
    EXPECT_TRUE(find_vram_copy(0x08040000, source, destination));
}
