// Present pacing in the renderer, on a test clock that advances when the renderer sleeps:
// the rate each frame-rate setting asks the governor for, fast-forward thinning, and frame
// interpolation on the GPU: the history, in-between presents of either picture or a blend of
// the older frame's draws moved toward the newer, their counts, the budget and the arena
// thirds a blend reads. The frame-rate cycle and the extra-ms switch run in their own
// processes (PacingChild.*).

#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "draw_support.h"
#include "kit/gpu/vulkan/renderer_pacing.h"
#include "renderer_fixture.h"
#include "runtime/guest_memory.h"
#include "tests/support/temp_folder.h"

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
        bool evicted;  // a texture was evicted after the older frame began recording
        uint32_t InterpolationStats::*count;
    };
    const Row rows[] = {
        {"newest", 0.9995f, nullptr, false, &InterpolationStats::plain_newest},
        {"older", 0.0005f, nullptr, false, &InterpolationStats::plain_older},
        {"cut", 0.5f, "camera turned", false, &InterpolationStats::plain_cut},
        {"textures dropped", 0.5f, nullptr, true, &InterpolationStats::plain_textures},
        {"blend", 0.5f, nullptr, false, &InterpolationStats::blended},
    };
    const uint64_t evicted = s->evicted_stamp;
    ASSERT_LE(evicted, p.older_frame.texture_stamp) << "nothing was evicted while the frames were recorded";
    for (const Row& row : rows) {
        p.match.verdict = row.verdict;
        s->evicted_stamp = row.evicted ? p.older_frame.texture_stamp + 1 : evicted;
        const uint32_t before = p.stats.*row.count;
        EXPECT_TRUE(present_between(*s, {moment, row.t, 0}, false)) << row.name;
        EXPECT_EQ(p.stats.*row.count, before + 1) << row.name;
    }
    s->evicted_stamp = evicted;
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

// A held picture (a menu is open) is presented directly; interpolation resumes on release.
TEST_F(RendererPacing, AHeldPictureIsNeverInterpolated) {
    renderer->set_frame_rate(FrameRate::fps120);
    PacingState& p = pacing_state(*s);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(frame(float(i)));
    ASSERT_TRUE(p.interpolating);
    renderer->hold_frame(true);
    ASSERT_TRUE(s->frame_held);
    EXPECT_FALSE(interpolation_wanted(*s));
    EXPECT_TRUE(frame(3));
    EXPECT_FALSE(p.interpolating);
    EXPECT_FALSE(p.recording_draws);
    renderer->hold_frame(false);
    EXPECT_TRUE(interpolation_wanted(*s));
    EXPECT_FALSE(frame(4));
    EXPECT_TRUE(p.interpolating);
}

// The deferred resize check runs once a present, on both paths; a frame that fast-forward
// thinned is no check; the resize starts interpolation again.
TEST_F(RendererPacing, TheDeferredResizeCheckCountsEachPresentOnce) {
    PacingState& p = pacing_state(*s);
    const VkExtent2D before = s->target_extent;
    s->internal_scale = 3;
    const VkExtent2D wanted = s->wanted_target_extent();
    ASSERT_NE(wanted.width, before.width);
    // The resizes print their new size.
    testing::internal::CaptureStdout();
    for (const FrameRate rate : {FrameRate::fps120, FrameRate::fps30}) {
        renderer->set_frame_rate(rate);
        s->internal_scale = 3;
        for (int i = 1; i < 12; ++i) {
            frame(float(i), 0.0f, false);
            EXPECT_EQ(s->target_extent.width, before.width) << int(rate) << " " << i;
            EXPECT_EQ(s->pending_extent_presents, uint32_t(i)) << int(rate) << " " << i;
        }
        if (rate == FrameRate::fps120) {
            EXPECT_TRUE(p.interpolating);
        }
        frame(12, 0.0f, false);
        EXPECT_EQ(s->target_extent.width, wanted.width) << int(rate);
        EXPECT_EQ(s->pending_extent_presents, 0u);
        EXPECT_FALSE(p.interpolating);
        EXPECT_FALSE(p.newest_picture_valid);
        EXPECT_EQ(p.pictures[0].color_image, VK_NULL_HANDLE);
        EXPECT_EQ(p.pictures[1].color_image, VK_NULL_HANDLE);
        // Back at the first size at once, as a setting asks.
        s->internal_scale = 2;
        s->resize_now = true;
        s->follow_window();
        EXPECT_EQ(s->target_extent.width, before.width);
    }
    // Fast-forward: one present and three thinned frames are one check.
    s->internal_scale = 3;
    renderer->set_fast_forward(true);
    for (int i = 0; i < 4; ++i) {
        renderer->submit(square_at(0), guest_memory());
        EXPECT_EQ(renderer->present(kScreen, clock.now), i == 0);
        clock.advance_us(10000);
    }
    EXPECT_EQ(s->pending_extent_presents, 1u);
    renderer->set_fast_forward(false);
    s->internal_scale = 2;
    s->follow_window();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s->target_extent.width, before.width);
    EXPECT_EQ(s->pending_extent_presents, 0u);
}

