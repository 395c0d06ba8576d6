// The performance counters on a clock the test moves: the "[perf]" line of each second,
// the slow-frame, stall and render-split traces, the alternation of new paths, and the
// overlay picture.

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "kit/host/perf.h"

namespace {

using namespace halvard::perf;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

// Both the clock and the tick source read `now`, so time stands still until a test moves it and
// the printed figures come out exact. The counters keep pointing at `out` and at the fixture, so
// they must not outlive it; each test holds them in a local variable.
class PerfTest : public ::testing::Test {
protected:
    // Counters on the test's clock whose ticks are microseconds of that clock.
    std::unique_ptr<Counters> make(Switches switches = {}, Options options = {true, false}) {
        // The last callback turns the time since the clock's epoch into whole microseconds, which
        // makes 1000 ticks a millisecond. `options` is captured by value because the callback is
        // still called after this function has returned.
        return std::make_unique<Counters>(
            switches, [this] { return now; }, &out, [options] { return options; },
            [this] { return static_cast<uint64_t>((now - steady::time_point{}) / std::chrono::microseconds(1)); });
    }

    // One frame of `ms` real ms and `virtual_us` of guest time, presented.
    void frame(Counters& counters, int ms, uint64_t virtual_us = 20000) {
        // The clock moves before end_frame, so the counters see this frame as `ms` long. The guest
        // time passed in is the running total, not the frame's share.
        now += milliseconds(ms);
        virtual_time += virtual_us;
        counters.end_frame(virtual_time, true);
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out.str());
        // getline drops the newline that ends the last line, so the result has no empty last entry
        // and size() is the number of lines printed.
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    steady::time_point now{std::chrono::seconds(100)};
    uint64_t virtual_time = 0;
    std::ostringstream out;
};

TEST_F(PerfTest, OneLineASecondWithTheFiguresOfThatSecond) {
    auto counters = make();
    for (int i = 0; i < 50; ++i) {
        // The wait lies inside the render time: of 5 ms render, 1 ms is wait, which prints as
        // render 4.0 and wait 1.0. The guest gets the rest of the frame, 20 - 5 = 15.0 ms.
        counters->add_render_time(milliseconds(5));
        counters->add_wait_time(milliseconds(1), Stall::fence);
        counters->count_display_list();
        counters->count_display_list();
        for (int d = 0; d < 3; ++d) counters->count_draw();
        if (i < 49) {
            EXPECT_FALSE(counters->last_second().valid);
        }
        // The fiftieth call reaches 50 x 20 ms = 1 s and closes the second. Speed is 49 x 20 ms =
        // 0.98 s of guest time in 1 s, and game is 50 / 0.98 = 51.0.
        frame(*counters, 20);
    }
    // Guest time is measured from the first frame's end: 49 frames of 20 ms in that second.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[perf] fps 50.0 game 51.0 speed 98% | frame avg 20.0 max 20.0 ms | guest 15.0 render 4.0 "
                           "wait 1.0 ms | lists 100/s draws 3/0 | none 0x0 | gpu n/a"}));
    const SecondFigures& s = counters->last_second();
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.seconds, 1u);
    EXPECT_DOUBLE_EQ(s.fps, 50.0);
}

