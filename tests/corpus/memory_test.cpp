// Loads and stores of generated units: the fast path exactly when every byte
// lies in guest RAM (in any segment mirror), the slow operations for VRAM, the
// scratchpad, the end of RAM and everything outside, and what a failing access
// leaves behind.

#include <gtest/gtest.h>

#include "runtime/error.h"
#include "tests/corpus/fixture_units.h"

namespace {

using namespace corpus_test;

class MemoryTest : public FixtureTest {
protected:
    void run_slot(unsigned slot, uint32_t a0, uint32_t a1 = 0) {
        ctx().gpr[4] = a0;
        ctx().gpr[5] = a1;
        enter(slot_address(slot), spy_view());
    }
    std::string outside(uint32_t address) {
        return "Guest memory access outside PSP RAM/EDRAM at " + corvane::hex32(address);
    }
    // The message of the error a slot's access throws, or "" when none.
    std::string error_of(unsigned slot, uint32_t a0) {
        try {
            run_slot(slot, a0);
        } catch (const corvane::Error& error) {
            return error.what();
        }
        return "";
    }
    corvane::GuestMemory& memory() { return rt().memory; }
};

TEST_F(MemoryTest, WordLoadsPickTheirPath) {
    memory().store32(0x09FFFFFC, 0x11223344);
    memory().store32(0x08000010, 0x55667788);
    memory().store32(0x04000000, 0xCAFEF00D);
    memory().store32(0x00010000, 0x0BADBEEF);
    const std::pair<uint32_t, uint32_t> expected[] = {{0x09FFFFFC, 0x11223344}, {0x88000010, 0x55667788},
                                                      {0xC8000010, 0x55667788}, {0x48000010, 0x55667788},
                                                      {0x04000000, 0xCAFEF00D}, {0x00010000, 0x0BADBEEF}};
    for (const auto& [address, value] : expected) {
        slow_calls().clear();
        run_slot(SLOT_LW, address);
        EXPECT_EQ(ctx().gpr[2], value) << corvane::hex32(address);
        const bool in_ram = (address & 0x1FFFFFFF) >= 0x08000000;
        EXPECT_EQ(slow_calls(), in_ram ? std::vector<std::string>{}
                                       : std::vector<std::string>{"load32 " + corvane::hex32(address)});
    }
    // lh and lb at the last bytes of RAM stay on the fast path.
    slow_calls().clear();
    run_slot(SLOT_LH_LHU, 0x09FFFFFE);
    run_slot(SLOT_LB_LBU, 0x09FFFFFF);
    EXPECT_TRUE(slow_calls().empty());
}

TEST_F(MemoryTest, AccessesOutsideGuestMemoryThrowAndWriteNothing) {
    ctx().gpr[2] = 0xAAAAAAAA;
    // The word's last byte lies past RAM: slow path, then the error for that byte.
    EXPECT_EQ(error_of(SLOT_LW, 0x09FFFFFD), outside(0x0A000000));
    EXPECT_EQ(slow_calls(), std::vector<std::string>{"load32 0x09FFFFFD"});
    EXPECT_EQ(ctx().gpr[2], 0xAAAAAAAAu);
    EXPECT_EQ(error_of(SLOT_LW, 0x00000000), outside(0x00000000));
    EXPECT_EQ(error_of(SLOT_LW, 0x0A000000), outside(0x0A000000));
    // lw v0, -8(a0) with a0 = 4 wraps to 0xFFFFFFFC.
    EXPECT_EQ(error_of(SLOT_LW_MINUS8, 4), outside(0xFFFFFFFC));
    // A load into r0 still makes its access.
    EXPECT_EQ(error_of(SLOT_LW_R0, 0), outside(0x00000000));
    // A failing store writes none of its bytes.
    memory().store8(0x09FFFFFE, 0x5A);
    ctx().gpr[5] = 0x12345678;
    ctx().gpr[4] = 0x09FFFFFE;
    EXPECT_THROW(enter(slot_address(SLOT_SW), spy_view()), corvane::Error);
    EXPECT_EQ(memory().load8(0x09FFFFFE), 0x5A);
}

TEST_F(MemoryTest, LoadsExtendAndStoresTruncate) {
    memory().store8(0x08800000, 0x80);
    run_slot(SLOT_LB_LBU, 0x08800000);
    EXPECT_EQ(ctx().gpr[2], 0xFFFFFF80u);
    EXPECT_EQ(ctx().gpr[3], 0x00000080u);
    memory().store8(0x08800010, 0x34);
    memory().store8(0x08800011, 0x92);
    run_slot(SLOT_LH_LHU, 0x08800010);
    EXPECT_EQ(ctx().gpr[2], 0xFFFF9234u);
    EXPECT_EQ(ctx().gpr[3], 0x00009234u);

    memory().store32(0x08800100, 0xEEEEEEEE);
    run_slot(SLOT_SB, 0x08800100, 0x12345678);
    EXPECT_EQ(memory().load32(0x08800100), 0xEEEEEE78u);
    run_slot(SLOT_SH, 0x08800100, 0x12345678);
    EXPECT_EQ(memory().load32(0x08800100), 0xEEEE5678u);
    run_slot(SLOT_SW, 0x08800100, 0x12345678);
    EXPECT_EQ(memory().load32(0x08800100), 0x12345678u);
    EXPECT_TRUE(slow_calls().empty());
}

TEST_F(MemoryTest, MisalignedAccessesReadAndWriteTheirBytes) {
    for (uint32_t i = 0; i < 8; ++i) memory().store8(0x08800000 + i, static_cast<uint8_t>(0x10 + i));
    run_slot(SLOT_LW, 0x08800001);
    EXPECT_EQ(ctx().gpr[2], 0x14131211u);
    run_slot(SLOT_SW, 0x08800001, 0xA1A2A3A4);
    EXPECT_EQ(memory().load32(0x08800000), 0xA2A3A410u);
    EXPECT_EQ(memory().load8(0x08800004), 0xA1);
    EXPECT_TRUE(slow_calls().empty());
    EXPECT_FALSE(rt().stopped());
}

TEST_F(MemoryTest, UnalignedWordPairs) {
    for (uint32_t i = 0; i < 0x20; ++i) memory().store8(0x08800000 + i, static_cast<uint8_t>(i));
    // lwr v0, 0x12(a0) then lwl v0, 0x15(a0): the four bytes at 0x12.
    run_slot(SLOT_LWR_LWL, 0x08800000, 0xAAAAAAAA);
    EXPECT_EQ(ctx().gpr[2], 0x15141312u);
    // lwr alone at k = 2 replaces the two low bytes.
    run_slot(SLOT_LWR, 0x08800000, 0xAAAAAAAA);
    EXPECT_EQ(ctx().gpr[2], 0xAAAA1312u);
}

TEST_F(MemoryTest, FpuTransfersKeepTheBits) {
    memory().store32(0x08800000, 0x7FC00001);
    run_slot(SLOT_LWC1_SWC1, 0x08800000);
    EXPECT_EQ(ctx().gpr[2], 0x7FC00001u);
    EXPECT_EQ(memory().load32(0x08800004), 0x7FC00001u);
    memory().store32(0x08800000, 0x7F800001);  // a signalling NaN
    run_slot(SLOT_LWC1_SWC1, 0x08800000);
    EXPECT_EQ(memory().load32(0x08800004), 0x7F800001u);
}

TEST_F(MemoryTest, QuadTransfersTestEachWord) {
    // lv.q C000 at 0x09FFFFF8: two words load, the third fails, no lane changes.
    for (unsigned i = 0; i < 4; ++i) ctx().vfpu[i] = 1.0f;
    ctx().gpr[4] = 0x09FFFFF8;
    ctx().gpr[5] = 0x08800000;
    EXPECT_THROW(enter(slot_address(SLOT_LV_Q), spy_view()), corvane::Error);
    for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(ctx().vfpu[i], 1.0f);
    EXPECT_EQ(slow_calls(), std::vector<std::string>{"load32 0x0A000000"});

    // At a multiple of 4 but not of 16, lanes in order; sv.q stores the row
    // R000 (elements 0, 4, 8, 12): lane 0 of the column is also lane 0 of the row.
    for (uint32_t i = 0; i < 4; ++i) memory().store32(0x08800104 + 4 * i, 0x3F800000 + i);
    ctx().gpr[4] = 0x08800104;
    ctx().gpr[5] = 0x09FFFFF8;
    ctx().vfpu[4] = 5.0f;
    slow_calls().clear();
    // sv.q at 0x09FFFFF8 stores lanes 0 and 1, then fails.
    EXPECT_THROW(enter(slot_address(SLOT_LV_Q), spy_view()), corvane::Error);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(corvane::gen::vbits(ctx(), i), 0x3F800000 + i);
    EXPECT_EQ(memory().load32(0x09FFFFF8), 0x3F800000u);
    EXPECT_EQ(memory().load32(0x09FFFFFC), 0x40A00000u);  // element 4: 5.0
    EXPECT_EQ(slow_calls(), std::vector<std::string>{"store32 0x0A000000"});
}

// An access off guest RAM in a delay slot runs again with its branch, which
// takes the way it took before; the access is made once, and a fault leaves
// what ran before it in the context.
TEST_F(MemoryTest, DelaySlotAccessesOffRamRunOnceWithTheirBranch) {
    memory().store32(0x04000000, 0xCAFEF00D);
    memory().store32(0x08000010, 0x55667788);
    const struct {
        uint32_t address, value;
        std::vector<std::string> slow;
    } loads[] = {{0x04000000, 0xCAFEF00D, {"load32 0x04000000"}}, {0x48000010, 0x55667788, {}}};
    for (const auto& load : loads) {
        for (const uint32_t a1 : {0u, 1u}) {
            slow_calls().clear();
            ctx().gpr[6] = 10;
            ctx().gpr[5] = a1;
            ctx().gpr[4] = load.address;
            enter(slot_address(SLOT_DELAY_LOAD), spy_view());
            EXPECT_EQ(ctx().gpr[2], load.value) << corvane::hex32(load.address);
            EXPECT_EQ(ctx().gpr[3], a1 == 0 ? 1u : 2u);
            EXPECT_EQ(ctx().gpr[6], 11u);
            EXPECT_EQ(ctx().pc, kReturn);
            EXPECT_EQ(slow_calls(), load.slow);
        }
    }
    ctx().gpr[2] = 0xAAAAAAAA;
    ctx().gpr[6] = 10;
    ctx().gpr[4] = 0;
    EXPECT_THROW(enter(slot_address(SLOT_DELAY_LOAD), spy_view()), corvane::Error);
    EXPECT_EQ(ctx().gpr[2], 0xAAAAAAAAu);
    EXPECT_EQ(ctx().gpr[6], 11u);

    // A call's delay slot: the link is written again with the same value.
    slow_calls().clear();
    ctx().gpr[3] = 5;
    ctx().gpr[4] = 0x04000010;
    ctx().gpr[5] = 0x1234;
    enter(slot_address(SLOT_JAL_DELAY_STORE), spy_view());
    EXPECT_EQ(memory().load32(0x04000010), 0x1234u);
    EXPECT_EQ(ctx().gpr[3], 6u);
    EXPECT_EQ(ctx().pc, kReturn);
    EXPECT_EQ(slow_calls(), std::vector<std::string>{"store32 0x04000010"});
    ctx().gpr[4] = 0x0A000000;
    EXPECT_THROW(enter(slot_address(SLOT_JAL_DELAY_STORE), spy_view()), corvane::Error);
    EXPECT_EQ(ctx().gpr[31], slot_address(SLOT_JAL_DELAY_STORE) + 12);
    EXPECT_EQ(ctx().gpr[8], kReturn);
    EXPECT_EQ(ctx().gpr[3], 6u);
}

TEST_F(MemoryTest, SlowOnlyViewSendsStoresButNotLoadsToTheSlowPath) {
    corvane::AotFastView view = spy_view();
    view.slow_only = true;
    ctx().gpr[4] = 0x08800000;
    ctx().gpr[5] = 0x01020304;
    enter(slot_address(SLOT_SW), view);
    enter(slot_address(SLOT_LW), view);
    EXPECT_EQ(slow_calls(), std::vector<std::string>{"store32 0x08800000"});
    EXPECT_EQ(ctx().gpr[2], 0x01020304u);
}

}  // namespace
