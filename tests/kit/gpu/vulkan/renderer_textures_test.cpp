// Textures from guest memory drawn in the real window (under the validation layer): a CLUT8
// sprite, a three-level texture sampled at level 1, evicted textures kept until their frame's
// fence, the level count around render targets, undecodable textures and large uploads.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "draw_support.h"
#include "renderer_fixture.h"
#include "runtime/guest_memory.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace vulkan_test;
using Impl = halvard::gpu::VulkanRenderer::Impl;
using halvard::gpu::DrawCall;
using halvard::gpu::TextureState;

// The guest address that the sprites draw into and that the presents show.
constexpr uint32_t kTarget = 0x04000000;

// One memory serves every test in this group and lives until the process ends. The tests that
// write textures use address ranges of their own, so texels of one are not overwritten by another.
corvane::GuestMemory& guest() {
    static corvane::GuestMemory memory{32 * 1024 * 1024};
    return memory;
}

// A 16 x 16 CLUT8 texture whose left half is entry 1 and right half entry 2.
TextureState clut8_texture(uint32_t address, uint32_t clut, uint32_t left, uint32_t right) {
    corvane::GuestMemory& m = guest();
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 16; ++x) m.store8(address + y * 16 + x, x < 8 ? 1 : 2);
    // Entries are 32 bits wide, so entry n lies at clut + 4 * n. The texels use indices 1 and 2,
    // and entry 0 is left unwritten.
    m.store32(clut + 4, left);
    m.store32(clut + 8, right);
    TextureState t;
    t.enabled = 1;
    t.address = address;
    t.buffer_width = 16;
    t.width = 16;
    t.height = 16;
    t.format = 5;  // CLUT8
    t.clut_address = clut;
    t.clut_format = 3;
    t.clut_mask = 0xFF;
    t.function = 3;  // replace
    return t;
}

// A through-mode sprite over the whole screen sampling the whole texture.
DrawCall sprite(const TextureState& texture) {
    DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.target_address = kTarget;
    call.target_stride = 512;
    call.target_format = 3;
    call.texture = texture;
    halvard::gpu::Vertex a, b;
    // The far corner is in guest pixels and its u, v are in texels. A 16 x 16 texture is therefore
    // stretched so that one texel covers 30 x 17 guest pixels, or 60 x 34 pixels of the 960 x 544
    // picture.
    b.x = 480;
    b.y = 272;
    b.u = texture.width;
    b.v = texture.height;
    call.vertices = {a, b};
    return call;
}

// Submits one call, presents it and reads the shown picture back. The callers start a display list
// first. The present ends the frame, so a test that draws on afterwards works in a new one.
Bmp draw_and_capture(halvard::gpu::VulkanRenderer& renderer, const DrawCall& call) {
    renderer.submit(call, guest());
    renderer.present(kTarget);
    const test_support::TempFolder folder;
    const std::string path = (folder.path() / "frame.bmp").string();
    // An expectation rather than an assertion, because gtest's fatal assertions need a function
    // that returns void.
    EXPECT_TRUE(renderer.capture_frame(path));
    return read_bmp(path);
}

TEST(RendererTextures, AClut8SpriteShowsItsTexels) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    ASSERT_TRUE(renderer.available());
    renderer.begin_display_list();
    // Colours carry red in the lowest byte, so 0xFF0000FF is opaque red and 0xFFFF0000 opaque
    // blue.
    const TextureState t = clut8_texture(0x08100000, 0x08101000, 0xFF0000FFu, 0xFFFF0000u);
    const Bmp bmp = draw_and_capture(renderer, sprite(t));
    ASSERT_EQ(bmp.width, 960u);
    // The halves meet at x = 480 (texel 8 times 60 pixels). The samples at 200 and 760 lie far
    // from that seam, where filtering could not mix the two colours.
    EXPECT_EQ(bmp.at(200, 272), (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(bmp.at(760, 272), (std::array<uint8_t, 3>{0, 0, 255}));
}

// Each level is filled with one colour of its own, red, green and blue from level 0 down, so the
// colour on screen tells which level was sampled.
TEST(RendererTextures, AThreeLevelTextureSampledAtLevelOne) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    corvane::GuestMemory& m = guest();
    const uint32_t colours[3] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u};
    const uint32_t addresses[3] = {0x08200000, 0x08210000, 0x08220000};
    for (uint32_t level = 0; level < 3; ++level) {
        // The sides are 16, 8 and 4 texels, which take 1024, 256 and 64 bytes and so stay clear of
        // the next level's address.
        const uint32_t size = 16 >> level;
        for (uint32_t i = 0; i < size * size; ++i) m.store32(addresses[level] + i * 4, colours[level]);
    }
    TextureState t;
    t.enabled = 1;
    t.address = addresses[0];
    t.buffer_width = 16;
    t.width = 16;
    t.height = 16;
    t.format = 3;
    t.function = 3;
    t.min_filter = 4;  // mipmapped
    t.level_count = 3;
    // Level 0 is described by the texture's own fields, so levels[0] is level 1 and levels[1] is
    // level 2, while level_count includes level 0.
    t.levels[0] = {addresses[1], 8, 8, 8};
    t.levels[1] = {addresses[2], 4, 4, 4};
    t.level_mode = 1;  // constant
    t.level_bias = 16;  // one level down
    EXPECT_EQ(s.mip_levels(m, t), 3u);
    renderer.begin_display_list();
    const Bmp bmp = draw_and_capture(renderer, sprite(t));
    EXPECT_EQ(bmp.at(480, 272), (std::array<uint8_t, 3>{0, 255, 0}));

    // The same texture with one level is another entry.
    const size_t before = s.textures.size();
    renderer.begin_frame();
    DrawCall one = sprite(t);
    // The level count still says 3; the change of filter alone is enough to make this a separate
    // cache entry.
    one.texture.min_filter = 1;
    renderer.submit(one, m);
    EXPECT_EQ(s.textures.size(), before + 1);
    renderer.present(kTarget);
}

