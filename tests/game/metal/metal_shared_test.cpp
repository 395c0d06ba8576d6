/*
 * Checks the process-wide state that the Metal code shares: present times by flip number, shell
 * present totals, sizes, the fill flag and the device. Present times are recorded under a flip
 * number and removed when taken, from several threads at once in one test. Because the state
 * outlives a test, the tests empty or reset what they rely on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "game/metal/metal_shared.h"

namespace {

namespace sm = skelda::metal;

// Empties what earlier presents left.
void drain_presented() {
    double t, l;
    // Taking removes an entry, and 20000 lies above the highest flip recorded here, 7999.
    for (uint64_t flip = 0; flip < 20000; ++flip) sm::take_presented(flip, t, l);
}

TEST(MetalShared, PresentedKeepsTheNewest4097Flips) {
    drain_presented();
    // One flip more than the limit pushes out flip 1. Flip 2 survives with time 2 * 0.5 = 1.0.
    for (uint64_t flip = 1; flip <= 4098; ++flip) sm::trace_presented(flip, flip * 0.5, 1.0);
    EXPECT_EQ(sm::presented_entries(), 4097u);
    double time = -1, latency = -1;
    EXPECT_FALSE(sm::take_presented(1, time, latency));
    EXPECT_EQ(time, -1);  // untouched when there is no entry
    EXPECT_EQ(latency, -1);
    ASSERT_TRUE(sm::take_presented(2, time, latency));
    EXPECT_EQ(time, 1.0);
    EXPECT_FALSE(sm::take_presented(2, time, latency));  // taken once
    drain_presented();
}

TEST(MetalShared, ShellPresentsAreSummedAndTakenOnce) {
    // Discards totals left by earlier presents, which would otherwise be added to the sums below.
    sm::take_shell_presents();
    sm::trace_shell_present(2.5, 1.0, false);
    sm::trace_shell_present(1.5, 0.5, true);
    const auto taken = sm::take_shell_presents();
    EXPECT_EQ(taken.shell_ms, 4.0);
    EXPECT_EQ(taken.drawable_ms, 1.5);
    EXPECT_EQ(taken.presents, 2u);
    EXPECT_EQ(taken.occluded, 1u);
    EXPECT_EQ(sm::take_shell_presents().presents, 0u);
}

// Presented handlers run on the layer's threads while the main thread takes.
TEST(MetalShared, PresentedFromFourThreadsWhileTheMainThreadTakes) {
    drain_presented();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 4; ++t)
        threads.emplace_back([t, &go] {
            while (!go) std::this_thread::yield();
            // Each thread has its own range, thread 1 using 2000 to 3999, so no two record the
            // same flip.
            for (uint64_t i = 0; i < 2000; ++i) sm::trace_presented(t * 2000 + i, 1.0, 2.0);
        });
    go = true;
    uint64_t taken = 0;
    double time, latency;
    for (int round = 0; round < 50; ++round)
        for (uint64_t flip = 0; flip < 8000; flip += 7) taken += sm::take_presented(flip, time, latency) ? 1 : 0;
    for (auto& thread : threads) thread.join();
    EXPECT_LE(sm::presented_entries(), 4097u);
    EXPECT_GT(taken + sm::presented_entries(), 0u);
    drain_presented();
}

TEST(MetalShared, SizesAndFillHoldTheLastValue) {
    uint32_t w = 1, h = 1;
    sm::set_drawable_size(1920, 1080);
    sm::drawable_size(w, h);
    EXPECT_EQ(w, 1920u);
    EXPECT_EQ(h, 1080u);
    sm::set_view_size(960, 544);
    sm::view_size(w, h);
    EXPECT_EQ(w, 960u);
    sm::set_fill(true);
    EXPECT_TRUE(sm::fill());
    sm::set_fill(false);
    // Puts the shared size back to nothing for the tests that follow.
    sm::set_drawable_size(0, 0);
    EXPECT_EQ(sm::device(), sm::device());
}

}  // namespace