TEST_F(PerfTest, TheLineGrowsByTheDescriptionsThatAreSet) {
    auto counters = make();
    counters->set_display_info("FIFO", 1440, 816, 60.0f);
    counters->set_frame_rate_info(60, 120);
    for (int i = 0; i < 10; ++i) {
        // One frame of 4 ms among nine of 2 ms gives the average 22 / 10 = 2.2 beside the maximum
        // 4.0.
        counters->add_gpu_time(i == 3 ? 4.0 : 2.0);
        counters->count_render_pass();
        counters->count_render_pass();
        counters->count_cleared_pass();
        // The sizes are in bytes: 3 << 20 prints as 3.0 MiB and 1 << 19 as 0.5 MiB.
        counters->note_frame_space(3 << 20, 1 << 19);
        counters->add_overlay_time(std::chrono::microseconds(250));
        frame(*counters, 100, 100000);
    }
    ASSERT_EQ(lines().size(), 1u);
    const std::string line = lines()[0];
    EXPECT_NE(line.find("| FIFO 1440x816 60Hz | gpu 2.2 max 4.0 ms | interpolation 60 of 120 | space vertex 3.0 "
                        "index 0.5 MiB | passes 2.0 (1.0 cleared) copies 0.0 | overlay 0.25 ms"),
              std::string::npos)
        << line;
    // The second line ends after the interpolation part: space, passes and overlay were not
    // counted again, so these parts belong to one second and do not carry over. A target of 60.4
    // beside a rate of 60 prints no "of" part.
    counters->set_gpu_time_unavailable();
    counters->set_frame_rate_info(60, 60.4);
    for (int i = 0; i < 10; ++i) frame(*counters, 100, 100000);
    EXPECT_TRUE(lines()[1].ends_with("60Hz | gpu n/a | interpolation 60")) << lines()[1];
}

TEST(PerfOptions, TheSettingChoosesLogAndOverlay) {
    struct Case {
        uint32_t setting;
        bool log;
        bool overlay;
    };
    // Log and overlay are not separate bits of the setting: 1 is the overlay alone, 2 both, 3 the
    // log alone. A value past the last choice, such as 4, turns both off.
    for (const Case& c : {Case{0, false, false}, Case{1, false, true}, Case{2, true, true}, Case{3, true, false},
                          Case{4, false, false}}) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(options_for(c.setting).log, c.log);
        EXPECT_EQ(options_for(c.setting).overlay, c.overlay);
    }
}

TEST_F(PerfTest, WithTheOverlayAloneNoLineIsPrinted) {
    auto counters = make({}, {false, true});
    // 60 frames of 20 ms make 1.2 s, so a second does close; its figures are kept for the overlay
    // although nothing is printed.
    for (int i = 0; i < 60; ++i) frame(*counters, 20);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(counters->last_second().valid);
}

TEST_F(PerfTest, ASlowFrameIsTracedAboveTheThreshold) {
    Switches switches;
    switches.trace_stalls = true;
    switches.stall_threshold_ms = parse_stall_threshold(nullptr);
    auto counters = make(switches, {});
    // 39 ms stays under the default threshold of 40 and prints nothing, so the only line is for
    // frame 2.
    frame(*counters, 39);
    counters->add_render_time(milliseconds(10));
    counters->add_wait_time(milliseconds(4), Stall::acquire);
    // Pacing counts as wait but is not part of the render time. Render is 10 - 4 = 6, wait is 4 +
    // 2 = 6 and guest is 41 - 10 - 2 = 29 ms.
    counters->add_pacing_time(milliseconds(2));
    // 3.25 is exact in binary and lies halfway between two printed values; the expected text has
    // it rounded to the even digit, 3.2.
    counters->add_gpu_time(3.25);
    frame(*counters, 41);
    EXPECT_EQ(lines(), (std::vector<std::string>{"[slow-frame] 2 41.0 ms | guest 29.0 render 6.0 wait 6.0 ms | "
                                                 "gpu(prev) 3.2 ms | acquire 4.00 x1 pacing 2.00 x1"}));
}

TEST(PerfSwitches, TheStallThresholdAndTheAlternateList) {
    // Null, zero, a negative number and text that is no number all fall back to 40 ms.
    for (const char* text : {static_cast<const char*>(nullptr), "0", "-5", "fast"}) EXPECT_EQ(parse_stall_threshold(text), 40);
    EXPECT_EQ(parse_stall_threshold("25.5"), 25.5);
    // Each name sets one bit: direct is bit 0 and merge bit 3, together 0x9. A name that is not
    // known sets nothing and does not spoil the others in the list.
    EXPECT_EQ(parse_alternate_mask("direct,merge"), 0x9u);
    EXPECT_EQ(parse_alternate_mask("direct, merge"), 0x1u) << "blanks are not removed";
    EXPECT_EQ(parse_alternate_mask("texturedecode"), 1u << 10);
    // Names must match whole: neither a shortened name nor the first part of a longer one sets a
    // bit.
    EXPECT_EQ(parse_alternate_mask("decod,texture"), 0u);
    // A value outside the enumeration gets a placeholder text, so the result can be printed
    // without a check.
    EXPECT_STREQ(stall_name(static_cast<Stall>(13)), "?");
    EXPECT_STREQ(stall_name(Stall::decode), "decode");
}

