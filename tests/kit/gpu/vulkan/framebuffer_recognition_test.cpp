// Recognising textures as regions of render targets from the guest words under them.

#include <gtest/gtest.h>

#include "kit/gpu/vulkan/framebuffer_recognition.h"
#include "runtime/guest_memory.h"

namespace {

using namespace halvard::gpu;

struct Fixture {
    corvane::GuestMemory memory{32 * 1024 * 1024};
    std::vector<std::vector<uint32_t>> words;
    std::vector<TargetView> views;
    Fixture() {
        for (uint32_t i = 0; i < 0x200000; i += 4) memory.store32(0x04000000 + i, i * 2654435761u);
    }
    void add(uint32_t address, uint32_t stride, uint32_t format, uint64_t version) {
        words.reserve(8);
        words.push_back(snapshot_words(memory, address, stride, format));
        views.push_back({address, stride, format, true, version, nullptr});
        for (size_t i = 0; i < views.size(); ++i) views[i].guest_words = &words[i];
    }
};

TextureState texture(uint32_t address, uint32_t format, uint32_t buffer_width, uint16_t w = 64, uint16_t h = 64) {
    TextureState t;
    t.address = address;
    t.format = static_cast<uint8_t>(format);
    t.buffer_width = buffer_width;
    t.width = w;
    t.height = h;
    return t;
}

TEST(TargetRecognition, RowsOfTheEdgeCases) {
    Fixture f;
    f.add(0x04000000, 512, 1, 1);  // 5551
    // 5650 on a 5551 target: both 16-bit.
    TargetMatch m = find_target_texture(f.memory, texture(0x04000000, 0, 512), f.views);
    EXPECT_EQ(m.index, 0);
    // 8888 on a 16-bit target: no.
    EXPECT_EQ(find_target_texture(f.memory, texture(0x04000000, 3, 512), f.views).index, -1);
    // Another buffer width, swizzled, CLUT formats, zero sizes: no.
    EXPECT_EQ(find_target_texture(f.memory, texture(0x04000000, 0, 256), f.views).index, -1);
    TextureState swizzled = texture(0x04000000, 0, 512);
    swizzled.swizzled = 1;
    EXPECT_EQ(find_target_texture(f.memory, swizzled, f.views).index, -1);
    EXPECT_EQ(find_target_texture(f.memory, texture(0x04000000, 5, 512), f.views).index, -1);
    EXPECT_EQ(find_target_texture(f.memory, texture(0x04000000, 0, 512, 0, 64), f.views).index, -1);
    // Odd byte offsets do not start a pixel.
    EXPECT_EQ(find_target_texture(f.memory, texture(0x04000001, 0, 512), f.views).index, -1);
}

TEST(TargetRecognition, PositionsInsideTheTarget) {
    Fixture f;
    f.add(0x04000000, 512, 3, 1);
    TargetMatch m = find_target_texture(f.memory, texture(0x04000000 + 64 * 512 * 4, 3, 512), f.views);
    EXPECT_EQ(m.index, 0);
    EXPECT_EQ(m.x, 0u);
    EXPECT_EQ(m.y, 64u);
    m = find_target_texture(f.memory, texture(0x44000000 + 10 * 512 * 4 + 40, 3, 512), f.views);  // segment bits
    EXPECT_EQ(m.index, 0);
    EXPECT_EQ(m.x, 10u);
    EXPECT_EQ(m.y, 10u);
    // x >= 480: no.
    EXPECT_EQ(find_target_texture(f.memory, texture(0x04000000 + 480 * 4, 3, 512), f.views).index, -1);
}

TEST(TargetRecognition, TheExactStartThenTheNewerTargetWins) {
    Fixture f;
    f.add(0x04000000, 512, 1, 5);
    f.add(0x04000000 + 512 * 2 * 8, 512, 1, 1);  // starts eight rows in, drawn earlier
    const TextureState at_second = texture(0x04000000 + 512 * 2 * 8, 1, 512, 32, 32);
    EXPECT_EQ(find_target_texture(f.memory, at_second, f.views).index, 1);
    // Inside both, starting at neither: the newer (larger version) wins.
    const TextureState inside = texture(0x04000000 + 512 * 2 * 20, 1, 512, 32, 32);
    EXPECT_EQ(find_target_texture(f.memory, inside, f.views).index, 0);
    f.views[1].version = 9;
    EXPECT_EQ(find_target_texture(f.memory, inside, f.views).index, 1);
}

TEST(TargetRecognition, AChangedWordInsideTheTextureMeansNewTexels) {
    Fixture f;
    f.add(0x04000000, 512, 3, 1);
    const TextureState t = texture(0x04000000, 3, 512, 64, 64);
    ASSERT_EQ(find_target_texture(f.memory, t, f.views).index, 0);
    // A word outside the texture's rows changes nothing.
    f.memory.store32(0x04000000 + 100 * 512 * 4, 1);
    EXPECT_EQ(find_target_texture(f.memory, t, f.views).index, 0);
    f.memory.store32(0x04000000 + 10 * 256, 1);  // a sampled word inside
    EXPECT_EQ(find_target_texture(f.memory, t, f.views).index, -1);
}

TEST(TargetRecognition, SnapshotsOfRangesGuestMemoryDoesNotHold) {
    Fixture f;
    // At the end of RAM, or with a huge stride: empty, never recognised.
    EXPECT_TRUE(snapshot_words(f.memory, 0x09FF0000, 512, 3).empty());
    EXPECT_TRUE(snapshot_words(f.memory, 0x04000000, 0xFFFF, 3).empty());
    EXPECT_TRUE(snapshot_words(f.memory, 0x04000000, 0, 3).empty());
    EXPECT_EQ(snapshot_words(f.memory, 0x04000000, 512, 3).size(), 512u * 272 * 4 / 256);
    f.add(0x09FF0000, 512, 3, 1);
    EXPECT_EQ(find_target_texture(f.memory, texture(0x09FF0000, 3, 512), f.views).index, -1);
}

}  // namespace
