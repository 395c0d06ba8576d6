// Draw matching for in-between frames: summaries, pairing by key, the camera estimate and
// its limits, the motion guard, the verdicts, and the matrix toolkit the blends use.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <random>
#include <vector>

#include "kit/gpu/vulkan/draw_matching.h"

namespace {

using namespace halvard::gpu;
using namespace halvard::gpu::interpolation;

constexpr float kPi = 3.14159265358979f;
constexpr uint32_t kScreen = 0x04000000;

// Matrices are column-major: elements 0, 5 and 10 are the diagonal of the 3x3 part and 12 to 14
// hold the translation.
Matrix identity() {
    Matrix m{};
    m[0] = m[5] = m[10] = m[15] = 1.0f;
    return m;
}

Matrix moved(float x, float y, float z) {
    Matrix m = identity();
    m[12] = x;
    m[13] = y;
    m[14] = z;
    return m;
}

// A turn by `degrees` about a unit axis.
Matrix turned(float degrees, float ax = 0, float ay = 1, float az = 0) {
    // Built through rigid_at at t = 1, so the turns in these tests rest on the same angle and axis
    // code that RigidMotions checks against rigid_motion.
    RigidMotion r;
    r.valid = true;
    r.angle = degrees * kPi / 180.0f;
    r.axis = {ax, ay, az};
    return rigid_at(r, 1.0f);
}

// The id changes nothing but the vertex address, in steps of 0x100. Draws with the same id
// therefore pair up across frames even when their world or view matrices differ.
DrawCall draw_of(uint32_t id, const Matrix& world, const Matrix& view) {
    DrawCall call;
    call.primitive = 3;
    call.vertex_address = 0x08800000 + id * 0x100;
    call.vertex_count = 36;
    call.vertex_type = 0x11C;
    call.target_address = kScreen;
    std::copy(world.begin(), world.end(), call.world);
    std::copy(view.begin(), view.end(), call.view);
    Matrix projection{};
    projection[0] = 1.0f;
    projection[5] = 1.7f;
    projection[10] = -1.0f;
    // The nonzero element 11 makes this a perspective projection, which summarize reports as
    // projected; FieldsAndFlags shows the flag going off when the element is nearly zero.
    projection[11] = -1.0f;
    projection[14] = -2.0f;
    std::copy(projection.begin(), projection.end(), call.projection);
    // The offsets are the centre minus the half extents, so the viewport covers 480 x 272 units
    // centred on the 480 x 272 area that starts at (1808, 1912).
    call.viewport.scale_x = 240.0f;
    call.viewport.scale_y = -136.0f;
    call.viewport.center_x = 2048.0f;
    call.viewport.center_y = 2048.0f;
    call.viewport.offset_x = 2048.0f - 240.0f;
    call.viewport.offset_y = 2048.0f - 136.0f;
    return call;
}

// A frame of `count` objects spread in front of the camera, each drawn with `view`.
std::vector<DrawSummary> frame(uint32_t count, const Matrix& view, uint32_t first_id = 0) {
    std::vector<DrawSummary> out;
    for (uint32_t i = 0; i < count; ++i) {
        // Ten objects to a row, 20 units apart, with 5 units between rows and 7 degrees more turn
        // for each. Object 23 sits at x = 3 * 20 - 90 = -30, y = 10, turned 161 degrees. first_id
        // does not enter here, so frames with other ids have the same layout but different draws.
        const Matrix world = multiply(moved(float(i % 10) * 20.0f - 90.0f, float(i / 10) * 5.0f, -300.0f),
                                      turned(float(i) * 7.0f));
        out.push_back(summarize(draw_of(first_id + i, world, view), 1.0f, 1.0f));
    }
    // The matcher counts eligible draws only, so a frame is not ready for match until it has been
    // marked.
    mark_eligible(out, kScreen, false);
    return out;
}

// The tolerance is absolute and applies to each element; 0 asks for equal values.
void expect_near(const Matrix& a, const Matrix& b, float tolerance, const char* what) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], tolerance) << what << " element " << i;
}