TEST_F(PerfTest, ASecondWithoutStallsListsNone) {
    Switches switches;
    switches.trace_stalls = true;
    switches.stall_threshold_ms = 40;
    auto counters = make(switches, {});
    // 59 x 16 + 56 = 1000 ms closes the second on frame 60. The last frame is also over the
    // threshold and is traced as slow, so the test looks at the last line only.
    for (int i = 0; i < 59; ++i) frame(*counters, 16);
    frame(*counters, 56);
    EXPECT_EQ(lines().back(), "[stalls] ms per frame over 60 frames: none");
    counters->note_stall(Stall::upload, milliseconds(3));
    counters->note_stall(Stall::upload, milliseconds(1));
    // Two frames of 500 ms close the next second. The 3 + 1 ms are shared over 2 frames, giving
    // 2.00, while max 3.00 and x2 describe the single stalls.
    for (int i = 0; i < 2; ++i) frame(*counters, 500);
    EXPECT_EQ(lines().back(), "[stalls] ms per frame over 2 frames: upload 2.00 max 3.00 x2");
}

TEST_F(PerfTest, AlternatePathsAreOffEveryOtherSecond) {
    Switches switches;
    switches.alternate_mask = parse_alternate_mask("direct,merge");
    auto counters = make(switches);
    std::vector<bool> off;
    for (int second = 0; second < 3; ++second) {
        // Read before the frames of the second, as the last of them closes it and flips the state.
        // `lookup` is not in the mask, so it stays on throughout.
        off.push_back(counters->alternate_off(NewPath::direct));
        EXPECT_FALSE(counters->alternate_off(NewPath::lookup));
        for (int i = 0; i < 10; ++i) frame(*counters, 100);
    }
    EXPECT_EQ(off, (std::vector<bool>{false, true, false}));
    ASSERT_EQ(lines().size(), 3u);
    // The suffix tells the state during the second the line reports, not the state that follows
    // it.
    EXPECT_TRUE(lines()[0].ends_with(" | alt on"));
    EXPECT_TRUE(lines()[1].ends_with(" | alt off"));
}

TEST_F(PerfTest, RenderSplitsReportFromTheSecondSecond) {
    Switches switches;
    switches.trace_render = true;
    auto counters = make(switches, {});
    // The first second only relates ticks to milliseconds and prints nothing, hence 0 lines after
    // it and 1 after the next.
    for (int second = 0; second < 2; ++second) {
        for (int i = 0; i < 10; ++i) {
            counters->add_split(Split::lists, 2000);  // 2 ms at 1000 ticks a ms
            counters->add_split(Split::draw, 500);
            counters->add_split(Split::texture, 200);
            counters->add_split(Split::present, 300);
            counters->add_split(Split::replay, 100);
            frame(*counters, 100);
        }
        EXPECT_EQ(lines().size(), static_cast<size_t>(second)) << "calibrated in the first second";
    }
    // The splits are nested, and the line shows what remains of each. Parse is lists 2.00 - draw
    // 0.50, host is draw 0.50 - texture 0.20, and present is 0.30 - replay 0.10.
    EXPECT_EQ(lines().back(), "[render-split] ms per game frame: lists 2.00 = parse 1.50 + decode 0.00 + draw 0.50 "
                              "(host 0.30, texture 0.20, record 0.00, summary 0.00) | interp 0.00 replay 0.10 "
                              "present 0.20 writeback 0.00");
}

