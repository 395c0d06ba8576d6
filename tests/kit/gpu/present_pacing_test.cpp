// Present pacing: the game frame's length, presents per frame, the present clock's grid and
// the rate governor's steps, as tables.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kit/gpu/present_pacing.h"

namespace {

using namespace halvard::gpu::pacing;

// Tests the pacing arithmetic on times given as plain numbers, without a real clock or display. A
// PresentClock learns from flip() when frames were due and when they came, keeps a grid of present
// moments from an anchor, and take() gives out a moment once the delay has passed. A RateGovernor
// gets one Second of measurements per update() and moves up or down a ladder of rates. Both start
// from the game frame's length, which is shared by the whole process, so the fixture resets it
// around each test and tests set it before calling for_game().
class Pacing : public ::testing::Test {
protected:
    void SetUp() override {
        set_vblank_period_source({});
        set_game_frame_vblanks(1);
    }
    void TearDown() override {
        // A source may refer to a local of the test that set it, so it is removed before another
        // test can call it.
        set_vblank_period_source({});
        set_game_frame_vblanks(1);
    }
};

TEST_F(Pacing, GameFrameFromVblanks) {
    EXPECT_EQ(game_rate(), 60.0);
    EXPECT_EQ(game_frame_us(), 16683);

    struct Row {
        int32_t given;
        int32_t stored;
    };
    // Counts are held between 1 and 4, so 7 is stored as 4, and 0 and -3 as 1.
    for (const Row row : {Row{7, 4}, Row{0, 1}, Row{-3, 1}, Row{2, 2}, Row{4, 4}}) {
        set_game_frame_vblanks(row.given);
        EXPECT_EQ(game_frame_vblanks(), row.stored) << row.given;
    }
    set_game_frame_vblanks(2);
    EXPECT_EQ(game_frame_us(), 33366);
    EXPECT_EQ(game_rate(), 30.0);

    set_game_frame_vblanks(1);
    // A source that answers zero or less is ignored and the usual 16683 µs period is used.
    for (const int64_t answer : {int64_t{0}, int64_t{-5}}) {
        set_vblank_period_source([answer] { return answer; });
        EXPECT_EQ(game_frame_us(), 16683) << answer;
    }
    set_vblank_period_source([] { return int64_t{20000}; });
    EXPECT_EQ(game_frame_us(), 20000);
    // The rate is 60 x 16683 = 1000980 divided by the frame's length, so a 16683 µs frame counts
    // as exactly 60 and this one as 50.049.
    EXPECT_DOUBLE_EQ(game_rate(), 1000980.0 / 20000.0);
}

TEST_F(Pacing, PresentsPerFrame) {
    struct Row {
        double rate;
        double presents;
        // The share of game frames that have a present right on them. With the rate over 60 in
        // lowest terms n/d it is 1/d: 100/60 is 5/3 and gives 1/3. 63/60 is 21/20, past the
        // largest d tried, and gives 0. Rates up to 60 give 1.
        double plain;
    };
    const Row rows[] = {
        {119.0, 2.0, 1.0},        // 1.983 within 0.03 of 2
        {100.0, 100.0 / 60.0, 1.0 / 3.0},
        {96.0, 1.6, 0.2},         // d = 5
        {63.0, 1.05, 0.0},        // no d up to 10
        {150.0, 2.5, 0.5},
        {80.0, 80.0 / 60.0, 1.0 / 3.0},
        {60.0, 1.0, 1.0},
        {45.0, 0.75, 1.0},
        {120.0, 2.0, 1.0},
    };
    for (const Row& row : rows) {
        EXPECT_NEAR(presents_per_frame(row.rate), row.presents, 1e-9) << row.rate;
        EXPECT_NEAR(plain_presents_per_frame(row.rate), row.plain, 1e-9) << row.rate;
    }
    EXPECT_NEAR(presents_per_frame(100.0), 1.6667, 1e-4);
}

TEST_F(Pacing, MinimumStep) {
    set_game_frame_vblanks(2);
    PresentClock clock = PresentClock::for_game();
    EXPECT_EQ(clock.frame_us, 33366);
    clock.set_presents_per_frame(2.5);
    // 2.5 is 5/2, so presents fall at 0, 0.4, 0.8, 0.2 and 0.6 of a frame in turn. These places
    // are a fifth of a frame apart: 33366 / 5 = 6673.
    EXPECT_EQ(clock.min_step_us, 6673);
    // The last 1000 is the extra delay a clock has before any flip was measured. The rest, 0.8 of
    // a frame, is how long after a present at 0.2 the next frame is due.
    EXPECT_EQ(clock.delay_us(), 33366 - 6673 + 1000);
    clock.set_presents_per_frame(1.0);
    EXPECT_EQ(clock.min_step_us, 33366);
    clock.set_presents_per_frame(2.0);
    EXPECT_EQ(clock.min_step_us, 16683);
}

// A clock at 60 frames a second, two presents a frame, with flips on time every frame.
PresentClock running_clock(int flips, int64_t start = 1'000'000) {
    PresentClock clock = PresentClock::for_game();
    clock.set_presents_per_frame(2.0);
    // Target and arrival are the same, so the flips add no lateness and the delay stays at its
    // starting value.
    for (int i = 0; i < flips; ++i) clock.flip(start + i * 16683, start + i * 16683);
    return clock;
}

TEST_F(Pacing, AnchorFollowsFlipsOffTheGrid) {
    struct Row {
        int64_t off_us;
        bool reanchors;
    };
    // The offsets lie on both sides of the tolerance and of the grid: 1.5 ms off is taken as
    // jitter, 2.5 ms off moves the anchor.
    for (const Row row : {Row{1500, false}, Row{2500, true}, Row{-1500, false}, Row{-2500, true}}) {
        PresentClock clock = running_clock(3);
        const int64_t anchor = clock.anchor_us;
        // Taking one present brings the index to 1, so that a kept index can be told from one
        // restarted at 0.
        clock.take(clock.moment(0) + clock.delay_us());
        ASSERT_EQ(clock.next_index, 1);
        const int64_t target = clock.last_flip_us + 16683 + row.off_us;
        clock.flip(target, target);
        if (row.reanchors) {
            EXPECT_EQ(clock.anchor_us, target) << row.off_us;
            EXPECT_EQ(clock.next_index, 0) << row.off_us;
        } else {
            EXPECT_EQ(clock.anchor_us, anchor) << row.off_us;
            EXPECT_EQ(clock.next_index, 1) << row.off_us;
        }
    }
}

TEST_F(Pacing, FlipsOutOfOrderOrFarApartForgetTheLast) {
    // A repeated target, one a frame back, and one eleven frames on; none can be blended with the
    // flip before it.
    for (const int64_t gap : {int64_t{0}, int64_t{-16683}, int64_t{11 * 16683}}) {
        PresentClock clock = running_clock(3);
        EXPECT_TRUE(clock.have_two_flips);
        const int64_t target = clock.last_flip_us + gap;
        clock.flip(target, target);
        EXPECT_TRUE(clock.have_flip) << gap;
        EXPECT_FALSE(clock.have_two_flips) << gap;
        // With one flip known there is nothing to blend from, so the newest frame is shown whole.
        EXPECT_EQ(clock.blend_at(target - 8000), 1.0f) << gap;
        clock.flip(target + 16683, target + 16683);
        // Now there are two flips again, and 8000 µs into a 16683 µs frame is a blend of about
        // 0.48.
        EXPECT_FLOAT_EQ(clock.blend_at(target + 8000), 8000.0f / 16683.0f) << gap;
    }
    // Ten frames later is still the same run.
    PresentClock clock = running_clock(3);
    clock.flip(clock.last_flip_us + 10 * 16683, clock.last_flip_us + 10 * 16683);
    EXPECT_TRUE(clock.have_two_flips);
}

TEST_F(Pacing, TakeGivesTheNewestDuePresent) {
    PresentClock clock = running_clock(2);
    ASSERT_EQ(clock.next_index, 0);
    // Three due (indices 0, 1, 2), the fourth not yet.
    const int64_t now = clock.moment(2) + clock.delay_us() + 10;
    // Checks the setup: 10 µs past the third due time has to be short of the fourth, or the counts
    // below would mean something else.
    ASSERT_LT(now, clock.moment(3) + clock.delay_us());
    const auto present = clock.take(now);
    ASSERT_TRUE(present);
    EXPECT_EQ(present->moment, clock.moment(2));
    // Indices 0 and 1 were due as well but are passed over, so a late caller catches up in one
    // call instead of showing old moments in a row.
    EXPECT_EQ(present->skipped, 2u);
    EXPECT_EQ(clock.next_index, 3);
    EXPECT_FALSE(clock.take(now));
    EXPECT_EQ(clock.next_due(), clock.moment(3) + clock.delay_us());
}

TEST_F(Pacing, NothingDueWithOnePresentAFrameOrNoFlip) {
    PresentClock clock = PresentClock::for_game();
    clock.set_presents_per_frame(2.0);
    EXPECT_FALSE(clock.next_due());
    EXPECT_FALSE(clock.take(1'000'000'000));
    // A flip is given first, so that one present a frame is the only reason left for nothing to be
    // due.
    clock.flip(1000, 1000);
    clock.set_presents_per_frame(1.0);
    EXPECT_FALSE(clock.next_due());
    EXPECT_FALSE(clock.take(1'000'000'000));
}

TEST_F(Pacing, LatenessSetsTheDelay) {
    PresentClock clock = PresentClock::for_game();
    clock.set_presents_per_frame(2.0);
    EXPECT_EQ(clock.extra_delay_us, 1000);
    // 60 flips, the k-th 100·k µs late: the ninth largest is (60 − 8)·100 + 1000.
    for (int k = 1; k <= 60; ++k) clock.flip(k * 16683, k * 16683 + 100 * k);
    EXPECT_EQ(clock.lateness_samples.size(), 60u);
    // The ninth largest is flip 52, which was 5200 µs late. The eight latest of the sixty are left
    // out, so a few stray flips do not lengthen the delay.
    EXPECT_EQ(clock.extra_delay_us, 52 * 100 + 1000);
    // Early flips count as 1000, very late ones as a frame.
    clock.flip(61 * 16683, 61 * 16683 - 5000);
    // Sixty samples are kept. The 61st flip overwrites slot 0, the oldest, and the 62nd overwrites
    // slot 1.
    EXPECT_EQ(clock.lateness_samples[0], 1000);
    clock.flip(62 * 16683, 62 * 16683 + 1'000'000);
    EXPECT_EQ(clock.lateness_samples[1], 16683 + 1000);
}

TEST_F(Pacing, FrameLengthChangeRestartsTheGrid) {
    int64_t period = 16683;
    // Captured by reference, so that the assignment below changes the period while the clock is
    // running.
    set_vblank_period_source([&period] { return period; });
    PresentClock clock = running_clock(3);
    EXPECT_TRUE(clock.have_two_flips);
    period = 20000;
    clock.flip(clock.last_flip_us + 20000, clock.last_flip_us + 20000);
    EXPECT_EQ(clock.frame_us, 20000);
    EXPECT_EQ(clock.min_step_us, 10000);
    // The last two flips are spaced by different frame lengths, so they are not used as a pair;
    // the step has already been worked out anew as 20000 / 2.
    EXPECT_FALSE(clock.have_two_flips);
}

// A burst: the kernel runs up to 100 ms behind real time without sleeping and catches up,
// its targets staying on the grid; then it re-anchors and its targets jump.
TEST_F(Pacing, BurstOfLateFlips) {
    PresentClock clock = running_clock(5);
    const int64_t anchor = clock.anchor_us;
    int64_t target = clock.last_flip_us;
    int64_t last_moment = std::numeric_limits<int64_t>::min();
    int64_t last_index = clock.next_index;
    for (int i = 0; i < 8; ++i) {
        target += 16683;
        // Lateness shrinks by 16 ms a flip, from 100 ms to 4 ms at the seventh, and is held at 0
        // for the eighth. Arrivals are thus just 683 µs apart while the targets stay a whole frame
        // apart.
        const int64_t now = target + std::max<int64_t>(100000 - i * 16000, 0);
        clock.flip(target, now);
        // The targets are still on the grid. The anchor follows them and not the arrival times, so
        // even 100 ms of lateness does not move it.
        EXPECT_EQ(clock.anchor_us, anchor);
        if (auto present = clock.take(now)) {
            EXPECT_GE(present->moment, last_moment);
            EXPECT_GE(present->t, 0.0f);
            EXPECT_LE(present->t, 1.0f);
            // The delay changes with the flips, so the moment is checked against the delay as it
            // is now: no present is given out early.
            EXPECT_LE(present->moment + clock.delay_us(), now);
            last_moment = present->moment;
        }
        EXPECT_GE(clock.next_index, last_index);
        last_index = clock.next_index;
    }
    // Lateness is counted up to a frame: the delay stays below two frames.
    EXPECT_EQ(*std::max_element(clock.lateness_samples.begin(), clock.lateness_samples.end()), 16683 + 1000);
    // With two presents a frame the delay is at most 16683 - 8341 + 17683 = 26025 µs, well within
    // this bound.
    EXPECT_LE(clock.delay_us(), 2 * 16683 + 1000);

    // The kernel re-anchored 200 ms on: the flips before are forgotten, the grid starts anew.
    target += 200000;
    // 200 ms is just under 12 frames, past the ten that still count as one run.
    clock.flip(target, target);
    EXPECT_FALSE(clock.have_two_flips);
    EXPECT_EQ(clock.anchor_us, target);
    EXPECT_EQ(clock.next_index, 0);
}

TEST_F(Pacing, TimesNearTheEndOfTheRange) {
    // Close to 2^62, half of the 64-bit range, where adding two such times would already overflow.
    const int64_t base = (int64_t{1} << 62) - 10 * 16683;
    PresentClock clock = running_clock(3, base);
    int64_t last = std::numeric_limits<int64_t>::min();
    for (int64_t now = base; now < base + 40 * 16683; now += 5000) {
        const int64_t before = clock.next_index;
        if (auto present = clock.take(now)) {
            EXPECT_GE(present->moment, last);
            EXPECT_GE(clock.next_index, before + 1);
            last = present->moment;
        }
        // Time moves in steps of 5000, so this is true once in each frame length. The flips come
        // up to 5 ms off an even spacing, yet the moments given out must not go back.
        if (now % 16683 < 5000) clock.flip(now, now);
    }
    // Flips at the very end and beginning of the range neither overflow nor rewind.
    clock.flip(std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min());
    clock.flip(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    const int64_t before = clock.next_index;
    // Whether a present is due after such flips is left open; if one is given, the index must have
    // moved on.
    if (clock.take(std::numeric_limits<int64_t>::max())) {
        EXPECT_GE(clock.next_index, before + 1);
    }
    EXPECT_GE(clock.delay_us(), 0);

    // An index already beyond 2^62 still moves on with every take.
    PresentClock far = running_clock(2);
    // The index times the step no longer fits in 64 bits, so the moment has to be limited rather
    // than wrap round.
    far.next_index = (int64_t{1} << 62) + 5;
    far.anchor_us = std::numeric_limits<int64_t>::min() / 2;
    const int64_t index = far.next_index;
    if (far.take(std::numeric_limits<int64_t>::max())) {
        EXPECT_GT(far.next_index, index);
    }
}

TEST_F(Pacing, HostilePresentCounts) {
    for (const double p : {std::nan(""), -2.0, 0.0, std::numeric_limits<double>::infinity(), 1e300}) {
        PresentClock clock = running_clock(2);
        clock.set_presents_per_frame(p);
        // Counts that are not a number, not positive or not finite have to be replaced by
        // something usable.
        EXPECT_TRUE(std::isfinite(clock.presents_per_frame)) << p;
        // Dividing a frame by 1e300 would give a step of 0; at least 1 µs is kept.
        EXPECT_GE(clock.min_step_us, 1) << p;
        (void)clock.take(clock.last_flip_us + 100000);
    }
}

// Governor.

Second spare_second(double spare = 20.0) {
    // A second with nothing wrong: full speed, 20 ms to spare, and 100 presents with none skipped
    // or busy. The other two are built from it by spoiling one thing.
    Second s;
    s.speed = 1.0;
    s.spare_ms = spare;
    s.blended_ms = 1.0;
    s.plain_ms = 0.5;
    s.present_ms = 1.0;
    s.presents = 100;
    return s;
}

Second starved_second() {
    // 0.2 ms to spare against presents of 4 ms, while the speed stays at 1, so lack of time is the
    // one complaint.
    Second s = spare_second(0.2);
    s.present_ms = 4.0;
    return s;
}

Second late_second() {
    Second s = spare_second(20.0);
    s.speed = 0.98;  // no step up; no lack of time either
    // 80 shown, 15 skipped and 5 busy: a fifth of the 100 presents went wrong.
    s.presents = 80;
    s.skipped = 15;
    s.busy = 5;
    return s;
}

TEST_F(Pacing, GovernorLadder) {
    set_game_frame_vblanks(2);
    RateGovernor governor = RateGovernor::for_game();
    governor.set_requested(120.0);
    // Two vblanks make a 30 fps game. The ladder starts at the game's rate, goes up by 1.5, 2, 3
    // and 4 times, and ends at the request, which is also where the governor starts.
    EXPECT_EQ(governor.ladder, (std::vector<double>{30, 45, 60, 90, 120}));
    EXPECT_EQ(governor.rate(), 120.0);

    set_game_frame_vblanks(1);
    governor.set_requested(60.0);
    EXPECT_EQ(governor.ladder, (std::vector<double>{60}));
    // With a single rung there is nowhere to step down to, however long the bad seconds go on.
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(governor.update(starved_second()));
    governor.set_requested(45.0);
    // A request below the game's own rate is raised to it.
    EXPECT_EQ(governor.requested, 60.0);
    governor.set_requested(144.0);
    // 144 is no multiple on the ladder, so it is added as the top rung.
    EXPECT_EQ(governor.ladder, (std::vector<double>{60, 90, 120, 144}));
}

TEST_F(Pacing, GovernorStepsDownAfterTwoBadSeconds) {
    struct Row {
        const char* name;
        Second second;
        const char* reason;
    };
    Second behind = starved_second();
    // This second is also short of time, so the row shows that falling behind is the reason given
    // when both apply.
    behind.speed = 0.9;
    const Row rows[] = {
        {"no time", starved_second(), "the game had no time to spare"},
        {"behind", behind, "the game fell behind real time"},
        {"late", late_second(), "presents were late"},
    };
    for (const Row& row : rows) {
        RateGovernor governor = RateGovernor::for_game();
        governor.set_requested(120.0);
        EXPECT_FALSE(governor.update(row.second)) << row.name;
        EXPECT_EQ(governor.rate(), 120.0) << row.name;
        EXPECT_TRUE(governor.update(row.second)) << row.name;
        EXPECT_LT(governor.rate(), 120.0) << row.name;
        EXPECT_EQ(governor.reason, row.reason) << row.name;
        EXPECT_EQ(governor.cooldown, 10u) << row.name;
    }
    // A bad second between good ones never steps.
    RateGovernor governor = RateGovernor::for_game();
    governor.set_requested(120.0);
    // For even i a late second is followed by a starved one, for odd i come two good ones. Two bad
    // seconds of different kinds therefore do not add up to a step; it takes two of the same kind.
    for (int i = 0; i < 6; ++i) {
        EXPECT_FALSE(governor.update(i % 2 ? spare_second() : late_second()));
        EXPECT_FALSE(governor.update(i % 2 ? spare_second() : starved_second()));
    }
    EXPECT_EQ(governor.rate(), 120.0);
}

TEST_F(Pacing, GovernorStepsUpAfterCooldownAndThreeGoodSeconds) {
    RateGovernor governor = RateGovernor::for_game();
    governor.set_requested(120.0);
    governor.update(late_second());
    ASSERT_TRUE(governor.update(late_second()));
    ASSERT_EQ(governor.rate(), 90.0);
    // Blocked for 30 seconds: the cooldown of 10 passes first, then 90 -> 120 stays out of reach.
    int seconds = 0;
    while (!governor.update(spare_second())) {
        ++seconds;
        ASSERT_LT(seconds, 100);
    }
    // The block of 30 runs out on the 30th update, which is already the first of three good
    // seconds. 31 updates thus change nothing and the 32nd steps up.
    EXPECT_EQ(seconds, 29 + 2);
    EXPECT_EQ(governor.rate(), 120.0);
    EXPECT_EQ(governor.reason, "there was time to spare");

    // No block on the way up from lower levels: up after the cooldown and three good seconds.
    RateGovernor low = RateGovernor::for_game();
    low.set_requested(120.0);
    // This drops from level 2 to level 0, so the next rung up, level 1, is not the one that was
    // left and carries no block.
    low.step_to(0, "test");
    EXPECT_EQ(low.cooldown, 10u);
    seconds = 0;
    while (!low.update(spare_second())) ++seconds;
    EXPECT_GE(seconds, 10);
    // Counted in the same way: the tenth update ends the cooldown and is the first good second, so
    // 11 pass before the 12th steps.
    EXPECT_EQ(seconds, 9 + 2);
}

TEST_F(Pacing, GovernorBlocksDouble) {
    RateGovernor governor = RateGovernor::for_game();
    governor.set_requested(120.0);
    std::vector<uint32_t> blocks;
    for (int i = 0; i < 6; ++i) {
        // Steps are made directly and not through update(), so no seconds pass and no block runs
        // down between them.
        governor.step_to(2, "up");
        governor.step_to(1, "down");
        blocks.push_back(governor.blocked[2]);
    }
    // Each fall from level 2 doubles its block, up to a limit of 300 where doubling would give
    // 480.
    EXPECT_EQ(blocks, (std::vector<uint32_t>{30, 60, 120, 240, 300, 300}));
}

TEST_F(Pacing, GovernorWithoutAutomaticStaysAtTheRequest) {
    RateGovernor governor = RateGovernor::for_game();
    governor.set_requested(120.0);
    governor.set_automatic(false);
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(governor.update(starved_second()));
    EXPECT_EQ(governor.rate(), 120.0);
    governor.set_automatic(true);
    // The bad seconds seen while it was switched off do not cause a step when it is switched on
    // again.
    EXPECT_EQ(governor.rate(), 120.0);
}

TEST_F(Pacing, GovernorCost) {
    RateGovernor governor = RateGovernor::for_game();
    Second s;
    s.blended_ms = 2.0;
    s.plain_ms = 0.5;
    // At the game's own rate no presents are added, so the cost is zero although a plain present
    // takes 0.5 ms.
    EXPECT_EQ(governor.cost_ms(60.0, s), 0.0);
    EXPECT_DOUBLE_EQ(governor.cost_ms(120.0, s), 1.0 * 2.0 + 1.0 * 0.5);
    // 150 is 2.5 presents a frame, of which 0.5 on average are plain and 2 blended: 4.25 ms for
    // each game frame.
    EXPECT_DOUBLE_EQ(governor.cost_ms(150.0, s), 2.0 * 2.0 + 0.5 * 0.5);
}

}  // namespace
