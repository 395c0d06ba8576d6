// The host-memory layer under the Metal backend and shell: passes clear, blits copy bytes
// (the depth plane too), command buffers run in order on the layer's thread, completions
// can be held back, background pipelines take their delay or fail, the library finds
// entry points and function constants by name, and textures keep and sample mip chains.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "game/metal/layer/metal_layer.h"
#include "game/metal/layer/metal_layer_controls.h"
#include "game/metal/metal_shared.h"

namespace {

namespace layer = skelda::metal::layer;
namespace controls = skelda::metal::layer::controls;

std::shared_ptr<layer::Texture> texture(layer::PixelFormat format, uint32_t width, uint32_t height) {
    layer::TextureDescriptor d;
    d.format = format;
    d.width = width;
    d.height = height;
    return skelda::metal::device()->new_texture(d);
}

TEST(MetalLayer, PassesClearAndBlitsCopyInCommitOrder) {
    auto device = skelda::metal::device();
    auto color = texture(layer::PixelFormat::rgba8, 4, 2);
    auto depth = texture(layer::PixelFormat::depth32_stencil8, 4, 2);
    auto buffer = device->new_buffer(32);
    auto depth_buffer = device->new_buffer(32);
    auto commands = skelda::metal::queue()->command_buffer();
    layer::RenderPassDescriptor pass;
    pass.color = color;
    pass.clear_color[0] = 1.0, pass.clear_color[2] = 0.5, pass.clear_color[3] = 1.0;
    pass.depth_stencil = depth;
    pass.clear_depth = 0.25;
    pass.clear_stencil = 7;
    auto& encoder = commands->render_encoder(pass);
    encoder.draw(3, 0, 6);
    encoder.end();
    auto& blit = commands->blit_encoder();
    // Rows are 16 bytes, four texels of four bytes, so the two rows fill the 32-byte buffer.
    blit.copy_texture_to_buffer(color, 0, 0, 4, 2, buffer, 0, 16, 32, layer::BlitOption::none);
    // The option picks the depth plane of the combined format and writes it as 32-bit floats;
    // stencil is not in the copy.
    blit.copy_texture_to_buffer(depth, 0, 0, 4, 2, depth_buffer, 0, 16, 32, layer::BlitOption::depth_from_depth_stencil);
    blit.end();
    std::atomic<int> handled{0};
    commands->add_completed_handler([&](layer::CommandBuffer& done) {
        EXPECT_EQ(done.status(), layer::CommandStatus::completed);
        handled += 1;
    });
    EXPECT_EQ(commands->status(), layer::CommandStatus::not_enqueued);
    commands->commit();
    commands->wait_until_completed();
    // The handler adds to a local by reference, so the drain lets the layer's thread finish with
    // it before the count is read and the test ends.
    controls::drain();
    EXPECT_EQ(handled.load(), 1);
    uint32_t texel;
    // Offset 12 is texel (3, 0). Red 1.0 becomes 0xFF in the low byte, blue 0.5 becomes 127.5
    // rounded to 0x80, and alpha 0xFF is on top.
    std::memcpy(&texel, buffer->contents() + 12, 4);
    EXPECT_EQ(texel, 0xFF8000FFu);
    float d;
    // Offset 28 is 16 + 12, texel (3, 1).
    std::memcpy(&d, depth_buffer->contents() + 28, 4);
    EXPECT_EQ(d, 0.25f);
    EXPECT_EQ(depth->stencil()[5], 7);
    ASSERT_EQ(color->draws().size(), 1u);
    EXPECT_EQ(color->draws()[0].vertex_count, 6u);
    EXPECT_EQ(commands->error(), nullptr);
}

// A target that is only ever loaded (as the backend loads every target after its first
// pass) keeps the newest draws and the count of all of them, not every draw of the run.
TEST(MetalLayer, LoadedPassesKeepABoundedRecordOfDraws) {
    auto color = texture(layer::PixelFormat::rgba8, 4, 2);
    // 6 * 700 gives 4200 draws, which has to exceed kept_draws for the limit to be seen.
    const uint32_t passes = 6, per_pass = 700;
    for (uint32_t p = 0; p < passes; ++p) {
        auto commands = skelda::metal::queue()->command_buffer();
        layer::RenderPassDescriptor pass;
        pass.color = color;
        pass.color_load = p == 0 ? layer::LoadAction::clear : layer::LoadAction::load;
        auto& encoder = commands->render_encoder(pass);
        // The vertex start numbers the draws through the whole run: draw 5 of pass 2 is 1405. The
        // first and last kept draws then show which part of the run is held, up to 4199.
        for (uint32_t d = 0; d < per_pass; ++d) encoder.draw(3, p * per_pass + d, 3);
        encoder.end();
        commands->commit();
        commands->wait_until_completed();
    }
    controls::drain();
    EXPECT_EQ(color->draw_count(), uint64_t{passes} * per_pass);
    ASSERT_EQ(color->draws().size(), layer::Texture::kept_draws);
    EXPECT_EQ(color->draws().back().vertex_start, passes * per_pass - 1);
    EXPECT_EQ(color->draws().front().vertex_start, passes * per_pass - layer::Texture::kept_draws);
}

TEST(MetalLayer, HeldCompletionsWaitAndFailuresCarryTheirReason) {
    controls::hold_completions(true);
    auto commands = skelda::metal::queue()->command_buffer();
    commands->commit();
    // Long enough for a completion that was not held back to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(commands->status(), layer::CommandStatus::committed);
    // Has to come before the wait, which would otherwise not return.
    controls::hold_completions(false);
    commands->wait_until_completed();
    EXPECT_EQ(commands->status(), layer::CommandStatus::completed);
    // One failure is armed, so it falls to the next buffer committed.
    controls::fail_command_buffers(1, "page fault");
    auto failing = skelda::metal::queue()->command_buffer();
    failing->commit();
    failing->wait_until_completed();
    EXPECT_EQ(failing->status(), layer::CommandStatus::error);
    ASSERT_NE(failing->error(), nullptr);
    EXPECT_EQ(failing->error()->description, "page fault");
}

TEST(MetalLayer, BackgroundPipelinesTakeTheirDelayOrFail) {
    auto device = skelda::metal::device();
    layer::Error error;
    auto library = device->new_library("vertex float4 v(uint id) {}\nfragment float4 f() {}\n", true, error);
    ASSERT_NE(library, nullptr);
    layer::RenderPipelineDescriptor d;
    d.vertex = library->new_function("v");
    d.fragment = library->new_function("f");
    d.label = "key";
    controls::set_pipeline_delay(std::chrono::milliseconds(30));
    // The callback may run on another thread. The promise carries its result here, and waiting on
    // the future keeps the captured locals in scope until the callback has used them.
    std::promise<bool> made;
    // Taken before the request, so the span measured includes the whole delay.
    const auto start = std::chrono::steady_clock::now();
    device->new_render_pipeline_async(d, [&](std::shared_ptr<layer::RenderPipeline> p, const layer::Error*) {
        made.set_value(p != nullptr && p->descriptor().label == "key");
    });
    EXPECT_TRUE(made.get_future().get());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    // Put back to zero, so the failing creation below and later tests are not slowed.
    controls::set_pipeline_delay(std::chrono::milliseconds(0));
    controls::fail_async_pipelines(1, "too many registers");
    std::promise<std::string> failed;
    device->new_render_pipeline_async(d, [&](std::shared_ptr<layer::RenderPipeline> p, const layer::Error* e) {
        // Anything but a null pipeline with an error gives "made", so the comparison below fails
        // with a readable text.
        failed.set_value(p == nullptr && e != nullptr ? e->description : "made");
    });
    EXPECT_EQ(failed.get_future().get(), "too many registers");
}

TEST(MetalLayer, LibrariesFindEntryPointsAndConstantsByName) {
    auto device = skelda::metal::device();
    layer::Error error;
    // Declares constant 0, one fragment function and one plain function, so the lookups below can
    // miss for different reasons.
    const char* source = "constant bool a [[function_constant(0)]];\nfragment float4 shade(int x) {}\n"
                         "float4 helper(int x) {}\n";
    auto library = device->new_library(source, true, error);
    ASSERT_NE(library, nullptr);
    EXPECT_NE(library->new_function("shade"), nullptr);
    EXPECT_EQ(library->new_function("helper"), nullptr);  // not an entry point
    EXPECT_EQ(library->new_function("shad"), nullptr);
    EXPECT_NE(library->new_function("shade", {{0, true}}, error), nullptr);
    // A constant the source does not declare makes the specialisation fail, with the index in the
    // error.
    EXPECT_EQ(library->new_function("shade", {{1, true}}, error), nullptr);
    EXPECT_EQ(error.description, "function constant 1 is not declared");
    EXPECT_EQ(device->new_library("#error no such type\n", true, error), nullptr);
    EXPECT_EQ(error.description, "#error no such type");
}

TEST(MetalLayer, MediaTimeIsInjectable) {
    controls::set_media_clock([] { return 12.5; });
    EXPECT_EQ(layer::media_time(), 12.5);
    // An empty function brings the real clock back.
    controls::set_media_clock({});
    EXPECT_NE(layer::media_time(), 12.5);
}

}  // namespace

