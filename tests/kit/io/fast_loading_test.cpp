// The fast-loading detector's rules, the stretches with their reports over sources the test
// controls, and the process's detector under its switches.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/io/fast_loading.h"
#include "kit/kernel/kernel.h"
#include "sys_fixture.h"

namespace {

namespace fl = halvard::fast_loading;
using fl::Reason;

// Rows with two conditions set show which one wins. The button row without a read shows that a
// held button is reported ahead of stopped reads, so the read window is looked at after the
// guards.
TEST(FastLoadingDetector, TheFirstRuleThatAppliesDecides) {
    struct Case {
        fl::Guards guards;
        bool read;
        Reason reason;
    };
    // Only the first field, enabled, is true; the others each hold fast loading off when set. With
    // a recent read this is the one state that lets it run.
    const fl::Guards clear{true, false, false, false, false, false};
    auto with = [&](auto change) {
        fl::Guards g = clear;
        change(g);
        return g;
    };
    const Case cases[] = {
        {clear, true, Reason::None},
        {clear, false, Reason::ReadsStopped},
        {with([](fl::Guards& g) { g.enabled = false; g.ad_hoc = true; }), true, Reason::Off},
        {with([](fl::Guards& g) { g.ad_hoc = true; g.movie = true; }), true, Reason::AdHoc},
        {with([](fl::Guards& g) { g.movie = true; g.buttons_held = true; }), true, Reason::Movie},
        {with([](fl::Guards& g) { g.menu = true; g.profile_blocks = true; }), true, Reason::Menu},
        {with([](fl::Guards& g) { g.profile_blocks = true; g.buttons_held = true; }), true, Reason::Profile},
        {with([](fl::Guards& g) { g.buttons_held = true; }), true, Reason::ButtonHeld},
        {with([](fl::Guards& g) { g.buttons_held = true; }), false, Reason::ButtonHeld},
    };
    for (const Case& c : cases) {
        // A fresh detector for each row, so no read carries over. The update comes 100 ms after
        // the read, well inside the read window.
        fl::Detector d;
        if (c.read)
            d.disc_read(1'000'000);
        EXPECT_EQ(d.update(1'100'000, c.guards), c.reason == Reason::None) << fl::reason_name(c.reason);
        EXPECT_EQ(d.reason, c.reason) << fl::reason_name(c.reason);
    }
}

TEST(FastLoadingDetector, ReadAndSoundWindows) {
    const fl::Guards clear{true, false, false, false, false, false};
    fl::Detector d;
    EXPECT_EQ(d.reason, Reason::ReadsStopped);
    // Time 0 with no read yet must not pass for a read made at time 0.
    EXPECT_FALSE(d.update(0, clear));
    EXPECT_EQ(d.reason, Reason::ReadsStopped);

    const uint64_t t = 10'000'000;
    d.disc_read(t);
    // The read window includes its end: 500,000 us after the read is still active, one microsecond
    // more is not.
    EXPECT_TRUE(d.update(t + 500'000, clear));
    EXPECT_FALSE(d.update(t + 500'001, clear));
    EXPECT_EQ(d.reason, Reason::ReadsStopped);

    // An audible block keeps it off until a quarter second has passed.
    const uint64_t s = t + 600'000;
    d.disc_read(s);
    // The result says whether to drop the block. Fast loading is off at this point, so the block
    // is to be played, but its time is still noted.
    EXPECT_FALSE(d.audio(s, 1));
    EXPECT_FALSE(d.update(s + 249'999, clear));
    EXPECT_EQ(d.reason, Reason::Sound);
    d.disc_read(s + 249'999);
    // The sound window excludes its end, unlike the read window: 249,999 us after the block still
    // holds it off, 250,000 us does not.
    EXPECT_TRUE(d.update(s + 250'000, clear));
    EXPECT_EQ(d.reason, Reason::None);

    // Silent blocks change nothing and are dropped while active; an audible one ends it.
    EXPECT_TRUE(d.audio(s + 260'000, 0));
    EXPECT_TRUE(d.audio(s + 260'000, -5));
    // Still the time of the audible block at s. Had silence moved it, a game that sends silent
    // blocks all the time would never load fast.
    EXPECT_EQ(d.last_audio_us, s);
    // Ends the active state inside audio() itself, without waiting for an update, so the first
    // audible block is already played.
    EXPECT_FALSE(d.audio(s + 270'000, 1));
    EXPECT_FALSE(d.active);
    EXPECT_EQ(d.reason, Reason::Sound);
    EXPECT_FALSE(d.audio(s + 280'000, 0)) << "silence while inactive is not dropped";
}

TEST(FastLoadingDetector, ReasonNames) {
    // Pins the numbers as well as the names, and two values outside the range that must give "?"
    // rather than read past the names.
    const std::pair<uint32_t, const char*> names[] = {
        {0, "none"},  {1, "off"},    {2, "reads stopped"}, {3, "sound"}, {4, "button held"},
        {5, "movie"}, {6, "ad hoc"}, {7, "menu"},          {8, "the game's profile"}, {9, "?"}, {0xFFFFFFFF, "?"},
    };
    for (const auto& [value, name] : names)
        EXPECT_STREQ(fl::reason_name(static_cast<Reason>(value)), name) << value;
}

// Holds both clocks and the guards as plain fields, so a test decides exactly how much game time
// and real time a stretch takes.
class Stretches : public ::testing::Test {
protected:
    // The functions read the fields at each call, so a test changes a field and the next update
    // sees it.
    fl::Sources sources() {
        return fl::Sources{
            .virtual_now = [this] { return virtual_us; },
            .real_now = [this] { return real; },
            .settings_allow = [this] { return allow; },
            .no_render =
                [this] {
                    ++no_render_lookups;
                    return no_render;
                },
            .movie = [this] { return movie; },
            .ad_hoc = [] { return false; },
            .menu = [] { return false; },
            .profile_blocks = [] { return false; },
            .output = [this](const std::string& line) { lines.push_back(line); },
        };
    }
    // Moves the two clocks apart: game time decides when the windows end, and the difference to
    // real time is what the report calls saved.
    void pass(uint64_t virtual_step_us, int real_ms) {
        virtual_us += virtual_step_us;
        real += std::chrono::milliseconds(real_ms);
    }

    uint64_t virtual_us = 1'000'000;
    fl::Clock::time_point real{std::chrono::seconds(50)};
    bool allow = true;
    bool no_render = false;
    bool movie = false;
    int no_render_lookups = 0;
    std::vector<std::string> lines;
    // Declared last because members are set up in order: the sources refer to the fields above,
    // which must exist before this one is built.
    fl::FastLoading loading{sources()};
};

TEST_F(Stretches, AStretchEndsWithItsReportAndTheTotalGrows) {
    loading.note_disc_read();
    loading.update();
    ASSERT_TRUE(loading.active());
    pass(400'000, 30);
    loading.note_disc_read();
    loading.update();
    pass(400'000, 20);
    loading.update();  // 400 ms after the last read: still inside
    EXPECT_TRUE(loading.active());
    EXPECT_TRUE(lines.empty());
    pass(200'000, 25);
    loading.update();  // 600 ms after the read: the stretch ends
    EXPECT_FALSE(loading.active());
    ASSERT_EQ(lines.size(), 1u);
    // 400 + 400 + 200 ms of game time against 30 + 20 + 25 ms real gives 1000 - 75 = 925 ms saved.
    // The total is printed in seconds with one decimal, hence 0.9.
    EXPECT_EQ(lines[0], "[load] fast 1000 ms of game time in 75 ms real, 925 ms saved (reads stopped; 0.9 s saved so far)\n");

    // A stretch that ran slower than real time saves nothing.
    loading.note_disc_read();
    loading.update();
    pass(100'000, 300);
    movie = true;
    loading.update();
    ASSERT_EQ(lines.size(), 2u);
    // 100 - 300 would be negative, so the saving is held at 0 and the total stays at 925 ms.
    EXPECT_EQ(lines[1], "[load] fast 100 ms of game time in 300 ms real, 0 ms saved (movie; 0.9 s saved so far)\n");
    EXPECT_DOUBLE_EQ(loading.saved_ms(), 925.0);
}

TEST_F(Stretches, AnAudibleBlockEndsTheStretchAtOnce) {
    loading.note_disc_read();
    loading.update();
    pass(2'000'000, 125);
    // The first read is 2 s old by now, but the window is judged only in update(), so a read noted
    // just before it keeps the stretch going.
    loading.note_disc_read();
    loading.update();
    EXPECT_TRUE(loading.note_audio(0));
    EXPECT_TRUE(loading.active());
    EXPECT_TRUE(lines.empty());
    // The report is written from within note_audio, with no update in between: 2000 - 125 = 1875
    // ms, shown as 1.9 s.
    EXPECT_FALSE(loading.note_audio(1));
    EXPECT_FALSE(loading.active());
    EXPECT_EQ(loading.state().reason, Reason::Sound);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[load] fast 2000 ms of game time in 125 ms real, 1875 ms saved (sound; 1.9 s saved so far)\n");
}

TEST_F(Stretches, HeldButtonsHoldItOff) {
    loading.note_disc_read();
    loading.note_buttons(true);
    loading.update();
    EXPECT_EQ(loading.state().reason, Reason::ButtonHeld);
    // The button state holds until the next note. No game time has passed, so the earlier read
    // still counts and the next update starts the stretch.
    loading.note_buttons(false);
    loading.update();
    EXPECT_TRUE(loading.active());
}

TEST_F(Stretches, TheRenderSwitchIsAskedOnceAndOnlyWhenTheSettingsAllow) {
    allow = false;
    loading.note_disc_read();
    loading.update();
    EXPECT_EQ(loading.state().reason, Reason::Off);
    EXPECT_EQ(no_render_lookups, 0);
    allow = true;
    no_render = true;
    // The lookup count going from 0 to 1 shows that the settings are asked again at each update,
    // while the render switch's first answer is kept.
    loading.update();
    loading.update();
    EXPECT_EQ(loading.state().reason, Reason::Off);
    EXPECT_EQ(no_render_lookups, 1);
    no_render = false;  // kept from the first answer
    loading.update();
    EXPECT_EQ(loading.state().reason, Reason::Off);
    EXPECT_EQ(no_render_lookups, 1);
}

// The process's detector reads the kernel's clock, the settings and SKELDA_NO_RENDER once:
// these run in processes of their own (see CMakeLists.txt).
TEST(FastLoadingEnv, TheProcessDetectorFollowsTheRenderSwitch) {
    const char* expect = std::getenv("IO_TEST_EXPECT_FAST_LOADING");
    if (expect == nullptr)
        GTEST_SKIP() << "runs in its own process with IO_TEST_EXPECT_FAST_LOADING";
    // Must come before the first call to the detector, which reads the settings only once.
    sys_test::use_test_data_folder();
    halvard::reset_kernel_for_tests();
    halvard::kernel().now_us = 3'000'000;
    fl::note_disc_read();
    halvard::kernel().now_us += 16'683;
    fl::note_buttons(false);
    fl::update();
    EXPECT_EQ(fl::active(), std::string(expect) == "on");
    // The read is now 616,683 us old, past the 500,000 us window. The stretch began at the first
    // update, not at the read, so the report counts 600 ms.
    halvard::kernel().now_us += 600'000;
    testing::internal::CaptureStdout();
    fl::update();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fl::active());
    // Only the start of the line is compared, because the real time in the rest differs from run
    // to run.
    if (std::string(expect) == "on")
        EXPECT_EQ(out.rfind("[load] fast 600 ms of game time in ", 0), 0u) << out;
    else
        EXPECT_EQ(out, "");
    halvard::reset_kernel_for_tests();
}

}  // namespace
