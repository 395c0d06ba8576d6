// The interpreter's kept blocks against every way guest RAM is written: each writer
// that goes through guest memory must make the next entry, within the same call,
// decode the block afresh.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/decoder.h"
#include "runtime/guest_memory.h"
#include "runtime/interpreter_block_cache.h"

namespace {

using namespace corvane;

constexpr uint32_t kRamSize = 0x2000000;
// The block's last word, its delay slot, lies in the next granule of write generations.
constexpr uint32_t kBlock = 0x08901000 - 12;
constexpr uint32_t kOld = 0x24080001;  // addiu t0, zero, 1
constexpr uint32_t kNew = 0x24080064;  // addiu t0, zero, 100
constexpr uint32_t kBranch = 0x1000FFFF;  // b to itself

struct Writer {
    const char* name;
    uint32_t word;  // the block's word that the writer rewrites: 0, 1 or 3 (the delay slot)
    std::function<void(GuestMemory&, uint32_t address)> write;  // kNew into the word at address
};

std::vector<uint8_t> bytes_of(uint32_t word) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &word, 4);
    return bytes;
}

TEST(InterpreterBlockCache, EveryWriterThroughGuestMemoryRenewsAKeptBlock) {
    const std::vector<Writer> writers = {
        {"store32", 0, [](GuestMemory& m, uint32_t a) { m.store32(a, kNew); }},
        {"store32 through the uncached mirror", 1, [](GuestMemory& m, uint32_t a) { m.store32(a | 0x40000000, kNew); }},
        {"store16 of the immediate", 0, [](GuestMemory& m, uint32_t a) { m.store16(a, 0x0064); }},
        {"store8 of the immediate", 3, [](GuestMemory& m, uint32_t a) { m.store8(a, 0x64); }},
        {"store into the delay slot's granule", 3, [](GuestMemory& m, uint32_t a) { m.store32(a, kNew); }},
        {"store_word_right", 0, [](GuestMemory& m, uint32_t a) { m.store_word_right(a, kNew); }},
        {"aot_store32_slow", 1, [](GuestMemory& m, uint32_t a) { m.aot_store32_slow(a, kNew); }},
        {"aot_store16_slow", 1, [](GuestMemory& m, uint32_t a) { m.aot_store16_slow(a, 0x0064); }},
        {"aot_store_word_left", 0, [](GuestMemory& m, uint32_t a) { m.aot_store_word_left(a + 3, kNew); }},
        {"copy_in", 1, [](GuestMemory& m, uint32_t a) { m.copy_in(a, bytes_of(kNew)); }},
        {"copy_in of a whole range", 0,
         [](GuestMemory& m, uint32_t a) {
             std::vector<uint8_t> range(0x2000, 0);
             std::memcpy(range.data() + 0x800, &kNew, 4);
             m.copy_in(a - 0x800, range);
         }},
        {"zero", 1, [](GuestMemory& m, uint32_t a) { m.zero(a, 4); }},
        {"raw_pointer", 3,
         [](GuestMemory& m, uint32_t a) { std::memcpy(m.raw_pointer(a, 4), &kNew, 4); }},
        {"aot_copy_lz_match", 0,
         [](GuestMemory& m, uint32_t a) {
             m.aot_copy_lz_match(a, a - 0x40, 4);
         }},
    };
    for (const Writer& writer : writers) {
        SCOPED_TRACE(writer.name);
        GuestMemory memory(kRamSize);
        const auto cache = std::make_unique<InterpreterBlockCache>();
        cache->begin_call();
        memory.store32(kBlock - 0x40, kNew);  // the source of the LZ copy
        memory.copy_in(kBlock, bytes_of(kOld));
        memory.copy_in(kBlock + 4, bytes_of(kOld));
        memory.copy_in(kBlock + 8, bytes_of(kBranch));
        memory.copy_in(kBlock + 12, bytes_of(kOld));
        const InterpreterBlockCache::Ram ram{memory.bytes().data(), memory.limit32, memory.write_generations()};
        int refreshes = 0;
        const auto refreshed = [&refreshes](InterpreterBlock&) { ++refreshes; };

        InterpreterBlock* block = cache->find(kBlock, kBlock - GuestMemory::kRamStart, ram, refreshed);
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(block->word_count(), 4u);
        EXPECT_EQ(cache->find(kBlock, kBlock - GuestMemory::kRamStart, ram, refreshed), block);
        EXPECT_EQ(refreshes, 1);  // a kept block is taken without a look at RAM

        writer.write(memory, kBlock + 4 * writer.word);
        block = cache->find(kBlock, kBlock - GuestMemory::kRamStart, ram, refreshed);
        ASSERT_NE(block, nullptr);
        uint32_t expected = kNew;
        if (std::string(writer.name) == "zero") expected = 0;
        EXPECT_EQ(block->words[writer.word], expected);
        EXPECT_EQ(block->ops[writer.word].kind, decode_allegrex_kind(expected).kind);
        EXPECT_EQ(refreshes, 2);
    }
}

TEST(InterpreterBlockCache, AWriteElsewhereOrANewCallOnlyComparesTheBlockAgain) {
    GuestMemory memory(kRamSize);
    const auto cache = std::make_unique<InterpreterBlockCache>();
    cache->begin_call();
    memory.store32(kBlock, kOld);
    memory.store32(kBlock + 4, kBranch);
    const InterpreterBlockCache::Ram ram{memory.bytes().data(), memory.limit32, memory.write_generations()};
    const uint32_t off = kBlock - GuestMemory::kRamStart;
    int refreshes = 0;
    const auto refreshed = [&refreshes](InterpreterBlock&) { ++refreshes; };
    InterpreterBlock* block = cache->find(kBlock, off, ram, refreshed);
    ASSERT_NE(block, nullptr);

    // Bytes changed behind guest memory's back (as translated code's inline stores do) are
    // not seen within the call, but at the next call's first entry.
    std::memcpy(memory.bytes().data() + off, &kNew, 4);
    EXPECT_EQ(cache->find(kBlock, off, ram, refreshed)->words[0], kOld);
    cache->begin_call();
    EXPECT_EQ(cache->find(kBlock, off, ram, refreshed)->words[0], kNew);
    EXPECT_EQ(refreshes, 2);

    // A store to another granule leaves the block valid; one to a word the block does not
    // hold, in its granule, costs a comparison and keeps it.
    memory.store32(kBlock + 0x1000, 1);
    EXPECT_EQ(cache->find(kBlock, off, ram, refreshed), block);
    EXPECT_EQ(refreshes, 2);
    memory.store32(kBlock - 0x10, 1);
    EXPECT_EQ(cache->find(kBlock, off, ram, refreshed), block);
    EXPECT_EQ(block->words[0], kNew);
    EXPECT_EQ(refreshes, 3);
}

}  // namespace