namespace {

// A colour texture whose level i is filled with `fill(i, x, y)`.
std::shared_ptr<layer::Texture> mip_texture(uint32_t width, uint32_t height, uint32_t levels,
                                            const std::function<uint32_t(uint32_t, uint32_t, uint32_t)>& fill) {
    layer::TextureDescriptor d;
    d.width = width;
    d.height = height;
    d.mipmapped = levels > 1;
    d.mip_levels = levels;
    d.storage = layer::Storage::shared;
    d.shader_read = true;
    auto t = skelda::metal::device()->new_texture(d);
    // The texture's own level count is used, since it can be lower than the one asked for.
    for (uint32_t i = 0; i < t->mip_level_count(); ++i) {
        std::vector<uint32_t> texels(size_t{t->level_width(i)} * t->level_height(i));
        for (uint32_t y = 0; y < t->level_height(i); ++y)
            for (uint32_t x = 0; x < t->level_width(i); ++x) texels[size_t{y} * t->level_width(i) + x] = fill(i, x, y);
        t->replace_region(i, 0, 0, t->level_width(i), t->level_height(i), texels.data(), t->level_width(i) * 4);
    }
    return t;
}

uint32_t level_texel(const layer::Texture& t, uint32_t level, uint32_t x, uint32_t y) {
    uint32_t word;
    // The row length is that of the level, not of level 0: in level 1 of an 8-wide texture, (1, 2)
    // is texel 2 * 4 + 1 = 9.
    std::memcpy(&word, t.level_bytes(level).data() + (size_t{y} * t.level_width(level) + x) * 4, 4);
    return word;
}

}  // namespace