TEST(RendererTextures, EvictedTexturesWaitForTheirFramesFence) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    // The renderer is shared, so the limit and the switches are kept here and put back at the end
    // for the tests that follow.
    const uint32_t old_limit = s.texture_cache_limit;
    const halvard::gpu::TextureSwitches old_switches = s.texture_switches;
    s.texture_cache_limit = 1;
    const TextureState a = clut8_texture(0x08300000, 0x08301000, 0xFF0000FFu, 0xFF00FF00u);
    const TextureState b = clut8_texture(0x08310000, 0x08311000, 0xFFFF0000u, 0xFFFFFFFFu);
    // The same expectations hold with synchronous uploads off and on.
    for (const bool sync : {false, true}) {
        s.texture_switches.sync_uploads = sync;
        renderer.begin_frame();
        const uint32_t slot = s.frame_slot;
        const uint64_t generation = s.texture_generation;
        // Three rounds of two sprites make six uses. From the second use on, each finds the other
        // texture in the cache and evicts it, which gives at least five evictions. The first use
        // may add one more if an older texture is still cached, hence the lower bounds below.
        for (int round = 0; round < 3; ++round) {
            renderer.begin_display_list();
            renderer.submit(sprite(a), guest());
            renderer.submit(sprite(b), guest());
        }
        // Limit 1: every use made its texture again, evicting the other into this slot.
        EXPECT_EQ(s.textures.size(), 1u);
        EXPECT_GE(s.texture_generation, generation + 5) << sync;
        EXPECT_GE(s.frames[slot].retired_textures.size(), 5u) << sync;
        renderer.present(kTarget);
        // The other slot's frame does not free them; coming back round to this slot does.
        renderer.begin_frame();
        // Frames alternate between two slots, so this frame runs in the other one. The evicted
        // textures belong to the first slot, whose fence has not been waited for again yet.
        EXPECT_FALSE(s.frames[slot].retired_textures.empty());
        renderer.present(kTarget);
        renderer.begin_frame();
        EXPECT_EQ(s.frame_slot, slot);
        EXPECT_TRUE(s.frames[slot].retired_textures.empty());
        renderer.present(kTarget);
    }
    s.texture_cache_limit = old_limit;
    s.texture_switches = old_switches;
}

TEST(RendererTextures, ALevelInsideARenderTargetDrawsLevelZeroAloneAndSaysSoOnce) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    renderer.begin_frame();
    // The pass is opened and closed without a draw; that is enough for the address to count as a
    // render target in the check below.
    ASSERT_NE(s.begin_pass(0x04000000, 512, 0), nullptr);  // a drawn target over 0x04000000..
    s.end_pass();
    TextureState t;
    t.enabled = 1;
    t.address = 0x08400000;
    t.buffer_width = 16;
    t.width = 16;
    t.height = 16;
    t.format = 3;
    t.min_filter = 4;
    t.level_count = 3;
    t.levels[0] = {0x08410000, 8, 8, 8};
    // Level 2 starts 0x10000 bytes into the target, while level 0 and level 1 lie well outside it.
    t.levels[1] = {0x04010000, 4, 4, 4};  // level 2 inside the target
    testing::internal::CaptureStdout();
    // The count falls to 1 and not to 2, so level 1 is given up as well although it is clear of
    // the target. The second call must give the same answer without printing again, which the
    // comparison of the whole output proves.
    EXPECT_EQ(s.mip_levels(guest(), t), 1u);
    EXPECT_EQ(s.mip_levels(guest(), t), 1u);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line =
        "[render] texture 0x8400000 16x16: mip level 2 (0x4010000 4x4) lies in a render target; drawn at level 0 "
        "alone\n";
    EXPECT_EQ(out, line);
    renderer.present(kTarget);
}

