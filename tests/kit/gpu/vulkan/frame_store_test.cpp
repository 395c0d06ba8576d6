// Storing pictures and depth into guest frame and depth buffers.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kit/gpu/vulkan/frame_store.h"

namespace {

using namespace halvard::gpu;

// Works up from single values to whole buffers. pack_pixel and depth_value convert one texel,
// sample_index picks the host row or column that a PSP one reads, and store_rows and
// store_depth_rows cover a 480 x 272 picture. store_frame_into and store_depth_into also decide
// whether address and stride fit guest memory, and return false if not. Output buffers are
// prefilled with a marker value, so a write beyond the visible columns shows up.
TEST(FrameStore, SixteenBitFormatsDropTheLowBits) {
    const uint32_t c = 0xFF80C0E0u;  // R 224, G 192, B 128, A 255
    // Red takes the lowest bits. Channels are truncated, not rounded: 224 >> 3 = 28, 192 >> 2 = 48
    // and 128 >> 3 = 16.
    const uint16_t p5650 = pack_pixel(c, 0);
    EXPECT_EQ(p5650 & 31, 28);
    EXPECT_EQ((p5650 >> 5) & 63, 48);
    EXPECT_EQ(p5650 >> 11, 16);
    const uint16_t p5551 = pack_pixel(c, 1);
    EXPECT_EQ(p5551 & 31, 28);
    EXPECT_EQ((p5551 >> 5) & 31, 24);
    EXPECT_EQ((p5551 >> 10) & 31, 16);
    EXPECT_EQ(p5551 >> 15, 1);
    // Four bits for each channel: 224 >> 4 = 14, 192 >> 4 = 12, 128 >> 4 = 8 and 255 >> 4 = 15.
    const uint16_t p4444 = pack_pixel(c, 2);
    EXPECT_EQ(p4444 & 15, 14);
    EXPECT_EQ((p4444 >> 4) & 15, 12);
    EXPECT_EQ((p4444 >> 8) & 15, 8);
    EXPECT_EQ(p4444 >> 12, 15);
}

TEST(FrameStore, FastAndScalarStoresWriteTheSameBytes) {
    // The fixed seed gives the same pixels on every run, so a mismatch can be reproduced.
    std::mt19937 random(7);
    std::vector<uint32_t> pixels(480 * 272);
    for (uint32_t& p : pixels) p = random();
    for (uint32_t format = 0; format < 4; ++format) {
        for (uint32_t stride : {480u, 512u}) {
            const size_t bytes = size_t{stride} * 272 * frame_pixel_bytes(format);
            // Both buffers start with the same marker, so comparing them whole also covers the 32
            // unused pixels per row at stride 512.
            std::vector<uint8_t> fast(bytes, 0xAB), scalar(bytes, 0xAB);
            store_rows(fast.data(), stride, format, pixels.data(), true);
            store_rows(scalar.data(), stride, format, pixels.data(), false);
            EXPECT_EQ(fast, scalar) << format << " " << stride;
            // Past the 480 pixels of a row nothing is written.
            if (stride == 512) EXPECT_EQ(fast[480 * frame_pixel_bytes(format)], 0xAB);
        }
    }
    std::vector<uint8_t> out(480 * 272 * 4);
    // Format 3 keeps all 32 bits and a stride of 480 leaves no gap, so the result must equal the
    // source byte for byte.
    store_rows(out.data(), 480, 3, pixels.data(), true);
    EXPECT_EQ(std::memcmp(out.data(), pixels.data(), out.size()), 0);
}

TEST(FrameStore, RowsAndColumnsUnderThePspPixelCentres) {
    for (uint32_t i : {0u, 1u, 100u, 271u}) {
        EXPECT_EQ(sample_index(i, 272, 272), i);
        // The centre of row i, (i + 0.5) * 544 / 272, is 2i + 1, so row 100 reads host row 201.
        EXPECT_EQ(sample_index(i, 272, 544), 2 * i + 1);
    }
    for (uint32_t j : {0u, 239u, 479u}) EXPECT_EQ(sample_index(j, 480, 960), 2 * j + 1);
    // A one-pixel source keeps the index in range: 479.5 / 480 truncates to 0.
    EXPECT_EQ(sample_index(479, 480, 1), 0u);
}

TEST(DepthStore, FormatsBecomeSixteenBitDepth) {
    float half = 0.5f;
    uint8_t texel[4];
    std::memcpy(texel, &half, 4);
    // 0.5 * 65535 = 32767.5, which rounds up to 32768.
    EXPECT_EQ(depth_value(texel, DepthCopy::d32f), 32768);
    // Depths outside 0 to 1 are clamped before scaling; without that, -1 and 2 would not fit in 16
    // bits.
    const float rows[][2] = {{-1.0f, 0}, {2.0f, 65535}, {0.0f, 0}, {1.0f, 65535}};
    for (const auto& row : rows) {
        std::memcpy(texel, &row[0], 4);
        EXPECT_EQ(depth_value(texel, DepthCopy::d32f), row[1]);
    }
    const uint32_t full = 0xFFFFFFFF;  // the stencil byte is ignored
    std::memcpy(texel, &full, 4);
    EXPECT_EQ(depth_value(texel, DepthCopy::d24), 0xFFFF);
    const uint16_t d16 = 0x1234;
    std::memcpy(texel, &d16, 2);
    EXPECT_EQ(depth_value(texel, DepthCopy::d16), 0x1234);
    // A 960 x 544 copy of D16 values = column index: PSP column j reads host column 2j + 1.
    std::vector<uint16_t> copy(960 * 544);
    for (uint32_t y = 0; y < 544; ++y)
        for (uint32_t x = 0; x < 960; ++x) copy[y * 960 + x] = uint16_t(x);
    std::vector<uint16_t> out(512 * 272, 0xEEEE);
    // Both are updated in place, so they start at the opposite extremes and the first stored value
    // replaces each.
    uint32_t lowest = 0xFFFF, highest = 0;
    store_depth_rows(reinterpret_cast<uint8_t*>(out.data()), 512, reinterpret_cast<uint8_t*>(copy.data()), 960, 544,
                     DepthCopy::d16, lowest, highest);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[100 * 512 + 479], 959);
    EXPECT_EQ(out[100 * 512 + 480], 0xEEEE);
    // Host column 0 is never sampled: PSP column 0 reads host column 1, so the lowest value is 1.
    EXPECT_EQ(lowest, 1u);
    EXPECT_EQ(highest, 959u);
}

}  // namespace