TEST(DrawSummaries, FieldsAndFlags) {
    DrawCall call = draw_of(3, moved(1, 2, 3), moved(0, 0, -10));
    call.texture.enabled = 1;
    call.texture.address = 0x04100000;
    call.index_address = 0x08900000;
    DrawSummary s = summarize(call, 0.5f, 1.0f);
    EXPECT_EQ(s.texture_address, 0x04100000u);
    EXPECT_EQ(s.index_address, 0x08900000u);
    EXPECT_TRUE(s.summarized);
    EXPECT_TRUE(s.projected);
    EXPECT_TRUE(s.transformed);
    EXPECT_FALSE(s.skinned);
    EXPECT_EQ(s.key_hash, Matcher::hash_of(s));
    // The eye origin is the translation of view times world: (1, 2, 3) moved by (0, 0, -10) gives
    // (1, 2, -7).
    EXPECT_FLOAT_EQ(s.eye_origin[0], 1.0f);
    EXPECT_FLOAT_EQ(s.eye_origin[2], -7.0f);
    EXPECT_EQ(Matcher::eye_translation_of(s), s.eye_origin);
    // The viewport is 2 * 240 = 480 units wide, which cancels the division by 480, and
    // projection[0] is 1, so what remains is the first scale argument, 0.5.
    EXPECT_FLOAT_EQ(s.clip[0], 0.5f * 2.0f * 240.0f / 480.0f * 1.0f);

    call.texture.enabled = 0;
    // The call still holds the old address, but a disabled texture must not enter the summary.
    EXPECT_EQ(summarize(call, 1, 1).texture_address, 0u);
    // Bit 9 is clear in the 0x11C that draw_of sets, so this one bit is what turns the skinned
    // flag on.
    call.vertex_type |= 1u << 9;
    EXPECT_TRUE(summarize(call, 1, 1).skinned);
    // An element 11 of 5e-7 counts as zero. The draw stops being projected but stays transformed,
    // so the two flags are independent here.
    call.projection[11] = 5e-7f;
    EXPECT_FALSE(summarize(call, 1, 1).projected);
    EXPECT_TRUE(summarize(call, 1, 1).transformed);
    call.clear_mode = 1;
    EXPECT_FALSE(summarize(call, 1, 1).transformed);
    // Clear mode is put back to 0 so that through mode is tested alone. It also drops the skinned
    // flag, although bit 9 is still set.
    call.clear_mode = 0;
    call.through = 1;
    EXPECT_FALSE(summarize(call, 1, 1).transformed);
    EXPECT_FALSE(summarize(call, 1, 1).skinned);

    // The key hash: FNV-1a over whole words from its own starting value.
    Matcher::Key key{1, 0, 0, 0, 0, 0};
    uint64_t h = 0x14650FB0739D0383ull;
    // A zero field still multiplies the hash, so trailing zeros change the result. The product
    // wraps modulo 2^64, as unsigned arithmetic defines.
    for (uint32_t field : {1u, 0u, 0u, 0u, 0u, 0u}) h = (h ^ field) * 0x100000001B3ull;
    EXPECT_EQ(Matcher::KeyHash{}(key), h);
}

TEST(DrawSummaries, Eligibility) {
    // One perspective draw on the screen, one transformed but not projected, one aimed at another
    // target, and one neither projected nor transformed. The last argument of mark_eligible lets
    // the second in and leaves the other three as they were.
    std::vector<DrawSummary> s(4);
    s[0].target_address = kScreen;
    s[0].projected = s[0].transformed = 1;
    s[1].target_address = kScreen;
    s[1].transformed = 1;
    s[2].target_address = kScreen + 0x100000;
    s[2].projected = s[2].transformed = 1;
    s[3].target_address = kScreen;
    s[3].eligible = 1;  // cleared: through mode
    mark_eligible(s, kScreen, false);
    EXPECT_EQ((std::vector<int>{s[0].eligible, s[1].eligible, s[2].eligible, s[3].eligible}),
              (std::vector<int>{1, 0, 0, 0}));
    mark_eligible(s, kScreen, true);
    EXPECT_EQ((std::vector<int>{s[0].eligible, s[1].eligible, s[2].eligible, s[3].eligible}),
              (std::vector<int>{1, 1, 0, 0}));
}

