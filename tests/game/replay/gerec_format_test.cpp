// The byte form of draws and transfers, what the reader refuses, and how records
// change replay targets.

#include <gtest/gtest.h>

#include <cstring>

#include "game/replay/gerec_format.h"
#include "game/replay/replay_target.h"
#include "paint_backend.h"

namespace replay_test {
namespace {

using halvard::gpu::DrawCall;
using skelda::gerec::ByteWriter;
using skelda::gerec::PayloadReader;
using skelda::gerec::RecordedDraw;
using skelda::replay::apply_record;
using skelda::replay::BadFile;
using skelda::replay::RecordView;
using skelda::replay::ReplayTarget;
using skelda::replay::Targets;

// A draw whose every field holds a value of its own, so a field read into another's
// place shows.
DrawCall distinct_draw(std::vector<uint8_t>& raw, std::vector<float>& bones) {
    // The draw only points at its raw vertices and bone matrices. They live in the caller's two
    // vectors, which must outlive the draw and must not be resized while it is in use.
    DrawCall d;
    // Both lambdas draw on one counter, so no number is handed out twice; the added half also
    // marks a float apart from an integer. The counter stays far below 65536, so the 16-bit casts
    // lose nothing.
    uint32_t n = 1;
    auto next = [&] { return n++; };
    auto nextf = [&] { return static_cast<float>(n++) + 0.5f; };
    d.primitive = 3;
    for (int i = 0; i < 3; ++i) {
        halvard::gpu::Vertex v;
        for (float* f : {&v.x, &v.y, &v.z, &v.w, &v.nx, &v.ny, &v.nz, &v.u, &v.v}) *f = nextf();
        v.color = next();
        d.vertices.push_back(v);
    }
    // Indices must stay below the three vertices, or read_draw refuses the draw.
    d.indices = {0, 2, 1, 2};
    d.through = 1;
    auto& t = d.texture;
    t.enabled = 1;
    for (uint32_t* v : {&t.address, &t.buffer_width, &t.clut_address, &t.clut_format, &t.clut_shift, &t.clut_mask,
                        &t.clut_offset, &t.clut_word, &t.clut_loaded_bytes, &t.clut_max_bytes, &t.function,
                        &t.min_filter, &t.mag_filter, &t.clamp_s, &t.clamp_t, &t.level_mode})
        *v = next();
    t.width = static_cast<uint16_t>(next());
    t.height = static_cast<uint16_t>(next());
    t.format = 5;
    t.swizzled = 1;
    t.use_alpha = 1;
    t.color_doubling = 1;
    t.env_color = 0x00A1B2C3u;
    for (float* v : {&t.scale_u, &t.scale_v, &t.offset_u, &t.offset_v, &t.lod_slope}) *v = nextf();
    // Set by hand and not from the counter, because the reader refuses 0 and 9 levels.
    t.level_count = 7;
    for (auto& level : t.levels) {
        level.address = next();
        level.buffer_width = next();
        level.width = static_cast<uint16_t>(next());
        level.height = static_cast<uint16_t>(next());
    }
    t.level_bias = -3;
    for (uint32_t* v : {&d.target_address, &d.target_stride, &d.depth_address, &d.depth_stride, &d.blend.source,
                        &d.blend.destination, &d.blend.equation, &d.blend.fixed_a, &d.blend.fixed_b, &d.depth.function,
                        &d.alpha_test.function, &d.alpha_test.reference, &d.alpha_test.mask, &d.viewport.scissor_x1,
                        &d.viewport.scissor_y1, &d.viewport.scissor_x2, &d.viewport.scissor_y2, &d.clear_flags,
                        &d.vertex_type, &d.vertex_address, &d.index_address, &d.vertex_count, &d.material_color,
                        &d.fog.color, &d.stencil.function, &d.stencil.reference, &d.stencil.mask, &d.stencil.fail,
                        &d.stencil.depth_fail, &d.stencil.depth_pass, &d.color_mask, &d.alpha_mask,
                        &d.texture_map_mode, &d.texture_map_source, &d.shade_light_s, &d.shade_light_t,
                        &d.color_test.function, &d.color_test.reference, &d.color_test.mask})
        *v = next();
    d.target_format = 3;
    d.blend.enabled = 1;
    d.depth.test_enabled = 1;
    d.depth.write_enabled = 0;
    d.depth.min_z = static_cast<uint16_t>(next());
    d.depth.max_z = static_cast<uint16_t>(next());
    d.alpha_test.enabled = 1;
    for (float* v : {&d.viewport.scale_x, &d.viewport.scale_y, &d.viewport.scale_z, &d.viewport.center_x,
                     &d.viewport.center_y, &d.viewport.center_z, &d.viewport.offset_x, &d.viewport.offset_y,
                     &d.fog.end, &d.fog.scale, &d.lighting.specular_power})
        *v = nextf();
    d.cull_enabled = 1;
    d.cull_clockwise = 1;
    d.clear_mode = 1;
    d.lighting_enabled = 1;
    d.vertex_has_color = 1;
    auto& l = d.lighting;
    for (uint32_t* v : {&l.material_update, &l.emissive, &l.diffuse, &l.specular, &l.ambient_color, &l.ambient_alpha,
                        &l.light_mode})
        *v = next();
    l.reverse_normals = 1;
    for (auto& light : l.lights) {
        light.enabled = 1;
        light.kind = next();
        light.type = next();
        for (float& v : light.position) v = nextf();
        for (float& v : light.direction) v = nextf();
        for (float& v : light.attenuation) v = nextf();
        light.spot_exponent = nextf();
        light.spot_cutoff = nextf();
        light.ambient = next();
        light.diffuse = next();
        light.specular = next();
    }
    d.fog.enabled = 1;
    // Shifted past bit 32, so a generation written or read as 32 bits would come back as 0.
    d.lighting_generation = uint64_t{next()} << 33;
    d.material_generation = uint64_t{next()} << 34;
    for (float* m : {d.world, d.view, d.projection, d.texture_matrix})
        for (int i = 0; i < 16; ++i) m[i] = nextf();
    // Sized before data() is taken, since growing a vector can move its storage. The 36 bytes are
    // 3 vertices of 12, the product the reader checks.
    raw.assign(3 * 12, 0);
    // The cast may wrap, but 36 consecutive values still differ from one another.
    for (auto& b : raw) b = static_cast<uint8_t>(next());
    d.raw_vertices = raw.data();
    d.raw_vertex_count = 3;
    d.raw_vertex_stride = 12;
    bones.resize(96);
    for (float& b : bones) b = nextf();
    d.bone_matrices = bones.data();
    d.stencil.enabled = 1;
    d.color_test.enabled = 1;
    d.dither.enabled = 1;
    for (uint32_t& row : d.dither.rows) row = next();
    d.clip_enabled = 1;
    return d;
}

std::vector<uint8_t> written(const DrawCall& d) {
    std::vector<uint8_t> out;
    skelda::gerec::write_draw(out, d);
    return out;
}

// An empty draw has a fixed size. Each vertex adds 40 bytes (nine floats and a colour) and each
// index 2, so two vertices and three indices add 80 + 6.
TEST(GerecFormat, DrawPayloadSizes) {
    DrawCall d;
    EXPECT_EQ(written(d).size(), 1011u);
    d.vertices.resize(2);
    d.indices = {0, 1, 1};
    EXPECT_EQ(written(d).size(), 1011u + 80 + 6);
}

TEST(GerecFormat, EveryFieldRoundTrips) {
    std::vector<uint8_t> raw;
    std::vector<float> bones;
    const DrawCall d = distinct_draw(raw, bones);
    const std::vector<uint8_t> bytes = written(d);
    // 1011 + 120 for the vertices + 8 for the indices + 36 raw bytes + 384 for the bones = 1559.
    EXPECT_EQ(bytes.size(), 1011u + 3 * 40 + 4 * 2 + raw.size() + 96 * 4);
    PayloadReader reader(bytes.data(), bytes.size());
    RecordedDraw back;
    skelda::gerec::read_draw(reader, back);
    ASSERT_FALSE(reader.failed());
    EXPECT_EQ(reader.remaining(), 0u);
    // The same bytes again mean every field came back in its own place.
    EXPECT_EQ(written(back.draw), bytes);
    // Comparing bytes cannot show a field that writer and reader both pass over, so a few are also
    // compared with the original draw.
    EXPECT_EQ(back.draw.lighting.lights[3].kind, d.lighting.lights[3].kind);
    EXPECT_EQ(back.draw.lighting.lights[3].type, d.lighting.lights[3].type);
    ASSERT_NE(back.draw.raw_vertices, nullptr);
    EXPECT_EQ(std::memcmp(back.draw.raw_vertices, raw.data(), raw.size()), 0);
    EXPECT_EQ(back.draw.bone_matrices[95], bones[95]);
}

TEST(GerecFormat, ShortPayloadsReadWithTheDefaults) {
    std::vector<uint8_t> raw;
    std::vector<float> bones;
    DrawCall d = distinct_draw(raw, bones);
    d.raw_vertices = nullptr;
    d.raw_vertex_count = 0;
    d.bone_matrices = nullptr;
    const std::vector<uint8_t> bytes = written(d);
    struct Case {
        // Counted from the end of the payload. The last 5 bytes are the environment colour (4) and
        // colour doubling (1). The 31 before them hold the colour test (13), dither (17) and clip
        // flag (1), which makes 36; another 100 for the levels make 136.
        size_t short_by;
        uint32_t level_count;
        bool colour_test;  // the recording still holds the colour-test block
    };
    // Ending before the texture environment colour, before the colour test, before the levels.
    for (const Case c : {Case{5, 7, true}, Case{36, 7, false}, Case{136, 1, false}}) {
        // The buffer stays whole; only the length given to the reader shrinks.
        PayloadReader reader(bytes.data(), bytes.size() - c.short_by);
        RecordedDraw back;
        skelda::gerec::read_draw(reader, back);
        // A payload that ends at one of these block borders is accepted, and the fields past its
        // end take their defaults.
        ASSERT_FALSE(reader.failed()) << c.short_by;
        EXPECT_EQ(back.draw.texture.level_count, c.level_count) << c.short_by;
        EXPECT_EQ(back.draw.texture.env_color, 0u) << c.short_by;
        EXPECT_EQ(back.draw.texture.color_doubling, 0) << c.short_by;
        if (c.colour_test) {
            EXPECT_EQ(back.draw.color_test.mask, d.color_test.mask);
            EXPECT_EQ(back.draw.clip_enabled, d.clip_enabled);
            continue;
        }
        EXPECT_EQ(back.draw.color_test.enabled, 0);
        // Unlike its neighbours the mask does not default to 0: all 24 colour bits are set.
        EXPECT_EQ(back.draw.color_test.mask, 0xFFFFFFu);
        EXPECT_EQ(back.draw.clip_enabled, 0);
        EXPECT_EQ(back.draw.dither.enabled, 0);
    }
}

// Draws that parse field by field but that no front end makes, and which backends rely on never meeting.
TEST(GerecFormat, DrawsBreakingTheFrontEndsRulesAreRefused) {
    struct Case {
        const char* what;
        // A change may edit the draw and leave the bytes empty, in which case the loop writes
        // them. To break the bytes themselves it writes the draw first and then patches the
        // result.
        void (*change)(DrawCall&, std::vector<uint8_t>&);
        size_t cut;
    };
    // Static, so the lambdas can use it without a capture; with one they would not convert to the
    // function pointer in Case.
    static std::vector<uint8_t> raw(24);
    const Case cases[] = {
        {"an index past the vertices", [](DrawCall& d, std::vector<uint8_t>&) { d.indices = {0, 3}; }, 0},
        {"an index with only raw vertices past them",
         [](DrawCall& d, std::vector<uint8_t>&) {
             // With no decoded vertices the raw count sets the limit, so with 2 raw vertices index
             // 2 is one too far.
             d.vertices.clear();
             d.raw_vertices = raw.data();
             d.raw_vertex_count = 2;
             d.raw_vertex_stride = 12;
             d.indices = {1, 2};
         },
         0},
        {"no levels", [](DrawCall& d, std::vector<uint8_t>&) { d.texture.level_count = 0; }, 0},
        {"nine levels", [](DrawCall& d, std::vector<uint8_t>&) { d.texture.level_count = 9; }, 0},
        {"1000 vertices claimed, 10 held", [](DrawCall& d, std::vector<uint8_t>& b) {
             d.vertices.resize(10);
             b = written(d);
             // The count follows the one-byte primitive, low byte first: E8 03 is 0x03E8 = 1000.
             // Its upper two bytes are already 0.
             b[1] = 0xE8;  // vertex count 1000
             b[2] = 0x03;
         }, 0},
        {"raw bytes that are not count x stride", [](DrawCall& d, std::vector<uint8_t>& b) {
             d.raw_vertices = raw.data();
             d.raw_vertex_count = 2;
             d.raw_vertex_stride = 12;
             b = written(d);
             // vertex count, stride and byte count come right after the four matrices
             const size_t at = 1 + 4 + 3 * 40 + 4 + 1 + 84 + 20 + 21 + 10 + 13 + 48 + 3 + 24 + 2 + 293 + 13 + 16 + 256;
             // The offset adds up to 933 and is right only for this draw, with three vertices and
             // no indices; a change to the layout before the raw data moves it. The patched byte
             // is the low byte of the raw vertex count.
             b[at] = 3;  // 3 x 12 is not the 24 bytes held
         }, 0},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh draw with three vertices, so one change cannot leak into
        // the next.
        DrawCall d;
        d.vertices.resize(3);
        std::vector<uint8_t> bytes;
        c.change(d, bytes);
        if (bytes.empty()) bytes = written(d);
        PayloadReader reader(bytes.data(), bytes.size() - c.cut);
        RecordedDraw back;
        skelda::gerec::read_draw(reader, back);
        EXPECT_TRUE(reader.failed()) << c.what;
    }
}

TEST(GerecFormat, KindNamesAndTextureSizes) {
    EXPECT_EQ(skelda::gerec::kind_name(1), "Begin");
    EXPECT_EQ(skelda::gerec::kind_name(11), "FrameEnd");
    EXPECT_EQ(skelda::gerec::kind_name(13), "Resolution");
    // Kinds run from 1 to 13; the numbers on either side get "?" and no failure.
    EXPECT_EQ(skelda::gerec::kind_name(14), "?");
    EXPECT_EQ(skelda::gerec::kind_name(0), "?");
    struct Case {
        uint8_t format;
        uint32_t w, h, bw;
        uint64_t bytes;
    };
    // A row is as long as the larger of width and buffer width: format 3 takes 128 over 64, format
    // 7 takes 64 over 16. Format 4 packs two pixels a byte, 64 x 32 / 2 = 32 x 32. Format 10
    // counts 4 x 4 blocks of 16 bytes, and a width of 17 rounds up to 5 of them. Format 11 gives
    // 0.
    const Case cases[] = {
        {3, 64, 32, 128, 4 * 128 * 32}, {7, 64, 32, 16, 4 * 64 * 32}, {4, 64, 32, 64, 32 * 32},
        {5, 64, 32, 64, 64 * 32},       {0, 16, 8, 16, 2 * 16 * 8},   {1, 16, 8, 16, 256},
        {2, 16, 8, 16, 256},            {6, 16, 8, 16, 256},          {10, 17, 4, 17, 16 * 5},
        {11, 16, 16, 16, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(skelda::gerec::texture_level_bytes(c.format, c.w, c.h, c.bw), c.bytes) << int(c.format);
    // DXT1 16x16: ((32 + 6) & ~7) = 32 bytes a column of blocks, 4 columns.
    EXPECT_EQ(skelda::gerec::texture_level_bytes(8, 16, 16, 16), 128u);
    // The same 16 blocks at 16 bytes each, twice format 8.
    EXPECT_EQ(skelda::gerec::texture_level_bytes(9, 16, 16, 16), 256u);
}

// Gives each test one started target on the paint backend and turns a BadFile into its text, so
// that accepted and refused records are both checked with a string comparison.
class ApplyRecord : public ::testing::Test {
protected:
    ApplyRecord() {
        // Has to come before start_target, which asks for the backend by the name "paint".
        register_paint_backends();
        targets.push_back(std::make_unique<ReplayTarget>("t"));
        std::string error;
        EXPECT_TRUE(skelda::replay::start_target(*targets[0], "paint", 1, error)) << error;
    }
    ReplayTarget& target() { return *targets[0]; }
    // Applies one record, returning the refusal text or "".
    std::string apply(uint8_t kind, const std::vector<uint8_t>& payload, uint64_t index = 4) {
        // Only BadFile counts as a refusal; another exception passes through and fails the test.
        try {
            // The view borrows the payload for this call. The index matters only for the message:
            // the default 4 is the "record 4" in the expected texts.
            apply_record(index, RecordView{kind, payload.data(), static_cast<uint32_t>(payload.size())}, targets);
        } catch (const BadFile& bad) {
            return bad.what();
        }
        return "";
    }
    Targets targets;
};

TEST_F(ApplyRecord, MemoryAndWordsLandInGuestMemoryOrAreCountedOut) {
    std::vector<uint8_t> p;
    // The writer stays bound to p, so after each p.clear() the same w starts a new payload.
    ByteWriter w(p);
    // A Memory record is an address, a byte count and the bytes. They run from 1 to 16, so the
    // last, at offset 0x0F, must read 16.
    w.u32(0x08800000);
    w.u32(16);
    for (int i = 0; i < 16; ++i) w.u8(static_cast<uint8_t>(i + 1));
    EXPECT_EQ(apply(2, p), "");
    EXPECT_EQ(target().memory->load8(0x0880000F), 16);

    p.clear();
    w.u32(0x20000000);  // no guest memory there
    w.u32(16);
    for (int i = 0; i < 16; ++i) w.u8(0);
    EXPECT_EQ(apply(2, p), "");
    // An address outside guest memory is no error: the record is accepted and its 16 bytes are
    // added to the count.
    EXPECT_EQ(target().bytes_left_out, 16u);

    p.clear();
    // A Words record is an address, a step in bytes, a count and the words; a step of 256 puts
    // them 0x100 apart.
    w.u32(0x08900000);
    w.u32(256);
    w.u32(3);
    for (uint32_t v : {0x11111111u, 0x22222222u, 0x33333333u}) w.u32(v);
    EXPECT_EQ(apply(3, p), "");
    EXPECT_EQ(target().memory->load32(0x08900000), 0x11111111u);
    EXPECT_EQ(target().memory->load32(0x08900100), 0x22222222u);
    EXPECT_EQ(target().memory->load32(0x08900200), 0x33333333u);
}

TEST_F(ApplyRecord, PayloadsThatDoNotParseAreRefusedByName) {
    auto words = [](std::initializer_list<uint32_t> values) {
        std::vector<uint8_t> p;
        ByteWriter w(p);
        for (uint32_t v : values) w.u32(v);
        return p;
    };
    struct Case {
        uint8_t kind;
        std::vector<uint8_t> payload;
        const char* text;
    };
    // Counts that overflow 32 bits must not pass: 4 x 0x40000000 is 0 in 32 bits.
    const Case cases[] = {
        {2, words({0x08800000}), "record 4 (Memory): the bytes are cut short"},
        {2, words({0x08800000, 5, 0}), "record 4 (Memory): the bytes are cut short"},
        {3, words({0x08800000, 256, 0x40000000}), "record 4 (Words): the words are cut short"},
        {10, words({0x08800000, 0x40000000, 1}), "record 4 (Upload): the pixels are cut short"},
        {10, words({0x08800000, 2, 2, 0}), "record 4 (Upload): the pixels are cut short"},
        {6, words({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "record 4 (Transfer): the transfer does not parse"},
        // Sizes no GE register holds: no width, rows past 1024, three bytes a pixel, x past 10 bits.
        {6, words({0x08800000, 16, 0, 0, 0x08900000, 16, 0, 0, 0, 0xFFFFFFFF, 4}),
         "record 4 (Transfer): the transfer does not parse"},
        {6, words({0x08800000, 16, 0, 0, 0x08900000, 16, 0, 0, 4, 1025, 4}),
         "record 4 (Transfer): the transfer does not parse"},
        {6, words({0x08800000, 16, 0, 0, 0x08900000, 16, 0, 0, 4, 4, 3}),
         "record 4 (Transfer): the transfer does not parse"},
        {6, words({0x08800000, 16, 1024, 0, 0x08900000, 16, 0, 0, 4, 4, 4}),
         "record 4 (Transfer): the transfer does not parse"},
        {7, {1, 2, 3}, "record 4 (ReadBack): no address"},
        {9, words({1, 2, 3}), "record 4 (WriteBackDepth): the arguments do not parse"},
        {5, std::vector<uint8_t>(100), "record 4 (Draw): the draw does not parse"},
    };
    // The short ones miss by little: a Memory record claims 5 bytes and holds 4, an Upload of 2 x
    // 2 needs 16 and holds 4, a Transfer has 10 words where 11 are needed.
    for (const Case& c : cases) EXPECT_EQ(apply(c.kind, c.payload), c.text);
    // Refused records add nothing here; the count is for records that parse but point outside
    // guest memory.
    EXPECT_EQ(target().bytes_left_out, 0u);
}

TEST_F(ApplyRecord, ATransferCopiesTheRecordedSourceBeforeTheNextRecord) {
    // 4 x 2 pixels of 4 bytes from a 16-pixel-wide source at (1, 1) to a destination at (0, 0).
    halvard::gpu::BlockTransfer t{0x08800000, 16, 1, 1, 0x08900000, 8, 0, 0, 4, 2, 4};
    std::vector<uint8_t> p;
    skelda::gerec::write_transfer(p, t);
    EXPECT_EQ(apply(6, p), "");
    // The copy has not run yet: the recorded source may still follow, and copying now would take
    // whatever guest memory held before.
    EXPECT_TRUE(target().pending);
    std::vector<uint8_t> source;
    ByteWriter w(source);
    // Pixel (1, 1) of a 16-wide picture is pixel 17, so the area starts 68 bytes in. It covers one
    // full source row plus the 4 pixels of the last row, 80 bytes.
    const uint32_t start = 0x08800000 + 4 * (1 + 16);
    w.u32(start);
    w.u32(4 * (16 + 4));
    for (uint32_t i = 0; i < 16 + 4; ++i) w.u32(0xA0000000u + i);
    EXPECT_EQ(apply(2, source), "");  // the source area follows its transfer
    EXPECT_TRUE(target().pending);
    EXPECT_EQ(apply(4, {}), "");  // any other record completes the copy first
    EXPECT_FALSE(target().pending);
    // Words 0 and 3 are the ends of the first row. The second begins 16 source words on, which is
    // 0xA0000010, and lands 8 pixels of 4 bytes into the destination.
    EXPECT_EQ(target().memory->load32(0x08900000), 0xA0000000u);
    EXPECT_EQ(target().memory->load32(0x0890000C), 0xA0000003u);
    EXPECT_EQ(target().memory->load32(0x08900000 + 8 * 4), 0xA0000010u);

    // A source that leaves guest memory: the rows before it are copied, one transfer counted out.
    t = {0x09FFFFF0, 4, 0, 0, 0x08A00000, 4, 0, 0, 4, 3, 4};
    p.clear();
    skelda::gerec::write_transfer(p, t);
    // The first row fills 0x09FFFFF0 to 0x09FFFFFF exactly; the second would start at 0x0A000000,
    // outside guest memory. No Memory record follows this transfer, so the copy reads the word
    // stored here.
    target().memory->store32(0x09FFFFF0, 0x12345678);
    EXPECT_EQ(apply(6, p), "");
    EXPECT_EQ(apply(4, {}), "");
    // Counts the transfer once, though two of its three rows are missing.
    EXPECT_EQ(target().transfers_left_out, 1u);
    EXPECT_EQ(target().memory->load32(0x08A00000), 0x12345678u);
}

}  // namespace
}  // namespace replay_test