TEST(RendererTextures, AnUndecodableTextureIsWhiteAndReportedOnce) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    const halvard::gpu::TextureSwitches old_switches = s.texture_switches;
    s.texture_switches.trace_white = true;
    renderer.begin_frame();
    TextureState t;
    t.enabled = 1;
    t.address = 0x08500000;
    t.buffer_width = 16;
    t.width = 16;
    t.height = 16;
    t.format = 12;
    t.clut_word = 0xC5000000u;
    DrawCall call = sprite(t);
    const size_t before = s.textures.size();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        renderer.begin_display_list();
        // Addresses are compared: the lookup has to return the shared white texture itself, not an
        // entry that merely looks white. Each turn begins a new display list, yet only one report
        // may come out of the three.
        EXPECT_EQ(&s.texture_for(guest(), call, 1), &s.white_texture);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[white-texture] addr=0x8500000 buffer_width=16 size=16x16 format=12 swizzled=0 clut=0x0 "
              "clut_format=c5000000 in_memory=1\n");
    // A failed decode leaves no entry behind in the cache.
    EXPECT_EQ(s.textures.size(), before);
    // Sizes above 1024 are refused by the decoder: nothing is made.
    call.texture.format = 3;
    // A width of 32768 with a format that decodes elsewhere in these tests, so the size is what
    // causes the refusal.
    call.texture.width = 1 << 15;
    call.texture.buffer_width = 1 << 15;
    renderer.begin_display_list();
    EXPECT_EQ(&s.texture_for(guest(), call, 1), &s.white_texture);
    s.texture_switches = old_switches;
    renderer.present(kTarget);
}

TEST(RendererTextures, AnUploadAboveTheRingGoesToItsOwnBufferFreedWhenTheSlotComesRound) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    renderer.begin_frame();
    const uint32_t slot = s.frame_slot;
    // 1500 * 1500 * 4 is 9,000,000 bytes, too much for the ring, so the upload needs a buffer that
    // the frame slot then holds.
    halvard::gpu::Texture big = s.create_texture_image(1500, 1500, 1);  // 9 MB of texels
    ASSERT_NE(big.set, VK_NULL_HANDLE);
    std::vector<uint32_t> texels(1500 * 1500, 0xFF336699u);
    s.upload_texture(big.image, 1500, 1500, texels.data(), 0);
    EXPECT_EQ(s.frames[slot].upload_buffers.size(), 1u);
    // A small one rides in the ring.
    halvard::gpu::Texture small = s.create_texture_image(16, 16, 1);
    s.upload_texture(small.image, 16, 16, texels.data(), 0);
    EXPECT_EQ(s.frames[slot].upload_buffers.size(), 1u);
    // The offset is just the small texture's 1024 bytes, which shows that the large upload took no
    // room in the ring.
    EXPECT_EQ(s.upload_offset, 16u * 16 * 4);
    renderer.present(kTarget);
    renderer.begin_frame();
    renderer.present(kTarget);
    // The second begin_frame after the upload's frame returns to the same slot, and its buffer is
    // released there.
    renderer.begin_frame();
    EXPECT_TRUE(s.frames[slot].upload_buffers.empty());
    // These textures were made by hand and are not in the cache, so nothing else would free them.
    // The slot's retired list takes them over and lets them go after its fence.
    s.frames[s.frame_slot].retired_textures.push_back(big);
    s.frames[s.frame_slot].retired_textures.push_back(small);
    renderer.present(kTarget);
}

