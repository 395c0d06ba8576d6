// Present pacing in the renderer, on a test clock that advances when the renderer sleeps:
// the rate each frame-rate setting asks the governor for, fast-forward thinning, and frame
// interpolation on the GPU: the history, in-between presents of either picture or a blend of
// the older frame's draws moved toward the newer, their counts, the budget and the arena
// thirds a blend reads. The frame-rate cycle and the extra-ms switch run in their own
// processes (PacingChild.*).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "kit/gpu/vulkan/renderer_pacing.h"
#include "renderer_fixture.h"
#include "runtime/guest_memory.h"

namespace {

using namespace halvard::gpu;
using halvard::settings::FrameRate;
using Impl = VulkanRenderer::Impl;
using TimePoint = std::chrono::steady_clock::time_point;
using vulkan_test::shared_renderer;

constexpr uint32_t kScreen = 0x04000000;

// A clock of the test's own: it moves only when the renderer sleeps, spins or the test says.
struct TestClock {
    TimePoint now{std::chrono::seconds(1000)};
    void install(Impl& s) {
        PacingState& p = pacing_state(s);
        p.now = [this] { return now; };
        p.sleep_until = [this](TimePoint t) {
            if (t > now) now = t;
        };
    }
    void advance_us(int64_t us) { now += std::chrono::microseconds(us); }
    int64_t us() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    }
};

void fill_identity(float* m) {
    for (int i = 0; i < 16; ++i) m[i] = i % 5 == 0 ? 1.0f : 0.0f;
}

// A 20-unit red square 100 units before the camera, moved x units to the side.
DrawCall square_at(float x, float u_offset = 0.0f) {
    DrawCall call;
    call.primitive = 3;
    call.vertex_address = 0x08900000;
    call.vertex_count = 6;
    call.vertex_type = 0x180;
    call.target_address = kScreen;
    call.material_color = 0xFF0000FFu;
    const float corners[6][2] = {{-10, -10}, {10, -10}, {10, 10}, {-10, -10}, {10, 10}, {-10, 10}};
    for (const auto& c : corners) {
        Vertex v;
        v.x = c[0];
        v.y = c[1];
        v.color = 0xFF0000FFu;
        call.vertices.push_back(v);
    }
    fill_identity(call.world);
    call.world[12] = x;
    fill_identity(call.view);
    call.view[14] = -100.0f;
    fill_identity(call.projection);
    call.projection[10] = -1.0f;
    call.projection[11] = -1.0f;
    call.projection[14] = -2.0f;
    call.projection[15] = 0.0f;
    call.viewport.scale_x = 240;
    call.viewport.scale_y = -136;
    call.viewport.center_x = 2048;
    call.viewport.center_y = 2048;
    call.viewport.offset_x = 2048 - 240;
    call.viewport.offset_y = 2048 - 136;
    call.viewport.scale_z = -32767.5f;
    call.viewport.center_z = 32767.5f;
    call.texture.offset_u = u_offset;
    return call;
}

// The frame's black background, drawn first (through mode: never matched, always replayed).
DrawCall background() {
    DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.target_address = kScreen;
    call.material_color = 0xFF000000u;
    Vertex a, b;
    b.x = 480;
    b.y = 272;
    a.color = b.color = 0xFF000000u;
    call.vertices = {a, b};
    return call;
}

class RendererPacing : public ::testing::Test {
protected:
    void SetUp() override {
        renderer = &shared_renderer();
        s = renderer->state();
        ASSERT_NE(s, nullptr);
        clock.install(*s);
        renderer->set_frame_rate(FrameRate::fps30);
        renderer->set_fast_forward(false);
        s->display_refresh = 0;
        reset_interpolation(*s);
    }
    void TearDown() override {
        renderer->set_frame_rate(FrameRate::fps30);
        renderer->set_fast_forward(false);
        vkDeviceWaitIdle(s->device);
    }

    // One game frame: the square at x, presented at its target time; then the kernel's
    // pacing wait up to the next frame.
    bool frame(float x, float u_offset = 0.0f, bool pace = true) {
        renderer->submit(background(), guest_memory());
        renderer->submit(square_at(x, u_offset), guest_memory());
        const TimePoint target = clock.now;
        const bool presented = renderer->present(kScreen, target);
        if (pace) renderer->present_until(target + std::chrono::microseconds(16683));
        if (clock.now < target + std::chrono::microseconds(16683)) clock.now = target + std::chrono::microseconds(16683);
        return presented;
    }

    // One game frame of these draws over the background, without the pacing wait.
    void frame_of(const std::vector<DrawCall>& draws) {
        renderer->submit(background(), guest_memory());
        for (const DrawCall& call : draws) renderer->submit(call, guest_memory());
        renderer->present(kScreen, clock.now);
        clock.advance_us(16683);
    }

