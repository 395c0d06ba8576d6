// Memory blocks, free-memory queries, the volatile-memory lock, the DMA copy and
// the guest's printf.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "hle_fixture.h"
#include "kit/hle/guest_output.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/kernel_printf.h"
#include "kit/hle/system_memory.h"

namespace hle_test {
namespace {

// Calls emulated kernel functions by library and name, then checks the value returned, the guest
// memory written and the kernel state left behind. Direct calls suffice where a function answers
// at once; the contended lock needs two guest routines, built as lists of steps, that the
// scheduler interleaves and that log to a shared events list. The scratch area holds input strings
// as well as output words, so the tests keep them at separate offsets. The formatter is also
// tested by itself on a bare guest memory.
constexpr const char* sysmem = "SysMemUserForUser";
constexpr const char* suspend = "sceSuspendForUser";

class SystemMemory : public HleTest {
protected:
    // The string goes to a fixed slot 0x200 bytes past scratch, which leaves scratch itself free
    // for output words. Each call overwrites the previous name, so an address obtained earlier
    // then reads as the newer text.
    uint32_t name(const std::string& text) {
        halvard::write_cstring(memory(), scratch + 0x200, text, 64);
        return scratch + 0x200;
    }
};

TEST_F(SystemMemory, BlocksAndFreeMemory) {
    const uint32_t total = call(sysmem, "sceKernelTotalFreeMemSize");
    EXPECT_EQ(call(sysmem, "sceKernelMaxFreeMemSize"), total);
    // The odd size 0x1001 shows the rounding: the block takes 0x1100 bytes, the next multiple of
    // 0x100, and the free total drops by that amount.
    const uint32_t block = call(sysmem, "sceKernelAllocMemoryBlock", {name("blk"), 0, 0x1001, 0});
    ASSERT_LT(block, 0x80000000u);
    EXPECT_EQ(call(sysmem, "sceKernelTotalFreeMemSize"), total - 0x1100);
    EXPECT_EQ(k().find_block(static_cast<int32_t>(block))->name, "blk");

    memory().store32(scratch, 0);
    EXPECT_EQ(call(sysmem, "sceKernelGetMemoryBlockAddr", {block, scratch}), 0u);
    const uint32_t address = memory().load32(scratch);
    EXPECT_EQ(address, k().find_block(static_cast<int32_t>(block))->address);
    EXPECT_EQ(call(sysmem, "sceKernelGetBlockHeadAddr", {block}), address);
    EXPECT_EQ(call(sysmem, "sceKernelGetMemoryBlockAddr", {block, 0}), 0u);

    EXPECT_EQ(call(sysmem, "sceKernelFreeMemoryBlock", {block}), 0u);
    EXPECT_EQ(call(sysmem, "sceKernelTotalFreeMemSize"), total);
    // This query has no error code for a freed id: it answers 0, while sceKernelGetMemoryBlockAddr
    // reports 0x800201B6 and leaves the caller's word as it was.
    EXPECT_EQ(call(sysmem, "sceKernelGetBlockHeadAddr", {block}), 0u);
    memory().store32(scratch, 0x5A5A5A5A);
    EXPECT_EQ(call(sysmem, "sceKernelGetMemoryBlockAddr", {block, scratch}), 0x800201B6u);
    EXPECT_EQ(memory().load32(scratch), 0x5A5A5A5Au);
    EXPECT_EQ(call(sysmem, "sceKernelFreeMemoryBlock", {block}), 0x800201B6u);
    EXPECT_EQ(call(sysmem, "sceKernelFreePartitionMemory", {block}), 0x800201B6u);
}

TEST_F(SystemMemory, PlacementTypesOfTheTwoAllocators) {
    // Type 2 (at an address) is the partition allocator's alone.
    EXPECT_EQ(call(sysmem, "sceKernelAllocMemoryBlock", {name("b"), 2, 0x100, 0}), 0x800200D8u);
    const uint32_t at = 0x09000000;
    const uint32_t block = call(sysmem, "sceKernelAllocPartitionMemory", {2, name("p"), 2, 0x100, at});
    ASSERT_LT(block, 0x80000000u);
    EXPECT_EQ(call(sysmem, "sceKernelGetBlockHeadAddr", {block}), at);
    EXPECT_EQ(call(sysmem, "sceKernelFreePartitionMemory", {block}), 0u);
    // The high type takes the top of the partition.
    const uint32_t high = call(sysmem, "sceKernelAllocMemoryBlock", {name("h"), 1, 0x100, 0});
    EXPECT_EQ(call(sysmem, "sceKernelGetBlockHeadAddr", {high}), 0x08000000u + ram_size - 0x100);
    EXPECT_EQ(call(sysmem, "sceKernelAllocPartitionMemory", {2, name("z"), 0, 0, 0}), 0x800200D2u);
}

TEST_F(SystemMemory, VersionSettersAndPowerTickAnswerZero) {
    for (const char* setter : {"sceKernelSetCompilerVersion", "sceKernelSetCompiledSdkVersion",
                               "sceKernelSetCompiledSdkVersion370", "sceKernelSetCompiledSdkVersion603_605"})
        EXPECT_EQ(call(sysmem, setter, {0x06060010}), 0u) << setter;
    EXPECT_EQ(call(suspend, "sceKernelPowerTick", {0}), 0u);
}

TEST_F(SystemMemory, TheSecondLockerOfVolatileMemoryWaitsForTheUnlock) {
    const uint32_t lock = stub(suspend, "sceKernelVolatileMemLock");
    const uint32_t unlock = stub(suspend, "sceKernelVolatileMemUnlock");
    const uint32_t try_lock = stub(suspend, "sceKernelVolatileMemTryLock");
    const uint32_t b_address = scratch + 0x10, b_size = scratch + 0x14;
    // Each step receives the address of the next one, and invoke makes the stub return there, so a
    // step that blocks resumes in the following one with the result in v0.
    const uint32_t second = routine({
        [=](Context& ctx, uint32_t next) { invoke(ctx, lock, next, {0, b_address, b_size}); },
        [&](Context& ctx, uint32_t next) {
            events.push_back("B locked=" + hex(ctx.gpr[reg::v0]) + " t=" + std::to_string(k().now_us));
            invoke(ctx, stub("ThreadManForUser", "sceKernelSleepThread"), next);
        },
    });
    // Priority 48 ranks behind the main routine, so A gets the lock first although B is started
    // before it.
    start("second", second, 48);
    const uint32_t main = routine({
        [=](Context& ctx, uint32_t next) { invoke(ctx, lock, next, {0, scratch, scratch + 4}); },
        note("A locked"),
        [&](Context& ctx, uint32_t next) {
            // The marker shows whether B has been granted the memory: a successful lock would
            // replace 0x5A with the area's address. The delay that follows gives B the processor
            // so that it can reach its own lock call and block.
            memory().store32(b_address, 0x5A);
            invoke(ctx, stub("ThreadManForUser", "sceKernelDelayThread"), next, {1000});
        },
        [&](Context& ctx, uint32_t next) {
            events.push_back("B waiting=" + std::to_string(memory().load32(b_address) == 0x5A));
            invoke(ctx, try_lock, next, {0, b_address, 0});
        },
        note("A try"),
        [=](Context& ctx, uint32_t next) { invoke(ctx, unlock, next, {0}); },
        note("A unlocked"),
        tm_block("sceKernelDelayThread", {5000}),
        [&](Context& ctx, uint32_t next) { invoke(ctx, stop_stub, next); },
    });
    run(main);
    EXPECT_EQ(runtime->stop_reason(), "done");
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], "A locked=0x00000000");
    EXPECT_EQ(events[1], "B waiting=1");
    EXPECT_EQ(events[2], "A try=0x802B0200");
    EXPECT_EQ(events[3], "A unlocked=0x00000000");
    // The first 20 characters are the label, the ten-character result and a space; the digits of
    // the time start at index 22, after t=. A delays 1000 µs before it unlocks, which gives the
    // lower bound below.
    EXPECT_EQ(events[4].substr(0, 20), "B locked=0x00000000 ");
    // Both lockers receive the same area, 0x00400000 bytes (4 MiB) from 0x08400000; B's words are
    // filled when it is granted the memory, not when it asks.
    EXPECT_EQ(memory().load32(scratch), 0x08400000u);
    EXPECT_EQ(memory().load32(scratch + 4), 0x00400000u);
    EXPECT_EQ(memory().load32(b_address), 0x08400000u);
    EXPECT_EQ(memory().load32(b_size), 0x00400000u);
    // The unlock wakes nobody itself: the waiter takes the memory at the timer pass
    // that follows, when the unlocking thread next waits.
    EXPECT_GE(std::stoull(events[4].substr(22)), 1000u);
}

