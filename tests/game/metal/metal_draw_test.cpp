/*
 * Feeds hand-built draw calls to the Metal backend and checks what its layer recorded for them:
 * pipeline and depth-stencil texts, viewport, scissor, vertex bytes and uniform blocks. A test
 * submits calls through a StartedBackend, then asks recorded() for the draws kept by the target's
 * colour texture. That step commits, which ends the open pass and can itself add draws when the
 * target's alpha still owes a copy of the stencil. Flags that describe an open pass are therefore
 * read before it, while printed lines are caught by wrapping the submits in output_of.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/metal/layer/metal_layer_controls.h"
#include "metal_fixture.h"

namespace {

using namespace metal_test;
namespace mb = skelda::gpu::metal_backend;
namespace mtl = skelda::gpu::metal_backend::mtl;
using halvard::gpu::DrawCall;
using halvard::gpu::Vertex;

// Builds a two-vertex sprite in through mode. The vertex colours and the scissor keep the defaults
// of their types, and the tests below see that default scissor as the full 480x272 screen.
DrawCall sprite(float x0, float y0, float x1, float y1) {
    DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.vertex_has_color = 1;
    call.vertices.resize(2);
    call.vertices[0].x = x0, call.vertices[0].y = y0;
    call.vertices[1].x = x1, call.vertices[1].y = y1;
    call.target_address = 0x04000000;
    call.target_stride = 512;
    call.target_format = 3;
    return call;
}

// The draws the target's passes recorded, once the GPU has run them.
std::vector<skelda::metal::layer::DrawRecord> recorded(StartedBackend& s, uint32_t address, uint32_t stride = 512,
                                                       uint32_t format = 3) {
    // The commit has to come before the read: draws that rebuild an owed alpha are added when the
    // pass ends, and would be missing from the list otherwise.
    s.backend.commit(true);
    // The mask drops the top three address bits, so 0x04000000 and 0x44000000 find the same
    // target. Stride and format are part of the lookup too and must match those of the submitted
    // call.
    const auto& kept = s.backend.target_for({address & 0x1FFFFFFF, stride, format}).color->draws();
    return {kept.begin(), kept.end()};
}

// Reads a recorded uniform block back as T, which must be trivially copyable. A block of another
// size fails the test and gives a value-initialised T, so the copy never reads past the end of the
// bytes.
template <typename T>
T record_of(const std::vector<uint8_t>& bytes) {
    T value{};
    EXPECT_EQ(bytes.size(), sizeof(T));
    if (bytes.size() == sizeof(T)) std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

TEST(MetalDraw, ThroughSpriteReachesTheLayerWithItsKeyViewportScissorAndRecords) {
    StartedBackend s;
    DrawCall call = sprite(10, 20, 30, 40);
    // Just the second vertex gets a colour, so finding it on corner 0 below shows that a sprite is
    // coloured by its second vertex.
    call.vertices[1].color = 0xFF00FF00u;
    s.backend.submit(call, s.memory);
    const auto draws = recorded(s, 0x04000000);
    ASSERT_EQ(draws.size(), 1u);
    const auto& d = draws[0];
    mb::RenderKey key;
    key.source = mtl::one;
    key.write_mask = mtl::rgb;  // no stencil stored: alpha is not written
    EXPECT_EQ(d.pipeline, mb::key_text(key));
    EXPECT_EQ(d.depth_stencil, "depth compare=7 write=0 stencil=0 function=0 fail=0 depth_fail=0 pass=0 "
                               "compare_mask=0 write_mask=0");
    // 3 is Metal's triangle list: the sprite's two vertices have become two triangles, hence six
    // vertices.
    EXPECT_EQ(d.primitive, 3u);
    EXPECT_EQ(d.vertex_count, 6u);
    const double viewport[6] = {0, 0, 480, 272, 0, 1};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(d.viewport[i], viewport[i]) << i;
    EXPECT_EQ(std::vector<uint32_t>(d.scissor, d.scissor + 4), (std::vector<uint32_t>{0, 0, 480, 272}));
    // The size is asserted first because the copy below reads six whole vertices from these bytes.
    ASSERT_EQ(d.vertex_bytes.size(), 6 * sizeof(mb::GpuVertex));
    mb::GpuVertex corners[6];
    std::memcpy(corners, d.vertex_bytes.data(), sizeof corners);
    // The corners run (10,20) (30,20) (30,40), then (10,20) (30,40) (10,40), so corner 2 has the
    // right edge's x of 30 and corner 5 the bottom edge's y of 40.
    EXPECT_EQ(corners[2].position[0], 30.0f);
    EXPECT_EQ(corners[5].position[1], 40.0f);
    EXPECT_EQ(corners[0].color, 0xFF00FF00u);
    const auto vertex = record_of<mb::VertexUniforms>(d.vertex_uniforms);
    // The first word is 1 for a through draw; the transformed draws further down have 0 there.
    EXPECT_EQ(vertex.mode, (mb::uint4{1, 0, 0, 0}));
    EXPECT_EQ(vertex.fit, (mb::float4{1, 1, 0, 0}));
    const auto fragment = record_of<mb::FragmentUniforms>(d.fragment_bytes);
    EXPECT_EQ(fragment.uv_remap, (mb::float4{1, 1, 0, 0}));
    EXPECT_EQ(d.lighting.size(), sizeof(mb::LightingUniforms));
    EXPECT_EQ(s.backend.stats.draws, 1u);
}

// The texture environment colour reaches the program as its three bytes, also at and above
// 0x800000 where a float's rounding would not keep an odd colour.
TEST(MetalDraw, EnvironmentColoursReachTheProgramAsTheirBytes) {
    StartedBackend s;
    const uint32_t colours[] = {0x5ADC1Eu, 0xFFFFFFu, 0x8000FFu, 0xFF80FFu, 0x800000u};
    for (const uint32_t colour : colours) {
        DrawCall c = sprite(0, 0, 16, 16);
        c.texture.enabled = 1;
        c.texture.address = 0x04154000;
        c.texture.format = 3;
        c.texture.width = c.texture.height = 8;
        c.texture.buffer_width = 8;
        c.texture.function = 2;
        c.texture.env_color = colour;
        s.backend.submit(c, s.memory);
    }
    const auto draws = recorded(s, 0x04000000);
    // The draws have to stay separate and in the order of submission, since the loop pairs record
    // i with colour i.
    ASSERT_EQ(draws.size(), std::size(colours));
    for (size_t i = 0; i < draws.size(); ++i) {
        const auto fragment = record_of<mb::FragmentUniforms>(draws[i].fragment_bytes);
        const uint32_t c = colours[i];
        // The low byte comes first: 0x5ADC1E must arrive as 30/255, 220/255 and 90/255. The
        // comparison is exact, so a colour that lost its lowest bit on the way would fail.
        EXPECT_EQ(fragment.environment, (mb::float4{float(c & 0xFF) / 255.0f, float((c >> 8) & 0xFF) / 255.0f,
                                                     float(c >> 16) / 255.0f, 0}))
            << std::hex << c;
    }
}

TEST(MetalDraw, ScissorsOutsideTheScreen) {
    StartedBackend s;
    DrawCall call = sprite(0, 0, 480, 272);
    call.viewport.scissor_x1 = 100, call.viewport.scissor_x2 = 50;  // empty: nothing drawn
    s.backend.submit(call, s.memory);
    call.viewport.scissor_x1 = 8, call.viewport.scissor_x2 = 1000;  // cut at 479
    // Both scissor ends are inclusive: x from 8 to the cut 479 is 479 - 8 + 1 = 472 columns, and y
    // from 4 to 9 is 6 rows.
    call.viewport.scissor_y1 = 4, call.viewport.scissor_y2 = 9;
    s.backend.submit(call, s.memory);
    const auto draws = recorded(s, 0x04000000);
    // One record for two submits: the call with x1 = 100 and x2 = 50 left none.
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>(draws[0].scissor, draws[0].scissor + 4),
              (std::vector<uint32_t>{8, 4, 472, 6}));
    // scissor_of works from the call alone. It agrees with the recorded scissor because this
    // target is 480 wide and needs no widening.
    const auto box = mb::scissor_of(call);
    EXPECT_EQ(box.width, 472u);
    EXPECT_EQ(box.height, 6u);
}

// On a 960-wide shown target an interface draw keeps its shape: x is scaled by 480 / 960 = 0.5 and
// the scissor becomes the middle 480 columns, starting at (960 - 480) / 2 = 240. A screen-wide
// draw keeps the whole width instead, and 470 of the 480 columns already count as screen-wide.
// Both the display address and the extent must be set before the first submit, as they decide the
// fit.
TEST(MetalDraw, InterfaceDrawsOnAWideShownTargetAreFittedUnlessScreenWide) {
    StartedBackend s;
    s.backend.extent = {1, 960};
    s.backend.display_address = 0x04000000;
    s.backend.submit(sprite(100, 50, 300, 150), s.memory);
    s.backend.submit(sprite(0, 0, 470, 272), s.memory);  // a backdrop stays stretched
    DrawCall other = sprite(100, 50, 300, 150);
    other.target_address = 0x04088000;  // not shown: not fitted
    s.backend.submit(other, s.memory);
    const auto draws = recorded(s, 0x04000000);
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(record_of<mb::VertexUniforms>(draws[0].vertex_uniforms).fit, (mb::float4{0.5f, 1, 1, 0}));
    EXPECT_EQ(std::vector<uint32_t>(draws[0].scissor, draws[0].scissor + 4),
              (std::vector<uint32_t>{240, 0, 480, 272}));
    EXPECT_EQ(record_of<mb::VertexUniforms>(draws[1].vertex_uniforms).fit, (mb::float4{1, 1, 0, 0}));
    EXPECT_EQ(std::vector<uint32_t>(draws[1].scissor, draws[1].scissor + 4),
              (std::vector<uint32_t>{0, 0, 960, 272}));
    const auto elsewhere = recorded(s, 0x04088000);
    ASSERT_EQ(elsewhere.size(), 1u);
    EXPECT_EQ(record_of<mb::VertexUniforms>(elsewhere[0].vertex_uniforms).fit, (mb::float4{1, 1, 0, 0}));
    // On a 480-wide target nothing is ever fitted.
    StartedBackend narrow;
    // The address is shown here as well, so the width alone is what keeps this draw from being
    // fitted.
    narrow.backend.display_address = 0x04000000;
    narrow.backend.submit(sprite(100, 50, 300, 150), narrow.memory);
    EXPECT_EQ(record_of<mb::VertexUniforms>(recorded(narrow, 0x04000000)[0].vertex_uniforms).fit,
              (mb::float4{1, 1, 0, 0}));
}

// A draw that steps the stencil leaves the target's alpha out of date, which the backend notes in
// alpha_owes_stencil. The next draw that blends with destination alpha must see the right value,
// so the copy is recorded between the two and the flag is cleared.
TEST(MetalDraw, AnIncrementedStencilIsRebuiltBeforeADestinationAlphaRead) {
    StartedBackend s;
    s.backend.trace_stencil_copy = true;
    DrawCall incr = sprite(0, 0, 480, 272);
    incr.stencil.enabled = 1;
    incr.stencil.function = 1;
    incr.stencil.depth_pass = 4;
    DrawCall reads = sprite(0, 0, 480, 272);
    reads.blend.enabled = 1;
    reads.blend.source = 4;  // DA
    reads.blend.destination = 3;
    const std::string out = output_of([&] {
        s.backend.submit(incr, s.memory);
        // The flag is checked between the two submits because the second one pays the debt.
        EXPECT_TRUE(s.backend.alpha_owes_stencil);
        s.backend.submit(reads, s.memory);
    });
    EXPECT_EQ(count_of(out, "[metal] stencil copied into the alpha of 0x4000000 in frame 1 (destination alpha read)\n"),
              1u)
        << out;
    EXPECT_FALSE(s.backend.alpha_owes_stencil);
    const auto draws = recorded(s, 0x04000000);
    ASSERT_EQ(draws.size(), 11u);  // the stencil draw, one clear, eight bits, the reading draw
    // The copy starts from zero: in Metal's numbering write_mask=1 is alpha alone, and with
    // blending off the old alpha is replaced. The bits added next would otherwise pile up on what
    // was there.
    EXPECT_EQ(draws[1].pipeline, "render blend=0 source=1 destination=0 operation=0 write_mask=1 alpha_destination=0 "
                                 "dual_source=0 textured=0 alpha_test=0 color_test=0 sixteen=0");
    // One draw for each stencil bit. It passes where that bit is set (function 2 is Metal's equal,
    // with reference and compare mask both the bit) and adds the bit's value to alpha. A stencil
    // of 5 passes for bits 0 and 2 and ends as 1 + 4 = 5.
    for (uint32_t bit = 0; bit < 8; ++bit) {
        const auto& d = draws[2 + bit];
        EXPECT_EQ(d.pipeline, "render blend=1 source=1 destination=0 operation=0 write_mask=1 alpha_destination=1 "
                              "dual_source=0 textured=0 alpha_test=0 color_test=0 sixteen=0");
        EXPECT_EQ(d.depth_stencil, "depth compare=7 write=0 stencil=1 function=2 fail=0 depth_fail=0 pass=0 "
                                   "compare_mask=" + std::to_string(1u << bit) + " write_mask=0");
        EXPECT_EQ(d.stencil_reference, 1u << bit);
        EXPECT_EQ(record_of<mb::FragmentUniforms>(d.fragment_bytes).stencil, (mb::uint4{1, 1u << bit, 0, 0}));
        EXPECT_EQ(d.vertex_count, 6u);
    }
    // The reading draw comes last, with Metal's destination alpha (8) as source factor and one
    // minus source alpha (5) as destination factor.
    EXPECT_EQ(draws[10].pipeline.find("render blend=1 source=8 destination=5"), 0u) << draws[10].pipeline;
    EXPECT_EQ(s.backend.stats.stencil_copies, 1u);
    EXPECT_EQ(s.backend.stats.stencil_draws, 1u);
}

// No draw reads the alpha here, so the commit inside recorded() is what brings the copy about: the
// draw itself, one clear and eight bits make 10.
TEST(MetalDraw, AnOwedAlphaIsRebuiltWhenThePassEnds) {
    StartedBackend s;
    DrawCall incr = sprite(0, 0, 480, 272);
    incr.stencil.enabled = 1;
    incr.stencil.function = 1;
    incr.stencil.depth_pass = 5;
    s.backend.submit(incr, s.memory);
    EXPECT_EQ(recorded(s, 0x04000000).size(), 10u);
    EXPECT_EQ(s.backend.stats.stencil_copies, 1u);
}

// 4444 keeps its 4 stencil bits in the top of the stencil buffer: an increment is drawn after a
// prelude that sets the scratch nibble below, and the copy into alpha takes the top bits alone.
TEST(MetalDraw, AFourBitStencilStepsAfterAPreludeAndIsCopiedByItsNibble) {
    // The stored value is the top nibble, so adding 1 to the whole byte changes it only if the low
    // nibble carries. Where the stencil test passes, the prelude writes F below, and the real draw
    // then turns 0x5F into 0x60: the stored 5 has become 6.
    StartedBackend s;
    DrawCall incr = sprite(0, 0, 480, 272);
    incr.target_format = 2;
    incr.stencil.enabled = 1;
    incr.stencil.function = 2;
    incr.stencil.reference = 0x5A;
    incr.stencil.mask = 0x0F;
    incr.stencil.depth_pass = 4;
    incr.stencil.fail = 5;
    s.backend.submit(incr, s.memory);
    const auto draws = recorded(s, 0x04000000, 512, 2);
    ASSERT_EQ(draws.size(), 7u);  // the prelude, the draw, one clear, four bits
    // The prelude has a colour write mask of 0: it may touch the scratch nibble and nothing that
    // is seen.
    EXPECT_EQ(draws[0].pipeline.find("render blend=0"), 0u) << draws[0].pipeline;
    EXPECT_NE(draws[0].pipeline.find(" write_mask=0 "), std::string::npos) << draws[0].pipeline;
    EXPECT_EQ(draws[0].depth_stencil, "depth compare=7 write=0 stencil=1 function=2 fail=1 depth_fail=0 pass=2 "
                                      "compare_mask=240 write_mask=15");
    // Both draws compare with mask 240, so the scratch nibble has no say in the test. The write
    // masks split the byte between them: 15 for the prelude, 240 for the real draw.
    EXPECT_EQ(draws[1].depth_stencil, "depth compare=7 write=0 stencil=1 function=2 fail=5 depth_fail=0 pass=4 "
                                      "compare_mask=240 write_mask=240");
    // 0x5F serves both draws: 5 is the nibble compared, and F is what the prelude's replace writes
    // below it.
    EXPECT_EQ(draws[0].stencil_reference, 0x5Fu);
    EXPECT_EQ(draws[1].stencil_reference, 0x5Fu);
    for (uint32_t k = 0; k < 4; ++k) {
        const auto& d = draws[3 + k];
        EXPECT_EQ(d.stencil_reference, 0x10u << k);
        // Bit k of the nibble adds 0x11 << k, which spreads four bits over the eight of alpha: a
        // stored 5 gives 0x11 + 0x44 = 0x55, and F gives 0xFF.
        EXPECT_EQ(record_of<mb::FragmentUniforms>(d.fragment_bytes).stencil, (mb::uint4{1, 0x11u << k, 0, 0}));
    }
}

TEST(MetalDraw, TransformedDrawsFoldTheViewportAndNameAMissingClipEnableOnce) {
    StartedBackend s;
    DrawCall call;
    call.primitive = 3;
    call.vertices.resize(3);
    call.vertices[1].x = 1;
    call.vertices[2].y = 1;
    for (float* m : {call.world, call.view, call.projection}) {
        m[0] = m[5] = m[10] = m[15] = 1;
    }
    // The stride is left at its default, and recorded() finds the target under 512.
    call.target_address = 0x04000000;
    call.target_format = 3;
    // The numbers are chosen to fold to the plain screen: the centre less the offset is 2048 -
    // 1808 = 240 and 2048 - 1912 = 136, equal to the scales, so x covers 0 to 480 and y 0 to 272.
    // Hence the screen record of scale 1 and offset 0 below.
    call.viewport.scale_x = 240, call.viewport.scale_y = -136, call.viewport.scale_z = 16383.5f;
    call.viewport.center_x = 2048, call.viewport.center_y = 2048, call.viewport.center_z = 32767.5f;
    call.viewport.offset_x = 1808, call.viewport.offset_y = 1912;
    const std::string out = output_of([&] {
        s.backend.submit(call, s.memory);
        s.backend.submit(call, s.memory);
    });
    EXPECT_EQ(count_of(out, "[metal] CLIPENABLE off on a transformed draw (drawn clipped at both depth planes) 0x0 is "
                            "not emulated\n"),
              1u);
    call.clip_enabled = 1;
    s.backend.submit(call, s.memory);
    const auto draws = recorded(s, 0x04000000);
    ASSERT_EQ(draws.size(), 3u);
    // The depth range is centre minus and plus scale, 32767.5 - 16383.5 = 16384 and 32767.5 +
    // 16383.5 = 49151, each divided by 65535.
    EXPECT_NEAR(draws[0].viewport[4], 16384.0 / 65535.0, 1e-9);
    EXPECT_NEAR(draws[0].viewport[5], 49151.0 / 65535.0, 1e-9);
    EXPECT_FALSE(draws[0].depth_clamp);
    const auto vertex = record_of<mb::VertexUniforms>(draws[0].vertex_uniforms);
    EXPECT_EQ(vertex.screen, (mb::float4{1, 0, 1, 0}));
    EXPECT_EQ(vertex.mode, (mb::uint4{0, 0, 0, 0}));
    // With CLIPENABLE the depth is clamped in the shader and the range stays 0..1.
    EXPECT_TRUE(draws[2].depth_clamp);
    EXPECT_EQ(draws[2].viewport[4], 0.0);
    EXPECT_EQ(draws[2].viewport[5], 1.0);
    EXPECT_EQ(record_of<mb::VertexUniforms>(draws[2].vertex_uniforms).mode[3], 1u);
    EXPECT_EQ(s.backend.stats.clamped_draws, 1u);
}

// The cases share one backend and run in order, so the draw number in each expected line is the
// case's place in the list. A case put in the middle shifts the numbers of those after it.
TEST(MetalDraw, TheDrawLogLine) {
    struct Case {
        const char* name;
        DrawCall call;
        std::string line;
    };
    std::vector<Case> cases;
    {
        DrawCall c = sprite(0, 0, 16, 16);
        cases.push_back({"opaque sprite", c, "[metal] frame 1 draw 1 sprites x2 through target 0x4000000/512/3 opaque "
                                             "scissor 0,0+480x272\n"});
    }
    {
        DrawCall c = sprite(0, 0, 16, 16);
        c.texture.enabled = 1;
        c.texture.address = 0x04154000;
        c.texture.format = 5;
        c.texture.width = 64, c.texture.height = 32;
        c.texture.function = 0;
        c.texture.use_alpha = 1;
        c.blend.enabled = 1;
        c.blend.source = 2, c.blend.destination = 3;
        c.blend.fixed_b = 0xABCDEF;
        // The alpha reference is printed in decimal, 0x10 as 16, while the fixed colours, the
        // colour mask and the colour test values are printed in hex.
        c.alpha_test = {1, 5, 0x10, 0xFF};
        c.stencil.enabled = 1;
        c.stencil.function = 2;
        c.color_mask = 0xFF;
        c.indices = {0, 1};
        cases.push_back({"textured and blended", c,
                         "[metal] frame 1 draw 2 sprites x2 indexed through target 0x4000000/512/3 tex 0x4154000 CLUT8 "
                         "64x32 tfx 0/rgba blend 2/3 eq 0 fix 0/abcdef at 5 ref 16 stencil 2 cmask ff "
                         "scissor 0,0+480x272\n"});
    }
    {
        DrawCall c = sprite(0, 0, 16, 16);
        c.clear_mode = 1;
        c.clear_flags = 7;
        c.target_format = 1;
        cases.push_back({"clear", c, "[metal] frame 1 draw 3 sprites x2 through target 0x4000000/512/1 clear 7 "
                                     "scissor 0,0+480x272\n"});
    }
    {
        DrawCall c;
        c.primitive = 4;
        c.vertices.resize(3);
        c.vertices[1].x = 1, c.vertices[2].y = 1;
        for (float* m : {c.world, c.view, c.projection}) m[0] = m[5] = m[10] = m[15] = 1;
        c.target_address = 0x04000000;
        c.target_format = 3;
        c.clip_enabled = 1;
        c.depth.test_enabled = 1;
        c.depth.function = 7;
        c.lighting_enabled = 1;
        c.fog.enabled = 1;
        c.cull_enabled = 1;
        c.cull_clockwise = 1;
        c.color_test = {1, 2, 0x1234, 0xFFFF};
        // The log gives origin and size, not the inclusive ends: 3 to 12 is 10 columns and 4 to 5
        // is 2 rows.
        c.viewport.scissor_x1 = 3, c.viewport.scissor_y1 = 4, c.viewport.scissor_x2 = 12, c.viewport.scissor_y2 = 5;
        cases.push_back({"transformed", c,
                         "[metal] frame 1 draw 4 tristrip x3 transformed target 0x4000000/512/3 opaque ctest 2 ref "
                         "1234 mask ffff z 7 w lit fog cull cw scissor 3,4+10x2\n"});
    }
    StartedBackend s;
    s.backend.log_draws = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = output_of([&] { s.backend.submit(c.call, s.memory); });
        // New pipelines and states are named first; the draw line ends the output.
        ASSERT_GE(out.size(), c.line.size()) << out;
        // The length check above matters here: the sizes are unsigned, and a shorter output would
        // make the subtraction wrap.
        EXPECT_EQ(out.substr(out.size() - c.line.size()), c.line) << out;
    }
}

TEST(MetalDraw, AMissingPipelineDrawsNothingAndIsNotRetried) {
    StartedBackend s;
    // Set after the backend has started, so the single failure is left for this draw's pipeline.
    // As just one creation fails, a second attempt would succeed and draw; the zero counts below
    // show that the failure is remembered.
    skelda::metal::layer::controls::fail_creations(skelda::metal::layer::controls::Creation::pipeline, 1, "no GPU");
    DrawCall call = sprite(0, 0, 16, 16);
    call.blend.enabled = 1;
    call.blend.source = 2;
    call.blend.destination = 3;
    const std::string out = output_of([&] {
        s.backend.submit(call, s.memory);
        s.backend.submit(call, s.memory);
    });
    EXPECT_EQ(count_of(out, "[metal] cannot make a pipeline: no GPU\n"), 1u) << out;
    EXPECT_EQ(s.backend.stats.draws, 0u);
    // The pipeline is looked up before a pass is opened, so a draw without one leaves no empty
    // pass behind.
    EXPECT_EQ(s.backend.stats.passes, 0u);
}

}  // namespace