    // Frames where the camera slides 4 units a frame past a square that stays; each frame
    // also draws a square of its own (another vertex address), which has no match.
    void sliding_camera_frames() {
        for (int i = 0; i < 4; ++i) {
            DrawCall still = square_at(0);
            still.view[12] = float(i) * 4.0f;
            DrawCall own = square_at(30);
            own.view[12] = float(i) * 4.0f;
            own.vertex_address = 0x08A00000 + uint32_t(i) * 0x100;
            frame_of({still, own});
        }
    }

    static const corvane::GuestMemory& guest_memory() {
        static const corvane::GuestMemory guest{32 * 1024 * 1024};
        return guest;
    }

    uint32_t pixel(const Impl::Target& target, uint32_t x, uint32_t y) {
        const std::vector<uint32_t> pixels = read_image(*s, target.color_image, {target.width, target.height});
        return pixels.empty() ? 0 : pixels[size_t{y} * target.width + x];
    }

    VulkanRenderer* renderer = nullptr;
    Impl* s = nullptr;
    TestClock clock;
};

TEST_F(RendererPacing, EachSettingAsksTheGovernorForItsRate) {
    PacingState& p = pacing_state(*s);
    struct Row {
        FrameRate setting;
        float display;
        bool fifo;
        double requested;
    };
    const Row rows[] = {
        {FrameRate::fps45, 0, true, 60},
        {FrameRate::display, 0, true, 60},
        {FrameRate::fps120, 60, true, 60},
        {FrameRate::fps120, 0, true, 120},
        {FrameRate::fps90, 0, false, 90},
    };
    for (const Row& row : rows) {
        renderer->set_frame_rate(FrameRate::fps30);
        s->display_refresh = row.display;
        s->present_mode = row.fifo ? VK_PRESENT_MODE_FIFO_KHR : VK_PRESENT_MODE_MAILBOX_KHR;
        renderer->set_frame_rate(row.setting);
        EXPECT_DOUBLE_EQ(p.rate_governor.requested, row.requested) << int(row.setting);
        const bool interpolated = row.requested > 60.5;
        EXPECT_EQ(frame(0), !interpolated) << int(row.setting);
        EXPECT_DOUBLE_EQ(renderer->frame_rate_now(), row.requested) << int(row.setting);
    }
    s->present_mode = VK_PRESENT_MODE_FIFO_KHR;
    s->display_refresh = 0;
    renderer->set_frame_rate(FrameRate::fps30);
    EXPECT_DOUBLE_EQ(renderer->frame_rate_now(), 60.0);
    EXPECT_FALSE(p.interpolating);
}

TEST_F(RendererPacing, FastForwardPresentsOnceIn33Ms) {
    renderer->set_fast_forward(true);
    const uint64_t before = renderer->frames_presented();
    std::vector<bool> presented;
    for (int i = 0; i < 6; ++i) {
        renderer->submit(square_at(0), guest_memory());
        presented.push_back(renderer->present(kScreen, clock.now));
        clock.advance_us(10000);
    }
    EXPECT_EQ(presented, (std::vector<bool>{true, false, false, false, true, false}));
    EXPECT_EQ(renderer->frames_presented(), before + 6);
}

TEST_F(RendererPacing, InBetweenPresentsBlendTheSquareHalfway) {
    renderer->set_frame_rate(FrameRate::fps120);
    PacingState& p = pacing_state(*s);
    // The square moves 60 units a frame, back and forth.
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(frame(i % 2 ? 30.0f : -30.0f));
    EXPECT_TRUE(p.interpolating);
    EXPECT_TRUE(p.older_picture_valid);
    EXPECT_EQ(p.match.verdict, nullptr);
    EXPECT_EQ(p.match.matched, 1u);
    EXPECT_GT(p.stats.presents, 0u);
    EXPECT_GT(p.stats.blended, 0u);

    // A present halfway: the square is drawn where neither picture has it, at the centre.
    const uint32_t slot = p.present_slot;
    const pacing::PresentClock::Present half{p.newer_frame.flip_moment - 8341, 0.5f, 0};
    const uint32_t blended = p.stats.blended;
    ASSERT_TRUE(present_between(*s, half, false));
    EXPECT_EQ(p.stats.blended, blended + 1);
    vkDeviceWaitIdle(s->device);
    const Impl::Target& blend = p.blend_targets[slot];
    const Impl::Target& older = p.pictures[p.picture_index ^ 1];
    const Impl::Target& newer = p.pictures[p.picture_index];
    const uint32_t cx = blend.width / 2, cy = blend.height / 2;
    EXPECT_EQ(pixel(blend, cx, cy) & 0xFFFFFF, 0x0000FFu);
    EXPECT_NE(pixel(older, cx, cy) & 0xFFFFFF, 0x0000FFu);
    EXPECT_NE(pixel(newer, cx, cy) & 0xFFFFFF, 0x0000FFu);
    // The blend read the older frame's third of the vertex buffer.
    EXPECT_NE(p.regions_read[slot], 0u);
    EXPECT_EQ(p.regions_read[slot], 1u << (p.older_frame.replay_records.front().vertex_offset >> 25));

    // Replayed at 0, the older frame is drawn again pixel for pixel.
    testing::internal::CaptureStdout();
    check_replay(*s);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(": 0 of " + std::to_string(older.width * older.height) +
                       " pixels differ from the frame drawn again (2 draw calls)"),
              std::string::npos)
        << out;
}

