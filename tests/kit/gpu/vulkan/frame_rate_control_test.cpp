// What presentation decides about frame rates without the GPU, as tables: the rate each
// setting asks for, fast-forward thinning, the frame-rate cycle's list and period, the
// extra-ms and display-rate switches, the settle count of a wanted size, the present budget
// and the picture an in-between present shows.

#include <gtest/gtest.h>

#include <vector>

#include "kit/gpu/vulkan/frame_rate_control.h"

namespace {

using namespace halvard::gpu;
using halvard::settings::FrameRate;

// Calls each decision function directly with plain numbers, so no device or swapchain is needed.
// Most tests are tables: a row goes in and the result is compared. Two tests carry state from call
// to call: the thinning loop keeps the time of the last presented flip itself, and the resize test
// hands the same ResizeWait back in, which deferred_resize_due counts in and clears. Where two
// conditions apply at once, such as a cut at one end of the interval, the expected values fix
// which one wins.
TEST(FrameRateControl, WantedRate) {
    struct Row {
        FrameRate setting;
        // In Hz; 0 means no rate was reported, and then neither the display setting nor the vsync
        // cap has anything to work with.
        float display;
        bool fifo;
        double game;
        double wanted;
    };
    // The setting's rate is capped by a known display rate under fifo, then raised to the game's
    // rate if it is lower. So fps90 on a 75 Hz fifo display gives 75, and fps120 with display 0
    // stays at 120. The raw value 17 falls back to the game's 60.
    const Row rows[] = {
        {FrameRate::fps45, 0, true, 60, 60},        // never below the game
        {FrameRate::fps45, 0, true, 30, 45},
        {FrameRate::display, 0, true, 60, 60},      // no rate reported
        {FrameRate::display, 144, false, 60, 144},
        {FrameRate::display, 0.5f, false, 60, 60},
        {FrameRate::fps120, 60, true, 60, 60},      // a vsync'd 60 Hz display caps 120
        {FrameRate::fps120, 60, false, 60, 120},    // mailbox does not
        {FrameRate::fps120, 0, true, 60, 120},
        {FrameRate::fps90, 75, true, 60, 75},
        {FrameRate::fps30, 144, false, 60, 60},
        {FrameRate::fps60, 144, true, 30, 60},
        {FrameRate(17), 144, true, 60, 60},
    };
    for (const Row& row : rows) {
        EXPECT_DOUBLE_EQ(wanted_frame_rate(row.setting, row.display, row.fifo, row.game), row.wanted)
            << int(row.setting) << " " << row.display;
    }
}

TEST(FrameRateControl, FastForwardThinsTo33Ms) {
    // Flips 10 ms apart: the first is presented, the next three thinned, the one at 40 ms presented.
    int64_t presented_at = 0;
    // presented_at holds no real present time yet, so the first flip skips the comparison.
    bool first = true;
    std::vector<bool> shown;
    for (int64_t at = 1'000'000'000; at <= 1'000'000'000 + 50'000'000; at += 10'000'000) {
        const bool thin = !first && fast_forward_thins(presented_at, at);
        // The time moves only when a flip is shown. Were it moved on thinned flips too, gaps of 10
        // ms would never add up to 33 ms and nothing more would be presented.
        if (!thin) presented_at = at;
        first = false;
        shown.push_back(!thin);
    }
    EXPECT_EQ(shown, (std::vector<bool>{true, false, false, false, true, false}));
    // The limit is exclusive: one nanosecond short of 33 ms is thinned, exactly 33 ms is
    // presented.
    EXPECT_TRUE(fast_forward_thins(0, 32'999'999));
    EXPECT_FALSE(fast_forward_thins(0, 33'000'000));
}

TEST(FrameRateControl, Switches) {
    EXPECT_EQ(parse_frame_rate_cycle("60,bogus,display"), (std::vector<FrameRate>{FrameRate::fps60, FrameRate::display}));
    // Names are matched without trimming, so " 60" with its leading space is dropped like an
    // unknown name, and so is the empty entry between two commas.
    EXPECT_EQ(parse_frame_rate_cycle(" 60,120,,30"), (std::vector<FrameRate>{FrameRate::fps120, FrameRate::fps30}));
    EXPECT_TRUE(parse_frame_rate_cycle(nullptr).empty());
    EXPECT_TRUE(parse_frame_rate_cycle("").empty());

    struct Seconds {
        const char* text;
        uint32_t value;
    };
    // Text that gives no number falls back to 10, while a number below 1 is raised to 1. A value
    // too large to hold counts as unreadable and gives 10; it is not clamped.
    for (const Seconds row : {Seconds{nullptr, 10}, Seconds{"", 10}, Seconds{"x", 10}, Seconds{"0", 1},
                              Seconds{"-4", 1}, Seconds{"3", 3}, Seconds{"99999999999999999999", 10}}) {
        EXPECT_EQ(parse_cycle_seconds(row.text), row.value) << (row.text ? row.text : "unset");
    }
    struct Extra {
        const char* text;
        double ms;
    };
    // Finite values are clamped to 0 to 50. Infinity gives 0, not the upper limit of 50.
    for (const Extra row : {Extra{nullptr, 0}, Extra{"80", 50}, Extra{"-3", 0}, Extra{"2.5", 2.5}, Extra{"nan", 0},
                            Extra{"inf", 0}, Extra{"x", 0}}) {
        EXPECT_DOUBLE_EQ(parse_extra_ms(row.text), row.ms) << (row.text ? row.text : "unset");
    }
    EXPECT_EQ(parse_test_display_hz("60"), 60.0f);
    EXPECT_FALSE(parse_test_display_hz("0"));
    EXPECT_FALSE(parse_test_display_hz("-1"));
    EXPECT_FALSE(parse_test_display_hz(nullptr));
}

TEST(FrameRateControl, AWantedSizeSettlesForTwelvePresents) {
    // The arguments are the wanted size, the current size and whether the frame is held. Each
    // switch between 1920 and 1440 restarts the settling, so 40 checks never reach twelve in a
    // row.
    ResizeWait wait;
    // Alternating wanted sizes never resize.
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(deferred_resize_due(wait, i % 2 ? 1440 : 1920, 816, 960, 544, false));
    // resize_now skips the settling and is used up by the call that reports the resize.
    wait.resize_now = true;
    EXPECT_TRUE(deferred_resize_due(wait, 1920, 816, 960, 544, false));
    EXPECT_FALSE(wait.resize_now);

    // A stable one resizes at the twelfth check.
    ResizeWait stable;
    int due_at = 0;
    // Stops at the first due check; due_at stays 0 if none of the 20 is due, which the comparison
    // below then reports.
    for (int i = 1; i <= 20 && due_at == 0; ++i) {
        if (deferred_resize_due(stable, 1440, 816, 960, 544, false)) due_at = i;
    }
    EXPECT_EQ(due_at, 12);

    // A held frame waits for resize_now; reaching the wanted size clears everything.
    ResizeWait held;
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(deferred_resize_due(held, 1440, 816, 960, 544, true));
    held.resize_now = true;
    EXPECT_TRUE(deferred_resize_due(held, 1440, 816, 960, 544, true));
    held.resize_now = true;
    // A nonzero count is planted so that the clearing below can be seen.
    held.presents = 5;
    EXPECT_FALSE(deferred_resize_due(held, 960, 544, 960, 544, false));
    EXPECT_FALSE(held.resize_now);
    EXPECT_EQ(held.presents, 0u);
}

TEST(FrameRateControl, PresentBudget) {
    // The two times bracket half of the 16683 µs frame, 8,341,500 ns: 8,341,000 is within the
    // budget and 8,342,000 is over it.
    EXPECT_FALSE(over_present_budget(16683, 8'341'000));
    EXPECT_TRUE(over_present_budget(16683, 8'342'000));
    EXPECT_FALSE(over_present_budget(16683, 0));
}

TEST(FrameRateControl, InBetweenPicture) {
    // The state in which a blend is possible. verdict is the one field that starts false, since
    // true there means a cut; each variant below changes a single field.
    BlendReadiness all{true, false, true, true};
    struct Row {
        const char* name;
        float t;
        BlendReadiness ready;
        BetweenPicture picture;
        PlainKind plain;
    };
    BlendReadiness cut = all;
    cut.verdict = true;
    BlendReadiness dropped = all;
    dropped.textures_kept = false;
    BlendReadiness no_older = all;
    no_older.older_picture = false;
    BlendReadiness unrecorded = all;
    unrecorded.frames_recorded = false;
    // The ends are decided before the cut, so t = 0.0 with a cut reports older, not cut. Without
    // an older picture the newest is shown even at t = 0.2. Unrecorded frames show the older
    // picture but report no plain kind.
    const Row rows[] = {
        {"newest", 0.9995f, all, BetweenPicture::newest, PlainKind::newest},
        {"older", 0.0005f, all, BetweenPicture::older, PlainKind::older},
        {"blend", 0.5f, all, BetweenPicture::blend, PlainKind::none},
        {"cut", 0.5f, cut, BetweenPicture::older, PlainKind::cut},
        {"textures dropped", 0.5f, dropped, BetweenPicture::older, PlainKind::textures_dropped},
        {"no older picture", 0.2f, no_older, BetweenPicture::newest, PlainKind::newest},
        {"not recorded", 0.5f, unrecorded, BetweenPicture::older, PlainKind::none},
        {"cut at the older end", 0.0f, cut, BetweenPicture::older, PlainKind::older},
    };
    for (const Row& row : rows) {
        const PictureChoice choice = choose_between_picture(row.t, row.ready);
        EXPECT_EQ(choice.picture, row.picture) << row.name;
        EXPECT_EQ(choice.plain, row.plain) << row.name;
    }
}

}  // namespace
