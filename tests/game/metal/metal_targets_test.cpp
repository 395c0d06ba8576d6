// Render targets and write-backs over the host-memory layer: target keys, the guest
// formats, block-transfer rows, depth, the downscale, the late frame write-back, and
// hostile strides and addresses that must write nothing outside guest memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "game/metal/layer/metal_layer_controls.h"
#include "metal_fixture.h"

namespace {

using namespace metal_test;
namespace controls = skelda::metal::layer::controls;

uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }

TEST(MetalTargets, StridesGiveTargetsAndNarrowOnesStayAtScaleOne) {
    StartedBackend s(4);
    Target& wide = s.draw(0x04000000, 512, 3);
    Target& narrow = s.draw(0x04000000, 256, 3);
    EXPECT_NE(&wide, &narrow);
    EXPECT_EQ(s.backend.targets.size(), 2u);
    EXPECT_EQ(wide.scale, 4u);
    EXPECT_EQ(wide.width, 1920u);
    EXPECT_EQ(narrow.scale, 1u);
    EXPECT_EQ(narrow.width, 480u);
    EXPECT_EQ(narrow.color->height(), 272u);
}

TEST(MetalTargets, GuestFormatsOfOnePixel) {
    struct Case {
        uint32_t format, pixel, guest;
    } cases[] = {
        {1, rgba(255, 255, 255, 127), 0x7FFF}, {1, rgba(255, 255, 255, 128), 0xFFFF},
        {2, rgba(255, 0, 128, 64), 0x480F},    {0, rgba(255, 255, 255, 0), 0xFFFF},
        {0, rgba(8, 4, 8, 0), 0x0821},         {3, rgba(1, 2, 3, 4), 0x04030201},
    };
    for (const Case& c : cases) {
        StartedBackend s;
        Target& t = s.draw(0x04000000, 512, c.format);
        std::vector<uint32_t> frame(480 * 272, c.pixel);
        ASSERT_TRUE(s.backend.store_pixels(s.memory, t, reinterpret_cast<const uint8_t*>(frame.data()), 0, 272));
        const uint32_t guest = c.format == 3 ? s.memory.load32(0x04000000) : s.memory.load16(0x04000000);
        EXPECT_EQ(guest, c.guest) << "format " << c.format;
        EXPECT_FALSE(t.guest_words.empty());  // a write-back snapshots
    }
}

TEST(MetalTargets, BlockTransferWritesBackTheRowsItReads) {
    struct Case {
        uint32_t source_y, height, first, last;
    } cases[] = {{10, 20, 10, 29}, {260, 20, 260, 271}};
    for (const Case& c : cases) {
        StartedBackend s;
        Target& t = s.draw(0x04000000, 512, 3);
        s.paint(t, [](uint32_t x, uint32_t y) { return 0xFF000000u | (y << 8) | (x & 0xFF); });
        halvard::gpu::BlockTransfer transfer{0x04000000, 512, 0, c.source_y, 0x08800000, 512, 0, 0, 64, c.height, 4};
        s.backend.block_transfer(transfer, s.memory);
        for (uint32_t row = 0; row < 272; ++row) {
            const uint32_t word = s.memory.load32(0x04000000 + row * 2048 + 4 * 3);
            const bool written = row >= c.first && row <= c.last;
            EXPECT_EQ(word, written ? (0xFF000000u | (row << 8) | 3) : 0u) << "row " << row;
        }
        EXPECT_EQ(s.backend.stats.transfers.written, 1u);
    }
}

TEST(MetalTargets, DepthIsClampedAndRounded) {
    StartedBackend s;
    Target& t = s.draw(0x04000000, 512, 3);
    s.backend.commit(true);
    auto& depth = t.depth_stencil->depth();
    depth[0] = 1.5f, depth[1] = -0.2f, depth[2] = 0.5f;
    const std::string out = output_of([&] {
        EXPECT_TRUE(s.backend.write_back_depth(0x04000000, 0x00088000, 512, s.memory, "signal 0x123"));
        EXPECT_TRUE(s.backend.write_back_depth(0x04000000, 0x00088000, 512, s.memory, "signal 0x124"));
    });
    EXPECT_EQ(s.memory.load16(0x04088000), 65535u);
    EXPECT_EQ(s.memory.load16(0x04088002), 0u);
    EXPECT_EQ(s.memory.load16(0x04088004), 32768u);
    EXPECT_EQ(out, "[metal] depth written back to guest memory at 0x4088000 for signal 0x123 "
                   "(SKELDA_NO_DEPTH_READBACK turns it off)\n");
    EXPECT_EQ(s.backend.stats.depth_writes.written, 2u);
    // A depth stride below 480, and a frame buffer without a target, are refused.
    EXPECT_FALSE(s.backend.write_back_depth(0x04000000, 0, 479, s.memory, "signal 0x1"));
    EXPECT_FALSE(s.backend.write_back_depth(0x04150000, 0, 512, s.memory, "signal 0x1"));
}

