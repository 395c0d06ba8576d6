// The controller HLE in guest threads over the kernel's vblanks, with the pad from a
// stand-in shell: buffered reads with their vblank counting and the 64-sample cap, peeks,
// the latch of button edges, and the sample record.

#include <gtest/gtest.h>

#include "media_test_support.h"

namespace media_test {
namespace {

using kernel_test::Context;
namespace reg = kernel_test::reg;

constexpr uint64_t kPeriod = 16683;
constexpr uint32_t kBuffer = 0x08A00000;
constexpr uint32_t kCross = 0x4000;

class ControllerTest : public MediaTest {
protected:
    void SetUp() override {
        MediaTest::SetUp();
        halvard::HleRegistrar registrar(*runtime);
        halvard::register_controller(registrar);
        for (uint32_t i = 0; i < 70 * 4; ++i) memory().store32(kBuffer + 4 * i, 0xEEEEEEEE);
    }

    // One step of a guest thread: a call with a0 and a1, or a sleep of a number of µs.
    struct Step {
        std::string function;  // "delay" sleeps a0 µs
        uint32_t a0 = 0;
        uint32_t a1 = 0;
    };

    // Runs the steps in one guest thread; answers "v0@vblank" of each step.
    std::vector<std::string> run_steps(const std::vector<Step>& steps) {
        std::vector<uint32_t> stubs;
        for (const Step& step : steps)
            stubs.push_back(step.function == "delay" ? delay_stub : stub_for("sceCtrl", step.function));
        std::vector<std::string> seen;
        std::vector<kernel_test::Block> blocks;
        for (size_t i = 0; i <= steps.size(); ++i) {
            blocks.push_back([&, i](Context& ctx, uint32_t next) {
                if (i > 0 && steps[i - 1].function != "delay")
                    seen.push_back(std::to_string(ctx.gpr[reg::v0]) + "@" + std::to_string(k().vblank_count));
                if (i == steps.size()) {
                    call(ctx, stop_stub, next);
                    return;
                }
                ctx.gpr[reg::a0] = steps[i].a0;
                ctx.gpr[reg::a1] = steps[i].a1;
                call(ctx, stubs[i], next);
            });
        }
        run(routine(std::move(blocks)));
        EXPECT_EQ(runtime->stop_reason(), "done");
        return seen;
    }

    static Step read(uint32_t count) { return {"sceCtrlReadBufferPositive", kBuffer, count}; }
    static Step vblanks(uint64_t count) { return {"delay", static_cast<uint32_t>(count * kPeriod), 0}; }

    // The buttons the shell shows at each vblank count, for the latch cases.
    void buttons_by_vblank(std::function<uint32_t(uint64_t)> buttons) {
        StandInShell* shell = install_shell();
        pad_of_vblank = std::move(buttons);
        k().vblank_listeners.insert(k().vblank_listeners.begin(), [this, shell] {
            // Runs before the latch sampler: the pad as it stands at this vblank.
            shell->setup_.pad.buttons = pad_of_vblank(k().vblank_count + 1);
        });
    }