TEST(RendererTextures, RetiredImagesServeNewTexturesOfTheirExtentOnceTheirFenceHasPassed) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    const uint32_t old_limit = s.texture_cache_limit;
    s.texture_cache_limit = 1;
    renderer.begin_frame();
    const uint32_t slot = s.frame_slot;
    renderer.begin_display_list();
    const TextureState a = clut8_texture(0x08600000, 0x08601000, 0xFF0000FFu, 0xFF00FF00u);
    renderer.submit(sprite(a), guest());
    // With the limit at 1 the cache holds a single texture, so its first entry is the one just
    // drawn.
    const VkImage first = s.textures.begin()->second.image;
    const TextureState b = clut8_texture(0x08610000, 0x08611000, 0xFFFF0000u, 0xFFFFFFFFu);
    renderer.submit(sprite(b), guest());  // evicts a into this slot
    ASSERT_EQ(s.frames[slot].retired_textures.size(), 1u);
    EXPECT_NE(s.textures.begin()->second.image, first);  // not while the frame may read it
    renderer.present(kTarget);
    renderer.begin_frame();
    renderer.present(kTarget);
    renderer.begin_frame();  // the slot's fence has passed: a's image waits for a new texture
    ASSERT_EQ(s.frame_slot, slot);
    EXPECT_TRUE(s.frames[slot].retired_textures.empty());
    ASSERT_EQ(s.spare_textures.size(), 1u);
    // A texture of another extent does not take it; one of the same extent does, and draws
    // its own texels.
    TextureState wide = clut8_texture(0x08620000, 0x08621000, 0xFFFF00FFu, 0xFFFF00FFu);
    // 32 x 16 against the spare's 16 x 16: the extents must be equal for an image to be taken
    // over.
    wide.width = 32;
    wide.buffer_width = 32;
    renderer.begin_display_list();
    renderer.submit(sprite(wide), guest());
    EXPECT_EQ(s.spare_textures.size(), 1u);
    const TextureState c = clut8_texture(0x08630000, 0x08631000, 0xFF00FFFFu, 0xFF000000u);
    const Bmp bmp = draw_and_capture(renderer, sprite(c));
    EXPECT_TRUE(s.spare_textures.empty());
    // The same image handle as the first texture's, while the pixels below are yellow and black
    // instead of its red and green. The image was reused and its texels were replaced.
    EXPECT_EQ(s.textures.begin()->second.image, first);
    EXPECT_EQ(bmp.at(200, 272), (std::array<uint8_t, 3>{255, 255, 0}));
    EXPECT_EQ(bmp.at(760, 272), (std::array<uint8_t, 3>{0, 0, 0}));
    // Spares nobody takes are destroyed after a few frames.
    for (int i = 0; i < 8; ++i) {
        renderer.begin_frame();
        renderer.present(kTarget);
    }
    EXPECT_TRUE(s.spare_textures.empty());
    EXPECT_EQ(s.spare_bytes, 0u);
    s.texture_cache_limit = old_limit;
}

TEST(RendererTextures, UploadsBeyondTheRingFillKeptBlocksThatGoWhenARoundNeedsThemNoMore) {
    halvard::gpu::VulkanRenderer& renderer = shared_renderer();
    Impl& s = *renderer.state();
    std::vector<uint32_t> texels(512 * 512, 0xFF336699u);  // 1 MiB a level
    std::vector<halvard::gpu::Texture> made;
    renderer.begin_frame();
    const uint32_t slot = s.frame_slot;
    // 512 * 512 * 4 bytes is 1 MiB, so the loop asks for 20 MiB in a single frame. No single
    // upload is large enough to need a buffer of its own, but together they overflow the ring.
    for (int i = 0; i < 20; ++i) {
        made.push_back(s.create_texture_image(512, 512, 1));
        ASSERT_NE(made.back().set, VK_NULL_HANDLE);
        s.upload_texture(made.back().image, 512, 512, texels.data(), 0);
    }
    // 20 MiB: the ring and two blocks, no buffers of their own.
    EXPECT_TRUE(s.frames[slot].upload_buffers.empty());
    EXPECT_EQ(s.frames[slot].upload_blocks.size(), 2u);
    EXPECT_EQ(s.frames[slot].blocks_in_use, 2u);
    renderer.present(kTarget);
    renderer.begin_frame();
    renderer.present(kTarget);
    renderer.begin_frame();  // kept for this round
    ASSERT_EQ(s.frame_slot, slot);
    EXPECT_EQ(s.frames[slot].upload_blocks.size(), 2u);
    // This round uploads 1 MiB and needs no block. The blocks are judged by the round just
    // finished, so they are gone when the slot next comes back.
    s.upload_texture(made[0].image, 512, 512, texels.data(), 0);  // the ring is enough now
    renderer.present(kTarget);
    renderer.begin_frame();
    renderer.present(kTarget);
    renderer.begin_frame();
    EXPECT_TRUE(s.frames[slot].upload_blocks.empty());
    // The test made these images itself and hands them to the current slot, which frees them once
    // its frame is done.
    for (halvard::gpu::Texture& t : made) s.frames[s.frame_slot].retired_textures.push_back(t);
    renderer.present(kTarget);
}

}  // namespace