TEST(MetalTargets, DepthMessageNamesTheGuestAddress) {
    StartedBackend s;
    s.draw(0x04000000, 512, 3);
    const std::string out =
        output_of([&] { s.backend.write_back_depth(0x04000000, 0, 512, s.memory, "signal 0x123"); });
    EXPECT_EQ(out, "[metal] depth written back to guest memory at 0x4000000 for signal 0x123 "
                   "(SKELDA_NO_DEPTH_READBACK turns it off)\n");
}

TEST(MetalTargets, ScaledTargetsAreSampledAtGuestPixelCentres) {
    StartedBackend s(2);
    Target& t = s.draw(0x04000000, 512, 3);
    ASSERT_EQ(t.width, 960u);
    s.paint(t, [](uint32_t x, uint32_t y) { return (x & 0xFFF) | (y << 16); });
    s.backend.read_back_framebuffer(0x04000000, s.memory);
    EXPECT_EQ(s.memory.load32(0x04000000), 1u | 1u << 16);                     // guest (0, 0) <- texel (1, 1)
    EXPECT_EQ(s.memory.load32(0x04000000 + 479 * 4), 959u | 1u << 16);         // column 479 <- 959
    EXPECT_EQ(s.memory.load32(0x04000000 + 271 * 2048), 1u | 543u << 16);      // row 271 <- 543
}

TEST(MetalTargets, TheFrameReachesGuestMemoryOneFlipLate) {
    StartedBackend s;
    Target& t = s.draw(0x04000000, 512, 3);
    s.paint(t, [](uint32_t, uint32_t) { return 0xFF336699u; });
    s.backend.present_image(0x04000000);
    EXPECT_EQ(s.memory.load32(0x04000000), 0u);
    s.backend.write_back_frame(s.memory);  // the next flip
    EXPECT_EQ(s.memory.load32(0x04000000), 0xFF336699u);
    EXPECT_EQ(s.backend.stats.frame_writes.written, 1u);
    // Frame buffers outside VRAM and narrow ones are not written back.
    EXPECT_FALSE(s.backend.frame_written_back(s.draw(0x08800000, 512, 3)));
    EXPECT_FALSE(s.backend.frame_written_back(s.draw(0x04100000, 256, 3)));
}

// A recording decides how many frame buffers there are: past the count or the bytes the
// least recently drawn target goes, and a frame buffer a flip would write back reaches
// guest memory first.
TEST(MetalTargets, TargetsAreCappedAndTheLeastRecentlyDrawnGoesWrittenBack) {
    struct Case {
        size_t count;
        uint32_t bytes_in_targets;  // the byte cap, in targets of this size
        size_t kept;
    } cases[] = {{8, 100, 8}, {100, 3, 3}};
    for (const Case& c : cases) {
        StartedBackend s(2);
        Target& first = s.draw(0x04000000, 512, 3);
        // The first target is dropped on the way: its size is taken while it lives.
        const uint64_t target_bytes = MetalGeBackend::target_bytes_of(first);
        s.backend.max_targets = c.count;
        s.backend.max_target_bytes = c.bytes_in_targets * target_bytes;
        s.paint(first, [](uint32_t, uint32_t) { return 0xFF336699u; });
        s.draw(0x04100000, 256, 3);  // narrow: dropped without a write-back
        for (uint32_t i = 1; i <= 20; ++i) s.draw(0x04000000 + i * 0x1000, 512, 3);
        EXPECT_EQ(s.backend.targets.size(), c.kept);
        EXPECT_LE(s.backend.target_bytes, s.backend.max_target_bytes);
        EXPECT_EQ(s.backend.target_bytes, c.kept * target_bytes);
        EXPECT_EQ(s.backend.latest_target_at(0x04000000), nullptr);
        EXPECT_NE(s.backend.latest_target_at(0x04000000 + 20 * 0x1000), nullptr);  // the newest stays
        EXPECT_EQ(s.memory.load32(0x04000000), 0xFF336699u);
        EXPECT_EQ(s.memory.load32(0x04100000), 0u);
        EXPECT_EQ(s.backend.targets_dropped, 22 - c.kept);
    }
}