    std::function<uint32_t(uint64_t)> pad_of_vblank;
};

TEST_F(ControllerTest, TheFirstReadWaitsAndACountOfZeroReadsOneSample) {
    ShellSetup setup;
    setup.pad.buttons = kCross;
    setup.pad.lx = 10;
    setup.pad.ly = 250;
    setup.pad.rx = 128;
    setup.pad.ry = 128;
    install_shell(setup);
    EXPECT_EQ(run_steps({read(0)}), (std::vector<std::string>{"1@1"}));
    EXPECT_EQ(memory().load32(kBuffer), 0u) << "stamped with the time of the call, before the wait";
    EXPECT_EQ(memory().load32(kBuffer + 4), kCross);
    EXPECT_EQ(memory().load32(kBuffer + 8), 0x80'80'FA'0Au);
    EXPECT_EQ(memory().load32(kBuffer + 12), 0u);
    EXPECT_EQ(memory().load32(kBuffer + 16), 0xEEEEEEEEu) << "one record only";
}

TEST_F(ControllerTest, PendingSamplesAreCappedAtSixtyFourAndSoIsTheCount) {
    install_shell();
    EXPECT_EQ(run_steps({read(1), vblanks(70), read(100)}), (std::vector<std::string>{"1@1", "64@71"}));
    EXPECT_NE(memory().load32(kBuffer + 63 * 16 + 4), 0xEEEEEEEEu);
    EXPECT_EQ(memory().load32(kBuffer + 64 * 16 + 4), 0xEEEEEEEEu);
}

TEST_F(ControllerTest, ARead70VblanksLaterFindsSixtyFourPending) {
    install_shell();
    run_steps({read(1), vblanks(70)});
    EXPECT_EQ(halvard::controller().pending_samples(), 64u);
}

TEST_F(ControllerTest, AReadTakesAtMostItsCountAndDropsTheRest) {
    install_shell();
    // Three vblanks later a read of 1 returns at once; the next read waits for a vblank.
    EXPECT_EQ(run_steps({read(1), vblanks(3), read(1), read(1)}),
              (std::vector<std::string>{"1@1", "1@4", "1@5"}));
}

TEST_F(ControllerTest, TheVblankABlockedReaderTakesIsNotCounted) {
    install_shell();
    // Back-to-back reads each wait; the vblank that woke the second is not pending for the third.
    EXPECT_EQ(run_steps({read(8), read(8), read(8)}), (std::vector<std::string>{"8@1", "8@2", "8@3"}));
}

TEST_F(ControllerTest, PeekWritesTheClampedCountAtOnce) {
    install_shell();
    EXPECT_EQ(run_steps({{"sceCtrlPeekBufferPositive", kBuffer, 100}, {"sceCtrlPeekBufferPositive", kBuffer, 0}}),
              (std::vector<std::string>{"64@0", "1@0"}));
}

TEST_F(ControllerTest, TheLatchRecordsEdgesBetweenReads) {
    struct Case {
        const char* name;
        std::function<uint32_t(uint64_t)> buttons;
        std::vector<uint32_t> record;  // make, break, press, release
    };
    const std::vector<Case> cases = {
        {"pressed and still held", [](uint64_t vblank) { return vblank >= 1 ? kCross : 0u; },
         {kCross, 0, kCross, 0xFFFFBFFF}},
        {"pressed and released", [](uint64_t vblank) { return vblank == 1 ? kCross : 0u; },
         {kCross, kCross, 0, 0xFFFFFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        buttons_by_vblank(c.buttons);
        EXPECT_EQ(run_steps({{"sceCtrlReadLatch", kBuffer}, vblanks(3), {"sceCtrlReadLatch", kBuffer}}),
                  (std::vector<std::string>{"0@0", "3@3"}));
        for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(memory().load32(kBuffer + 4 * i), c.record[i]) << i;
        TearDown();
    }
}

TEST_F(ControllerTest, APeekClearsTheLatchForTheReadThatFollows) {
    buttons_by_vblank([](uint64_t vblank) { return vblank == 1 ? kCross : 0u; });
    EXPECT_EQ(run_steps({{"sceCtrlPeekLatch", 0}, vblanks(2), {"sceCtrlPeekLatch", 0}, {"sceCtrlReadLatch", kBuffer}}),
              (std::vector<std::string>{"0@0", "2@2", "0@2"}));
    EXPECT_EQ(memory().load32(kBuffer), 0u);
    EXPECT_EQ(memory().load32(kBuffer + 4), 0u);
}

TEST_F(ControllerTest, SamplingSettingsAnswerThePreviousValue) {
    EXPECT_EQ(invoke("sceCtrl", "sceCtrlSetSamplingCycle", 5), 0u);
    EXPECT_EQ(invoke("sceCtrl", "sceCtrlSetSamplingCycle", 0), 5u);
    EXPECT_EQ(invoke("sceCtrl", "sceCtrlSetSamplingMode", 1), 0u);
    EXPECT_EQ(invoke("sceCtrl", "sceCtrlSetSamplingMode", 1), 1u);
    EXPECT_EQ(invoke("sceCtrl", "sceCtrlSetIdleCancelThreshold", 9), 0u);
}

TEST_F(ControllerTest, TheSampleIsNeutralWithoutAShellAndSampledFreshUnlessAtTheFlip) {
    const halvard::host::PadState none = halvard::controller().current_pad_sample();
    EXPECT_EQ(none.buttons, 0u);
    EXPECT_EQ(none.lx, 128);
    EXPECT_EQ(none.ly, 128);
    EXPECT_EQ(none.rx, 128);
    EXPECT_EQ(none.ry, 128);

    ShellSetup setup;
    setup.pad.rx = 200;  // a deflected right stick stays as sampled
    install_shell(setup);
    halvard::Controller fresh(false, false);
    EXPECT_EQ(fresh.current_pad_sample().rx, 200);
    EXPECT_EQ(log, (Log{"shell.sample_pad", "shell.pad"}));
    log.clear();
    halvard::Controller at_flip(false, true);
    at_flip.current_pad_sample();
    EXPECT_EQ(log, (Log{"shell.pad"})) << "the sample of the last flip's event pump";
}

}  // namespace
}  // namespace media_test