TEST_F(SystemMemory, TryLockAndUnlockWithoutWaiters) {
    // An unlock with nothing locked also answers 0, so the zero does not prove that a lock was
    // held.
    EXPECT_EQ(call(suspend, "sceKernelVolatileMemUnlock", {0}), 0u);
    EXPECT_EQ(call(suspend, "sceKernelVolatileMemTryLock", {0, scratch, 0}), 0u);
    EXPECT_EQ(memory().load32(scratch), 0x08400000u);
    memory().store32(scratch, 0);
    EXPECT_EQ(call(suspend, "sceKernelVolatileMemTryLock", {0, scratch, 0}), 0x802B0200u);
    EXPECT_EQ(memory().load32(scratch), 0u);
    EXPECT_EQ(call(suspend, "sceKernelVolatileMemUnlock", {0}), 0u);
    EXPECT_EQ(call(suspend, "sceKernelVolatileMemTryLock", {0, 0, 0}), 0u);
}

TEST_F(SystemMemory, DmacCopiesOverlappingRangesAsMemmoveDoes) {
    struct Case {
        int32_t offset;                 // destination - source
        std::vector<uint8_t> expected;  // the six bytes from source - 1
    };
    // The bytes start as 0 to 5 and the four at source are 1, 2, 3, 4. With offset 1 they land one
    // place later, giving 0, 1, 1, 2, 3, 4; a plain ascending byte copy would re-read what it had
    // just written and give 0, 1, 1, 1, 1, 1. Offset -1 is the mirrored case, which a descending
    // copy would spoil.
    const Case cases[] = {
        {1, {0, 1, 1, 2, 3, 4}},
        {-1, {1, 2, 3, 4, 4, 5}},
        {0, {0, 1, 2, 3, 4, 5}},
    };
    const uint32_t source = scratch + 0x10;
    for (const Case& c : cases) {
        for (uint32_t i = 0; i < 6; ++i)
            memory().store8(source - 1 + i, static_cast<uint8_t>(i));
        EXPECT_EQ(call("sceDmac", "sceDmacMemcpy", {source + c.offset, source, 4}), 0u);
        std::vector<uint8_t> got;
        for (uint32_t i = 0; i < 6; ++i)
            got.push_back(memory().load8(source - 1 + i));
        EXPECT_EQ(got, c.expected) << "offset " << c.offset;
    }
    EXPECT_EQ(k().now_us, 0u);
}

