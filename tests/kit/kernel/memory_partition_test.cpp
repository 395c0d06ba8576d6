// The memory partition's placement rules, release and coalescing, and its limits.

#include <gtest/gtest.h>

#include "kit/kernel/kernel.h"

namespace {

using halvard::FreeRange;
using halvard::Kernel;

// A partition of its own; no runtime is needed to cut blocks.
Kernel partition(std::vector<FreeRange> ranges) {
    Kernel k;
    k.free_list = std::move(ranges);
    return k;
}

TEST(MemoryPartition, PlacementRules) {
    struct Case {
        uint32_t type, size, x;
        uint32_t expected;  // the block's address, or an error code
    };
    const Case cases[] = {
        {2, 0x100, 0x08900080, 0x08900000},  // at an address, low 8 bits cleared
        {3, 0x100, 0x1000, 0x08801000},      // lowest, at the first 4 KiB boundary
        {4, 0x100, 0x1000, 0x08A7F000},      // highest, aligned down
        {0, 1, 0, 0x08800100},               // lowest, 256-aligned regardless of x
        {1, 0x100, 0x1000, 0x08A7FF00},      // highest ignores x
        {3, 0x100, 0x300, 0x800200D2},       // not a power of two
        {0, 0, 0, 0x800200D2},
        {5, 0x100, 0, 0x800200D8},
        {2, 0x100, 0x08A80000, 0x80020190},  // at the end: no room
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SCOPED_TRACE(c.x);
        Kernel k = partition({{0x08800100, 0x27FF00}});  // 0x08800100 to 0x08A80000
        const int32_t uid = k.allocate_block("b", c.type, c.size, c.x);
        if (uid < 0) {
            EXPECT_EQ(static_cast<uint32_t>(uid), c.expected);
            EXPECT_EQ(k.free_memory(), 0x27FF00u);
        } else {
            EXPECT_EQ(k.find_block(uid)->address, c.expected);
            EXPECT_EQ(k.free_memory(), 0x27FF00u - k.find_block(uid)->size);
        }
    }
}

TEST(MemoryPartition, SmallRangeTakesBlocksFromEitherEnd) {
    Kernel k = partition({{0x09000000, 0x1000}});
    const int32_t high = k.allocate_block("h", 1, 0x100, 0);
    const int32_t low = k.allocate_block("l", 0, 1, 0);
    EXPECT_EQ(k.find_block(high)->address, 0x09000F00u);
    EXPECT_EQ(k.find_block(low)->address, 0x09000000u);
    EXPECT_EQ(k.find_block(low)->size, 0x100u);
    EXPECT_EQ(k.free_memory(), 0xE00u);
    ASSERT_EQ(k.free_list.size(), 1u);
    EXPECT_EQ(k.free_list[0].address, 0x09000100u);
}

TEST(MemoryPartition, ReleaseCoalescesWithBothNeighbours) {
    Kernel k = partition({{0x09000000, 0x10000}});
    const int32_t a = k.allocate_block("a", 0, 0x1000, 0);
    const int32_t b = k.allocate_block("b", 0, 0x1000, 0);
    const int32_t c = k.allocate_block("c", 0, 0x1000, 0);
    EXPECT_EQ(k.free_block(b), 0);
    EXPECT_EQ(k.free_list.size(), 2u);
    EXPECT_EQ(k.free_memory(), 0xE000u);
    EXPECT_EQ(k.largest_free_memory(), 0xD000u);
    EXPECT_EQ(k.free_block(a), 0);
    EXPECT_EQ(k.free_block(c), 0);
    ASSERT_EQ(k.free_list.size(), 1u);
    EXPECT_EQ(k.free_list[0].address, 0x09000000u);
    EXPECT_EQ(k.free_list[0].size, 0x10000u);
    EXPECT_EQ(static_cast<uint32_t>(k.free_block(a)), 0x800201B6u);
}

// Sizes near 4 GiB must not round to 0 or wrap the fit test into a false success.
TEST(MemoryPartition, HugeRequestsFindNoRoom) {
    struct Case {
        uint32_t type, size, x;
    };
    const Case cases[] = {
        {0, 0xFFFFFFFF, 0}, {1, 0xFFFFFFFF, 0}, {3, 0xFFFFFF01, 0x1000},
        {4, 0xFFFFF000, 0x1000}, {2, 0xFFFFFF00, 0x09000000}, {1, 0xF7000001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        SCOPED_TRACE(c.size);
        Kernel k = partition({{0x09000000, 0x1000000}});
        EXPECT_EQ(static_cast<uint32_t>(k.allocate_block("huge", c.type, c.size, c.x)), 0x80020190u);
        EXPECT_TRUE(k.blocks.empty());
        EXPECT_EQ(k.free_memory(), 0x1000000u);
    }
    Kernel k = partition({{0x09000000, 0x1000000}});
    EXPECT_EQ(static_cast<uint32_t>(k.create_thread("t", 0x08900000, 32, 0xFFFFFFF0, 0, 0)), 0x80020190u);
}

}  // namespace