// The interface handed over for an interpolated game frame is drawn over its in-between
// presents, until the interface begins its next frame.
TEST_F(RendererPacing, TheInterfaceGoesOverInBetweenPresents) {
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    std::string error;
    ASSERT_TRUE(renderer->initialize_ui(error)) << error;
    renderer->set_frame_rate(FrameRate::fps120);
    PacingState& p = pacing_state(*s);
    for (int i = 0; i < 3; ++i) frame(float(i), 0.0f, false);
    ASSERT_TRUE(p.interpolating);

    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(s->swapchain_extent.width), float(s->swapchain_extent.height));
    io.DeltaTime = 1.0f / 60.0f;
    auto begin_panel = [&] {
        renderer->begin_ui_frame();
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::SetNextWindowSize(ImVec2(300, 200));
        ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(1, 0, 1, 1));
        ImGui::Begin("pacing panel", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoInputs);
        ImGui::End();
        ImGui::PopStyleColor();
        ImGui::Render();
    };
    begin_panel();
    renderer->set_ui_draw_data(ImGui::GetDrawData());
    frame(3, 0.0f, false);
    ASSERT_TRUE(p.interpolating);
    EXPECT_EQ(s->ui_draw_data, nullptr);
    EXPECT_EQ(s->between_ui_draw_data, ImGui::GetDrawData());

    const auto window_at = [&](uint32_t x, uint32_t y) {
        const test_support::TempFolder folder;
        const std::string path = (folder.path() / "window.bmp").string();
        renderer->capture_window(path);
        EXPECT_TRUE(present_between(*s, {p.newer_frame.flip_moment, 0.9995f, 0}, false));
        vkDeviceWaitIdle(s->device);
        const vulkan_test::Bmp bmp = vulkan_test::read_bmp(path);
        return bmp.width > x && bmp.height > y ? bmp.at(x, y) : std::array<uint8_t, 3>{};
    };
    const std::array<uint8_t, 3> panel{255, 0, 255};
    EXPECT_EQ(window_at(250, 200), panel);
    EXPECT_EQ(window_at(250, 200), panel);  // every in-between present of the frame
    EXPECT_EQ(s->between_ui_draw_data, ImGui::GetDrawData());

    // The interface's next frame has begun: its old drawing is not drawn again.
    ImGui::NewFrame();
    EXPECT_NE(window_at(250, 200), panel);
    ImGui::EndFrame();

    // A frame presented directly forgets it.
    renderer->set_frame_rate(FrameRate::fps30);
    frame(4, 0.0f, false);
    EXPECT_EQ(s->between_ui_draw_data, nullptr);
    renderer->shutdown_ui();
    ImGui::DestroyContext();
}

// A lit draw's Object block is saved once per block; a blend writes a copy whose world
// matrix lies between the two frames'.
TEST_F(RendererPacing, ObjectBlocksCarryTheBlendedWorldMatrix) {
    renderer->set_frame_rate(FrameRate::fps120);
    PacingState& p = pacing_state(*s);
    for (int i = 0; i < 4; ++i) {
        DrawCall lit = square_at(i % 2 ? 30.0f : -30.0f);
        lit.lighting_enabled = 1;
        DrawCall twin = lit;  // the same block, drawn again with other push constants (no merge)
        twin.vertex_address += 0x100;
        twin.texture.offset_u = 0.5f;
        frame_of({lit, twin});
    }
    ASSERT_EQ(p.match.verdict, nullptr);
    const InterpolationFrame& older = p.older_frame;
    ASSERT_EQ(older.replay_records.size(), 3u);
    EXPECT_EQ(older.replay_records[0].object_block, -1);  // the unlit background
    EXPECT_EQ(older.saved_object_blocks.size(), 1u);
    EXPECT_EQ(older.replay_records[1].object_block, 0);
    EXPECT_EQ(older.replay_records[2].object_block, 0);
    float world[16];
    std::memcpy(world, older.saved_object_blocks[0].data(), sizeof world);
    const float older_x = world[12];
    EXPECT_EQ(std::abs(older_x), 30.0f);

    const uint32_t slot = p.present_slot;
    uint8_t* scratch = static_cast<uint8_t*>(s->vertex_buffer.mapped) + (96u << 20) + slot * (6u << 20);
    vkDeviceWaitIdle(s->device);
    std::memset(scratch, 0, 4096);
    ASSERT_TRUE(present_between(*s, {p.newer_frame.flip_moment, 0.25f, 0}, false));
    vkDeviceWaitIdle(s->device);
    std::memcpy(world, scratch, sizeof world);
    EXPECT_NEAR(world[12], older_x * 0.5f, 1e-4f);
    EXPECT_EQ(world[0], 1.0f);
    // The rest of the block is the saved one's, and both draws share the one copy.
    EXPECT_EQ(std::memcmp(scratch + 64, older.saved_object_blocks[0].data() + 64, kObjectBytes - 64), 0);
    float next[16];
    std::memcpy(next, scratch + 256, sizeof next);
    EXPECT_EQ(next[0], 0.0f);
}

