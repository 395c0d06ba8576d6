// The sprite, 3D and vertex-space trace lines and the 3D statistics of a frame.

#include <gtest/gtest.h>

#include "kit/gpu/vulkan/draw_planner.h"
#include "kit/gpu/vulkan/draw_traces.h"

namespace {

using namespace halvard::gpu;

Vertex at(float x, float y, float u = 0, float v = 0, uint32_t colour = 0xFF000000u) {
    Vertex r;
    r.x = x, r.y = y, r.u = u, r.v = v, r.color = colour;
    return r;
}

void identity(float* m) {
    for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

TEST(DrawTraces, SpriteLines) {
    DrawCall sprites;
    sprites.primitive = 6;
    sprites.through = 1;
    sprites.texture.enabled = 1;
    sprites.texture.address = 0x4100000;
    sprites.texture.width = 64;
    sprites.texture.height = 32;
    sprites.texture.format = 3;
    sprites.texture.min_filter = 1;
    sprites.texture.clamp_t = 1;
    // Vertices pair up as opposite corners, 0 with 1 and 2 with 3. Only the second corner of the
    // first pair has a non-default colour, so the expected 0xff00ff00 shows that the line takes
    // its colour from there.
    sprites.vertices = {at(0, 0, 0, 0), at(10, 20, 64, 32, 0xFF00FF00u), at(5, 5), at(6, 6), at(7, 7)};
    const auto lines = sprite_trace_lines(sprites);
    ASSERT_EQ(lines.size(), 2u);  // the fifth element has no partner
    EXPECT_EQ(lines[0],
              "[sprite] pos=(0,0)-(10,20) uv=(0,0)-(64,32) tex=1 0x4100000 64x32 fmt=3 filter=1/0 wrap=0/1 blend=0 "
              "color=0xff00ff00");
    DrawCall strip = sprites;
    strip.primitive = 4;
    strip.through = 0;
    // Indices pick vertices 1 and 4, (10,20) and (7,7). The expected line gives n=2 and their
    // bounds, smallest corner first, so vertex 0 at the origin must not widen the box.
    strip.indices = {1, 4};
    const auto other = sprite_trace_lines(strip);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0], "[sprite] other prim=4 transform n=2 pos=(7,7)-(10,20) uv=(0,0)-(64,32) tex=1 0x4100000 "
                        "64x32 fmt=3 filter=1/0");
    sprites.through = 0;
    EXPECT_TRUE(sprite_trace_lines(sprites).empty());  // transformed sprites are not listed
}