TEST(KernelPrintf, Conversions) {
    corvane::GuestMemory memory(ram_size);
    // The strings start 0x400 and 0x800 bytes past the format, clear of the short formats in the
    // table. The 1500-byte format runs over the first string, so it has to come after the loop.
    const uint32_t text = scratch + 0x400, long_text = scratch + 0x800;
    halvard::write_cstring(memory, text, "hello", 16);
    halvard::write_cstring(memory, long_text, std::string(300, 'a'), 400);
    struct Case {
        const char* format;
        std::vector<uint32_t> args;
        std::string expected;
    };
    // Flags, width, precision and length letters have no effect: %5.2ld prints 7 and %08x prints
    // the fixed form 0x0000001F. An unknown conversion is echoed whole yet uses up an argument, so
    // %q%d with 1 and 2 gives %q2. A lone final percent sign is kept, but a specifier cut off
    // after its modifiers is dropped. A missing argument reads as 0, %c takes the low byte (0x141
    // prints A), and a long %s stops at 256 characters.
    const Case cases[] = {
        {"%5.2ld", {7}, "7"},
        {"%d %% %s", {5, text}, "5 % hello"},
        {"%q%d", {1, 2}, "%q2"},
        {"%-08.3lq!", {1}, "%-08.3lq!"},
        {"%08x", {31}, "0x0000001F"},
        {"%X %p", {0xABC, 0}, "0x00000ABC 0x00000000"},
        {"%c%c", {0x141, 0x42}, "AB"},
        {"%d %i %u", {0xFFFFFFFF, 0x80000000, 0xFFFFFFFF}, "-1 -2147483648 4294967295"},
        {"end%", {}, "end%"},
        {"cut %5l", {}, "cut "},
        {"[%s]", {0}, "[]"},
        {"%d%d%d%d%d%d%d%d", {1, 2, 3, 4, 5, 6, 7}, "12345670"},
        {"%s", {long_text}, std::string(256, 'a')},
        {"", {}, ""},
    };
    for (const Case& c : cases) {
        const uint32_t format = scratch;
        halvard::write_cstring(memory, format, c.format, 1024);
        EXPECT_EQ(halvard::format_kernel_printf(memory, format, c.args), c.expected) << c.format;
    }
    // The format itself is read up to 1024 bytes.
    halvard::write_cstring(memory, scratch, std::string(1500, 'f'), 2048);
    EXPECT_EQ(halvard::format_kernel_printf(memory, scratch, {}), std::string(1024, 'f'));
}