// Vertices skinned on the CPU move on their own between frames (the matrices stay): the
// blend draws them halfway.
TEST_F(RendererPacing, SkinnedVerticesBlendHalfway) {
    renderer->set_frame_rate(FrameRate::fps120);
    PacingState& p = pacing_state(*s);
    for (int i = 0; i < 4; ++i) {
        DrawCall skinned = square_at(0);
        skinned.vertex_type |= 1u << 9;  // a weight format: skinned
        for (Vertex& v : skinned.vertices) v.x += i % 2 ? 30.0f : -30.0f;
        frame_of({skinned});
    }
    ASSERT_EQ(p.match.verdict, nullptr);
    ASSERT_GE(p.older_frame.replay_records.back().skinned_vertex, 0);
    const uint32_t slot = p.present_slot;
    ASSERT_TRUE(present_between(*s, {p.newer_frame.flip_moment, 0.5f, 0}, false));
    vkDeviceWaitIdle(s->device);
    const Impl::Target& blend = p.blend_targets[slot];
    const uint32_t cx = blend.width / 2, cy = blend.height / 2;
    EXPECT_EQ(pixel(blend, cx, cy) & 0xFFFFFF, 0x0000FFu);
    EXPECT_NE(pixel(p.pictures[p.picture_index], cx, cy) & 0xFFFFFF, 0x0000FFu);
    EXPECT_NE(pixel(p.pictures[p.picture_index ^ 1], cx, cy) & 0xFFFFFF, 0x0000FFu);
}

TEST_F(RendererPacing, PictureChoicesAndTheirCounts) {
    renderer->set_frame_rate(FrameRate::fps120);
    PacingState& p = pacing_state(*s);
    for (int i = 0; i < 4; ++i) frame(float(i) * 5.0f, 0.0f, false);
    ASSERT_EQ(p.match.verdict, nullptr);
    const int64_t moment = p.newer_frame.flip_moment;
    struct Row {
        const char* name;
        float t;
        const char* verdict;
        uint32_t InterpolationStats::*count;
    };
    const Row rows[] = {
        {"newest", 0.9995f, nullptr, &InterpolationStats::plain_newest},
        {"older", 0.0005f, nullptr, &InterpolationStats::plain_older},
        {"cut", 0.5f, "camera turned", &InterpolationStats::plain_cut},
        {"blend", 0.5f, nullptr, &InterpolationStats::blended},
    };
    for (const Row& row : rows) {
        p.match.verdict = row.verdict;
        const uint32_t before = p.stats.*row.count;
        EXPECT_TRUE(present_between(*s, {moment, row.t, 0}, false)) << row.name;
        EXPECT_EQ(p.stats.*row.count, before + 1) << row.name;
    }
    p.match.verdict = nullptr;

    // After a reset the first frame has no frame before; a frame whose recording stopped
    // makes the next match "not recorded".
    reset_interpolation(*s);
    frame(0, 0.0f, false);
    ASSERT_NE(p.match.verdict, nullptr);
    EXPECT_STREQ(p.match.verdict, "no frame before");
    renderer->submit(square_at(5), guest_memory());
    p.recording_frame.recorded = false;
    renderer->present(kScreen, clock.now);
    clock.advance_us(16683);
    frame(10, 0.0f, false);
    ASSERT_NE(p.match.verdict, nullptr);
    EXPECT_STREQ(p.match.verdict, "not recorded");
}

TEST_F(RendererPacing, FlipbookStepsAreHeld) {
    renderer->set_frame_rate(FrameRate::fps120);
    PacingState& p = pacing_state(*s);
    for (int i = 0; i < 4; ++i) frame(0, i % 2 ? 0.25f : 0.0f, false);
    ASSERT_EQ(p.match.verdict, nullptr);
    const uint64_t held = p.stats.offsets_held;
    ASSERT_TRUE(present_between(*s, {p.newer_frame.flip_moment, 0.5f, 0}, false));
    EXPECT_EQ(p.stats.offsets_held, held + 1);
}

