/*
 * Checks how the backend turns guest texture state into textures: decoding and caching by content,
 * reuse of drawn frame buffers, mip levels, level rules and the sprite dump. Most tests write
 * texels into guest memory, ask the backend for a texture, then read its counters or the texture's
 * bytes. A content hash holds for a whole display list, so a test that changes texels calls
 * begin_display_list before it expects the change to be seen. The dump tests go through the same
 * decode with upscaling asked for, and judge it by the files left in a temporary folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "game/metal/layer/metal_layer.h"
#include "game/metal/metal_backend.h"
#include "metal_fixture.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace metal_test;
namespace mb = skelda::gpu::metal_backend;
using halvard::gpu::TextureState;

// A 16 x 16 5551 texture in guest RAM.
TextureState texture_at(uint32_t address, uint8_t format = 1) {
    // The buffer width equals the width, so rows are packed: at format 1 the texture takes 16 x 16
    // x 2 = 512 bytes. Tests override single fields after this.
    TextureState t;
    t.enabled = 1;
    t.address = address;
    t.buffer_width = 16;
    t.width = 16;
    t.height = 16;
    t.format = format;
    return t;
}

TEST(MetalTextures, HashedOncePerDisplayListAndCachedByContent) {
    StartedBackend s;
    auto& b = s.backend;
    const TextureState t = texture_at(0x08800000);
    auto first = b.decoded_texture(s.memory, t, 1, false);
    // The CPU changes a texel inside the display list: not seen until the next one.
    s.memory.store8(0x08800000, 0x55);
    // The same texture comes back although its first byte is now 0x55, because the hash made
    // earlier in this display list is reused.
    EXPECT_EQ(b.decoded_texture(s.memory, t, 1, false), first);
    EXPECT_EQ(b.stats.textures_decoded, 1u);
    b.begin_display_list();
    auto second = b.decoded_texture(s.memory, t, 1, false);
    EXPECT_NE(second, first);
    EXPECT_EQ(b.textures.size(), 2u);  // the old entry stays until evicted
    // Back to the old bytes: found again without a decode.
    s.memory.store8(0x08800000, 0);
    b.begin_display_list();
    EXPECT_EQ(b.decoded_texture(s.memory, t, 1, false), first);
    // Three contents were looked up but only two were new: the third lookup hashes to the first
    // key, whose entry is still held.
    EXPECT_EQ(b.stats.textures_decoded, 2u);
    // Upscaled: its own entry, four times each side.
    auto upscaled = b.decoded_texture(s.memory, t, 1, true);
    EXPECT_NE(upscaled, first);
    EXPECT_EQ(upscaled->width(), 64u);
    EXPECT_EQ(upscaled->height(), 64u);
    EXPECT_EQ(b.stats.textures_upscaled, 1u);
}

// Fills the cache to 1024 entries with textures that differ only in their first word, then tells a
// hit from a miss by whether textures_decoded moves.
TEST(MetalTextures, TheLeastRecentlyUsedLeavesAtTheCountBound) {
    StartedBackend s;
    auto& b = s.backend;
    TextureState t = texture_at(0x08800000);
    for (uint32_t i = 0; i < 1024; ++i) {
        s.memory.store32(0x08800000, i);
        // Without a new list, each pass would reuse the hash of the first content and the cache
        // would not fill.
        b.begin_display_list();
        b.decoded_texture(s.memory, t, 1, false);
    }
    EXPECT_EQ(b.textures.size(), 1024u);
    // Texture 0 is used again: texture 1 is now the oldest.
    s.memory.store32(0x08800000, 0);
    b.begin_display_list();
    b.decoded_texture(s.memory, t, 1, false);
    const uint64_t decoded = b.stats.textures_decoded;
    // 5000 is not among the contents 0 to 1023, so this is a sure miss that must push one entry
    // out while the size stays at 1024.
    s.memory.store32(0x08800000, 5000);
    b.begin_display_list();
    b.decoded_texture(s.memory, t, 1, false);
    EXPECT_EQ(b.textures.size(), 1024u);
    EXPECT_EQ(b.stats.textures_decoded, decoded + 1);
    s.memory.store32(0x08800000, 0);
    b.begin_display_list();
    b.decoded_texture(s.memory, t, 1, false);
    EXPECT_EQ(b.stats.textures_decoded, decoded + 1);  // still cached
    s.memory.store32(0x08800000, 1);
    b.begin_display_list();
    b.decoded_texture(s.memory, t, 1, false);
    EXPECT_EQ(b.stats.textures_decoded, decoded + 2);  // evicted, decoded again
}

// The key must cover just the palette entries an index can reach. A mask of 0x0F reaches entries 0
// to 15, which at 4 bytes each are the first 64 bytes of the palette.
TEST(MetalTextures, PaletteEntriesHashedByShiftAndMask) {
    corvane::GuestMemory memory{0x2000000};
    TextureState t = texture_at(0x08800000, 5);  // CLUT8
    t.clut_address = 0x08900000;
    t.clut_format = 3;
    t.clut_mask = 0x0F;
    const uint64_t base = mb::content_key(memory, t, 1);
    memory.store32(0x08900000 + 15 * 4, 1);  // entry 15: inside the 16 hashed
    const uint64_t inside = mb::content_key(memory, t, 1);
    EXPECT_NE(inside, base);
    memory.store32(0x08900000 + 16 * 4, 1);  // entry 16: outside
    EXPECT_EQ(mb::content_key(memory, t, 1), inside);
    t.clut_mask = 0xFF;
    // Taken after entry 16 was written, so the write to entry 255, at byte 1020, is the one
    // difference between the two keys compared next.
    const uint64_t wide = mb::content_key(memory, t, 1);
    memory.store32(0x08900000 + 255 * 4, 1);
    EXPECT_NE(mb::content_key(memory, t, 1), wide);
    // CLUT32 with no shift: 2^32 indices, the mask bounds the entries.
    TextureState c32 = t;
    c32.format = 7;
    c32.clut_mask = 0xFF;
    EXPECT_NE(mb::content_key(memory, c32, 1), 0u);
    // Outside guest memory: still a key.
    TextureState outside = texture_at(0x7F000000);
    // The address lies outside guest memory, so what counts is that the call returns and gives the
    // same key twice.
    EXPECT_EQ(mb::content_key(memory, outside, 1), mb::content_key(memory, outside, 1));
}

TEST(MetalTextures, FrameBufferTexturesOfTheRightDepth) {
    StartedBackend s;
    auto& b = s.backend;
    Target& t = s.draw(0x04000000, 512, 0);  // a 5650 target
    // Both start at 9 so that the zeros expected below prove that the lookup wrote them.
    uint32_t x = 9, y = 9;
    TextureState tex = texture_at(0x04000000, 2);  // 4444 reads a 16-bit target
    tex.buffer_width = 512;
    EXPECT_EQ(b.find_framebuffer_texture(s.memory, tex, x, y), &t);
    EXPECT_EQ(x, 0u);
    EXPECT_EQ(y, 0u);
    tex.format = 3;  // 8888 does not
    EXPECT_EQ(b.find_framebuffer_texture(s.memory, tex, x, y), nullptr);
    tex.format = 2;
    // 100 rows of 512 two-byte pixels are 102,400 bytes, so the texture starts at column 0 of row
    // 100 in the same target.
    tex.address = 0x04000000 + 100 * 512 * 2;
    EXPECT_EQ(b.find_framebuffer_texture(s.memory, tex, x, y), &t);
    EXPECT_EQ(y, 100u);
    tex.buffer_width = 256;  // another stride
    EXPECT_EQ(b.find_framebuffer_texture(s.memory, tex, x, y), nullptr);
    tex.buffer_width = 512;
    tex.address = 0x04000001;  // not on a pixel
    EXPECT_EQ(b.find_framebuffer_texture(s.memory, tex, x, y), nullptr);
    // The CPU writes over a snapshot word inside the texture: decoded from guest memory.
    tex.address = 0x04000000;
    // The 16 texels of a row take 32 bytes, yet a change at byte 256 of the 1,024-byte row must
    // count too: the comparison is not limited to the texture's width.
    s.memory.store32(0x04000000 + 256, 0x12345678);
    EXPECT_EQ(b.find_framebuffer_texture(s.memory, tex, x, y), nullptr);
}

TEST(MetalTextures, LevelRules) {
    StartedBackend s;
    TextureState t = texture_at(0x08800000);
    struct Case {
        uint32_t mode;
        int32_t bias;
        float slope;
        float rule, level_bias;
    };
    // The bias of 5 reaches the uniforms in mode 1 only; modes 0 and 3 share rule 1 and must give
    // 0 despite it. Mode 2 runs with a bias of 0, so its 16 comes from the slope.
    for (const Case c : {Case{0, 5, 1, 1, 0}, Case{1, 5, 1, 2, 5}, Case{2, 0, 1.0f, 3, 16}, Case{3, 5, 1, 1, 0}}) {
        t.level_mode = c.mode;
        t.level_bias = c.bias;
        t.lod_slope = c.slope;
        mb::FragmentUniforms u;
        output_of([&] { s.backend.set_level_rule(t, 3, u); });
        EXPECT_EQ(u.level[0], c.rule) << c.mode;
        EXPECT_EQ(u.level[1], c.level_bias) << c.mode;
        EXPECT_EQ(u.level_range[0], 32.0f);
    }
    EXPECT_TRUE(mb::upscalable(1));
    EXPECT_TRUE(mb::upscalable(5));
    EXPECT_FALSE(mb::upscalable(3));
    EXPECT_FALSE(mb::upscalable(8));
}

TEST(MetalTextures, MipLevelsReachTheTextureAndAreSampled) {
    StartedBackend s;
    auto& b = s.backend;
    // An 8 x 8 8888 texture with two further levels: level 0 red, level 1 green, level 2 blue.
    TextureState t = texture_at(0x08800000, 3);
    t.width = t.height = t.buffer_width = 8;
    t.min_filter = 4 | 2;  // mipmapped, linear between levels
    t.level_count = 3;
    const uint32_t colours[3] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t side = 8 >> i, address = 0x08800000 + i * 0x1000;
        // The levels array leaves out level 0, which the texture's own fields describe: levels[0]
        // is the 4 x 4 level and levels[1] the 2 x 2 one.
        if (i > 0) t.levels[i - 1] = {address, side, static_cast<uint16_t>(side), static_cast<uint16_t>(side)};
        for (uint32_t k = 0; k < side * side; ++k) s.memory.store32(address + k * 4, colours[i]);
    }
    ASSERT_EQ(b.mip_levels(s.memory, t), 3u);
    auto texture = b.decoded_texture(s.memory, t, 3, false);
    ASSERT_EQ(texture->mip_level_count(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const auto& bytes = texture->level_bytes(i);
        ASSERT_EQ(bytes.size(), size_t{8u >> i} * (8u >> i) * 4) << i;
        for (size_t k = 0; k < bytes.size(); k += 4) {
            uint32_t word;
            std::memcpy(&word, bytes.data() + k, 4);
            ASSERT_EQ(word, colours[i]) << i << " " << k;
        }
    }
    // Level 0 is not counted as an extra level, so a chain of three adds two.
    EXPECT_EQ(b.stats.extra_levels_decoded, 2u);
    EXPECT_EQ(b.cached_texture_bytes, (64u + 16u + 4u) * 4u);  // the whole chain
    skelda::metal::layer::SamplerDescriptor linear_levels;
    linear_levels.mip_filter = 2;
    EXPECT_EQ(texture->sample(linear_levels, 0.5f, 0.5f, 0.0f), colours[0]);
    EXPECT_EQ(texture->sample(linear_levels, 0.5f, 0.5f, 2.0f), colours[2]);
    // Halfway between red and green each channel is 127.5, rounded to 0x80, with alpha still 0xFF.
    EXPECT_EQ(texture->sample(linear_levels, 0.5f, 0.5f, 0.5f), 0xFF008080u);

    // A level that cannot be decoded stays unfilled and is reported; the others are there.
    t.levels[1].address = 0;
    // Lets the changed level be noticed; within the old list the earlier hash could still stand.
    b.begin_display_list();
    std::string out = output_of([&] { texture = b.decoded_texture(s.memory, t, 3, false); });
    EXPECT_NE(out.find("texture level that cannot be decoded (its texels undefined), format"), std::string::npos)
        << out;
    ASSERT_EQ(texture->mip_level_count(), 3u);
    EXPECT_EQ(texture->level_bytes(1)[1], 0xFF);
    // The 2 x 2 level holds 16 bytes, which the host-memory layer leaves at zero. The message
    // calls them undefined, so code outside the tests must not count on zeros.
    EXPECT_EQ(texture->level_bytes(2), std::vector<uint8_t>(16, 0));
    // Two from the first decode and one from this one, since just level 1 could be decoded again.
    EXPECT_EQ(b.stats.extra_levels_decoded, 3u);
}

TEST(MetalSpriteDump, SpritesAndThePackIndexWithItsHeaderOnce) {
    test_support::TempFolder folder;
    StartedBackend s;
    auto& b = s.backend;
    b.sprite_dump_folder = folder.path().string();
    TextureState t = texture_at(0x08800000);
    std::string out = output_of([&] {
        b.decoded_texture(s.memory, t, 1, true);
        s.memory.store32(0x08800000, 7);
        b.begin_display_list();
        b.decoded_texture(s.memory, t, 1, true);
    });
    EXPECT_EQ(out.find("cannot write"), std::string::npos) << out;
    size_t sources = 0, pictures = 0;
    // The iterator does not descend into the pack folder, so its pictures are not counted. Names
    // are 16 characters plus a suffix, and the length check keeps a .src.png of 24 characters out
    // of the .png count of 20.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 24 && name.substr(16) == ".src.png") ++sources;
        if (name.size() == 20 && name.substr(16) == ".png") ++pictures;
    }
    EXPECT_EQ(sources, 2u);
    EXPECT_EQ(pictures, 2u);
    std::ifstream in(folder.path() / "pack" / "textures.ini");
    std::stringstream text;
    text << in.rdbuf();
    const std::string ini = text.str();
    EXPECT_EQ(count_of(ini, "[hashes]\n"), 1u) << ini;
    EXPECT_EQ(count_of(ini, ".png\n"), 2u) << ini;
    EXPECT_EQ(count_of(ini, "ignoreAddress = true\n"), 1u);
    // A new run appends to the index it finds, without a second header.
    StartedBackend again;
    again.backend.sprite_dump_folder = folder.path().string();
    s.memory.store32(0x08800000, 9);
    // The new backend has its own guest memory, so the changed word is copied over. Content 9
    // differs from the earlier 0 and 7 and so adds a third line to the index.
    std::memcpy(again.memory.raw_pointer(0x08800000, 4), s.memory.raw_pointer(0x08800000, 4), 4);
    output_of([&] { again.backend.decoded_texture(again.memory, t, 1, true); });
    std::ifstream in2(folder.path() / "pack" / "textures.ini");
    std::stringstream text2;
    text2 << in2.rdbuf();
    EXPECT_EQ(count_of(text2.str(), "[hashes]\n"), 1u);
    EXPECT_EQ(count_of(text2.str(), ".png\n"), 3u) << text2.str();
}

// Whatever sits at the pack's textures.ini but a regular file is left alone with a line, and
// no sprite is added to the pack: a FIFO is never opened to wait on (the alarm bounds it).
TEST(MetalSpriteDump, AnIndexThatIsNoRegularFileIsLeftAloneWithALine) {
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"FIFO", "not a regular file"}, {"folder", "a folder"}, {"link", "a symbolic link"}, {"device", "not a regular file"}};
    for (const auto& [kind, why] : rows) {
        SCOPED_TRACE(kind);
        test_support::TempFolder folder;
        const auto pack = folder.path() / "pack";
        const auto index = pack / "textures.ini";
        std::filesystem::create_directories(pack);
        const std::string label = kind;
        if (label == "FIFO") ASSERT_EQ(::mkfifo(index.c_str(), 0644), 0);
        if (label == "folder") std::filesystem::create_directories(index);
        // The link's target does not exist: a write that followed the link would create
        // elsewhere.ini, which is checked for at the end.
        if (label == "link") std::filesystem::create_symlink(folder.path() / "elsewhere.ini", index);
        // Making a device node usually needs privileges, so where mknod fails this row is skipped
        // rather than failed.
        if (label == "device" && ::mknod(index.c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0) continue;
        StartedBackend s;
        s.backend.sprite_dump_folder = folder.path().string();
        TextureState t = texture_at(0x08800000);
        ::alarm(30);
        // Opening a FIFO can block until the other end is opened. If that happened, SIGALRM would
        // end the test process after 30 seconds instead of leaving it hanging.
        const std::string out = output_of([&] { s.backend.decoded_texture(s.memory, t, 1, true); });
        ::alarm(0);
        EXPECT_EQ(count_of(out, "[metal] sprite pack: cannot read " + index.string() + " (" + why +
                                    "); no sprite is added to the pack in this run\n"),
                  1u)
            << out;
        struct stat info {};
        // lstat looks at the link itself, where stat would follow it and fail on the missing
        // target. The check shows that the entry was not replaced by a regular file.
        ASSERT_EQ(::lstat(index.c_str(), &info), 0);
        EXPECT_EQ(label == "FIFO" ? S_ISFIFO(info.st_mode)
                  : label == "folder" ? S_ISDIR(info.st_mode)
                  : label == "link"   ? S_ISLNK(info.st_mode)
                                      : S_ISCHR(info.st_mode),
                  true);
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "elsewhere.ini"));
        size_t pictures = 0;
        for (const auto& entry : std::filesystem::directory_iterator(pack)) pictures += entry.path().extension() == ".png";
        EXPECT_EQ(pictures, 0u);
    }
}

}  // namespace