TEST(DrawMatching, CameraOnlyDifference) {
    const Matrix view = moved(0, -10, -50);
    // The camera matrix multiplies the view from the left, so the estimate must return this same
    // matrix. Its translation (3, 0, 4) has length 5, the expected camera_move.
    const Matrix camera = multiply(moved(3, 0, 4), turned(20.0f));
    Matcher matcher;
    const auto& r = matcher.match(frame(60, view), frame(60, multiply(camera, view)), CutThresholds{});
    EXPECT_EQ(r.eligible_older, 60u);
    EXPECT_EQ(r.eligible_newer, 60u);
    EXPECT_EQ(r.matched, 60u);
    ASSERT_TRUE(r.camera_estimated);
    EXPECT_NEAR(r.camera_turn, 20.0f, 0.01f);
    EXPECT_NEAR(r.camera_move, 5.0f, 0.01f);
    expect_near(r.camera_motion, camera, 1e-3f, "camera");
    EXPECT_EQ(r.verdict, nullptr);
    EXPECT_EQ(r.rejected, 0u);
    for (size_t k = 0; k < r.matches.size(); ++k) EXPECT_EQ(r.matches[k], int32_t(k));
}

TEST(DrawMatching, TurnLimitsWidenAfterAGoodFrame) {
    const Matrix view = moved(0, 0, -50);
    // continued is expected when a turn passes only because the previous frame was good. A first
    // turn of 25 lets 35 pass but not 44, while 29 lets 45 pass, so the limit grows with the last
    // accepted turn. After 74 has passed, 76 fails, which puts the cap between them.
    struct Step {
        float turn;
        const char* verdict;
        bool continued;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    const Row rows[] = {
        {"after a bad frame", {{0.0f, nullptr, false}, {0.0f, "nothing to blend", false}, {35.0f, "camera turned", false}}},
        {"after a good 25 degrees", {{25.0f, nullptr, false}, {35.0f, nullptr, true}}},
        {"beyond the widened limit", {{25.0f, nullptr, false}, {44.0f, "camera turned", false}}},
        {"the cap",
         {{29.0f, nullptr, false},
          {45.0f, nullptr, true},
          {70.0f, nullptr, true},
          {74.0f, nullptr, true},
          {76.0f, "camera turned", false}}},
    };
    for (const Row& row : rows) {
        // The matcher carries the last result into the next match, so each row needs a fresh one
        // and its steps must run in order.
        Matcher matcher;
        for (const Step& step : row.steps) {
            // Turning from the left rotates about the eye and adds no translation, so the move
            // limit cannot cause the verdict.
            std::vector<DrawSummary> newer = frame(40, multiply(turned(step.turn), view));
            // A "nothing to blend" step: the newer frame's draws are other draws.
            if (step.verdict != nullptr && std::string(step.verdict) == "nothing to blend")
                newer = frame(40, view, 1000);
            const auto& r = matcher.match(frame(40, view), newer, CutThresholds{});
            if (step.verdict == nullptr) {
                EXPECT_EQ(r.verdict, nullptr) << row.name << " at " << step.turn;
            } else {
                ASSERT_NE(r.verdict, nullptr) << row.name << " at " << step.turn;
                EXPECT_STREQ(r.verdict, step.verdict) << row.name;
            }
            EXPECT_EQ(r.continued, step.continued) << row.name << " at " << step.turn;
        }
    }
}

TEST(DrawMatching, RepeatedDrawsPairInOrder) {
    std::vector<DrawSummary> older = frame(5, identity());
    std::vector<DrawSummary> newer = frame(5, identity());
    // Older: draw 1 three times (indices 1, 2, 3); newer: twice (1, 2), then draw 4.
    for (int i : {2, 3}) {
        older[i] = older[1];
    }
    newer[2] = newer[1];
    newer[3] = newer[4];
    Matcher matcher;
    const auto& r = matcher.match(older, newer, CutThresholds{});
    // Indexed by older draw, with the newer partner as the value. The keys are 0, 1, 1, 1, 4
    // against 0, 1, 1, 4, 4: the third draw 1 finds no partner and gets -1, and older draw 4 takes
    // the first of its two candidates, index 3.
    EXPECT_EQ(r.matches, (std::vector<int32_t>{0, 1, 2, -1, 3}));
    // The last entry is set although the older frame holds draw 4 once, because the newer frame
    // holds it twice. The unmatched entry 3 stays 0.
    EXPECT_EQ(matcher.shared(), (std::vector<uint8_t>{0, 1, 1, 0, 1}));
}

TEST(DrawMatching, Verdicts) {
    Matcher matcher;
    // 100 eligible older, 80 eligible newer, 45 of them the same draws.
    std::vector<DrawSummary> older = frame(100, identity());
    std::vector<DrawSummary> newer = frame(45, identity());
    const std::vector<DrawSummary> others = frame(35, identity(), 500);
    newer.insert(newer.end(), others.begin(), others.end());
    // The 45 pairs cover 45 of 100 older draws and 45 of 80 newer ones, too small a share for the
    // default thresholds.
    const auto& few = matcher.match(older, newer, CutThresholds{});
    EXPECT_EQ(few.matched, 45u);
    EXPECT_STREQ(few.verdict, "few draws match");

    std::vector<DrawSummary> none = frame(10, identity());
    // The draws are still in the list; without the eligible flag they count as absent.
    for (DrawSummary& s : none) s.eligible = 0;
    EXPECT_STREQ(matcher.match(older, none, CutThresholds{}).verdict, "nothing to blend");
    EXPECT_STREQ(matcher.match({}, {}, CutThresholds{}).verdict, "nothing to blend");
    // Both frames have eligible draws but share no key. No pair at all gives this verdict and not
    // "few draws match".
    EXPECT_STREQ(matcher.match(older, frame(20, identity(), 900), CutThresholds{}).verdict, "nothing to blend");

    // A pure shift of 250 units with no turn, so the move limit alone decides.
    const auto& moved_far = matcher.match(frame(20, identity()), frame(20, moved(0, 0, 250)), CutThresholds{});
    EXPECT_STREQ(moved_far.verdict, "camera moved");
}

TEST(DrawMatching, MotionGuard) {
    const Matrix view = moved(0, 0, -50);
    const Matrix camera = turned(5.0f);
    std::vector<DrawSummary> older = frame(30, view);
    std::vector<DrawSummary> newer = frame(30, multiply(camera, view));
    // Draw 7 moved 150 units on its own, beyond the camera's motion.
    // It also turned on its own, so its camera candidate is no median.
    DrawCall call = draw_of(
        7, multiply(moved(150, 0, 0), multiply(moved(50, 0, -300), multiply(turned(49.0f), turned(20.0f)))),
        multiply(camera, view));
    // frame puts draw 7 at x = 7 * 20 - 90 = 50, z = -300, turned 49 degrees. The call repeats
    // that place and adds its own 20 degrees and 150 units. The id stays 7, so the draw still
    // pairs and it is the guard that has to drop it.
    newer[7] = summarize(call, 1, 1);
    // The new summary has not been marked yet, and an unmarked draw would not be counted.
    mark_eligible(newer, kScreen, false);

    Matcher guarded;
    const auto& r = guarded.match(older, newer, CutThresholds{});
    // -2 marks a pair that the guard rejected, as opposed to -1 for a draw without a partner.
    EXPECT_EQ(r.matches[7], -2);
    EXPECT_EQ(r.rejected, 1u);
    EXPECT_NEAR(r.rejected_motion_max, 150.0f, 0.5f);
    // The other 29 draws follow the camera, so almost nothing is left once its motion is taken
    // out. One rejected draw does not spoil the frame, and the verdict stays null.
    EXPECT_LT(r.kept_motion_max, 1.0f);
    EXPECT_EQ(r.verdict, nullptr);

    CutThresholds off;
    // 0 switches the guard off; it is not a limit of zero units.
    off.motion_guard = 0;
    Matcher unguarded;
    const auto& kept = unguarded.match(older, newer, off);
    EXPECT_EQ(kept.matches[7], 7);
    EXPECT_EQ(kept.rejected, 0u);
}

TEST(DrawMatching, HostileMatricesGiveAVerdictOrAnInvalidMotion) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The fixed seed makes the poisoned elements the same on each run, so a failure can be
    // repeated.
    std::mt19937 random(7);
    for (const float poison : {nan, inf, -inf, 0.0f, 1e38f}) {
        std::vector<DrawSummary> older = frame(40, identity());
        std::vector<DrawSummary> newer = frame(40, turned(3.0f));
        // Even pairs get the poison on the newer side and odd pairs on the older side, so no pair
        // is left untouched. The count must be even, or older[i + 1] would run past the end.
        for (size_t i = 0; i < newer.size(); i += 2) {
            newer[i].view[random() % 16] = poison;
            newer[i].world[random() % 16] = poison;
            older[i + 1].world.fill(poison);
            newer[i].eye_origin[0] = poison;
        }
        Matcher matcher;
        // Several rounds on one matcher, since what it keeps from one frame could carry a bad
        // value into the next.
        for (int round = 0; round < 3; ++round) {
            const auto& r = matcher.match(older, newer, CutThresholds{});
            if (r.camera_estimated) {
                EXPECT_TRUE(std::isfinite(r.camera_turn)) << poison;
                for (float x : r.camera_motion) EXPECT_TRUE(std::isfinite(x)) << poison;
            }
            EXPECT_LE(r.matched, 40u);
        }
        Matrix m = turned(30.0f);
        m[5] = poison;
        const RigidMotion motion = rigid_motion(m);
        // 1e38 is finite, although its square overflows a float, so the test leaves open whether
        // that motion is valid. The value 0 wipes out the y axis and must be refused.
        if (poison != 1e38f) {
            EXPECT_FALSE(motion.valid) << poison;
        }
        // An invalid motion must still give a finite matrix, so a caller that blends with it gets
        // no NaN.
        for (float x : rigid_at(motion, 0.5f)) EXPECT_TRUE(std::isfinite(x) || motion.valid) << poison;
    }
    Matrix flat = identity();
    flat[0] = 0.0f;
    EXPECT_FALSE(rigid_motion(flat).valid);
    // Filled beforehand to show that a failed inverse leaves its output as it was.
    Matrix out = moved(1, 2, 3);
    EXPECT_FALSE(affine_inverse(flat, out));
    EXPECT_EQ(out, moved(1, 2, 3));
}