TEST_F(RendererPacing, UnmatchedDrawsFollowTheCamera) {
    renderer->set_frame_rate(FrameRate::fps120);
    PacingState& p = pacing_state(*s);
    sliding_camera_frames();
    ASSERT_EQ(p.match.verdict, nullptr);
    ASSERT_TRUE(p.match_rigid.valid);
    EXPECT_EQ(p.match.matched, 1u);
    const uint64_t followed = p.stats.camera_only;
    ASSERT_TRUE(present_between(*s, {p.newer_frame.flip_moment, 0.5f, 0}, false));
    EXPECT_EQ(p.stats.camera_only, followed + 1);
}

TEST_F(RendererPacing, BudgetedPollsDropPresentsOverHalfAFrame) {
    renderer->set_frame_rate(FrameRate::fps120);
    PacingState& p = pacing_state(*s);
    for (int i = 0; i < 3; ++i) frame(0, 0.0f, false);
    ASSERT_TRUE(p.interpolating);
    clock.advance_us(40000);
    p.between_present_time = 9'000'000;
    const uint32_t dropped = p.stats.over_budget;
    EXPECT_FALSE(poll_presents(*s, clock.now, false, false));
    EXPECT_EQ(p.stats.over_budget, dropped + 1);
    // Presents while the kernel waits for real time are not budgeted.
    clock.advance_us(40000);
    const uint32_t presents = p.stats.presents;
    EXPECT_TRUE(poll_presents(*s, clock.now, true, true));
    EXPECT_EQ(p.stats.presents, presents + 1);
}

TEST_F(RendererPacing, RecordedFramesWriteTheNextArenaThird) {
    renderer->set_frame_rate(FrameRate::fps120);
    std::vector<uint32_t> thirds;
    for (int i = 0; i < 6; ++i) {
        frame(float(i), 0.0f, true);
        thirds.push_back(s->current_arena_slot);
    }
    for (size_t i = 1; i < thirds.size(); ++i) EXPECT_EQ(thirds[i], (thirds[i - 1] + 1) % 3) << i;
}

// Child-only: the frame-rate cycle with a one-second period, on the test clock.
TEST_F(RendererPacing, ChildFrameRateCycle) {
    if (std::getenv("SKELDA_FRAME_RATE_CYCLE") == nullptr) GTEST_SKIP() << "runs under its own CTest entry";
    testing::internal::CaptureStdout();
    frame(0, 0.0f, false);
    clock.advance_us(1'100'000);
    frame(0, 0.0f, false);
    const std::string out = testing::internal::GetCapturedStdout();
    const size_t first = out.find("[interp] cycle: frame rate 60\n");
    const size_t second = out.find("[interp] cycle: frame rate display\n");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_EQ(out.find("bogus"), std::string::npos);
}

// Child-only: SKELDA_INTERPOLATION_EXTRA_MS spins after each blended present (at most 50 ms).
TEST_F(RendererPacing, ChildExtraMs) {
    const char* extra = std::getenv("SKELDA_INTERPOLATION_EXTRA_MS");
    if (extra == nullptr) GTEST_SKIP() << "runs under its own CTest entry";
    renderer->set_frame_rate(FrameRate::fps120);
    PacingState& p = pacing_state(*s);
    for (int i = 0; i < 4; ++i) frame(float(i) * 5.0f, 0.0f, false);
    ASSERT_EQ(p.match.verdict, nullptr);
    const TimePoint before = clock.now;
    ASSERT_TRUE(present_between(*s, {p.newer_frame.flip_moment, 0.5f, 0}, false));
    const int64_t spun = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now - before).count();
    EXPECT_EQ(spun, std::string(extra) == "80" ? 50 : 0);
}

// Child-only: both guards off. An unmatched draw stays where the older frame drew it and a
// texture-offset step of 0.25 is blended.
TEST_F(RendererPacing, ChildGuardsOff) {
    if (std::getenv("SKELDA_INTERPOLATION_NO_MOTION_GUARD") == nullptr) GTEST_SKIP() << "runs under its own CTest entry";
    renderer->set_frame_rate(FrameRate::fps120);
    PacingState& p = pacing_state(*s);
    EXPECT_EQ(p.cut_thresholds.motion_guard, 0.0f);
    sliding_camera_frames();
    ASSERT_EQ(p.match.verdict, nullptr);
    const uint64_t followed = p.stats.camera_only;
    ASSERT_TRUE(present_between(*s, {p.newer_frame.flip_moment, 0.5f, 0}, false));
    EXPECT_EQ(p.stats.camera_only, followed);

    for (int i = 0; i < 4; ++i) frame(0, i % 2 ? 0.25f : 0.0f, false);
    ASSERT_EQ(p.match.verdict, nullptr);
    const uint64_t held = p.stats.offsets_held;
    ASSERT_TRUE(present_between(*s, {p.newer_frame.flip_moment, 0.5f, 0}, false));
    EXPECT_EQ(p.stats.offsets_held, held);
}

}  // namespace