TEST_F(PerfTest, RestartingForgetsTheMenuTime) {
    auto counters = make();
    for (int i = 0; i < 5; ++i) frame(*counters, 100, 100000);
    now += std::chrono::seconds(30);  // the modal menu
    // Drops the half second already counted and the 30 s pause, which would otherwise enter the
    // next frame. Guest time again starts at the first frame's end, so 9 x 100 ms in 1 s gives
    // speed 90% and game 10 / 0.9 = 11.1.
    counters->restart_measurement();
    for (int i = 0; i < 10; ++i) frame(*counters, 100, 100000);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_TRUE(lines()[0].starts_with("[perf] fps 10.0 game 11.1 speed 90% | frame avg 100.0 max 100.0 ms")) << lines()[0];
}

// The pixel at (x, y) as its red, green, blue and alpha bytes.
std::array<uint8_t, 4> pixel(const std::vector<uint32_t>& pixels, int x, int y) {
    std::array<uint8_t, 4> bytes;
    // Copying the bytes gives them in memory order, whatever the byte order of the machine. The
    // index is not checked, so x and y must lie inside the overlay.
    std::memcpy(bytes.data(), &pixels[static_cast<size_t>(y) * kOverlayWidth + static_cast<size_t>(x)], 4);
    return bytes;
}

using Rgba = std::array<uint8_t, 4>;
const Rgba background{0x10, 0x10, 0x10, 0xFF};
const Rgba ink{0xEB, 0xEB, 0xEB, 0xFF};

TEST_F(PerfTest, TheOverlayMeasuresFirstThenDrawsBarsByInterval) {
    auto counters = make({}, {false, true});
    // draw_overlay gets a bare pointer without a size, so the buffer has to hold the full width
    // times height.
    std::vector<uint32_t> pixels(kOverlayWidth * kOverlayHeight);
    counters->draw_overlay(pixels.data());
    // "MEASURING" at (2, 2): M's top row is 10001.
    EXPECT_EQ(pixel(pixels, 2, 2), ink);
    EXPECT_EQ(pixel(pixels, 3, 2), background);
    EXPECT_EQ(pixel(pixels, 6, 2), ink);
    EXPECT_EQ(pixel(pixels, 2, 11), background) << "no second row before the first second";
    EXPECT_EQ(pixel(pixels, 4, 60), (Rgba{0x46, 0x46, 0x46, 0xFF}));
    EXPECT_EQ(pixel(pixels, 5, 60), background);
    EXPECT_EQ(pixel(pixels, 4, 50), (Rgba{0x46, 0x46, 0x46, 0xFF}));

    // No present came before, so the first interval runs from the creation of the counters: 40 ms,
    // then 60 ms.
    now += milliseconds(40);
    counters->count_present();
    now += milliseconds(60);
    counters->count_present();
    counters->draw_overlay(pixels.data());
    // Oldest first: the two newest intervals are the last two columns.
    const Rgba yellow{0xEB, 0xC8, 0x3C, 0xFF};
    const Rgba red{0xEB, 0x46, 0x3C, 0xFF};
    // Bars stand on row 69. The 40 ms bar fills rows 45 to 69, which is 25 rows; the 60 ms bar
    // ends at row 39, which is 31 rows, so height does not grow in proportion up to there.
    EXPECT_EQ(pixel(pixels, 192, 45), yellow);
    EXPECT_EQ(pixel(pixels, 192, 69), yellow);
    EXPECT_EQ(pixel(pixels, 192, 44), background);
    EXPECT_EQ(pixel(pixels, 193, 39), red);
    EXPECT_EQ(pixel(pixels, 193, 38), background);
    EXPECT_EQ(pixel(pixels, 191, 69), background) << "empty history slots draw nothing";
}

TEST(PerfOverlay, ScaleFollowsTheWindowSize) {
    // The scale is a whole number and never falls below 1 here, even for a height of 0, so the
    // overlay keeps a size that can be drawn.
    EXPECT_EQ(overlay_scale(1080), 3u);
    EXPECT_EQ(overlay_scale(500), 1u);
    EXPECT_EQ(overlay_scale(0), 1u);
}

}  // namespace
