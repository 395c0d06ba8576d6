/*
 * Checks how camera input from several sources is gathered into one motion. Rates become motion
 * only when advance is called, while add_motion adds its amounts directly; take hands out the sum
 * and clears it, and peek leaves it in place. The moved flags are kept apart from the sums, so a
 * motion that cancels out is still seen. The free functions work on one record shared by the
 * process, which is why their test resets it before and after.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kit/host/camera.h"

namespace {

using namespace halvard::camera;

TEST(Camera, RatesAreClampedAndIntegratedWithACappedStep) {
    CameraInput camera;
    camera.set_rate(0, 2.0f, -3.0f);
    EXPECT_EQ(camera.rate(0), (std::pair<float, float>{1.0f, -1.0f}));

    camera.set_rate(0, 1.0f, 0.0f);
    // The step is capped at 0.1 s: a rate of 1 over 0.5 s gives 0.1, not 0.5.
    camera.advance(0.5f, 1.0f);
    Motion m = camera.take();
    EXPECT_FLOAT_EQ(m.x, 0.1f);
    EXPECT_EQ(m.y, 0.0f);
    EXPECT_TRUE(m.moved_x);
    EXPECT_FALSE(m.moved_y);

    // Rates of several sources add; ignored steps leave nothing.
    camera.set_rate(1, 0.5f, 0.25f);
    // x is (1.0 + 0.5) x 0.05 x 2 = 0.15 and y is 0.25 x 0.05 x 2 = 0.025.
    camera.advance(0.05f, 2.0f);
    for (float seconds : {0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::nanf("")}) camera.advance(seconds, 1);
    m = camera.take();
    EXPECT_FLOAT_EQ(m.x, 0.15f);
    EXPECT_FLOAT_EQ(m.y, 0.025f);
    EXPECT_TRUE(m.moved_y);

    // A tiny step still marks the axes that have a rate.
    camera.reset();
    camera.set_rate(2, 0.0f, 1e-3f);
    // The flag comes from the rate, not from the size of the resulting motion.
    camera.advance(1e-9f, 1.0f);
    m = camera.take();
    EXPECT_FALSE(m.moved_x);
    EXPECT_TRUE(m.moved_y);
}

TEST(Camera, MotionsAddUpPerSourceAndTakeClearsThem) {
    CameraInput camera;
    // One NaN axis drops the whole motion, the valid 5.0 included.
    camera.add_motion(2, std::nanf(""), 5.0f);
    camera.add_motion(3, 0.0f, 0.0f);
    Motion m = camera.take();
    EXPECT_EQ(m.x, 0.0f);
    EXPECT_EQ(m.y, 0.0f);
    EXPECT_FALSE(m.moved_x || m.moved_y);

    camera.add_motion(2, 3.0f, 0.0f);
    camera.add_motion(2, -3.0f, 0.0f);  // sums to zero but still moved
    camera.add_motion(3, 1.5f, 2.0f);
    EXPECT_FLOAT_EQ(camera.peek(3).y, 2.0f);
    EXPECT_FLOAT_EQ(camera.peek(3).y, 2.0f);  // peeking does not clear
    m = camera.take();
    EXPECT_FLOAT_EQ(m.x, 1.5f);
    EXPECT_FLOAT_EQ(m.y, 2.0f);
    EXPECT_TRUE(m.moved_x);
    EXPECT_TRUE(m.moved_y);
    m = camera.take();
    EXPECT_EQ(m.x, 0.0f);
    EXPECT_FALSE(m.moved_x || m.moved_y);

    camera.add_motion(2, 4.0f, 0.0f);
    EXPECT_FLOAT_EQ(camera.take(2).x, 4.0f);
    EXPECT_EQ(camera.take(2).x, 0.0f);
}

TEST(Camera, DiscardKeepsRatesAndResetDropsThem) {
    CameraInput camera;
    camera.set_rate(0, 1.0f, 0.0f);
    camera.add_motion(2, 5.0f, 5.0f);
    camera.advance(0.1f, 1.0f);
    camera.discard();
    EXPECT_EQ(camera.take().x, 0.0f);
    // The rate set before the discard still runs, so this step yields 0.1 again.
    camera.advance(0.1f, 1.0f);
    EXPECT_FLOAT_EQ(camera.take().x, 0.1f);
    camera.reset();
    camera.advance(0.1f, 1.0f);
    EXPECT_FALSE(camera.take().moved_x);
}

TEST(Camera, OutOfRangeSourcesAreIgnored) {
    CameraInput camera;
    for (Source source : {-1, 4, 100}) {
        camera.set_rate(source, 1, 1);
        camera.add_motion(source, 1, 1);
        EXPECT_EQ(camera.rate(source), (std::pair<float, float>{0, 0}));
        EXPECT_EQ(camera.peek(source).x, 0.0f);
        EXPECT_EQ(camera.take(source).x, 0.0f);
    }
    // Had a refused source left a rate behind, this step would turn it into motion.
    camera.advance(0.1f, 1.0f);
    EXPECT_FALSE(camera.take().moved_x);
    camera.set_rate(0, std::nanf(""), 0.5f);  // a NaN rate reads as none
    EXPECT_EQ(camera.rate(0).first, 0.0f);
}

TEST(Camera, TheProcessWideRecord) {
    reset();
    set_rate(0, 0.5f, 0.0f);
    add_motion(3, 2.0f, 0.0f);
    advance(0.1f, 2.0f);
    EXPECT_FLOAT_EQ(peek(3).x, 2.0f);
    // Source 0 gives 0.5 x 0.1 x 2 = 0.1 and source 3 its 2.0.
    EXPECT_FLOAT_EQ(take().x, 2.1f);
    EXPECT_EQ(rate(0).first, 0.5f);
    discard();
    reset();
    EXPECT_EQ(rate(0).first, 0.0f);
}

}  // namespace