// The cap bounds what one frame holds, not only how many targets there are: the textures
// of a dropped target are let go with the command buffer that drew into it. Frame buffers
// that are never written back (narrow ones, or ones guest memory does not hold) leave no
// write-back to commit the buffer on the way.
TEST(MetalTargets, TargetsDroppedWithinAFrameAreLetGo) {
    for (const uint32_t stride : {256u, 512u}) {
        StartedBackend s(2);
        const uint32_t base = stride == 256 ? 0x04000000u : 0x04200000u;  // past the 2 MiB guest VRAM
        std::vector<std::weak_ptr<skelda::metal::layer::Texture>> made;
        for (uint32_t i = 0; i < 400; ++i) {
            const Target& t = s.draw(base + i * 0x800, stride, 3);
            made.push_back(t.color);
            made.push_back(t.depth_stencil);
        }
        const size_t live = std::count_if(made.begin(), made.end(), [](const auto& t) { return !t.expired(); });
        EXPECT_EQ(s.backend.targets.size(), s.backend.max_targets) << stride;
        // The live targets, and at most a few more in command buffers still running.
        EXPECT_LE(live, 2 * (s.backend.max_targets + 4)) << stride;
        s.backend.present_image(base);
    }
}

// The GE draws only into VRAM: a draw elsewhere makes no target and says so once.
TEST(MetalTargets, DrawsOutsideVramMakeNoTarget) {
    StartedBackend s;
    halvard::gpu::DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.vertices.resize(2);
    call.vertices[1].x = 480;
    call.vertices[1].y = 272;
    call.target_stride = 512;
    call.target_format = 3;
    const std::string out = output_of([&] {
        for (uint32_t address : {0x08800000u, 0x00010000u, 0x48800000u}) {
            call.target_address = address;
            s.backend.submit(call, s.memory);
        }
    });
    EXPECT_TRUE(s.backend.targets.empty());
    EXPECT_EQ(s.backend.stats.draws, 0u);
    EXPECT_EQ(out, "[metal] a draw into 0x8800000, outside VRAM, is dropped (and every later one)\n");
}

TEST(MetalTargets, TargetsWhoseTexturesFailAreSkipped) {
    StartedBackend s;
    controls::fail_creations(controls::Creation::texture, 1);
    Target* t = nullptr;
    const std::string out = output_of([&] { t = &s.draw(0x04000000, 512, 3); });
    controls::fail_creations(controls::Creation::texture, 0);
    EXPECT_EQ(out, "[metal] target 0x4000000 at 480x272 could not be made\n");
    EXPECT_TRUE(t->broken());
    EXPECT_EQ(s.backend.stats.draws, 0u);
    EXPECT_FALSE(t->color_valid);
    EXPECT_EQ(s.backend.present_image(0x04000000).kind, 0);
    EXPECT_FALSE(s.backend.write_back_depth(0x04000000, 0, 512, s.memory, "signal 0x1"));
    s.backend.upload_frame(0x04000000, std::vector<uint8_t>(512 * 272 * 4).data(), 480, 272, 512);
    EXPECT_EQ(s.backend.stats.uploads, 0u);
}

// Replayed recordings pass any values: nothing may be written outside guest memory.
TEST(MetalHostile, StridesAndAddressesAtTheEdgesWriteNothingOutside) {
    const uint32_t strides[] = {0, 7895161, 0xFFFFFFFFu, 512};
    const uint32_t addresses[] = {0x041FFFF0, 0x09FFFFF0, 0x1FFFFFFF, 0x00013FF0};
    for (uint32_t stride : strides)
        for (uint32_t address : addresses) {
            StartedBackend s;
            Target& t = s.draw(address, stride, 3);
            std::vector<uint8_t> frame(480 * 272 * 4, 0xAB);
            EXPECT_FALSE(s.backend.store_pixels(s.memory, t, frame.data(), 0, 272));
            EXPECT_TRUE(t.guest_words.empty());  // the range is never wholly in guest memory
            halvard::gpu::BlockTransfer transfer{address, stride, 7, 9, 0x08800000, stride, 0, 0, 480, 272, 4};
            s.backend.block_transfer(transfer, s.memory);
            s.backend.read_back_framebuffer(address, s.memory);
            EXPECT_FALSE(s.backend.write_back_depth(address, 0xFFFFFFF0u, stride, s.memory, "signal 0x1"));
            s.backend.write_back_frame(s.memory);
            s.backend.upload_frame(address, frame.data(), 480, 272, 480);
            // Nothing reached the last bytes of VRAM, RAM or the scratchpad either.
            EXPECT_EQ(s.memory.load32(0x041FFFFC), 0u);
            EXPECT_EQ(s.memory.load32(0x09FFFFFC), 0u);
            EXPECT_EQ(s.memory.load32(0x00013FFC), 0u);
        }
    // The depth range wraps in 32 bits at this stride: 7,895,161 x 544 bytes.
    StartedBackend s;
    s.draw(0x04000000, 512, 3);
    EXPECT_FALSE(s.backend.write_back_depth(0x04000000, 0, 7895161, s.memory, "signal 0x1"));
    EXPECT_FALSE(s.backend.write_back_depth(0x04000000, 0, 0xFFFFFFFFu, s.memory, "signal 0x1"));
}

