// Fixed and variable pools: the fixed layout, creation checks, lowest-first blocks,
// frees that must hit a block, waiters served in arrival order, first fit with 8-byte
// headers, the status records, and waits that end without their poll.

#include <gtest/gtest.h>

#include "kit/hle/fixed_pool.h"
#include "kit/hle/hle_helpers.h"
#include "sync_fixture.h"

namespace hle_test {
namespace {

using halvard::kernel_pools::FixedPool;
using halvard::kernel_pools::fixed_pool_layout;

// An alignment of 0 counts as 4, the stride is the block size rounded up to the alignment, and the
// total is stride times count: 10 bytes at alignment 4 give a stride of 12, and 4 blocks take 48
// bytes. A layout is refused for a zero size, a zero count, an alignment of 3, which is no power
// of two, or a total that does not fit in 32 bits.
TEST(FixedPoolLayout, AlignmentStrideAndTotal) {
    struct Case {
        uint32_t size, count, alignment;
        bool made;
        uint32_t made_alignment, stride, total;
    };
    // The last row is the counterpart of the overflow rows: 0xFFFF rounds up to 0x10000, and
    // 0xFFFF of those make 0xFFFF0000, which still fits in 32 bits.
    const Case cases[] = {
        {10, 4, 0, true, 4, 12, 48},
        {10, 4, 4, true, 4, 12, 48},
        {10, 4, 64, true, 64, 64, 256},
        {16, 1, 1, true, 1, 16, 16},
        {10, 4, 3, false, 0, 0, 0},
        {0, 4, 0, false, 0, 0, 0},
        {10, 0, 0, false, 0, 0, 0},
        {0x10000, 0x10000, 0, false, 0, 0, 0},  // 2^32 bytes
        {0xFFFFFFFF, 1, 4, false, 0, 0, 0},     // the stride alone reaches 2^32
        {0xFFFF, 0xFFFF, 0, true, 4, 0x10000, 0xFFFF0000},
    };
    for (const Case& c : cases) {
        const auto layout = fixed_pool_layout(c.size, c.count, c.alignment);
        ASSERT_EQ(layout.has_value(), c.made) << c.size << " x " << c.count << " / " << c.alignment;
        // Refused rows stop here, so the zeros in their last three columns are filler and are
        // compared with nothing.
        if (layout) {
            EXPECT_EQ(layout->alignment, c.made_alignment);
            EXPECT_EQ(layout->stride, c.stride);
            EXPECT_EQ(layout->total, c.total);
        }
    }
}

TEST(FixedPool, BlocksLowestFirstAndFreesThatMustHitAHandedOutBlock) {
    // The layout is dereferenced unchecked, which holds because 10 bytes by 3 at the default
    // alignment is a valid request. The stride is 12, so the blocks start at offsets 0, 0x0C and
    // 0x18 and the pool ends at 0x24.
    FixedPool pool(0x08A00000, 10, 3, *fixed_pool_layout(10, 3, 0));
    EXPECT_EQ(pool.allocate(), 0x08A00000u);
    EXPECT_EQ(pool.allocate(), 0x08A0000Cu);
    EXPECT_EQ(pool.allocate(), 0x08A00018u);
    EXPECT_EQ(pool.allocate(), std::nullopt);
    EXPECT_TRUE(pool.free(0x08A0000C));
    EXPECT_EQ(pool.free_count(), 1u);
    // The four addresses fail for different reasons: a block that is already free, an address
    // inside the first block, one stride below the base, and one past the last block. The last two
    // lie on the 12-byte grid, so a check of the remainder alone would let them through.
    for (uint32_t wrong : {0x08A0000Cu, 0x08A00004u, 0x089FFFF4u, 0x08A00024u})
        EXPECT_FALSE(pool.free(wrong)) << corvane::hex32(wrong);
    EXPECT_EQ(pool.allocate(), 0x08A0000Cu);

    // Tickets form the queue apart from the blocks: enqueue joins at the back, and only the oldest
    // ticket still present is first in line.
    const uint64_t a = pool.enqueue(), b = pool.enqueue();
    EXPECT_TRUE(pool.first_in_line(a));
    EXPECT_FALSE(pool.first_in_line(b));
    pool.leave(a);
    // Leaving twice must change nothing. If the second call removed whatever stands at the front,
    // b would lose its place and the next check would fail.
    pool.leave(a);
    EXPECT_TRUE(pool.first_in_line(b));
    // Only b is still queued, so one waiter is cancelled. Its ticket is gone afterwards, which is
    // why b is no longer first in line although nobody stands before it.
    EXPECT_EQ(pool.cancel_waiters(), 1u);
    EXPECT_EQ(pool.cancellations(), 1u);
    EXPECT_FALSE(pool.first_in_line(b));
}

// Shorthands over the guest calls for the tests below. The create helpers return the new uid or
// the error code as the call gave it, so the same helper serves both the tests that use a pool and
// those that expect a refusal.
class Pools : public SyncTest {
protected:
    // The option is a guest address, and 0 stands for no option. The constant 2 is the partition
    // the pool's memory comes from.
    uint32_t create_fpl(uint32_t attr, uint32_t block_size, uint32_t count, uint32_t option = 0,
                        const std::string& name = "fpl") {
        return tm("sceKernelCreateFpl", {text(name), 2, attr, block_size, count, option});
    }
    uint32_t create_vpl(uint32_t size, uint32_t attr = 0, const std::string& name = "vpl") {
        return tm("sceKernelCreateVpl", {text(name), 2, attr, size, 0});
    }
    // The address a direct TryAllocate gives, or the error code.
    uint32_t try_fpl(uint32_t fpl) {
        const uint32_t result = word(0);
        // The address comes back through guest memory and not as the return value, so the word at
        // result is read only after a code of 0.
        const uint32_t code = tm("sceKernelTryAllocateFpl", {fpl, result});
        return code != 0 ? code : memory().load32(result);
    }
    uint32_t try_vpl(uint32_t vpl, uint32_t size) {
        const uint32_t result = word(0);
        const uint32_t code = tm("sceKernelTryAllocateVpl", {vpl, size, result});
        return code != 0 ? code : memory().load32(result);
    }
    std::string fpl_status(uint32_t fpl) {
        const uint32_t record = scratch + 0x800;
        // The size word has to be stored before the call, since the call fills in no more than it
        // declares. 56 covers the whole record, whose last two words are the free blocks at 48 and
        // the waiting threads at 52.
        memory().store32(record, 56);
        tm("sceKernelReferFplStatus", {fpl, record});
        return "free=" + std::to_string(memory().load32(record + 48)) +
               " waiting=" + std::to_string(memory().load32(record + 52));
    }
    std::string vpl_status(uint32_t vpl) {
        // This is the same scratch area that fpl_status uses, so a record has to be read before
        // the next status call overwrites it. Both helpers turn it into a string at once.
        const uint32_t record = scratch + 0x800;
        memory().store32(record, 52);
        tm("sceKernelReferVplStatus", {vpl, record});
        // The word at 44 is the largest piece that could be asked for now, with its 8-byte header
        // already taken off: a gap of 32 bytes shows as 24, and a gap of 8 shows as 0.
        return "largest=" + std::to_string(memory().load32(record + 44)) +
               " waiting=" + std::to_string(memory().load32(record + 48));
    }
};

TEST_F(Pools, CreateFplChecksItsArgumentsAndAlignsAsTheOptionAsks) {
    struct Case {
        uint32_t attr, block_size, count, option_size, option_alignment, code;
    };
    // Each row breaks one rule. The two large rows differ in kind: 0x10000 times 0x10000 overflows
    // 32 bits and is a bad argument, while 0x01000000 times 0x7F is 0x7F000000, a valid size that
    // simply finds no memory.
    const Case cases[] = {
        {0, 16, 0, 0, 0, 0x800201B7},
        {0, 0, 4, 0, 0, 0x800201B7},
        {0x0200, 16, 4, 0, 0, 0x80020191},
        {0, 16, 4, 8, 3, 0x800200D2},
        {0, 0x10000, 0x10000, 0, 0, 0x800200D2},
        {0, 0x01000000, 0x7F, 0, 0, 0x80020190},  // more than the partition holds
    };
    // The option is two words, its own size and then the alignment. The same guest words are
    // rewritten for each case, so every create sees the values stored just before it.
    const uint32_t option = word(0);
    for (const Case& c : cases) {
        memory().store32(option, c.option_size);
        memory().store32(option + 4, c.option_alignment);
        EXPECT_EQ(create_fpl(c.attr, c.block_size, c.count, option), c.code) << c.block_size << " x " << c.count;
    }
    // An option of 4 bytes carries no alignment: blocks of 10 bytes stay 12 apart.
    memory().store32(option, 4);
    // The alignment is stored although the size of 4 does not reach it. Were it read all the same,
    // the two blocks would be 0x1000 apart and not 12.
    memory().store32(option + 4, 0x1000);
    const uint32_t packed = create_fpl(0x100, 10, 2, option);
    const uint32_t packed_first = try_fpl(packed);
    EXPECT_EQ(try_fpl(packed), packed_first + 12);
    // Only the declared size changes here. The 0x1000 stored above now counts, so it sets both the
    // start of the pool and the stride.
    memory().store32(option, 8);
    const uint32_t aligned = create_fpl(0x4000, 10, 2, option);
    const uint32_t first = try_fpl(aligned);
    EXPECT_EQ(first % 0x1000, 0u);
    EXPECT_EQ(try_fpl(aligned), first + 0x1000);
    EXPECT_EQ(create_fpl(0, 0, 1, 0), 0x800201B7u);
    // Each successful create uses two uids, so two consecutive pools differ by 2 whichever of the
    // pair is numbered first. The refused create just above lies between them and would widen the
    // gap if it used one.
    EXPECT_EQ(create_fpl(0, 4, 1), aligned + 2) << "failed creates take no uid; the block takes one";
}

TEST_F(Pools, FixedBlocksAndFrees) {
    // AllocateFpl is called directly further down and not from a routine, so the test sets up a
    // current thread for it first.
    make_current_thread();
    const uint32_t fpl = create_fpl(0, 10, 3);
    const uint32_t base = try_fpl(fpl);
    EXPECT_EQ(try_fpl(fpl), base + 12);
    EXPECT_EQ(try_fpl(fpl), base + 24);
    EXPECT_EQ(try_fpl(fpl), 0x80020190u);
    EXPECT_EQ(fpl_status(fpl), "free=0 waiting=0");
    EXPECT_EQ(tm("sceKernelFreeFpl", {fpl, base + 12}), 0u);
    // In order: an address inside a block, the block freed just before, one stride below the base,
    // and one past the last block. None of them may alter the pool, so the next allocation still
    // finds the one free block at base + 12.
    for (uint32_t wrong : {base + 13, base + 12, base - 12, base + 36})
        EXPECT_EQ(tm("sceKernelFreeFpl", {fpl, wrong}), 0x800201B6u) << hex(wrong);
    EXPECT_EQ(try_fpl(fpl), base + 12);
    // No pool has the uid 0x7777, and the unknown uid is reported even though the remaining
    // arguments are zeros. Variable pools answer the same mistake with a code of their own,
    // 0x8002019C.
    for (const char* function : {"sceKernelDeleteFpl", "sceKernelAllocateFpl", "sceKernelTryAllocateFpl",
                                 "sceKernelFreeFpl", "sceKernelCancelFpl", "sceKernelReferFplStatus"})
        EXPECT_EQ(tm(function, {0x7777, 0, 0}), 0x8002019Du) << function;
}

// Arrival order is set against both other orders that could decide: b has the lower uid and the
// higher priority, yet its delay of 50 makes it ask after a, so a must get the block first.
TEST_F(Pools, FixedPoolWaitersAreServedInArrivalOrder) {
    const uint32_t fpl = create_fpl(0, 64, 1);
    const uint32_t ra = word(0), rb = word(0), held = word(0), count = word(0xAA);
    // b is made first, so its uid is lower and the kernel polls it first.
    const int32_t b = start("b", routine({tm_block("sceKernelDelayThread", {50}),
                                          tm_block("sceKernelAllocateFpl", {fpl, rb, 0}), note("b"), exit_thread()}),
                            16);
    const int32_t a = start("a", routine({tm_block("sceKernelAllocateFplCB", {fpl, ra, 0}), note("a"), exit_thread()}), 17);
    ASSERT_LT(b, a);
    // The routine started below as x and y. Nobody frees a block for them, so only the cancel can
    // end their waits.
    const uint32_t later = routine({tm_block("sceKernelAllocateFpl", {fpl, 0, 0}), note("cancelled"), exit_thread()});
    // Blocks built by tm_block carry arguments fixed when the routine is built. The address of the
    // held block is known only once the first step has run, so the frees are lambdas that read it
    // from guest memory when their step is reached.
    run_to_stop(routine({
        tm_block("sceKernelAllocateFpl", {fpl, held, 0}),
        tm_block("sceKernelDelayThread", {100}),  // a waits, then b
        record([&] { return fpl_status(fpl); }),
        tm_block("sceKernelFreeFpl", {fpl, 0}), note("bad free"),
        [&](Context& ctx, uint32_t next) { invoke(ctx, stub("ThreadManForUser", "sceKernelFreeFpl"), next,
                                                  {fpl, memory().load32(held)}); },
        tm_block("sceKernelTryAllocateFpl", {fpl, 0}), note("try"),  // a free block, but others wait
        tm_block("sceKernelDelayThread", {100}),
        record([&] { return fpl_status(fpl); }),
        [&](Context& ctx, uint32_t next) { invoke(ctx, stub("ThreadManForUser", "sceKernelFreeFpl"), next,
                                                  {fpl, memory().load32(ra)}); },
        tm_block("sceKernelDelayThread", {100}),
        [&](Context& ctx, uint32_t next) {
            // A step that does not go through invoke has to set the program counter itself, or the
            // routine would not move on to its next block.
            start("x", later, 16);
            start("y", later, 16);
            ctx.pc = next;
        },
        tm_block("sceKernelDelayThread", {100}),
        tm_block("sceKernelCancelFpl", {fpl, count}), note("cancel"),
        tm_block("sceKernelDelayThread", {100}),
        record([&] { return "count=" + std::to_string(memory().load32(count)) + " " + fpl_status(fpl); }),
        stop(),
    }));
    // The try fails because the freed block has already gone to a, leaving b queued. When a's
    // block is freed, b takes it and never gives it back, so x and y can only be cancelled: the
    // count is 2 and the free count stays 0.
    const std::vector<std::string> expected = {
        // a's wait ends at the free, and a, of the higher priority, runs before the try.
        "free=0 waiting=2", "bad free=0x800201B6", "a=0x00000000", "try=0x80020190", "free=0 waiting=1",
        "b=0x00000000",     "cancelled=0x800201A9", "cancelled=0x800201A9", "cancel=0x00000000",
        "count=2 free=0 waiting=0",
    };
    EXPECT_EQ(events, expected);
    // The pool has a single block, so all three owners must have been given the same address, each
    // through its own result word.
    EXPECT_EQ(memory().load32(ra), memory().load32(held));
    EXPECT_EQ(memory().load32(rb), memory().load32(held));
}

TEST_F(Pools, FixedPoolTimeoutAndDelete) {
    const uint32_t fpl = create_fpl(0, 64, 1);
    // The 0xAA words are markers: a wait that ends in an error must not write its result, which
    // the last two checks confirm.
    const uint32_t timeout = word(300), result = word(0xAA), deleted_result = word(0xAA);
    start("late", routine({tm_block("sceKernelAllocateFpl", {fpl, result, timeout}), note("late"), exit_thread()}),
          16);
    start("deleted", routine({tm_block("sceKernelAllocateFpl", {fpl, deleted_result, 0}), note("deleted"),
                              exit_thread()}),
          17);
    // Main takes the only block before the two threads run and never frees it. Its delay of 1000
    // outlasts the timeout of 300, so one wait has expired and the other is still open when the
    // status is read.
    run_to_stop(routine({
        tm_block("sceKernelTryAllocateFpl", {fpl, 0}),
        tm_block("sceKernelDelayThread", {1000}),
        record([&] { return fpl_status(fpl) + " word=" + std::to_string(memory().load32(timeout)); }),
        tm_block("sceKernelDeleteFpl", {fpl}), note("delete"),
        tm_block("sceKernelDelayThread", {100}),
        stop(),
    }));
    // The count of 1 shows that the expired wait left the queue. The timeout word has been written
    // back as 0, the time remaining, and the wait without a timeout ends only at the delete, with
    // a code of its own.
    const std::vector<std::string> expected = {"late=0x800201A8", "free=0 waiting=1 word=0", "deleted=0x800201B5",
                                               "delete=0x00000000"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(memory().load32(result), 0xAAu);
    EXPECT_EQ(memory().load32(deleted_result), 0xAAu);
}

TEST_F(Pools, FplStatusWritesTheFieldsTheSizeReaches) {
    const uint32_t fpl = create_fpl(0x4100, 10, 3, 0, std::string(32, 'n'));
    const uint32_t record = scratch + 0x800;
    struct Case {
        uint32_t size, written;
    };
    // Output stops at the last whole word within the declared size and at the record's end: 47
    // gives 44, since the word at 44 would need 48, and 100 gives 56. A size of 4 covers the size
    // word alone, so nothing else is written.
    for (const Case c : {Case{4, 0}, Case{20, 20}, Case{40, 40}, Case{47, 44}, Case{100, 56}}) {
        for (uint32_t i = 0; i < 64; ++i)
            memory().store8(record + i, 0xAA);
        memory().store32(record, c.size);
        EXPECT_EQ(tm("sceKernelReferFplStatus", {fpl, record}), 0u);
        // The scan starts after the size word, which the test wrote itself, and keeps the end of
        // the last byte that no longer holds the 0xAA filler. A zero byte written by the call
        // therefore counts as written.
        uint32_t touched = 0;
        for (uint32_t i = 4; i < 64; ++i)
            if (memory().load8(record + i) != 0xAA)
                touched = i + 1;
        EXPECT_EQ(touched, c.written) << c.size;
    }
    // The name field runs from byte 4 to byte 35. A name of 32 characters fills it entirely, so
    // its last byte is a letter and no terminator is forced in.
    EXPECT_EQ(memory().load8(record + 35), 'n');
    // In order: attributes, block size, block count, free blocks and waiting threads. The block
    // size is the 10 that was asked for, not the stride of 12.
    const uint32_t fields[] = {0x4100, 10, 3, 3, 0};
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(memory().load32(record + 36 + 4 * i), fields[i]) << i;
}

TEST_F(Pools, VariablePiecesFirstFitWithHeaders) {
    make_current_thread();
    const uint32_t vpl = create_vpl(64);
    // A piece takes its size rounded up to 8 plus an 8-byte header, and the caller gets the
    // address behind the header. Two pieces of 24 take 32 bytes each and fill the pool of 64, so
    // the second address is base + 32 + 8.
    const uint32_t first = try_vpl(vpl, 24);
    const uint32_t base = first - 8;
    EXPECT_EQ(base % 256, 0u);
    EXPECT_EQ(try_vpl(vpl, 24), base + 40);
    EXPECT_EQ(try_vpl(vpl, 1), 0x80020190u);  // 16 bytes needed, none left
    EXPECT_EQ(vpl_status(vpl), "largest=0 waiting=0");
    EXPECT_EQ(tm("sceKernelFreeVpl", {vpl, first}), 0u);
    // The freed gap is 32 bytes, and a new piece would spend 8 of them on its header.
    EXPECT_EQ(vpl_status(vpl), "largest=24 waiting=0");
    EXPECT_EQ(tm("sceKernelFreeVpl", {vpl, first}), 0x800201B6u);
    EXPECT_EQ(tm("sceKernelFreeVpl", {vpl, base + 48}), 0x800201B6u);  // inside a piece
    // First fit starts at the lowest gap: 1 byte rounds up to 8 and takes 16 with its header, so
    // the piece lands at the base and its address is base + 8. The following piece of 8 starts at
    // offset 16.
    EXPECT_EQ(try_vpl(vpl, 1), base + 8);
    EXPECT_EQ(try_vpl(vpl, 8), base + 24);  // the rest of the first gap
    struct Case {
        uint32_t uid, size, code;
    };
    for (const Case c : {Case{vpl, 0, 0x800200D2}, Case{vpl, 65, 0x800200D2}, Case{0x7777, 1, 0x8002019C}}) {
        EXPECT_EQ(tm("sceKernelTryAllocateVpl", {c.uid, c.size, 0}), c.code) << c.size;
        EXPECT_EQ(tm("sceKernelAllocateVpl", {c.uid, c.size, 0, 0}), c.code) << c.size;  // at once, no wait
    }
    for (const char* function : {"sceKernelDeleteVpl", "sceKernelFreeVpl", "sceKernelCancelVpl",
                                 "sceKernelReferVplStatus"})
        EXPECT_EQ(tm(function, {0x7777, 0}), 0x8002019Cu) << function;
    // A size of 0 and one with the top bit set are bad arguments. 0x7FFFFFFF passes that check and
    // fails only because the partition lacks the memory.
    EXPECT_EQ(create_vpl(0), 0x800200D2u);
    EXPECT_EQ(create_vpl(0x80000000), 0x800200D2u);
    EXPECT_EQ(create_vpl(0x7FFFFFFF), 0x80020190u);
    const uint32_t before = k().free_memory();
    EXPECT_EQ(tm("sceKernelDeleteVpl", {vpl}), 0u);
    // The 64-byte pool occupies 256 bytes of the partition, and the delete returns them all
    // although pieces are still handed out.
    EXPECT_EQ(k().free_memory(), before + 256);
}

// Unlike a fixed pool's queue, a variable pool's waiters do not hold each other up: a small
// request may pass a larger one that has waited longer.
TEST_F(Pools, VariablePoolWaitersRetryOnTheirOwn) {
    const uint32_t vpl = create_vpl(64);
    const uint32_t big = word(0), small = word(0), held = word(0), next = word(0), count = word(0xAA),
                   timeout = word(200);
    const uint32_t big_entry =
        routine({tm_block("sceKernelAllocateVpl", {vpl, 40, big, 0}), note("big"), exit_thread()});
    const uint32_t small_entry =
        routine({tm_block("sceKernelAllocateVplCB", {vpl, 16, small, 0}), note("small"), exit_thread()});
    // One thread waits twice: first until its timeout of 200 runs out, then without a limit until
    // the cancel. Main's delay of 500 leaves time for the second wait to begin.
    const uint32_t late = routine({tm_block("sceKernelAllocateVpl", {vpl, 40, 0, timeout}), note("late"),
                                   tm_block("sceKernelAllocateVpl", {vpl, 40, 0, 0}), note("cancelled"),
                                   exit_thread()});
    auto free_piece = [&](uint32_t address) {
        // The inner lambda copies the address of the word, because the parameter is gone once
        // free_piece returns. The word itself is read when the step runs, which matters for held,
        // as the newcomer's allocation later overwrites it.
        return [&, address](Context& ctx, uint32_t after) {
            invoke(ctx, stub("ThreadManForUser", "sceKernelFreeVpl"), after, {vpl, memory().load32(address)});
        };
    };
    run_to_stop(routine({
        tm_block("sceKernelAllocateVpl", {vpl, 24, held, 0}),  // 32 of 64 bytes
        tm_block("sceKernelAllocateVpl", {vpl, 16, next, 0}),  // 24 more: 8 left
        [&](Context& ctx, uint32_t after) {
            start("big", big_entry, 16);
            start("small", small_entry, 17);
            ctx.pc = after;
        },
        tm_block("sceKernelDelayThread", {100}),  // big and small wait
        record([&] { return vpl_status(vpl); }),
        free_piece(held),  // 32 bytes: small's 24 fit at once, big's 48 do not
        free_piece(next),  // 40 bytes together: still not big's 48
        tm_block("sceKernelAllocateVpl", {vpl, 24, held, 0}), note("newcomer"),  // takes memory while big waits
        tm_block("sceKernelDelayThread", {100}),
        record([&] { return vpl_status(vpl); }),
        [&](Context& ctx, uint32_t after) {
            start("late", late, 16);
            ctx.pc = after;
        },
        tm_block("sceKernelDelayThread", {500}),
        tm_block("sceKernelCancelVpl", {vpl, count}), note("cancel"),
        tm_block("sceKernelDelayThread", {100}),
        record([&] { return "count=" + std::to_string(memory().load32(count)) + " " + vpl_status(vpl); }),
        stop(),
    }));
    // The waiter polled first whose piece fits wins: small, though big waited as long.
    const std::vector<std::string> expected = {
        "largest=0 waiting=2", "small=0x00000000",  "newcomer=0x00000000",  "largest=0 waiting=1",
        "late=0x800201A8",     "big=0x800201A9",    "cancelled=0x800201A9", "cancel=0x00000000",
        "count=2 largest=0 waiting=0",
    };
    EXPECT_EQ(events, expected);
    EXPECT_EQ(memory().load32(timeout), 0u);
    // small took the first 24 bytes of the pool, header included, and the newcomer the gap right
    // behind it, so their addresses are 24 apart.
    EXPECT_EQ(memory().load32(small), memory().load32(held) - 24);
}

// The record goes no further than the size word declares, as every other status record.
TEST_F(Pools, VplStatusIsBoundedByTheDeclaredSize) {
    const uint32_t vpl = create_vpl(0x1000, 0x4000, "pool");
    const uint32_t record = scratch + 0x800;
    struct Case {
        uint32_t size, written;
    };
    for (const Case c : {Case{0, 0}, Case{8, 8}, Case{40, 40}, Case{52, 52}, Case{200, 52}}) {
        for (uint32_t i = 0; i < 64; ++i)
            memory().store8(record + i, 0xAA);
        memory().store32(record, c.size);
        EXPECT_EQ(tm("sceKernelReferVplStatus", {vpl, record}), 0u);
        uint32_t touched = 0;
        for (uint32_t i = 4; i < 64; ++i)
            if (memory().load8(record + i) != 0xAA)
                touched = i + 1;
        EXPECT_EQ(touched, c.written) << c.size;
        // The call leaves the size word as the caller set it, also when the declared size is 0 or
        // larger than the record.
        EXPECT_EQ(memory().load32(record), c.size);
    }
    EXPECT_EQ(halvard::read_cstring(memory(), record + 4, 32), "pool");
    // In order: attributes, pool size, largest free piece and waiting threads. An untouched pool
    // of 0x1000 bytes can give out 8 bytes fewer, as one header is always needed.
    const uint32_t fields[] = {0x4000, 0x1000, 0x1000 - 8, 0};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(memory().load32(record + 36 + 4 * i), fields[i]) << i;
}

// A pool that can never hold the piece, its 8-byte header counted, refuses it at once
// instead of letting the caller wait for ever.
TEST_F(Pools, AnAllocationThatCanNeverFitIsRefusedAtOnce) {
    make_current_thread();
    const uint32_t vpl = create_vpl(1024);
    struct Case {
        uint32_t size, allocate, try_allocate;
    };
    // 1025 exceeds the pool size itself and is a bad argument for all three calls. 1024 and 1017
    // do not, but 1017 rounds up to 1024 and needs 1032 with its header. The waiting calls then
    // report a size that can never fit, while the try reports only that there is no memory now.
    for (const Case c : {Case{1025, 0x800200D2, 0x800200D2}, Case{1024, 0x800201B7, 0x80020190},
                         Case{1017, 0x800201B7, 0x80020190}}) {
        EXPECT_EQ(tm("sceKernelAllocateVpl", {vpl, c.size, 0, 0}), c.allocate) << c.size;
        EXPECT_EQ(tm("sceKernelAllocateVplCB", {vpl, c.size, 0, 0}), c.allocate) << c.size;
        EXPECT_EQ(tm("sceKernelTryAllocateVpl", {vpl, c.size, 0}), c.try_allocate) << c.size;
    }
    // The refusals left neither a taken piece nor a waiter behind.
    EXPECT_EQ(vpl_status(vpl), "largest=1016 waiting=0");
    const uint32_t result = word(0);
    EXPECT_EQ(tm("sceKernelAllocateVpl", {vpl, 1016, result, 0}), 0u);  // 1016 + 8 fills the pool
    EXPECT_EQ(vpl_status(vpl), "largest=0 waiting=0");
}

// FreeFpl gives the block to the front waiter at once: what comes before that waiter runs
// again (a delete, a cancel) does not take its success away. A cancelled waiter stays
// cancelled when the pool is deleted before it runs.
TEST_F(Pools, AFreedBlockIsTheFrontWaitersWhateverComesNext) {
    struct Case {
        const char* then;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // w's wait ends at the free, x's at the delete or cancel, and each, of the higher
        // priority, runs at once.
        {"sceKernelDeleteFpl", {"w=0x00000000", "free=0 waiting=1", "x=0x800201B5", "then=0x00000000"}},
        {"sceKernelCancelFpl", {"w=0x00000000", "free=0 waiting=1", "x=0x800201A9", "then=0x00000000"}},
    };
    for (const Case& c : cases) {
        // The event list belongs to the fixture and is compared as a whole, so it must be emptied
        // before each case.
        events.clear();
        const uint32_t fpl = create_fpl(0, 64, 1);
        const uint32_t held = word(0), got = word(0xAA), other = word(0xAA);
        start("w", routine({tm_block("sceKernelAllocateFpl", {fpl, got, 0}), note("w"), exit_thread()}), 16);
        start("x", routine({tm_block("sceKernelAllocateFpl", {fpl, other, 0}), note("x"), exit_thread()}), 17);
        run_to_stop(routine({
            tm_block("sceKernelAllocateFpl", {fpl, held, 0}),
            tm_block("sceKernelDelayThread", {100}),  // w waits, then x
            [&](Context& ctx, uint32_t next) { invoke(ctx, stub("ThreadManForUser", "sceKernelFreeFpl"), next,
                                                      {fpl, memory().load32(held)}); },
            record([&] { return fpl_status(fpl); }),
            tm_block(c.then, {fpl, 0}), note("then"),
            tm_block("sceKernelDelayThread", {100}),
            stop(),
        }));
        EXPECT_EQ(events, c.expected) << c.then;
        // The free wrote the address into w's result word, and the later delete or cancel did not
        // undo it. x never got a block, so its marker stays.
        EXPECT_EQ(memory().load32(got), memory().load32(held)) << c.then;
        EXPECT_EQ(memory().load32(other), 0xAAu) << c.then;
    }

    // A waiter handed a block no longer waits: a release finds nothing to release, and the
    // block stays the waiter's.
    events.clear();
    const uint32_t kept = create_fpl(0, 64, 1);
    const uint32_t held = word(0), got = word(0xAA), handed = word(0xAA);
    const int32_t released =
        start("r", routine({tm_block("sceKernelAllocateFpl", {kept, handed, 0}), note("r"), exit_thread()}), 16);
    start("n", routine({tm_block("sceKernelAllocateFpl", {kept, got, 0}), note("n"), exit_thread()}), 17);
    run_to_stop(routine({
        tm_block("sceKernelAllocateFpl", {kept, held, 0}),
        tm_block("sceKernelDelayThread", {100}),
        [&](Context& ctx, uint32_t next) { invoke(ctx, stub("ThreadManForUser", "sceKernelFreeFpl"), next,
                                                  {kept, memory().load32(held)}); },
        tm_block("sceKernelReleaseWaitThread", {u(released)}), note("release"),
        tm_block("sceKernelDelayThread", {100}),
        record([&] { return fpl_status(kept); }),
        tm_block("sceKernelCancelFpl", {kept, 0}),
        tm_block("sceKernelDelayThread", {100}),
        stop(),
    }));
    // 0x800201A6 says that r was not waiting. The status in between shows that n is still queued
    // and that the block did not return to the pool when the release failed; the cancel then ends
    // n's wait.
    EXPECT_EQ(events, (std::vector<std::string>{"r=0x00000000", "release=0x800201A6", "free=0 waiting=1",
                                                "n=0x800201A9"}));
    EXPECT_EQ(memory().load32(handed), memory().load32(held));
    EXPECT_EQ(memory().load32(got), 0xAAu);

    events.clear();
    const uint32_t fpl = create_fpl(0, 64, 1);
    start("c", routine({tm_block("sceKernelAllocateFpl", {fpl, 0, 0}), note("c"), exit_thread()}), 16);
    run_to_stop(routine({
        tm_block("sceKernelTryAllocateFpl", {fpl, 0}),
        tm_block("sceKernelDelayThread", {100}),
        tm_block("sceKernelCancelFpl", {fpl, 0}),
        tm_block("sceKernelDeleteFpl", {fpl}),
        tm_block("sceKernelDelayThread", {100}),
        stop(),
    }));
    // The thread reports once, with the cancel's code and not the 0x800201B5 that a delete gives
    // to threads still waiting.
    EXPECT_EQ(events, std::vector<std::string>{"c=0x800201A9"});
}

// The variable pools alike: a freed piece is its waiter's at once, and a cancel stands over
// a later delete.
TEST_F(Pools, AFreedPieceIsItsWaitersWhateverComesNext) {
    struct Case {
        bool free_first;
        std::vector<const char*> then;
        std::vector<std::string> expected;
    };
    // The notes of main come before w's because w has the lower priority. Its outcome must thus be
    // settled at the free or the cancel, long before it runs: a cancel after the free counts 0
    // waiters, and a delete after a cancel leaves the code at 0x800201A9.
    const Case cases[] = {
        {true, {"sceKernelDeleteVpl"}, {"then=0x00000000", "w=0x00000000"}},
        {true, {"sceKernelCancelVpl"}, {"then=0x00000000", "w=0x00000000", "count=0"}},
        {false,
         {"sceKernelCancelVpl", "sceKernelDeleteVpl"},
         {"then=0x00000000", "then=0x00000000", "w=0x800201A9", "count=1"}},
    };
    for (const Case& c : cases) {
        events.clear();
        const uint32_t vpl = create_vpl(64);
        const uint32_t held = word(0), got = word(0xAA), count = word(0xAA);
        // w's priority is the lower: it runs again only when main waits.
        start("w", routine({tm_block("sceKernelAllocateVpl", {vpl, 40, got, 0}), note("w"), exit_thread()}), 40);
        // The steps added below capture this iteration's locals by reference, so the routine has
        // to run to its end before the loop body is left.
        std::vector<Block> steps = {
            tm_block("sceKernelAllocateVpl", {vpl, 40, held, 0}),
            tm_block("sceKernelDelayThread", {100}),  // w waits: 16 bytes left of 64
        };
        if (c.free_first)
            steps.push_back([&](Context& ctx, uint32_t next) {
                invoke(ctx, stub("ThreadManForUser", "sceKernelFreeVpl"), next, {vpl, memory().load32(held)});
            });
        for (const char* then : c.then) {
            steps.push_back(tm_block(then, {vpl, count}));
            steps.push_back(note("then"));
        }
        steps.push_back(tm_block("sceKernelDelayThread", {100}));
        // The count is reported only where a cancel came first, since a delete does not fill it.
        // The names are compared as strings because comparing the pointers would not compare the
        // text.
        if (std::string(c.then.front()) == "sceKernelCancelVpl")
            steps.push_back(record([&] { return "count=" + std::to_string(memory().load32(count)); }));
        steps.push_back(stop());
        run_to_stop(routine(steps));
        EXPECT_EQ(events, c.expected) << c.then.front();
        if (c.free_first) {
            EXPECT_EQ(memory().load32(got), memory().load32(held)) << c.then.front();
        }
    }
}

struct StopCase {
    const char* how;
    bool fixed;
};

// GoogleTest finds this overload through the parameter's namespace and uses it to show a failing
// case by its call and pool kind; without it the struct would be printed as raw bytes.
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.how << (c.fixed ? " fixed" : " variable"); }

class PoolWaitEnds : public Pools, public testing::WithParamInterface<StopCase> {};

// A released or terminated waiter takes its ticket back: a fixed pool would otherwise
// keep a dead ticket at the front and refuse every later allocation.
TEST_P(PoolWaitEnds, AThreadThatStopsWaitingLeavesNoTicketBehind) {
    const StopCase c = GetParam();
    const uint32_t pool = c.fixed ? create_fpl(0, 64, 1) : create_vpl(64);
    const std::string status_of = c.fixed ? "fpl" : "vpl";
    auto status = [&] { return c.fixed ? fpl_status(pool) : vpl_status(pool); };
    const uint32_t held = word(0), result = word(0);
    // 48 bytes plus the header take 56 of the 64, so the variable pool, like the fixed one, has
    // room for one owner at a time and both kinds follow the same script.
    auto allocate = [&](uint32_t into) {
        return c.fixed ? tm_block("sceKernelAllocateFpl", {pool, into, 0})
                       : tm_block("sceKernelAllocateVpl", {pool, 48, into, 0});
    };
    const int32_t gone = start("gone", routine({allocate(result), note("gone"), exit_thread()}), 16);
    start("next", routine({allocate(result), note("next"), exit_thread()}), 17);
    // gone has the higher priority and asks first, so its ticket stands before that of next. The
    // final free shows whether next can be served once gone has been stopped.
    run_to_stop(routine({
        allocate(held),
        tm_block("sceKernelDelayThread", {100}),  // gone waits, then next
        record(status),
        tm_block(c.how, {u(gone)}),
        record(status),
        [&](Context& ctx, uint32_t next) {
            invoke(ctx, stub("ThreadManForUser", c.fixed ? "sceKernelFreeFpl" : "sceKernelFreeVpl"), next,
                   {pool, memory().load32(held)});
        },
        tm_block("sceKernelDelayThread", {100}),
        record(status),
        stop(),
    }));
    std::vector<std::string> expected;
    expected.push_back(c.fixed ? "free=0 waiting=2" : "largest=0 waiting=2");
    // A released thread runs on and notes 0x800201AA. A terminated one never reaches its note, so
    // that case has one event fewer.
    if (std::string(c.how) == "sceKernelReleaseWaitThread")
        expected.push_back("gone=0x800201AA");
    expected.push_back(c.fixed ? "free=0 waiting=1" : "largest=0 waiting=1");
    expected.push_back("next=0x00000000");
    expected.push_back(c.fixed ? "free=0 waiting=0" : "largest=0 waiting=0");
    EXPECT_EQ(events, expected);
}

INSTANTIATE_TEST_SUITE_P(ReleasedOrTerminated, PoolWaitEnds,
                         testing::Values(StopCase{"sceKernelReleaseWaitThread", true},
                                         StopCase{"sceKernelTerminateThread", true},
                                         StopCase{"sceKernelReleaseWaitThread", false},
                                         StopCase{"sceKernelTerminateThread", false}));

}  // namespace
}  // namespace hle_test