// A skinned draw of raw GE vertices (one float weight, float positions) whose one bone
// moves it bone_x units: its Raw block carries the bone.
DrawCall raw_skinned(float bone_x, std::vector<uint8_t>& bytes, std::array<float, 96>& bones) {
    DrawCall call = square_at(0);
    call.vertex_type = (3u << 7) | (3u << 9);
    bytes.assign(6 * 16, 0);
    for (size_t i = 0; i < 6; ++i) {
        const float v[4] = {1.0f, call.vertices[i].x, call.vertices[i].y, 0.0f};
        std::memcpy(bytes.data() + 16 * i, v, sizeof v);
    }
    bones.fill(0.0f);
    bones[0] = bones[4] = bones[8] = 1.0f;
    bones[9] = bone_x;
    call.raw_vertices = bytes.data();
    call.raw_vertex_count = 6;
    call.raw_vertex_stride = 16;
    call.bone_matrices = bones.data();
    return call;
}

// The Raw blocks of skinned raw draws are saved, and a blend writes one whose bone matrices
// lie between the two frames'.
TEST_F(RendererPacing, RawBlocksCarryBlendedBones) {
    renderer->set_frame_rate(FrameRate::fps120);
    PacingState& p = pacing_state(*s);
    std::vector<uint8_t> bytes;
    std::array<float, 96> bones{};
    for (int i = 0; i < 4; ++i) frame_of({raw_skinned(i % 2 ? 30.0f : -30.0f, bytes, bones)});
    ASSERT_EQ(p.match.verdict, nullptr);
    const InterpolationFrame& older = p.older_frame;
    const InterpolationFrame& newer = p.newer_frame;
    ASSERT_EQ(older.replay_records.size(), 2u);
    const ReplayRecord& record = older.replay_records[1];
    EXPECT_EQ(record.raw, 1);
    ASSERT_GE(record.raw_block, 0);
    ASSERT_EQ(older.saved_raw_blocks.size(), 1u);
    ASSERT_EQ(newer.saved_raw_blocks.size(), 1u);
    EXPECT_EQ(older.replay_records[0].raw_block, -1);  // the background is no raw draw
    float a[136], b[136];
    std::memcpy(a, older.saved_raw_blocks[0].data(), sizeof a);
    std::memcpy(b, newer.saved_raw_blocks[0].data(), sizeof b);
    EXPECT_EQ(std::abs(a[8 + 3 * 4]), 30.0f);  // bone 0's translation column
    EXPECT_EQ(a[8 + 3 * 4], -b[8 + 3 * 4]);

    const uint32_t slot = p.present_slot;
    uint8_t* scratch = static_cast<uint8_t*>(s->vertex_buffer.mapped) + (96u << 20) + slot * (6u << 20);
    vkDeviceWaitIdle(s->device);
    std::memset(scratch, 0, 4096);
    ASSERT_TRUE(present_between(*s, {p.newer_frame.flip_moment, 0.5f, 0}, false));
    vkDeviceWaitIdle(s->device);
    float blended[136];
    std::memcpy(blended, scratch, sizeof blended);
    EXPECT_EQ(std::memcmp(blended, a, 32), 0);  // the layout words are the older block's
    for (int i = 8; i < 136; ++i) EXPECT_FLOAT_EQ(blended[i], a[i] + (b[i] - a[i]) * 0.5f) << i;
    EXPECT_EQ(blended[8 + 3 * 4], 0.0f);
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