TEST(MetalLayerMips, TheChainIsKeptLevelByLevelWithinItsSizes) {
    // The chain ends at 1x1 or at the number asked for, whichever comes first: 4x2 has 4x2, 2x1
    // and 1x1, so asking for 8 gives 3. Without mipmapped there is one level, and asking for 0
    // also gives one.
    struct Case {
        uint32_t width, height, asked;
        bool mipmapped;
        uint32_t levels;
    } cases[] = {{8, 8, 4, true, 4}, {4, 2, 8, true, 3}, {16, 1, 3, true, 3}, {8, 8, 4, false, 1}, {8, 8, 0, true, 1}};
    for (const Case& c : cases) {
        layer::TextureDescriptor d;
        d.width = c.width, d.height = c.height, d.mipmapped = c.mipmapped, d.mip_levels = c.asked;
        auto t = skelda::metal::device()->new_texture(d);
        EXPECT_EQ(t->mip_level_count(), c.levels) << c.width << "x" << c.height << " " << c.asked;
        // Each side halves and stops at 1: level 2 of 16x1 is 4x1, 16 bytes.
        for (uint32_t i = 0; i < c.levels; ++i)
            EXPECT_EQ(t->level_bytes(i).size(), size_t{std::max(c.width >> i, 1u)} * std::max(c.height >> i, 1u) * 4);
        EXPECT_TRUE(t->level_bytes(c.levels).empty());
    }
    // A region larger than its level writes the part inside; a level past the chain nothing.
    auto t = mip_texture(4, 2, 3, [](uint32_t, uint32_t, uint32_t) { return 0u; });
    const std::vector<uint32_t> big(16, 0xAABBCCDDu);
    // Level 1 is 2x1, so of a 4x4 region placed at (1, 0) just one texel lies inside.
    t->replace_region(1, 1, 0, 4, 4, big.data(), 16);
    EXPECT_EQ(level_texel(*t, 1, 0, 0), 0u);
    EXPECT_EQ(level_texel(*t, 1, 1, 0), 0xAABBCCDDu);
    // Levels are 0 to 2 here, so this write to level 3 must change nothing.
    t->replace_region(3, 0, 0, 1, 1, big.data(), 4);
    t->replace_region(2, 0, 0, 1, 1, big.data(), 4);
    EXPECT_EQ(level_texel(*t, 2, 0, 0), 0xAABBCCDDu);
}