TEST(DrawTraces, ThreeDLinesAndStatistics) {
    DrawCall clear;
    clear.clear_mode = 1;
    // 5 sets bits 0 and 2, expected to print as colour and depth with alpha off.
    clear.clear_flags = 5;
    clear.through = 1;
    GpuVertex a, b;
    a.z = 1;
    b.z = 2;
    const GpuVertex pair[2] = {a, b};
    EXPECT_EQ(clear_3d_line(1, clear, pair), "[3d] clear#1 flags=5 (colour=1 alpha=0 depth=1) through=1 verts=2 z=1..2");

    DrawCall draw;
    draw.primitive = 3;
    draw.vertex_type = 0x11C;
    draw.target_address = 0x4088000;
    identity(draw.world);
    identity(draw.view);
    identity(draw.projection);
    // Element 12 is the x translation of a column-major matrix, so it prints at the end of the
    // first row, [1 0 0 2], and moves v0 from 0.5 to 2.5.
    draw.world[12] = 2;
    GpuVertex v[4];
    v[0].x = 0.5f;
    v[1].x = -5;  // beyond the screen once moved by the world
    v[2].x = 0;
    v[3].x = 0;
    v[3].w = 1;
    const std::string lines = draw_3d_lines(3, draw, std::span<const GpuVertex>(v, 3));
    // rfind with position 0 matches only at the start, so this pins the opening lines and leaves
    // the rest to the checks below.
    EXPECT_EQ(lines.rfind("[3d] draw#3 prim=3 vtype=0x11c verts=3 clear=0/0 ztest=0 zfunc=0 zwrite=1 zrange=[0,65535] "
                          "cull=0 cw=0 blend=0 tex=0\n  viewport scale=(0,0,0) offset=(0,0,0) region=(0,0) "
                          "scissor=(0,0)-(479,271)\n  world = [1 0 0 2] [0 1 0 0] [0 0 1 0] [0 0 0 1]\n",
                          0),
              0u)
        << lines;
    // View and projection are identity, so the combined matrix must equal world.
    EXPECT_NE(lines.find("\n  wvp   = [1 0 0 2]"), std::string::npos);
    EXPECT_NE(lines.find("\n  v0 obj=(0.5,0,0) clip=(2.5,0,0,1) ndc=(2.5,0,0)"), std::string::npos) << lines;
    EXPECT_NE(lines.back(), '\n');

    Stats3d stats;
    stats.count(draw, std::span<const GpuVertex>(v, 4));
    // Zeroing this element makes clip w 0, which counts as behind. Those two vertices stay out of
    // transformed_vertices, which remains 4, and out of the ndc range, but their draw still adds
    // to the target's count of 2.
    draw.projection[15] = 0;  // every vertex behind
    stats.count(draw, std::span<const GpuVertex>(v, 2));
    EXPECT_EQ(stats.transformed_vertices, 4u);
    EXPECT_EQ(stats.onscreen_vertices, 0u);
    EXPECT_EQ(stats.behind_vertices, 2u);
    EXPECT_EQ(stats.transformed_targets.at(0x4088000), 2u);
    // The x range comes from the first draw: -5 + 2 = -3 up to 0.5 + 2 = 2.5. transformed=3 is the
    // argument passed in, not the two draws counted in stats.
    EXPECT_EQ(frame_3d_line(9, 2, 3, 0x4000000, stats),
              "[3d] frame 9 through=2 transformed=3 showing=0x4000000 transformed targets: 0x4088000x2\n"
              "     verts=4 onscreen=0 behind=2 ndc x[-3,2.5] y[0,0] z[0,0]\n");
}

// Keeps trace lines apart from out-of-space reports so the test can count each, and ignores the
// writes and draws.
struct Lines : DrawSink {
    std::vector<std::string> lines;
    std::vector<std::string> full;
    void write_vertices(uint64_t, const void*, size_t) override {}
    void write_indices(bool, uint64_t, const uint16_t*, size_t) override {}
    void flush_batch(const Batch&) override {}
    void draw(const PlannedDraw&) override {}
    void out_of_space(const char* what) override { full.emplace_back(what); }
    void trace(const std::string& line) override { lines.push_back(line); }
};

TEST(DrawTraces, VertexSpaceDetailsTheFirstFullDraws) {
    DrawPlanner planner;
    planner.switches.trace_vertex_space = true;
    planner.arena_base = 0x2000000;
    // The vertex range starts 100 bytes past arena_base, which the trace reports as used, and ends
    // at 200. The 100 bytes left cannot hold nine 40-byte vertices, 360 bytes, so each plan call
    // fails.
    planner.begin_frame({0x2000000 + 100, 0x2000000 + 200, 0, 1u << 16});
    Lines sink;
    DrawCall call;
    call.primitive = 3;
    call.target_format = 3;
    call.vertex_type = 0x11C;
    call.vertex_address = 0x8801000;
    call.clip_enabled = 1;
    call.vertex_count = 9;
    call.vertices.resize(9);
    // 70 attempts go past the trace limit of 64. The last six add no trace line but still report
    // running out of space, hence 64 lines against 70 reports.
    for (int i = 0; i < 70; ++i) EXPECT_FALSE(planner.plan(call, sink));
    ASSERT_EQ(sink.lines.size(), 64u);
    EXPECT_EQ(sink.lines[0], "[render] vertex space: draw of 360 bytes (9 vertices, 9 indices, prim 3, count 9, "
                             "vtype 0x11c, at 0x8801000), frame used 100 bytes");
    EXPECT_EQ(sink.full.size(), 70u);
}

}  // namespace