TEST(MetalHostile, UploadsOfNothingAndOfTooMuch) {
    StartedBackend s;
    s.backend.upload_frame(0x08800000, nullptr, 0, 0, 0);
    std::vector<uint8_t> none(4);
    s.backend.upload_frame(0x08800000, none.data(), 0, 0, 0);
    EXPECT_EQ(s.backend.stats.uploads, 0u);
    std::vector<uint8_t> huge(static_cast<size_t>(4096) * 4096 * 4, 0x5A);
    s.backend.upload_frame(0x08800000, huge.data(), 4096, 4096, 4096);
    EXPECT_EQ(s.backend.stats.uploads, 1u);
    Target* t = s.backend.latest_target_at(0x08800000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(s.texel(*t, 479, 271), 0x5A5A5A5Au);
}

// A recording that starts late begins with what the targets hold: each wide 8888 target in
// VRAM as a guest-sized picture in rows of its stride, which an upload, as the replay makes
// it, puts back into the target of the same key, the one the next draws load.
TEST(MetalTargets, TargetPicturesAreWhatALateRecordingsUploadsPutBack) {
    for (const uint32_t scale : {1u, 2u}) {
        SCOPED_TRACE(scale);
        const auto guest = [](uint32_t x, uint32_t y) { return rgba(x & 0xFF, y & 0xFF, (x >> 8) | 0x40, 0x80); };
        const auto painted = [&](uint32_t x, uint32_t y) { return guest(x / scale, y / scale); };
        StartedBackend s(scale);
        s.paint(s.draw(0x04000000, 512, 3), painted);
        s.paint(s.draw(0x04088000, 256, 3), painted);  // narrow
        s.paint(s.draw(0x04100000, 512, 0), painted);  // 16-bit
        s.draw(0x08800000, 512, 3);                    // outside VRAM: no target
        s.backend.present_image(0x04000000);
        const auto pictures = s.backend.target_pictures();
        ASSERT_EQ(pictures.size(), 1u);
        const auto& p = pictures[0];
        EXPECT_EQ(p.address, 0x04000000u);
        ASSERT_EQ(p.width, 512u);
        ASSERT_EQ(p.height, 272u);
        ASSERT_EQ(p.rgba.size(), 512u * 272 * 4);
        const auto pixel = [&](uint32_t x, uint32_t y) {
            uint32_t value;
            std::memcpy(&value, p.rgba.data() + (static_cast<size_t>(y) * 512 + x) * 4, 4);
            return value;
        };
        for (uint32_t y = 0; y < 272; ++y) {
            for (uint32_t x = 0; x < 480; ++x) ASSERT_EQ(pixel(x, y), guest(x, y)) << x << "," << y;
            for (uint32_t x = 480; x < 512; ++x) ASSERT_EQ(pixel(x, y), 0u) << x << "," << y;
        }

        StartedBackend replay(scale);
        replay.backend.upload_frame(p.address, p.rgba.data(), p.width, p.height, p.width);
        Target& drawn = replay.draw(0x04000000, 512, 3);
        EXPECT_EQ(replay.backend.targets.size(), 1u);
        for (uint32_t y = 0; y < 272 * scale; y += 7)
            for (uint32_t x = 0; x < 480 * scale; x += 5)
                ASSERT_EQ(replay.texel(drawn, x, y), painted(x, y)) << x << "," << y;
    }
}

}  // namespace