TEST(MatrixToolkit, InverseAndAngles) {
    const Matrix m = multiply(moved(3, -4, 5), multiply(turned(40.0f, 0.6f, 0.8f, 0.0f), moved(1, 1, 1)));
    Matrix inverse;
    ASSERT_TRUE(affine_inverse(m, inverse));
    expect_near(multiply(m, inverse), identity(), 1e-5f, "m x inverse");
    EXPECT_NEAR(rotation_angle_degrees(identity(), turned(90.0f)), 90.0f, 1e-3f);
    // An angle taken from a cosine is badly conditioned near 0: an error of 1e-7 in the cosine
    // already reads as about 0.026 degrees. Hence 0.1 here against 0.001 at 90 degrees.
    EXPECT_NEAR(rotation_angle_degrees(turned(10.0f, 1, 0, 0), turned(10.0f, 1, 0, 0)), 0.0f, 0.1f);
    Matrix zero{};
    // A zero matrix has no rotation to measure and gives the largest angle, so it cannot pass for
    // a small turn.
    EXPECT_EQ(rotation_angle_degrees(zero, identity()), 180.0f);
    EXPECT_TRUE(is_orthographic(identity()));
}

TEST(MatrixToolkit, BlendsKeepTheScale) {
    const Matrix a = identity();
    const Matrix b = turned(90.0f, 0, 0, 1);
    const Matrix affine = blend_affine(a, b, 0.5f);
    const Matrix linear = blend_linear(a, b, 0.5f);
    // Halfway between (1, 0) and (0, 1) the linear blend is (0.5, 0.5), of length 0.7071, while
    // the affine blend keeps length 1. Column 2 is left out because it is the turn's axis and does
    // not change.
    for (int c = 0; c < 2; ++c) {
        const float la = std::hypot(affine[4 * c], affine[4 * c + 1], affine[4 * c + 2]);
        const float ll = std::hypot(linear[4 * c], linear[4 * c + 1], linear[4 * c + 2]);
        EXPECT_NEAR(la, 1.0f, 1e-5f) << c;
        EXPECT_NEAR(ll, 0.70710678f, 1e-4f) << c;
    }
    // A scaled object keeps the blend of its scales.
    Matrix big = identity();
    big[0] = big[5] = big[10] = 3.0f;
    const Matrix half = blend_affine(identity(), big, 0.5f);
    EXPECT_FLOAT_EQ(half[0], 2.0f);
}

