// The per-flip hub over a stand-in shell and backend: the order of its calls, the display
// address and the CPU-frame upload, the present target, flip-time snapping, screenshots
// and the stop reasons.

#include <gtest/gtest.h>

#include "host_test_support.h"
#include "kit/host/input_script.h"
#include "media_test_support.h"

namespace media_test {
namespace {

using halvard::FlipState;

class DisplayHub : public MediaTest {
protected:
    // Format 3 is the 32-bit one, and a width of 512 pixels is the stride the backend is told.
    void flip(uint32_t address, uint32_t width = 512, uint32_t format = 3) {
        halvard::set_frame_buf(*runtime, address, width, format);
    }
};

// The finished frame is written back and presented before events are pumped, and the backend
// begins its next frame between the two.
TEST_F(DisplayHub, CallsTheBackendAndTheShellInTheirOrder) {
    install_shell();
    install_backend();
    flip(0x00088000);
    // The game gave an offset into VRAM; the backend and the shell get it with the VRAM base
    // added, 0x00088000 becoming 0x04088000.
    EXPECT_EQ(log, (Log{"backend.write_back_frame", "backend.present_image 0x04088000", "shell.set_fast_forward off",
                        "shell.present 0x04088000", "shell.pad", "shell.game_aspect", "backend.begin_frame",
                        "shell.pump_events", "shell.take_touch_motion", "shell.take_mouse_motion"}));
    EXPECT_FALSE(runtime->stopped());
    EXPECT_EQ(halvard::media_state().frame_address, 0x00088000u) << "the register keeps the game's own address";
}

// A frame in main RAM was drawn by the CPU, so the backend has no picture of it until the pixels
// are uploaded. Frames in VRAM and 16-bit frames skip the upload.
TEST_F(DisplayHub, UploadsOnlyA32BitFrameOutsideVram) {
    install_backend();
    struct Case {
        uint32_t address;
        uint32_t format;
        std::string upload;  // "" for none
    };
    // A full frame spans 512 x 4 x 272 = 0x88000 bytes. From 0x09FF0000 that would reach
    // 0x0A078000.
    for (const Case& c : {Case{0x08800000, 3, "backend.upload_frame 0x08800000 480x272 stride 512 pixels"},
                          Case{0x08800000, 1, ""}, Case{0x00088000, 3, ""},
                          // The last rows lie past the end of RAM: the backend gets no pointer.
                          Case{0x09FF0000, 3, "backend.upload_frame 0x09FF0000 480x272 stride 512 null"}}) {
        SCOPED_TRACE(corvane::hex32(c.address) + " format " + std::to_string(c.format));
        // The log keeps the calls of the case before, and front() has to be this flip's first
        // call.
        log.clear();
        flip(c.address, 512, c.format);
        ASSERT_GE(log.size(), 2u);
        if (c.upload.empty()) {
            EXPECT_EQ(log.front(), "backend.write_back_frame");
        } else {
            EXPECT_EQ(log.front(), c.upload) << "uploaded before the backend presents";
            EXPECT_EQ(log[1], "backend.write_back_frame");
        }
    }
}

// With no backend the flip does not even reach the shell, so events are not pumped either; the
// registers are still set.
TEST_F(DisplayHub, WithoutABackendOnlyTheRegistersChange) {
    install_shell();
    flip(0x04000000, 512, 3);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(halvard::media_state().pixel_format, 3u);
}

TEST_F(DisplayHub, WithoutAShellTheBackendStillPresentsAndStartsItsFrame) {
    install_backend();
    flip(0x04000000);
    EXPECT_EQ(log, (Log{"backend.write_back_frame", "backend.present_image 0x04000000", "backend.begin_frame"}));
}

// A pump that answers false stops the run. The reason is the script when there is no window or
// when the script noted its quit; otherwise the window was closed.
TEST_F(DisplayHub, TheScriptEndAndAClosedWindowStopTheRunAfterThePresent) {
    struct Case {
        bool window;
        bool script_quit;  // the script's "quit" ended the window's event loop
        const char* reason;
    };
    const Case cases[] = {
        {false, false, "quit from the input script"},
        {true, false, "window closed"},
        {true, true, "quit from the input script"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window << c.script_quit);
        ShellSetup setup;
        setup.window = c.window;
        setup.pump_result = false;
        install_shell(setup);
        install_backend();
        if (c.script_quit) halvard::host::script::note_script_quit();
        flip(0x04000000);
        EXPECT_EQ(runtime->stop_reason(), c.reason);
        // Entries 0 to 2 are the write-back, the backend's present and the fast-forward switch, so
        // the last frame is shown before the run stops.
        EXPECT_EQ(log[3], "shell.present 0x04000000");
        // The flip has to use up the quit note, or a later closed window would be reported as a
        // script quit.
        EXPECT_FALSE(halvard::host::script::take_script_quit());
    }
}

// The target maps virtual time to real time through the anchor: the last vblank is 50000 - 40000 =
// 10000 µs after the virtual anchor, so the target is 10000000 ns after the real one.
TEST_F(DisplayHub, ThePresentTargetFollowsTheKernelsAnchor) {
    StandInShell* shell = install_shell();
    install_backend();
    k().last_vblank_us = 50'000;
    k().pacing_anchored = true;
    k().pacing_fast = false;
    k().pacing_real_anchor = 7'000'000'000;
    k().pacing_virtual_anchor = 40'000;
    flip(0x04000000);
    ASSERT_TRUE(shell->last_target.has_value());
    EXPECT_EQ(shell->last_target->time_since_epoch(), std::chrono::nanoseconds(7'000'000'000 + 10'000'000));

    // Without a usable anchor the shell gets no target at all rather than a stale one.
    k().pacing_fast = true;  // the anchor was taken while loading ran fast
    flip(0x04000000);
    EXPECT_FALSE(shell->last_target.has_value());
    k().pacing_fast = false;
    k().pacing_anchored = false;
    flip(0x04000000);
    EXPECT_FALSE(shell->last_target.has_value());
}

TEST_F(DisplayHub, ACpuPictureInVramIsShownOnlyIn32Bits) {
    install_backend();
    halvard::show_cpu_picture_in_vram(*runtime, 0x08800000, 480, 272, 512, 3);
    EXPECT_TRUE(log.empty()) << "a picture outside VRAM is not shown";

    // This is VRAM through its uncached address, with bit 0x40000000 set. It counts as VRAM and is
    // passed on unchanged.
    halvard::show_cpu_picture_in_vram(*runtime, 0x44000000, 480, 272, 512, 3);
    EXPECT_EQ(log, (Log{"backend.upload_frame 0x44000000 480x272 stride 512 pixels"}));
    log.clear();
    testing::internal::CaptureStderr();
    halvard::show_cpu_picture_in_vram(*runtime, 0x04000000, 480, 272, 512, 1);
    // A second 16-bit format adds no second message: the refusal is reported once for both.
    halvard::show_cpu_picture_in_vram(*runtime, 0x04000000, 480, 272, 512, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[mpeg] a picture decoded into VRAM in a 16-bit format is not shown\n");
    EXPECT_TRUE(log.empty());
}

// A flip time is rounded down to a whole number of periods after the last flip, but only from one
// period up to, not including, three.
TEST(FlipTimeSnapping, SnapsOnlyBetweenOneAndThreePeriodsAfterTheLastFlip) {
    struct Case {
        uint64_t v;
        uint64_t expected;
    };
    // 1020000 is 1.2 periods late and falls back to one; 1010000 is under one and 1060000 about
    // 3.6, so both stay. 1050048 is 1 µs short of three periods (50049) and falls back to two,
    // 1000000 + 33366.
    for (const Case& c : {Case{1'020'000, 1'016'683}, Case{1'010'000, 1'010'000}, Case{1'060'000, 1'060'000},
                          Case{1'016'683, 1'016'683}, Case{1'050'048, 1'033'366}}) {
        SCOPED_TRACE(c.v);
        FlipState state;
        state.flip_period = 16683;
        state.last_flip_time = 1'000'000;
        state.has_last_flip = true;
        EXPECT_EQ(halvard::snap_flip_time(state, c.v, 16683), c.expected);
        // The returned time becomes the next origin, whether it was snapped or not.
        EXPECT_EQ(state.last_flip_time, c.expected);
    }
}

TEST(FlipTimeSnapping, TheFirstFlipAfterAPeriodChangeIsNotSnapped) {
    FlipState state;
    state.flip_period = 16683;
    state.last_flip_time = 1'000'000;
    state.has_last_flip = true;
    // 20000 µs is 2.4 of the new periods and would snap to 1016682 if the old origin still
    // counted.
    EXPECT_EQ(halvard::snap_flip_time(state, 1'020'000, 8341), 1'020'000u);
    EXPECT_EQ(state.flip_period, 8341u);
    EXPECT_EQ(halvard::snap_flip_time(state, 1'030'000, 8341), 1'028'341u) << "the new grid starts there";
}

// Screenshot settings come from the environment and the frame count from the flip state, so each
// test sets the variables first, then resets the state, then flips.
class DisplayScreenshots : public DisplayHub {
protected:
    // Flips `count` times; answers what reached stdout.
    std::string flips(int count) {
        testing::internal::CaptureStdout();
        for (int i = 0; i < count; ++i) flip(0x04000000);
        return testing::internal::GetCapturedStdout();
    }

    std::vector<std::string> captures() const {
        std::vector<std::string> paths;
        for (const std::string& line : log) {
            // The prefix is 22 characters long with its space; what follows is the path.
            if (line.rfind("backend.capture_frame ", 0) == 0)
                paths.push_back(line.substr(22));
        }
        return paths;
    }

    // A member, so that the variables stay set for the whole test and not just for one statement.
    host_test::ScopedEnv env;
};

TEST_F(DisplayScreenshots, EverySixtiethPresentedFrameByDefault) {
    env.set("SKELDA_SCREENSHOT_DIR", "/tmp/s").set("SKELDA_SCREENSHOT_EVERY", std::nullopt);
    // Frames are numbered from 1 after the reset; flips counted by an earlier test would shift the
    // 60th and the 120th.
    halvard::reset_flip_state_for_tests();
    install_backend();
    const std::string out = flips(120);
    EXPECT_EQ(captures(), (std::vector<std::string>{"/tmp/s/frame_60.bmp", "/tmp/s/frame_120.bmp"}));
    EXPECT_EQ(out, "[render] frame 60 (0 draws) -> /tmp/s/frame_60.bmp\n"
                   "[render] frame 120 (0 draws) -> /tmp/s/frame_120.bmp\n");
}

TEST_F(DisplayScreenshots, EveryZeroOrNoDigitsCapturesNothing) {
    for (const char* every : {"0", "often"}) {
        SCOPED_TRACE(every);
        env.set("SKELDA_SCREENSHOT_DIR", "/tmp/s").set("SKELDA_SCREENSHOT_EVERY", every);
        halvard::reset_flip_state_for_tests();
        install_backend();
        // captures() reads the whole log, so entries of the case before must go first.
        log.clear();
        flips(3);
        EXPECT_TRUE(captures().empty());
    }
}

TEST_F(DisplayScreenshots, AFailedCaptureIsReportedOnceAndStillAttempted) {
    env.set("SKELDA_SCREENSHOT_DIR", "/tmp/s").set("SKELDA_SCREENSHOT_EVERY", "1");
    halvard::reset_flip_state_for_tests();
    BackendSetup setup;
    setup.capture_ok = false;
    install_backend(setup);
    testing::internal::CaptureStderr();
    const std::string out = flips(2);
    // Both flips try to capture, but only frame 1 is named on stderr, and no success line reaches
    // stdout.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[render] cannot capture the frame to /tmp/s/frame_1.bmp; no further capture is reported\n");
    EXPECT_EQ(out, "");
    EXPECT_EQ(captures().size(), 2u);
}

}  // namespace
}  // namespace media_test
