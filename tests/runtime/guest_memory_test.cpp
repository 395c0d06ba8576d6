/*
 * Exercises the guest memory model: address decoding, checked loads and stores, the slow paths for
 * translated code, bulk copies, strings, LZ matches and two environment-driven traces. Guest
 * addresses lose their top two bits, then fall into RAM, the mirrored VRAM window or the
 * scratchpad, which shares one host store with VRAM. Many tests write through one path and read
 * back through another or through the backing bytes, and failures are compared by exact error
 * text. Each test builds its own GuestMemory, but the write watch is set through free functions
 * and outlives a single object.
 */
#include "runtime/corpus_runtime.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

namespace {

using corvane::GuestMemory;

// With this size RAM covers 0x08000000 to 0x09FFFFFF, and the edge addresses below depend on it.
constexpr uint32_t k32MiB = 0x2000000;

std::string access_error(uint32_t address) {
    return "Guest memory access outside PSP RAM/EDRAM at " + corvane::hex32(address);
}

// Turns the outcome of an action into text: the message of a corvane::Error, or a fixed string
// that matches no expected message, so a missing throw fails the comparison. Exceptions of other
// types pass through.
template <typename F>
std::string error_of(F&& action) {
    try {
        action();
    } catch (const corvane::Error& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(GuestMemoryLayout, AcceptsOnly32Or64MiB) {
    for (uint32_t size : {0u, 0x1000000u, 0x2000001u, 0x3000000u, 0x8000000u})
        EXPECT_EQ(error_of([&] { GuestMemory memory(size); }), "PSP RAM size must be 32 MiB or 64 MiB") << size;
    GuestMemory big(0x4000000);
    EXPECT_EQ(big.size(), 0x4000000u);
    // A limit is the highest RAM offset at which an access of that width still fits: 0x4000000 - 4
    // = 0x3FFFFFC, which is guest address 0x0BFFFFFC.
    EXPECT_EQ(big.limit32, 0x3FFFFFCu);
    big.store32(0x0BFFFFFC, 0x12345678);
    EXPECT_EQ(big.load32(0x0BFFFFFC), 0x12345678u);

    GuestMemory memory(k32MiB);
    EXPECT_EQ(memory.ram_base, memory.bytes().data());
    EXPECT_EQ(memory.limit8, k32MiB - 1);
    EXPECT_EQ(memory.limit16, k32MiB - 2);
    EXPECT_EQ(memory.limit32, k32MiB - 4);
    // The store holds 2 MiB of VRAM followed by 16 KiB of scratchpad (0x200000 + 0x4000), whereas
    // vram_size() counts VRAM alone.
    EXPECT_EQ(memory.vram_bytes().size(), 0x204000u);
    EXPECT_EQ(GuestMemory::vram_size(), 0x200000u);
    // The stores come zeroed from the system, page-aligned, and stay zero until written.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(memory.ram_base) % 4096, 0u);
    for (uint32_t address : {0x08000000u, 0x09000000u, 0x09FFFFFCu, 0x04000000u, 0x041FFFFCu, 0x00013FFCu})
        EXPECT_EQ(memory.load32(address), 0u) << corvane::hex32(address);
    const GuestMemory::Store copy = memory.bytes();
    EXPECT_TRUE(std::all_of(copy.begin(), copy.end(), [](uint8_t b) { return b == 0; }));
}

TEST(GuestMemoryLayout, SegmentBitsAndVramMirrorsReachTheSameBytes) {
    GuestMemory memory(k32MiB);
    memory.store32(0x08000010, 0xCAFEBABE);
    // The top two address bits are dropped: 0xC8000010 & 0x3FFFFFFF is 0x08000010.
    for (uint32_t alias : {0x08000010u, 0x48000010u, 0x88000010u, 0xC8000010u})
        EXPECT_EQ(memory.load32(alias), 0xCAFEBABEu) << corvane::hex32(alias);

    memory.store8(0x04000000, 0x5A);
    // VRAM repeats every 2 MiB across an 8 MiB window, so these addresses reach offset 0.
    for (uint32_t mirror : {0x04200000u, 0x04400000u, 0x04600000u, 0x44000000u})
        EXPECT_EQ(memory.load8(mirror), 0x5A) << corvane::hex32(mirror);
    EXPECT_EQ(memory.vram_bytes()[0], 0x5A);

    // The scratchpad is the store's last 16 KiB, not a VRAM mirror.
    memory.store32(0x00010000, 0x01020304);
    EXPECT_EQ(memory.vram_bytes()[0x200000], 0x04);
    EXPECT_EQ(memory.load32(0x80010000), 0x01020304u);
    // Had the scratchpad been folded into a mirror, its write would have replaced this byte with
    // 0x04.
    EXPECT_EQ(memory.load8(0x04000000), 0x5A);
}

TEST(GuestMemoryLayout, UnmappedAddressesThrowNamingTheUnmaskedAddress) {
    GuestMemory memory(k32MiB);
    // The values sit at the edges of the gaps around the scratchpad, VRAM and RAM. 0x0A000000 is
    // unmapped only because this memory has 32 MiB; the error keeps the segment bits, as in
    // 0x8A000000.
    for (uint32_t address : {0x00000000u, 0x0000FFFFu, 0x00014000u, 0x03FFFFFFu, 0x04800000u, 0x07FFFFFFu,
                             0x0A000000u, 0x8A000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(error_of([&] { (void)memory.load8(address); }), access_error(address));
        EXPECT_EQ(error_of([&] { memory.store8(address, 1); }), access_error(address));
        EXPECT_EQ(error_of([&] { (void)memory.aot_load8_slow(address); }), access_error(address));
        EXPECT_EQ(error_of([&] { memory.aot_store32_slow(address, 1); }), access_error(address));
        EXPECT_EQ(error_of([&] { (void)memory.resolve(address, 1); }), access_error(address));
    }
}

TEST(GuestMemoryLayout, ContainsAndResolve) {
    GuestMemory memory(k32MiB);
    struct Case {
        uint32_t address;
        // Lengths are 64-bit so that a huge one cannot wrap: cut to 32 bits, 0x08000000 +
        // 0xFFFFFFFF would come out as 0x07FFFFFF.
        uint64_t length;
        bool inside;
    };
    // An empty range is accepted at the address just past RAM or the scratchpad, but not just past
    // the VRAM window or at address 0. A range may span all four VRAM mirrors, 0x800000 bytes,
    // even though that is not contiguous in the store.
    const Case cases[] = {
        {0x09FFFFFE, 2, true},   {0x09FFFFFE, 3, false},     {0x89FFFFFE, 2, true},
        {0x0A000000, 0, true},   {0x0A000000, 1, false},     {0x08000000, k32MiB, true},
        {0x08000000, k32MiB + 1ull, false},                  {0x00013FFC, 4, true},
        {0x00013FFC, 8, false},  {0x00014000, 0, true},      {0x0000FFFF, 1, false},
        {0x041FFFFF, 2, true},   {0x04000000, 0x800000, true}, {0x047FFFFF, 2, false},
        {0x04800000, 0, false},  {0x00000000, 0, false},     {0x08000000, 0xFFFFFFFFFFull, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(memory.contains(c.address, c.length), c.inside)
            << corvane::hex32(c.address) << " + " << c.length;

    // Offsets are relative to the region's host store: 0x04612345 is 0x612345 into the window,
    // which modulo 0x200000 gives 0x012345. The scratchpad reports Region::Vram with offsets from
    // 0x200000.
    auto expect_resolved = [&](uint32_t address, GuestMemory::Region region, uint32_t offset) {
        const GuestMemory::Resolved resolved = memory.resolve(address, 1);
        EXPECT_EQ(resolved.region, region) << corvane::hex32(address);
        EXPECT_EQ(resolved.offset, offset) << corvane::hex32(address);
    };
    expect_resolved(0x88000123, GuestMemory::Region::Ram, 0x123);
    expect_resolved(0x04612345, GuestMemory::Region::Vram, 0x012345);
    expect_resolved(0x00013FFF, GuestMemory::Region::Vram, 0x203FFF);
    // A failed resolve names the start of the range, unlike a word load, which names the first
    // byte outside.
    EXPECT_EQ(error_of([&] { (void)memory.resolve(0x89FFFFFE, 3); }), access_error(0x89FFFFFE));

    EXPECT_TRUE(GuestMemory::is_vram_window(0x047FFFFF));
    EXPECT_TRUE(GuestMemory::is_vram_window(0x00013FFF));
    EXPECT_FALSE(GuestMemory::is_vram_window(0x44000000));  // unmasked: only the window itself
    EXPECT_FALSE(GuestMemory::is_vram_window(0x04800000));
    EXPECT_EQ(GuestMemory::vram_offset(0x04612345), 0x012345u);
    EXPECT_EQ(GuestMemory::vram_offset(0x00010010), 0x200010u);
}

TEST(GuestMemoryAccess, ValuesAreLittleEndianAndNeedNoAlignment) {
    GuestMemory memory(k32MiB);
    // The bytes land as 11 22 33 44 at offsets 0x101 to 0x104, so the halfword at 0x102 reads
    // 0x3322.
    memory.store32(0x08000101, 0x44332211);
    EXPECT_EQ(memory.bytes()[0x101], 0x11);
    EXPECT_EQ(memory.bytes()[0x104], 0x44);
    EXPECT_EQ(memory.load16(0x08000102), 0x3322);
    memory.store16(0x04000003, 0xBEEF);
    EXPECT_EQ(memory.load8(0x04000003), 0xEF);
    EXPECT_EQ(memory.load32(0x04000002), 0x00BEEF00u);
}

TEST(GuestMemoryAccess, LoadsCrossingRegionEdges) {
    GuestMemory memory(k32MiB);
    memory.store32(0x09FFFFFC, 0xA1B2C3D4);
    EXPECT_EQ(memory.load32(0x09FFFFFC), 0xA1B2C3D4u);
    // Bytes 0x09FFFFFE and 0x09FFFFFF are valid; the error names the third, the first one outside
    // RAM.
    EXPECT_EQ(error_of([&] { (void)memory.load32(0x09FFFFFE); }), access_error(0x0A000000));
    EXPECT_EQ(error_of([&] { (void)memory.load16(0x89FFFFFF); }), access_error(0x8A000000));
    EXPECT_EQ(error_of([&] { (void)memory.aot_load32_slow(0x09FFFFFD); }), access_error(0x0A000000));

    // The end of a VRAM mirror continues at VRAM's start.
    memory.vram_bytes()[0x1FFFFF] = 0x11;
    memory.vram_bytes()[0] = 0x22;
    memory.vram_bytes()[1] = 0x33;
    memory.vram_bytes()[0x200000] = 0x99;  // the scratchpad's first byte must not be read
    EXPECT_EQ(memory.load16(0x041FFFFF), 0x2211);
    EXPECT_EQ(memory.load32(0x041FFFFF) & 0xFFFFFF, 0x332211u);
    EXPECT_EQ(memory.aot_load16_slow(0x043FFFFF), 0x2211);
    // The last mirror does not wrap: the byte after it is unmapped.
    EXPECT_EQ(error_of([&] { (void)memory.load32(0x047FFFFE); }), access_error(0x04800000));

    EXPECT_EQ(error_of([&] { (void)memory.load32(0x00013FFE); }), access_error(0x00014000));
}

TEST(GuestMemoryAccess, StoresCrossingRegionEdgesWriteAllOrNothing) {
    GuestMemory memory(k32MiB);
    memory.store16(0x09FFFFFE, 0x7788);
    EXPECT_EQ(error_of([&] { memory.store32(0x09FFFFFE, 0xFFFFFFFF); }), access_error(0x0A000000));
    EXPECT_EQ(error_of([&] { memory.aot_store32_slow(0x09FFFFFE, 0xFFFFFFFF); }), access_error(0x0A000000));
    // The two bytes inside RAM keep their old value, so the range must be checked before the first
    // byte is written.
    EXPECT_EQ(memory.load16(0x09FFFFFE), 0x7788);
    EXPECT_EQ(error_of([&] { memory.store16(0x00013FFF, 0xFFFF); }), access_error(0x00014000));
    EXPECT_EQ(memory.load8(0x00013FFF), 0);

    // The unary plus turns each lambda into a plain function pointer; a braced list needs one
    // common element type, and every lambda has its own.
    for (auto store : {+[](GuestMemory& m) { m.store16(0x041FFFFF, 0xBBAA); },
                       +[](GuestMemory& m) { m.aot_store16_slow(0x041FFFFF, 0xBBAA); },
                       +[](GuestMemory& m) { GuestMemory::kAotSlowPaths.store16(m, 0x041FFFFF, 0xBBAA); }}) {
        GuestMemory fresh(k32MiB);
        store(fresh);
        EXPECT_EQ(fresh.vram_bytes()[0x1FFFFF], 0xAA);
        EXPECT_EQ(fresh.vram_bytes()[0], 0xBB);
        // Store offset 0x200000 follows 0x1FFFFF directly but belongs to the scratchpad, so a
        // plain two-byte host write would put 0xBB here.
        EXPECT_EQ(fresh.vram_bytes()[0x200000], 0);
    }
}

TEST(GuestMemoryAccess, SlowPathTableReachesEveryRegion) {
    GuestMemory memory(k32MiB);
    const GuestMemory::AotSlowPaths& slow = GuestMemory::kAotSlowPaths;
    slow.store32(memory, 0x04100000, 0x80FF7F01);
    slow.store16(memory, 0x00012000, 0x8001);
    slow.store8(memory, 0x89000000, 0xF0);
    EXPECT_EQ(memory.load32(0x04500000), 0x80FF7F01u);
    EXPECT_EQ(slow.load8(memory, 0x04100002), 0xFFu);  // zero-extended, not sign-extended
    EXPECT_EQ(slow.load16(memory, 0x04100002), 0x80FFu);
    EXPECT_EQ(slow.load32(memory, 0x04300000), 0x80FF7F01u);
    EXPECT_EQ(slow.load16(memory, 0x00012000), 0x8001u);
    EXPECT_EQ(slow.load8(memory, 0x09000000), 0xF0u);
    EXPECT_EQ(error_of([&] { slow.load32(memory, 0xFFFFFFFC); }), access_error(0xFFFFFFFC));
}

// The slow paths find the scratchpad and VRAM without a region lookup: at every
// edge of those regions and their mirrors they must answer as the checked
// accesses do (the value, or the same error with nothing written).
TEST(GuestMemoryAccess, SlowPathsMatchCheckedAccessesAtRegionEdges) {
    const GuestMemory::AotSlowPaths& slow = GuestMemory::kAotSlowPaths;
    // None of these lies in RAM, which is why comparing the VRAM store further down covers the
    // bytes a correct store can reach.
    const uint32_t addresses[] = {0x0000FFFE, 0x0000FFFF, 0x00010000, 0x00010001, 0x00013FFC, 0x00013FFD,
                                  0x00013FFE, 0x00013FFF, 0x00014000, 0x80013FFE, 0x03FFFFFF, 0x04000000,
                                  0x041FFFFC, 0x041FFFFD, 0x041FFFFE, 0x041FFFFF, 0x04200000, 0x047FFFFC,
                                  0x047FFFFE, 0x047FFFFF, 0x04800000, 0x44000000, 0xC41FFFFF};
    GuestMemory memory(k32MiB);
    // Multiplying by an odd number makes 256 consecutive bytes all different, so a read that is
    // off by one byte changes the value.
    for (size_t i = 0; i < memory.vram_bytes().size(); ++i)
        memory.vram_bytes()[i] = static_cast<uint8_t>(i * 7 + 3);
    // Folds a value or an error message into one string, so a single comparison covers both. Both
    // returns must yield std::string for the lambda's return type to be deduced.
    const auto outcome = [](auto&& access) {
        try {
            return "value " + std::to_string(access());
        } catch (const corvane::Error& error) {
            return std::string(error.what());
        }
    };
    for (uint32_t address : addresses) {
        const std::string at = corvane::hex32(address);
        EXPECT_EQ(outcome([&] { return slow.load8(memory, address); }),
                  outcome([&] { return uint32_t{memory.load8(address)}; })) << at;
        EXPECT_EQ(outcome([&] { return slow.load16(memory, address); }),
                  outcome([&] { return uint32_t{memory.load16(address)}; })) << at;
        EXPECT_EQ(outcome([&] { return slow.load32(memory, address); }),
                  outcome([&] { return memory.load32(address); })) << at;
        for (unsigned bytes : {1u, 2u, 4u}) {
            GuestMemory by_slow_path(k32MiB), checked(k32MiB);
            const std::string slow_outcome = outcome([&] {
                if (bytes == 1) slow.store8(by_slow_path, address, 0xA1);
                if (bytes == 2) slow.store16(by_slow_path, address, 0xB2A1);
                if (bytes == 4) slow.store32(by_slow_path, address, 0xD4C3B2A1);
                return 0;
            });
            const std::string checked_outcome = outcome([&] {
                if (bytes == 1) checked.store8(address, 0xA1);
                if (bytes == 2) checked.store16(address, 0xB2A1);
                if (bytes == 4) checked.store32(address, 0xD4C3B2A1);
                return 0;
            });
            EXPECT_EQ(slow_outcome, checked_outcome) << at << " " << bytes;
            // Comparing the whole store also catches bytes written before an error was thrown, or
            // written in the wrong place.
            EXPECT_TRUE(by_slow_path.vram_bytes() == checked.vram_bytes()) << at << " " << bytes;
        }
    }
}

TEST(GuestMemoryAccess, UnalignedWordInstructions) {
    // Word 0x44332211 in memory (bytes 11 22 33 44), register 0xAABBCCDD.
    struct Case {
        uint32_t k;
        uint32_t lwl, lwr, swl, swr;
    };
    // For k = 1, the left load puts bytes 22 11 at the top of the register and keeps CCDD; the
    // right load puts 443322 at the bottom and keeps AA. The left store writes AABB over the
    // word's low half, and the right store writes BBCCDD over its upper three bytes.
    const Case cases[] = {
        {0, 0x11BBCCDD, 0x44332211, 0x443322AA, 0xAABBCCDD},
        {1, 0x2211CCDD, 0xAA443322, 0x4433AABB, 0xBBCCDD11},
        {2, 0x332211DD, 0xAABB4433, 0x44AABBCC, 0xCCDD2211},
        {3, 0x44332211, 0xAABBCC44, 0xAABBCCDD, 0xDD332211},
    };
    const uint32_t reg = 0xAABBCCDD;
    for (uint32_t base : {0x08000100u, 0x88000100u, 0x04000100u, 0x00011000u}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(corvane::hex32(base) + " + " + std::to_string(c.k));
            GuestMemory memory(k32MiB);
            const uint32_t address = base + c.k;
            memory.store32(base, 0x44332211);
            EXPECT_EQ(memory.load_word_left(address, reg), c.lwl);
            EXPECT_EQ(memory.load_word_right(address, reg), c.lwr);
            EXPECT_EQ(memory.aot_load_word_left(address, reg), c.lwl);
            EXPECT_EQ(memory.aot_load_word_right(address, reg), c.lwr);

            memory.store_word_left(address, reg);
            EXPECT_EQ(memory.load32(base), c.swl);
            // Each store merges into the word already there, so the word is reset before the next
            // one.
            memory.store32(base, 0x44332211);
            memory.aot_store_word_left(address, reg);
            EXPECT_EQ(memory.load32(base), c.swl);
            memory.store32(base, 0x44332211);
            memory.store_word_right(address, reg);
            EXPECT_EQ(memory.load32(base), c.swr);
            memory.store32(base, 0x44332211);
            memory.aot_store_word_right(address, reg);
            EXPECT_EQ(memory.load32(base), c.swr);
        }
    }
    GuestMemory memory(k32MiB);
    // These instructions access the aligned word, so the error names 0x0A000000 rather than the
    // address passed in.
    EXPECT_EQ(error_of([&] { (void)memory.aot_load_word_left(0x0A000001, 0); }), access_error(0x0A000000));
    EXPECT_EQ(error_of([&] { memory.aot_store_word_right(0x00000003, 0); }), access_error(0x00000000));
}

TEST(GuestMemoryBulk, CopiesSplitAtMirrorEndsAndCheckTheWholeRangeFirst) {
    GuestMemory memory(k32MiB);
    std::vector<uint8_t> data(0x100);
    std::iota(data.begin(), data.end(), uint8_t{0});
    memory.copy_in(0x041FFF80, data);
    EXPECT_EQ(memory.vram_bytes()[0x1FFF80], 0x00);
    EXPECT_EQ(memory.vram_bytes()[0x1FFFFF], 0x7F);
    EXPECT_EQ(memory.vram_bytes()[0x000000], 0x80);
    EXPECT_EQ(memory.vram_bytes()[0x00007F], 0xFF);
    // The scratchpad follows VRAM in the store and would take the second half of the data if the
    // copy were not split.
    for (uint32_t i = 0; i < 0x4000; ++i)
        ASSERT_EQ(memory.vram_bytes()[0x200000 + i], 0) << i;

    std::vector<uint8_t> back(0x100);
    // Masked, this is 0x045FFF80, store offset 0x1FFF80 again, and the range crosses from the
    // third mirror into the fourth.
    memory.copy_out(0x845FFF80, back);
    EXPECT_EQ(back, data);

    // Nothing is written when the range's end lies outside.
    EXPECT_EQ(error_of([&] { memory.copy_in(0x09FFFF80, data); }), access_error(0x09FFFF80));
    EXPECT_EQ(memory.load8(0x09FFFF80), 0);
    // Bulk operations report the start of the range, here a valid address, not the first byte
    // outside.
    EXPECT_EQ(error_of([&] { memory.copy_in(0x00013F80, data); }), access_error(0x00013F80));
    EXPECT_EQ(error_of([&] { memory.copy_out(0x047FFF80, back); }), access_error(0x047FFF80));
    EXPECT_EQ(error_of([&] { memory.zero(0x0000FF00, 0x200); }), access_error(0x0000FF00));

    memory.copy_in(0x09FFFF00, data);
    // The range ends exactly at the end of RAM, and the byte just before it must keep its value
    // 0x0F.
    memory.zero(0x09FFFF10, 0xF0);
    EXPECT_EQ(memory.load8(0x09FFFF0F), 0x0F);
    EXPECT_EQ(memory.load8(0x09FFFF10), 0);
    EXPECT_EQ(memory.load8(0x09FFFFFF), 0);

    const std::byte bytes[] = {std::byte{0xDE}, std::byte{0xAD}};
    memory.copy_in(0x00013FFE, bytes);
    EXPECT_EQ(memory.load16(0x00013FFE), 0xADDE);
    memory.copy_in(0x0A000000, std::span<const uint8_t>());  // empty range just past RAM
}

// A raw pointer is handed out only when the whole range is contiguous in the host store; otherwise
// the result is null, with no exception, so callers must check it.
TEST(GuestMemoryBulk, RawPointerOnlyInsideOnePiece) {
    GuestMemory memory(k32MiB);
    EXPECT_EQ(memory.raw_pointer(0x88000010, 16), memory.bytes().data() + 0x10);
    EXPECT_EQ(memory.raw_pointer(0x09FFFFF0, 16), memory.bytes().data() + 0x1FFFFF0);
    EXPECT_EQ(memory.raw_pointer(0x09FFFFF0, 17), nullptr);
    EXPECT_EQ(memory.raw_pointer(0x04600000, 0x200000), memory.vram_bytes().data());
    EXPECT_EQ(memory.raw_pointer(0x041FFFF0, 32), nullptr);  // crosses a mirror end
    EXPECT_EQ(memory.raw_pointer(0x00013FF0, 16), memory.vram_bytes().data() + 0x203FF0);
    EXPECT_EQ(memory.raw_pointer(0x00013FF0, 17), nullptr);
    EXPECT_EQ(memory.raw_pointer(0x00000000, 1), nullptr);
    EXPECT_EQ(memory.raw_pointer(0x08000000, 0xFFFFFFFFFFull), nullptr);
    const GuestMemory& view = memory;
    EXPECT_EQ(view.raw_pointer(0x08000000, 4), memory.bytes().data());
}

TEST(GuestMemoryBulk, CStrings) {
    GuestMemory memory(k32MiB);
    const char text[] = "disc0:/PSP";
    // sizeof includes the terminator, 11 bytes in all, which puts the zero at 0x0800100A.
    memory.copy_in(0x08001000, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text), sizeof text));
    EXPECT_EQ(memory.read_c_string(0x88001000, 256), "disc0:/PSP");
    // The limit counts the terminator: ten characters need a limit of 11, and 10 fails below.
    EXPECT_EQ(memory.read_c_string(0x08001000, 11), "disc0:/PSP");
    EXPECT_EQ(memory.read_c_string(0x08001006, 5), "/PSP");
    EXPECT_EQ(memory.read_c_string(0x0800100A, 1), "");
    EXPECT_EQ(error_of([&] { (void)memory.read_c_string(0x08001000, 10); }),
              "Unterminated guest string at 0x08001000");
    EXPECT_EQ(error_of([&] { (void)memory.read_c_string(0x0800100A, 0); }),
              "Unterminated guest string at 0x0800100A");

    memory.store16(0x09FFFFFE, 0x4141);
    // Running off RAM before the limit gives an access error naming the first byte outside, not
    // the unterminated-string message.
    EXPECT_EQ(error_of([&] { (void)memory.read_c_string(0x09FFFFFE, 100); }), access_error(0x0A000000));
    EXPECT_EQ(error_of([&] { (void)memory.read_c_string(0x00000000, 100); }), access_error(0x00000000));
}

TEST(GuestMemoryLzMatch, RepeatsShortDistancesLikeAForwardByteCopy) {
    GuestMemory memory(k32MiB);
    const uint32_t d = 0x08002000;
    memory.store8(d - 1, 0x61);
    // At distance 1 each byte read is the one just written, so one 0x61 becomes five. A memmove
    // would copy the old zeros instead.
    memory.aot_copy_lz_match(d, d - 1, 5);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(memory.load8(d + i), 0x61) << i;
    EXPECT_EQ(memory.load8(d + 5), 0);

    memory.copy_in(0x08003000, std::vector<uint8_t>{1, 2, 3});
    // Source and destination are compared without segment bits, so 0x88003000 counts as three
    // bytes below. The ten copied bytes repeat 1, 2, 3 and end on 1.
    memory.aot_copy_lz_match(0x08003003, 0x88003000, 10);
    const std::vector<uint8_t> expected = {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3, 1};
    std::vector<uint8_t> got(expected.size());
    memory.copy_out(0x08003000, got);
    EXPECT_EQ(got, expected);

    // Long distance: a plain copy.
    memory.aot_copy_lz_match(0x08004000, 0x08003000, 4);
    EXPECT_EQ(memory.load32(0x08004000), 0x01030201u);

    memory.aot_copy_lz_match(d, d, 0);  // a zero length does nothing, even when invalid
    // The source must lie strictly below the destination: distance 0 is refused, and so is
    // 0x88002010, which masks to 0x08002010.
    EXPECT_EQ(error_of([&] { memory.aot_copy_lz_match(d, d, 1); }),
              "Invalid forward LZ match from 0x08002000 to 0x08002000");
    EXPECT_EQ(error_of([&] { memory.aot_copy_lz_match(0x08002000, 0x88002010, 1); }),
              "Invalid forward LZ match from 0x88002010 to 0x08002000");
    EXPECT_EQ(error_of([&] { memory.aot_copy_lz_match(0x09FFFFFE, 0x09FFFF00, 4); }), access_error(0x09FFFFFE));
}

TEST(GuestMemoryLzMatch, CopiesBetweenRegionsAndAcrossVramMirrorsByteByByte) {
    GuestMemory memory(k32MiB);
    for (uint32_t i = 0; i < 16; ++i)
        memory.vram_bytes()[i] = static_cast<uint8_t>(0xA0 + i);
    // Guest-wise the source is below, but in the store it lies above the destination.
    memory.aot_copy_lz_match(0x04200000, 0x04000004, 8);
    // The copy runs from store offset 4 to offset 0, so A4 to AB are expected even though source
    // and destination overlap.
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(memory.vram_bytes()[i], 0xA4 + i) << i;

    memory.copy_in(0x00010000, std::vector<uint8_t>{9, 8, 7});
    memory.aot_copy_lz_match(0x08000000, 0x00010000, 3);
    EXPECT_EQ(memory.load32(0x08000000), 0x00070809u);

    // A destination range past RAM's end throws before anything is copied.
    EXPECT_EQ(error_of([&] { memory.aot_copy_lz_match(0x09FFFFFE, 0x00010000, 3); }),
              access_error(0x09FFFFFE));
}

// Checks only that the static function can be called; no ordering is measured.
TEST(GuestMemoryAccess, MemoryBarrierIsCallable) { GuestMemory::memory_barrier(); }

// --- The write watch and the VRAM read trace read their variables once per
// process; CTest runs these again with the variables set (tests/runtime/CMakeLists.txt).

bool watch_variable_set() { return std::getenv("CORVANE_WATCH_WRITE") != nullptr; }

// CORVANE_TEST_EXPECT_WATCH is "unarmed" or "address,size" in hex.
TEST(WatchWriteEnv, ParsesAsExpected) {
    const char* expected = std::getenv("CORVANE_TEST_EXPECT_WATCH");
    if (expected == nullptr)
        GTEST_SKIP() << "runs under CTest with a watch variable";
    const corvane::WriteWatch watch = corvane::read_write_watch_env();
    char text[64];
    // %x prints neither 0x nor leading zeros, so the expected text must read 8801000,4 for a
    // 4-byte watch at 0x08801000.
    if (watch.armed)
        std::snprintf(text, sizeof text, "%x,%x", watch.address, watch.size);
    else
        std::snprintf(text, sizeof text, "unarmed");
    EXPECT_EQ(std::string(text), expected);
    GuestMemory memory(k32MiB);
    EXPECT_TRUE(memory.watch_armed);  // present, whether or not its value arms the watch
}

TEST(WatchWrite, ReportsOverlappingStoresOnly) {
    if (!watch_variable_set() || !corvane::read_write_watch_env().armed)
        GTEST_SKIP() << "runs under CTest with CORVANE_WATCH_WRITE=0x08801000";
    corvane::set_runtime_thread_identity(7, "main");
    corvane::set_runtime_dispatch_pc(0x08804010);
    GuestMemory memory(k32MiB);
    ASSERT_TRUE(memory.watch_armed);

    testing::internal::CaptureStderr();
    // Masked, the store covers 0x08800FFE to 0x08801001, so only its upper half falls on the
    // watched word; the report keeps the address as given.
    memory.store32(0x88800FFE, 0xDEADBEEF);
    memory.store32(0x08801004, 1);            // just past the watched word
    memory.store32(0x08800FFC, 2);            // just before it
    memory.aot_store8_slow(0x08801003, 0xAB);  // slow path of translated code
    memory.copy_in(0x08800F00, std::vector<uint8_t>(0x101, 0));
    memory.zero(0x08801002, 1);
    memory.aot_store_word_left(0x08801001, 0x11223344);
    memory.store8(0x04000000, 1);
    // The watched bytes are AD DE 00 AB after the first two hits; the copy clears AD, leaving
    // 0xAB00DE00. The left store then replaces the low half with 1122 and is logged as a 4-byte
    // store of the merged, aligned word.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[watch-write] uid=7 name=main pc=0x08804010 op=store32 address=0x88800FFE size=4 old=0x0 "
              "new=0xdeadbeef\n"
              "[watch-write] uid=7 name=main pc=0x08804010 op=store8 address=0x08801003 size=1 old=0x0 "
              "new=0xab\n"
              "[watch-write] uid=7 name=main pc=0x08804010 op=copy_in address=0x08800F00 size=257 old=0x0 "
              "new=0x0\n"
              "[watch-write] uid=7 name=main pc=0x08804010 op=zero address=0x08801002 size=1 old=0x0 new=0x0\n"
              "[watch-write] uid=7 name=main pc=0x08804010 op=store32 address=0x08801000 size=4 old=0xab00de00 "
              "new=0xab001122\n");
    EXPECT_EQ(memory.load32(0x08801000), 0xAB001122u);

    // Moving the watch: a size of 0 means 4.
    testing::internal::CaptureStderr();
    corvane::set_write_watch(0x08900000, 0);
    // This is the last of the four default bytes, so a report here shows that the size of 0 was
    // widened.
    memory.store8(0x08900003, 5);
    corvane::set_write_watch(0x08801000, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[watch-write] now watching 0x8900000 for 4 bytes\n"
              "[watch-write] uid=7 name=main pc=0x08804010 op=store8 address=0x08900003 size=1 old=0x0 new=0x5\n"
              "[watch-write] now watching 0x8801000 for 4 bytes\n");
}

TEST(WatchWrite, UnparsableAddressStillForcesTheCheckedPath) {
    if (!watch_variable_set() || corvane::read_write_watch_env().armed)
        GTEST_SKIP() << "runs under CTest with CORVANE_WATCH_WRITE set to no number";
    GuestMemory memory(k32MiB);
    // The memory's watch_armed follows the variable's presence, while the armed flag of the parsed
    // watch follows its value; here the two differ.
    EXPECT_TRUE(memory.watch_armed);
    testing::internal::CaptureStderr();
    memory.store32(0x08801000, 1);
    memory.aot_store32_slow(0x08801000, 2);
    // Setting a watch later is refused when start-up did not arm it, and this message is the only
    // output: the two stores are not reported.
    corvane::set_write_watch(0x08801000, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[watch-write] not armed at start-up, so 0x8801000 cannot be watched; set CORVANE_WATCH_WRITE to "
              "any address to arm it\n");
    EXPECT_EQ(memory.load32(0x08801000), 2u);
    EXPECT_FALSE(corvane::read_write_watch_env().armed);
}

TEST(VramReadTrace, ReportsAPageOnItsFirstSlowRead) {
    if (std::getenv("CORVANE_TRACE_VRAM_READS") == nullptr)
        GTEST_SKIP() << "runs under CTest with CORVANE_TRACE_VRAM_READS";
    GuestMemory memory(k32MiB);
    testing::internal::CaptureStdout();
    (void)memory.load32(0x04000010);          // checked loads are not counted
    (void)memory.aot_load8_slow(0x00010000);  // nor the scratchpad
    (void)memory.aot_load32_slow(0x04000010);
    (void)memory.aot_load16_slow(0x445F0000);  // page 31 through a mirror
    std::fflush(stdout);
    // Pages are 64 KiB: 0x445F0000 masks to 0x045F0000, which is VRAM offset 0x1F0000, so the
    // report names the page by its address in the first mirror.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[vram] guest reads 0x4000000-0x4010000: 1 loads\n"
              "[vram] guest reads 0x41f0000-0x4200000: 1 loads\n");
}

}  // namespace