TEST(MatrixToolkit, BlendOffset) {
    // A step smaller than the limit is blended as a + (b - a) * t, so 0 to 0.05 at 0.5 gives
    // 0.025. A step at or above the limit keeps a.
    struct Row {
        float a, b, t, limit, result;
    };
    const Row rows[] = {
        {0.0f, 0.75f, 0.5f, 0.1f, 0.0f},
        {0.0f, 0.05f, 0.5f, 0.1f, 0.025f},
        {0.0f, 0.25f, 0.5f, 0.1f, 0.0f},    // a flipbook step with the guard on
        {0.0f, 0.25f, 0.5f, 0.5f, 0.125f},  // blended with it off
        {0.5f, 0.25f, 0.5f, 0.25f, 0.5f},   // exactly the limit is held
        {1.0f, 0.9f, 0.5f, 0.5f, 0.95f},
    };
    for (const Row& row : rows)
        EXPECT_NEAR(blend_offset(row.a, row.b, row.t, row.limit), row.result, 1e-6f) << row.a << " " << row.b;
}

TEST(MatrixToolkit, RigidMotions) {
    const RigidMotion slide = rigid_motion(moved(4, -2, 6));
    ASSERT_TRUE(slide.valid);
    EXPECT_EQ(slide.angle, 0.0f);
    EXPECT_EQ(slide.slide, (std::array<float, 3>{4, -2, 6}));
    expect_near(rigid_at(slide, 0.5f), moved(2, -1, 3), 1e-6f, "half a slide");

    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    for (int i = 0; i < 200; ++i) {
        float ax = unit(random), ay = unit(random), az = unit(random);
        const float l = std::sqrt(ax * ax + ay * ay + az * az);
        // Skips very short vectors, whose division by l would blow up rounding errors in the axis.
        if (l < 0.1f) continue;
        // Covers 2 to 179.5 degrees. At 0 the axis is undefined and at 180 its sign is ambiguous,
        // so both ends are avoided.
        const float degrees = 2.0f + 177.5f * (unit(random) + 1.0f) * 0.5f;
        // The order in which these arguments draw random numbers is unspecified, so compilers may
        // build different matrices; the checks hold for any of them.
        const Matrix m =
            multiply(moved(10 * unit(random), 10 * unit(random), 10 * unit(random)), turned(degrees, ax / l, ay / l, az / l));
        const RigidMotion motion = rigid_motion(m);
        ASSERT_TRUE(motion.valid) << i;
        expect_near(rigid_at(motion, 1.0f), m, 1e-4f, "at 1");
        expect_near(rigid_at(motion, 0.0f), identity(), 1e-4f, "at 0");
        Matrix inverse;
        ASSERT_TRUE(affine_inverse(m, inverse));
        expect_near(motion.inverse, inverse, 1e-5f, "inverse");
    }
}

TEST(MatrixToolkit, BlendEyeFollowsTheCamera) {
    const Matrix eye = multiply(moved(0, 0, -50), turned(10.0f));
    const Matrix camera = multiply(moved(2, 0, 1), turned(30.0f));
    const RigidMotion motion = rigid_motion(camera);
    // The object stands still: the blend is the camera's screw motion by t.
    expect_near(blend_eye(eye, multiply(camera, eye), motion, 0.5f), multiply(rigid_at(motion, 0.5f), eye), 1e-4f,
                "camera only");
    // Equal inputs come back exactly, even with a moving camera: the object keeps its place in the
    // eye's view.
    EXPECT_EQ(blend_eye(eye, eye, motion, 0.3f), eye);
    // Without a valid motion the blend falls back to blend_affine, and the tolerance of 0 asks for
    // the same values.
    expect_near(blend_eye(eye, moved(0, 0, 10), RigidMotion{}, 0.5f), blend_affine(eye, moved(0, 0, 10), 0.5f), 0,
                "no motion");
}

}  // namespace
