#pragma once
// The renderer's present pacing and in-between frames: the frame-rate setting in force, the
// present clock and rate governor, fast-forward, the interpolation history of recorded game
// frames with their pictures, the in-between presents and the replay of draws moved toward
// the newer frame, and the statistics reported once a second. Main thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/gpu/present_pacing.h"
#include "kit/gpu/vulkan/draw_matching.h"
#include "kit/gpu/vulkan/frame_rate_control.h"
#include "kit/gpu/vulkan/renderer_state.h"

namespace halvard::gpu {

// One recorded batch or unmerged draw, as replay draws it again.
struct ReplayRecord {
    DrawState state;
    uint32_t target_address = 0;
    uint64_t vertex_offset = 0;
    VkBuffer index_buffer = VK_NULL_HANDLE;  // none for a non-indexed draw
    uint64_t index_offset = 0;
    uint32_t element_count = 0;
    uint32_t vertex_count = 0;
    uint32_t first_summary = 0;
    uint32_t draws = 0;
    int32_t object_block = -1;
    int32_t skinned_vertex = -1;
    uint8_t raw = 0;
    int32_t raw_block = -1;
};

// One recorded game frame of the interpolation history.
struct InterpolationFrame {
    std::vector<interpolation::DrawSummary> replay_summaries;
    std::vector<int32_t> summary_records;
    std::vector<ReplayRecord> replay_records;
    std::vector<GpuVertex> skinned_vertices;
    std::vector<std::array<uint8_t, kObjectBytes>> saved_object_blocks;
    int32_t last_object_offset = -1;
    std::vector<std::array<uint8_t, kRawBytes>> saved_raw_blocks;
    int32_t last_raw_offset = -1;
    uint32_t address = 0;
    int64_t flip_moment = 0;
    uint64_t texture_stamp = 0;
    bool recorded = false;
    bool finished = false;

    // Recording stops at this many summaries or bytes of replay vectors.
    static constexpr size_t kMostSummaries = 65536;
    static constexpr size_t kMostBytes = size_t{64} << 20;
    size_t replay_bytes() const;
    void clear();
};

struct InterpolationStats {
    std::chrono::steady_clock::time_point start{};
    bool started = false;
    uint32_t frames = 0;
    uint64_t eligible = 0;
    uint64_t matched = 0;
    uint32_t continued = 0;
    float max_turn = 0;
    float max_move = 0;
    std::map<std::string, uint32_t> cuts;
    uint32_t presents = 0;
    uint32_t blended = 0;
    uint32_t skipped = 0;
    uint32_t busy = 0;
    uint32_t over_budget = 0;
    uint32_t plain_newest = 0;
    uint32_t plain_older = 0;
    uint32_t plain_cut = 0;
    uint32_t plain_textures = 0;
    uint64_t replayed_draws = 0;
    uint64_t offsets_held = 0;
    uint64_t camera_only = 0;
    uint32_t rejected = 0;
    uint32_t rejected_shared = 0;
    float kept_motion_max = 0;
    int64_t blended_ns = 0;
    int64_t plain_ns = 0;
    int64_t max_lateness_ns = 0;
    int64_t recording_ns = 0;
    double gpu_ms = 0;
    uint32_t gpu_samples = 0;
};

struct PacingState {
    using TimePoint = std::chrono::steady_clock::time_point;

    settings::FrameRate frame_rate = settings::FrameRate::fps30;
    bool interpolating = false;
    bool fast_forward = false;
    int64_t fast_forward_presented_at = 0;  // steady ns
    pacing::PresentClock present_clock = pacing::PresentClock::for_game();
    pacing::RateGovernor rate_governor = pacing::RateGovernor::for_game();
    int64_t between_present_time = 0;  // ns of budgeted in-between presents since the flip
    ResizeWait resize;
    uint32_t draws_while_interpolating = 0;

    // The interpolation history.
    bool recording_draws = false;
    InterpolationFrame recording_frame, newer_frame, older_frame;
    const DrawCall* current_call = nullptr;  // the draw being planned, for its summary
    std::array<VulkanRenderer::Impl::Target, 2> pictures{};
    uint32_t picture_index = 0;
    bool newest_picture_valid = false;
    bool older_picture_valid = false;
    std::array<VulkanRenderer::Impl::Target, 2> blend_targets{};
    uint32_t present_slot = 0;
    std::array<bool, 2> timestamps_pending{};
    std::array<uint32_t, 2> regions_read{};  // per present slot: vertex-buffer thirds its blend read
    uint32_t region_mask = 0;
    interpolation::CutThresholds cut_thresholds;
    interpolation::Matcher matcher;
    interpolation::Matcher::Result match;
    interpolation::RigidMotion match_rigid;
    InterpolationStats stats;
    double blended_ms = 0;
    double plain_ms = 0;
    uint64_t last_second_judged = 0;
    VkExtent2D between_extent{};

    // The steady clock and its sleep; tests give a clock that advances when slept on.
    std::function<TimePoint()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(TimePoint)> sleep_until;
};

// The pacing state of a renderer, made on first use.
PacingState& pacing_state(VulkanRenderer::Impl& s);

// Initialisation: frame rate and automatic stepping from the settings, vblanks per game
// frame from the game profile, the guards from the switches.
void initialize_pacing(VulkanRenderer::Impl& s);
void destroy_interpolation_targets(VulkanRenderer::Impl& s);
void reset_interpolation(VulkanRenderer::Impl& s);
bool interpolation_wanted(VulkanRenderer::Impl& s);

// The end of present after the picture is chosen: to interpolation or presented directly.
bool finish_present(VulkanRenderer::Impl& s, std::optional<std::chrono::steady_clock::time_point> target,
                    VkImage image, VkExtent2D extent, uint32_t shown_address);

// Frame start: the vertex-arena third of the new frame (and the waits for its readers).
uint32_t arena_slot_for_frame(VulkanRenderer::Impl& s);
// Draw submission: every 16th draw while interpolating lets a due in-between present out.
void poll_from_draw(VulkanRenderer::Impl& s);
// A drawn or merged draw into the recording frame.
void record_draw_for_replay(VulkanRenderer::Impl& s, const PlannedDraw& draw, const DrawState& state);

// In-between presents.
bool poll_presents(VulkanRenderer::Impl& s, PacingState::TimePoint now, bool idle, bool unbudgeted);
bool present_between(VulkanRenderer::Impl& s, const pacing::PresentClock::Present& present, bool idle);
void finish_interpolated_frame(VulkanRenderer::Impl& s, VkImage image, VkExtent2D extent, uint32_t address,
                               int64_t moment);
void submit_frame(VulkanRenderer::Impl& s);
void replay(VulkanRenderer::Impl& s, VkCommandBuffer cb, uint32_t slot, float t);
void report_interpolation(VulkanRenderer::Impl& s);
std::vector<uint32_t> read_image(VulkanRenderer::Impl& s, VkImage image, VkExtent2D extent);
void check_replay(VulkanRenderer::Impl& s);
// A copy of the target's colour image is made at `slot`; false with the reason when it cannot.
bool ensure_interpolation_target(VulkanRenderer::Impl& s, VulkanRenderer::Impl::Target& target, std::string& error);

}  // namespace halvard::gpu
