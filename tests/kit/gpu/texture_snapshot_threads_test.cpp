// Snapshots decoded on eight threads at once give what the main thread's decoder gives. Also
// built into a ThreadSanitizer binary of its own (kit_gpu_snapshot_tsan).

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kit/gpu/texture_decoder.h"
#include "kit/gpu/texture_snapshot.h"
#include "runtime/guest_memory.h"

namespace {

using halvard::gpu::TextureSnapshot;
using halvard::gpu::TextureState;

// The main thread decodes 32 textures straight from guest memory for reference and snapshots each
// one. Eight threads then decode four snapshots apiece, touching only the snapshots and the result
// vectors, and the results are compared after the join.
TEST(TextureSnapshotThreads, EightThreadsDecodeTheirOwnSnapshots) {
    corvane::GuestMemory memory(32 * 1024 * 1024);
    constexpr uint32_t kTextures = 0x08400000;
    constexpr uint32_t kClut = 0x08300000;
    uint32_t seed = 1;
    for (uint32_t i = 0; i < 0x100000; i += 4) {
        seed = seed * 1664525u + 1013904223u;
        memory.store32(kTextures + i, seed);
    }
    for (uint32_t i = 0; i < 2048; i += 4)
        memory.store32(kClut + i, i * 0x01010101u);

    constexpr int kThreads = 8;
    constexpr int kRounds = 4;
    std::vector<TextureSnapshot> snapshots(kThreads * kRounds);
    std::vector<std::vector<uint32_t>> expected(snapshots.size()), decoded(snapshots.size());
    for (size_t i = 0; i < snapshots.size(); ++i) {
        TextureState s;
        // Slots are 0x8000 bytes apart, so 32 of them span exactly the 0x100000 bytes filled
        // above. The largest texture, 128 texels a row by 32 rows at 4 bytes, takes 0x4000 and
        // stays inside its slot.
        s.address = kTextures + static_cast<uint32_t>(i) * 0x8000;
        s.format = static_cast<uint8_t>(i % 8);
        s.width = 64;
        s.height = 32;
        s.buffer_width = i % 3 == 0 ? 0 : 64 + static_cast<uint32_t>(i % 5) * 16;
        s.swizzled = (i / 8) % 2;
        s.clut_address = kClut;
        s.clut_format = static_cast<uint32_t>(i % 4);
        s.clut_mask = 0xFF;
        s.clut_shift = static_cast<uint32_t>(i % 3);
        ASSERT_TRUE(halvard::gpu::decode_texture(memory, s, expected[i]));
        ASSERT_TRUE(halvard::gpu::snapshot_texture(memory, s, snapshots[i]));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Thread t takes t, t+8, t+16 and t+24, so no element is shared and each snapshot
                // is decoded once, as decoding unswizzles it in place. Since i % 8 is t, a thread
                // keeps one format, swizzled in rounds 1 and 3.
                const size_t i = static_cast<size_t>(r) * kThreads + t;
                halvard::gpu::decode_snapshot(snapshots[i], decoded[i]);
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (size_t i = 0; i < snapshots.size(); ++i)
        EXPECT_EQ(decoded[i], expected[i]) << i;
}

}  // namespace