#include "runtime/guest_memory.h"

namespace {

using namespace halvard::gpu;

// Frame and depth buffers from display lists: nothing is stored outside guest memory.
TEST(FrameStore, HostileBuffersStoreNothingOutsideGuestMemory) {
    static corvane::GuestMemory memory{32 * 1024 * 1024};
    std::vector<uint32_t> pixels(480 * 272, 0xFFFFFFFFu);
    std::vector<uint8_t> depth(960 * 544 * 4, 0);
    // Strides must lie between 480 and 4096. The row at 0x041F0000 needs 4096 * 272 * 2 = 0x220000
    // bytes with only 0x10000 left in video memory; the one at 0x09FF0000 needs 0x88000 with
    // 0x10000 left in RAM.
    const struct {
        uint32_t address, stride, format;
        bool stored;
    } rows[] = {
        {0x04000000, 512, 3, true},   {0x04000000, 480, 0, true},  {0x44000000, 512, 1, true},  // segment bits
        {0x04000000, 0, 3, false},    {0x04000000, 479, 3, false}, {0x04000000, 0xFFFF, 3, false},
        {0x041F0000, 4096, 2, false}, {0x09FF0000, 512, 3, false}, {0x04000000, 512, 7, false},
        {0x00000000, 512, 3, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(store_frame_into(memory, row.address, row.stride, row.format, pixels.data(), true), row.stored)
            << std::hex << row.address << " " << std::dec << row.stride << " " << row.format;
        uint32_t lowest = 0xFFFF, highest = 0;
        const bool depth_stored =
            store_depth_into(memory, row.address, row.stride, depth.data(), 960, 544, DepthCopy::d32f, lowest, highest);
        // Depth takes no format, so the row with format 7 is refused as a frame but stored as
        // depth.
        EXPECT_EQ(depth_stored, row.stride >= 480 && row.stride <= 4096 && row.address != 0x09FF0000 &&
                                    row.address != 0 && !(row.address == 0x041F0000))
            << std::hex << row.address << " " << std::dec << row.stride;
    }
}

}  // namespace