TEST_F(SystemMemory, PrintfWritesTheGuestLineToStandardError) {
    halvard::write_cstring(memory(), scratch, "n=%d x=%x\n", 64);
    testing::internal::CaptureStderr();
    // %x takes the 0 in a2, the second value after the format; the 0x1F in t0 would show up if the
    // arguments were read from the wrong registers.
    EXPECT_EQ(call(sysmem, "sceKernelPrintf", {scratch, 0xFFFFFFFE, 0, 0, 0x1F}), 0u);
    // The fourth argument comes from t0: a1, a2, a3, then t0.
    halvard::write_cstring(memory(), scratch, "%d%d%d%d", 64);
    EXPECT_EQ(call(sysmem, "sceKernelPrintf", {scratch, 1, 2, 3, 4}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[guest] n=-2 x=0x00000000\n");
    // A line without its newline waits for the rest of it, or for the flush at the end.
    testing::internal::CaptureStderr();
    halvard::write_cstring(memory(), scratch, "%d!\nnext", 64);
    // The buffered 1234 from the call before is joined by 5!, which completes one line; next stays
    // pending until the flush, which supplies the newline.
    EXPECT_EQ(call(sysmem, "sceKernelPrintf", {scratch, 5}), 0u);
    halvard::flush_guest_output();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[guest] 12345!\n[guest] next\n");
}

}  // namespace
}  // namespace hle_test

namespace hle_test {
namespace {

// Kept at namespace scope so that the observer can append to it without a capture. It outlives the
// test, hence the clear before use.
std::vector<std::array<uint32_t, 3>> observed_copies;

// Run by CTest with SKELDA_TRACE_FB_TEXTURES set, which is read once per process.
TEST_F(SystemMemory, FbTexturesEnvTracesDmaCopiesThatTouchVram) {
    if (std::getenv("SKELDA_TRACE_FB_TEXTURES") == nullptr)
        GTEST_SKIP() << "runs in its own process with SKELDA_TRACE_FB_TEXTURES";
    observed_copies.clear();
    halvard::set_vram_copy_observer([](uint32_t destination, uint32_t source, uint32_t length) {
        observed_copies.push_back({destination, source, length});
    });
    testing::internal::CaptureStdout();
    // 0x44000100 is the uncached alias of VRAM address 0x04000100; it counts as VRAM and is
    // reported with the alias bit still in it.
    call("sceDmac", "sceDmacMemcpy", {scratch, 0x44000100, 0x40});  // out of VRAM: noted
    call("sceDmac", "sceDmacMemcpy", {0x04000200, scratch, 0x10});  // into VRAM: printed only
    call("sceDmac", "sceDmacMemcpy", {scratch, scratch + 0x100, 8});  // RAM only: nothing
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[fbtex] sceDmacMemcpy 0x44000100 -> 0x8a00000 (64 bytes)\n"
              "[fbtex] sceDmacMemcpy 0x8a00000 -> 0x4000200 (16 bytes)\n");
    halvard::set_vram_copy_observer(nullptr);
    // Only the copy out of VRAM reaches the GE front end's observer.
    const std::vector<std::array<uint32_t, 3>> expected = {{scratch, 0x44000100, 0x40}};
    EXPECT_EQ(observed_copies, expected);
}

}  // namespace
}  // namespace hle_test