TEST(MetalLayerMips, SamplesPickOrBlendTheLevelsAroundTheLevelOfDetail) {
    // Level 0: each texel its own value; level 1 green, level 2 blue, level 3 white.
    const uint32_t solid[4] = {0, 0xFF00FF00u, 0xFFFF0000u, 0xFFFFFFFFu};
    auto t = mip_texture(8, 8, 4, [&](uint32_t level, uint32_t x, uint32_t y) {
        return level == 0 ? 0xFF000000u | x * 16 | (y * 16) << 8 : solid[level];
    });
    auto sampler = [](uint32_t mip_filter, bool linear = false, bool clamp = false) {
        layer::SamplerDescriptor s;
        // 0 and 3 read level 0, 1 takes the nearest level and 2 blends two levels, as the table
        // below expects.
        s.mip_filter = mip_filter;
        s.mag_linear = s.min_linear = linear;
        s.s_clamp = s.t_clamp = clamp;
        return s;
    };
    // Half a texel is added so that the coordinate falls on the texel's centre.
    const float u = 2.5f / 8, v = 3.5f / 8;  // level 0's texel (2, 3)
    // Red is 2 * 16 and green 3 * 16, which makes 0xFF003020.
    const uint32_t texel23 = 0xFF000000u | 32 | 48 << 8;
    struct Case {
        uint32_t mip_filter;
        float lod;
        uint32_t expected;
    } cases[] = {
        {0, 2.0f, texel23},        {3, 2.0f, texel23},          // not mipmapped: level 0 at any level of detail
        {1, 0.0f, texel23},        {1, 0.49f, texel23},         // nearest level
        {1, 0.51f, solid[1]},      {1, 1.7f, solid[2]},
        {1, 9.0f, solid[3]},       {1, -3.0f, texel23},         // within the chain
        {2, 1.0f, solid[1]},       {2, 1.5f, 0xFF808000u},      // between green and blue
        {2, 2.25f, 0xFFFF4040u},   {2, 3.5f, solid[3]},
    };
    // At 1.5 green and blue mix half and half, 0x80 each. At 2.25 a quarter of white joins three
    // quarters of blue: 255 / 4 rounds to 0x40 in red and green.
    for (const Case& c : cases)
        EXPECT_EQ(t->sample(sampler(c.mip_filter), u, v, c.lod), c.expected) << c.mip_filter << " " << c.lod;
    // Linear within a level: halfway between texels (0, 0) and (1, 0), then across the
    // edge: repeat blends with the last column, clamp keeps the first.
    EXPECT_EQ(t->sample(sampler(0, true), 1.0f / 8, 0.5f / 8, 0.0f), 0xFF000008u);
    // u = 0 is the border between column 7 (red 112) and column 0 (red 0); repeat averages them to
    // 56, 0x38.
    EXPECT_EQ(t->sample(sampler(0, true), 0.0f, 0.5f / 8, 0.0f), 0xFF000038u);
    EXPECT_EQ(t->sample(sampler(0, true, true), 0.0f, 0.5f / 8, 0.0f), 0xFF000000u);
    // Nearest outside [0, 1): repeat wraps, clamp holds the edge.
    EXPECT_EQ(t->sample(sampler(0), 1.0f + u, v, 0.0f), texel23);
    // Clamp holds u at the last column, 7 * 16 = 112.
    EXPECT_EQ(t->sample(sampler(0, false, true), 1.5f, v, 0.0f), 0xFF000000u | 112 | 48 << 8);
}
