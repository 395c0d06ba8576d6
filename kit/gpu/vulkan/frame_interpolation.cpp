// In-between frames: each interpolated game frame joins a history of three records, its
// picture is copied aside, its draws are matched with the frame before, and pictures between
// the two newest frames are presented when the present clock says so: one of the two kept
// pictures, or the older frame's draws replayed with their transforms moved toward the newer.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "kit/gpu/bmp_writer.h"
#include "kit/gpu/vulkan/renderer_pacing.h"
#include "kit/host/perf.h"
#include "kit/settings/env.h"

namespace halvard::gpu {
namespace {

using interpolation::Matrix;
using TimePoint = PacingState::TimePoint;

// The three 32 MiB arena regions end at 96 MiB. Behind them each of the two present slots has 6
// MiB of its own: slot 0 from 96 to 102 MiB, slot 1 from 102 to 108 MiB.
constexpr VkDeviceSize kScratchStart = 96ull << 20;
constexpr VkDeviceSize kScratchBytes = 6ull << 20;

int64_t ns_between(TimePoint a, TimePoint b) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
}

// Works for alignments that are not powers of two, at the price of a division, so the alignment
// must not be zero. 100 aligned to 64 gives 163 / 64 * 64 = 128.
VkDeviceSize align_up(VkDeviceSize value, VkDeviceSize alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

int64_t ns_of(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// SKELDA_TRACE_INTERPOLATION: 0 unset, 1 any value, 2 "frames", 3 "presents".
int trace_mode() {
    // The variable is read at the first call and the result kept, so a later change of the
    // environment has no effect.
    static const int mode = [] {
        const char* text = env("TRACE_INTERPOLATION");
        if (text == nullptr) return 0;
        if (std::strcmp(text, "presents") == 0) return 3;
        if (std::strcmp(text, "frames") == 0) return 2;
        return 1;
    }();
    return mode;
}

double extra_ms() {
    static const double ms = parse_extra_ms(env("INTERPOLATION_EXTRA_MS"));
    return ms;
}

const char* screenshot_dir() {
    // Set but empty counts as unset: "/" + name would be a file at the root.
    static const char* dir = [] {
        const char* value = env("SCREENSHOT_DIR");
        return value != nullptr && value[0] != '\0' ? value : nullptr;
    }();
    return dir;
}

// A blend replays the older frame's draws and looks up their partners in the newer one, so both
// need recorded draws. Until a second frame has arrived the older slot holds no finished frame.
bool frames_blendable(const PacingState& p) {
    return p.older_frame.finished && p.older_frame.recorded && p.newer_frame.recorded;
}

void begin_one_time(VkCommandBuffer cb) {
    // One-time use means the commands are recorded afresh before each submission.
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &begin);
}

// The rows 2 of an eye matrix (elements 2, 6, 10, 14) into the push constants' view_z.
void set_view_z(std::array<uint8_t, kPushBytes>& push, const Matrix& eye) {
    // In a column-major matrix, row 2 lies four elements apart; its product with (x, y, z, 1) is
    // the vertex's z in eye space.
    const float row[4] = {eye[2], eye[6], eye[10], eye[14]};
    std::memcpy(push.data() + offsetof(Push, view_z), row, sizeof row);
}

// Copied as bytes because the push constants are kept as a plain byte array, in the form
// vkCmdPushConstants takes them.
void set_transform(std::array<uint8_t, kPushBytes>& push, const Matrix& transform) {
    std::memcpy(push.data() + offsetof(Push, transform), transform.data(), sizeof(float) * 16);
}

// Elements 0 and 1 of uv_transform are compared by the replay and elements 2 and 3 are the offsets
// it blends, one pair for each texture axis.
float uv_at(const std::array<uint8_t, kPushBytes>& push, int i) {
    float v[4];
    std::memcpy(v, push.data() + offsetof(Push, uv_transform), sizeof v);
    return v[i];
}

void set_uv(std::array<uint8_t, kPushBytes>& push, int i, float value) {
    std::memcpy(push.data() + offsetof(Push, uv_transform) + sizeof(float) * size_t(i), &value, sizeof value);
}

}  // namespace

// Creates the target on first use at the size of s.target_extent. An existing image is accepted
// without comparing its size, so after a change of extent the targets have to go through
// destroy_interpolation_targets before this can make them at the new size. On failure the
// half-made target is destroyed and error tells why.
bool ensure_interpolation_target(VulkanRenderer::Impl& s, VulkanRenderer::Impl::Target& target, std::string& error) {
    if (target.color_image != VK_NULL_HANDLE) return true;
    target = VulkanRenderer::Impl::Target{};
    target.width = s.target_extent.width;
    target.height = s.target_extent.height;
    if (s.create_target(target, error)) return true;
    s.destroy_target(target);
    return false;
}

void destroy_interpolation_targets(VulkanRenderer::Impl& s) {
    if (!s.pacing) return;
    PacingState& p = *s.pacing;
    for (auto& t : p.pictures) s.destroy_target(t);
    for (auto& t : p.blend_targets) s.destroy_target(t);
    // The flags must fall with the images, or the next present would take a destroyed picture for
    // a usable one.
    p.newest_picture_valid = false;
    p.older_picture_valid = false;
}

// Forgets the history, the clock and the match, so that interpolation starts again from an empty
// state. The images stay allocated and are only marked as holding nothing useful; the statistics
// and the rate governor are left as they are.
void reset_interpolation(VulkanRenderer::Impl& s) {
    PacingState& p = pacing_state(s);
    for (InterpolationFrame* f : {&p.recording_frame, &p.newer_frame, &p.older_frame}) f->clear();
    p.present_clock.reset();
    // Nothing from before the reset may count as a good match to continue from.
    p.matcher.last_good = false;
    p.match = {};
    p.match_rigid = {};
    p.interpolating = false;
    p.newest_picture_valid = false;
    p.older_picture_valid = false;
}

// Closes the frame being recorded, moves it into the history, copies its picture and matches its
// draws with the frame before. The copy is recorded into s.commands, so this has to run before
// submit_frame ends that buffer, and outside a render pass, where vkCmdCopyImage is not allowed.
// image must be in the colour attachment layout and is returned to it. moment is in microseconds.
void finish_interpolated_frame(VulkanRenderer::Impl& s, VkImage image, VkExtent2D extent, uint32_t address,
                               int64_t moment) {
    const perf::SplitTimer timer(perf::Split::interp);
    PacingState& p = pacing_state(s);
    InterpolationFrame& recording = p.recording_frame;
    recording.recorded = recording.recorded && p.recording_draws;
    // Eligibility depends on the address being shown, which is known only now, and it has to be
    // settled before the matcher reads these summaries below.
    interpolation::mark_eligible(recording.replay_summaries, address, p.cut_thresholds.include_flat);
    recording.address = address;
    recording.flip_moment = moment;
    recording.finished = true;

    // The order of the two swaps matters. With A older, B newer and C recording, the first gives B
    // older and A newer, the second C newer and A recording. The other way round, C would end up
    // as the older frame.
    std::swap(p.older_frame, p.newer_frame);     // older <- newer
    std::swap(p.newer_frame, p.recording_frame);  // newer <- recording
    p.recording_frame.clear();                    // the old older, emptied
    // Taking the three slots in turn keeps the next frame's vertices away from those of the two
    // frames in the history, which a replay still reads: after slot 2 comes slot 0.
    s.next_arena_slot = (s.current_arena_slot + 1) % 3;

    // The picture not in use as the newest is overwritten. picture_index is switched only after
    // the target is known to exist, so a failure leaves it where it was.
    VulkanRenderer::Impl::Target& copy = p.pictures[p.picture_index ^ 1];
    std::string error;
    if (!ensure_interpolation_target(s, copy, error)) {
        std::cout << "[render] frame interpolation has no room for its pictures: " << error << '\n';
        s.destroy_target(copy);
        p.newest_picture_valid = false;
        p.older_picture_valid = false;
        return;
    }
    p.picture_index ^= 1;
    // After the switch the former newest picture is the older one, and so it takes over that
    // picture's validity.
    p.older_picture_valid = p.newest_picture_valid;
    // The barrier below names the colour attachment layout as the old one, so a picture made just
    // now has to be brought into it first.
    s.initialize_layouts(s.commands, copy);
    const VkCommandBuffer cb = s.commands;
    s.barrier(cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
              VK_IMAGE_ASPECT_COLOR_BIT);
    s.barrier(cb, copy.color_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
              VK_IMAGE_ASPECT_COLOR_BIT);
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // An image copy does not scale and must stay inside both images, so the smaller width and
    // height are taken: 1920 x 1080 into 1440 x 816 copies 1440 x 816 pixels.
    region.extent = {std::min(extent.width, copy.width), std::min(extent.height, copy.height), 1};
    vkCmdCopyImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, copy.color_image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    s.barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
              VK_IMAGE_ASPECT_COLOR_BIT);
    s.barrier(cb, copy.color_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
              VK_IMAGE_ASPECT_COLOR_BIT);
    perf::count_target_copy();
    p.newest_picture_valid = true;
    p.between_extent = {copy.width, copy.height};

    // Matching needs the draws of both frames. The rigid camera motion is worked out once here,
    // for the replays between these two frames to share.
    if (p.older_frame.finished && p.older_frame.recorded && p.newer_frame.recorded) {
        p.match = p.matcher.match(p.older_frame.replay_summaries, p.newer_frame.replay_summaries, p.cut_thresholds);
        p.match_rigid = p.match.camera_estimated ? interpolation::rigid_motion(p.match.camera_motion)
                                                 : interpolation::RigidMotion{};
    } else {
        // Any verdict text stops blending, because present_between tests the pointer and not the
        // words. The very first frame therefore gets one too, and no stale match can be replayed.
        p.matcher.last_good = false;
        p.match = {};
        p.match.verdict = p.older_frame.finished ? "not recorded" : "no frame before";
        p.match_rigid = {};
    }

    // Counts add up and extremes keep their largest value until report_interpolation starts a new
    // interval.
    InterpolationStats& st = p.stats;
    const auto& m = p.match;
    ++st.frames;
    st.eligible += m.eligible_newer;
    st.matched += m.matched;
    if (m.continued) ++st.continued;
    st.rejected += m.rejected;
    st.rejected_shared += m.rejected_shared;
    st.kept_motion_max = std::max(st.kept_motion_max, m.kept_motion_max);
    if (m.camera_estimated) {
        st.max_turn = std::max(st.max_turn, m.camera_turn);
        st.max_move = std::max(st.max_move, m.camera_move);
    }
    if (m.verdict != nullptr) ++st.cuts[m.verdict];

    const int mode = trace_mode();
    if (mode == 0) return;
    if (mode >= 2) {
        // Moments are in microseconds, so dividing by 1000 gives milliseconds. Without a frame
        // before, there is no distance to print and it stays 0.
        const double since = p.older_frame.finished ? double(moment - p.older_frame.flip_moment) / 1000.0 : 0.0;
        std::printf("[interp] flip %llu at moment %lld us (%+.1f ms after the one before), %.1f ms after it\n",
                    (unsigned long long)s.frames_presented, (long long)moment, since,
                    double(ns_of(p.now()) / 1000 - moment) / 1000.0);
    }
    // In mode 1 a frame is worth a line only when something stands out: a cut while there were
    // draws to match, or at least 50 rejected pairs. The modes above it print each frame.
    if (mode >= 2 || (m.verdict != nullptr && m.eligible_newer != 0) || m.rejected >= 50) {
        std::printf("[interp] frame %llu: eligible %u/%u matched %u camera %.2f deg %.2f units, rejected %u (%u shared, "
                    "up to %.0f units, kept up to %.0f)%s%s%s\n",
                    (unsigned long long)s.frames_presented, m.eligible_older, m.eligible_newer, m.matched,
                    m.camera_turn, m.camera_move, m.rejected, m.rejected_shared, m.rejected_motion_max,
                    m.kept_motion_max, m.continued ? " (continued)" : "", m.verdict != nullptr ? " cut: " : "",
                    m.verdict != nullptr ? m.verdict : "");
        std::fflush(stdout);
    }
}

// Ends and submits the frame's commands. The order is fixed: batched draws must be written out
// while their pass can still take them, the pass must be closed before the command buffer ends,
// and the closing timestamp belongs after the last draw.
void submit_frame(VulkanRenderer::Impl& s) {
    const perf::SplitTimer timer(perf::Split::present);
    s.flush_batch();
    if (s.pass_open) s.end_pass();
    if (s.query_open && s.timestamp_pool != VK_NULL_HANDLE) {
        // Each frame slot has 32 queries and uses them in pairs, this being the second of a pair.
        // Slot 1 with next_query 4 writes query 32 + 4 + 1 = 37, and next_query then moves on to
        // 6.
        vkCmdWriteTimestamp(s.commands, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, s.timestamp_pool,
                            32 * s.frame_slot + s.next_query + 1);
        s.next_query += 2;
        s.query_open = false;
    }
    s.frames[s.frame_slot].query_count = s.next_query;
    vkEndCommandBuffer(s.commands);
    VkCommandBuffer batch[2];
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    // frame_batch fills the array and returns how many command buffers go into this one
    // submission; the array must live until queue_submit has read it.
    submit.commandBufferCount = s.frame_batch(s.commands, batch);
    submit.pCommandBuffers = batch;
    // Only the submit call itself is timed, since a driver may block inside it.
    const auto start = std::chrono::steady_clock::now();
    s.queue_submit(submit, s.current_fence, "a frame's submit");
    perf::add_wait_time(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start),
        perf::Stall::submit);
    s.frame_open = false;
}

// Shows one picture for a moment between the two newest frames: waits for a present slot, acquires
// a swapchain image, picks or blends a picture and submits it. Returns false when there was no
// swapchain or no image in time, and nothing is shown then. idle tells whether the time spent is
// added to the render time.
bool present_between(VulkanRenderer::Impl& s, const pacing::PresentClock::Present& present, bool idle) {
    const perf::SplitTimer timer(perf::Split::present);
    PacingState& p = pacing_state(s);
    InterpolationStats& st = p.stats;
    const TimePoint start = p.now();
    st.skipped += present.skipped;
    // The moment and the delay are microseconds and the clock reading nanoseconds. A present due
    // at 5000 us with a delay of 2000 us and started at 7500 us is 500000 ns late; an early one
    // counts as 0 below.
    const int64_t lateness = ns_of(start) - (present.moment + p.present_clock.delay_us()) * 1000;
    st.max_lateness_ns = std::max(st.max_lateness_ns, std::max<int64_t>(lateness, 0));

    // The two slots alternate, and each has its own fence, command buffer, semaphore, timestamps,
    // blend target and scratch area. The wait below makes sure the GPU is done with this slot's
    // last use before any of them is written again.
    const uint32_t h = p.present_slot;
    p.present_slot ^= 1;
    {
        const auto wait_start = std::chrono::steady_clock::now();
        s.wait_fence(s.present_fences[h], "the wait for a present slot");
        perf::add_wait_time(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - wait_start),
            perf::Stall::fence);
    }
    if (p.timestamps_pending[h] && s.present_timestamp_pool != VK_NULL_HANDLE) {
        // With availability asked for, each query returns two numbers: its value, then a nonzero
        // number once it is ready. The times are therefore values[0] and values[2], and no waiting
        // is requested.
        uint64_t values[4] = {};
        if (vkGetQueryPoolResults(s.device, s.present_timestamp_pool, 2 * h, 2, sizeof values, values,
                                  2 * sizeof(uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT) ==
                VK_SUCCESS &&
            values[1] != 0 && values[3] != 0) {
            // The mask drops the bits the queue does not count and keeps the difference right
            // across one wrap of the counter. With a period of 1 ns, 2000000 ticks are 2 ms.
            const double ms = double((values[2] - values[0]) & s.timestamp_mask) * s.timestamp_period / 1e6;
            st.gpu_ms += ms;
            ++st.gpu_samples;
            perf::add_gpu_time(ms);
        }
        p.timestamps_pending[h] = false;
    }

    // A suboptimal swapchain can still be shown, so its replacement was put off from the present
    // that noticed it to this one.
    if (s.swapchain_suboptimal && s.swapchain != VK_NULL_HANDLE) s.swapchain_stale = true;
    s.swapchain_suboptimal = false;
    if (s.swapchain_stale || s.swapchain == VK_NULL_HANDLE) s.recreate_swapchain();
    if (s.swapchain == VK_NULL_HANDLE) return false;

    uint32_t index = 0;
    VkResult acquired = VK_ERROR_UNKNOWN;
    {
        const auto acquire_start = std::chrono::steady_clock::now();
        // The timeout is in nanoseconds, so this waits 3 ms at most. A display that holds on to
        // its images costs this one present and does not stall the caller.
        acquired = vkAcquireNextImageKHR(s.device, s.swapchain, 3'000'000, s.acquire_semaphores[2 + h], VK_NULL_HANDLE,
                                         &index);
        perf::add_wait_time(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - acquire_start),
            perf::Stall::acquire);
    }
    if (acquired == VK_SUBOPTIMAL_KHR) s.swapchain_suboptimal = true;
    // A timeout ends here as well and leaves the swapchain alone; only an out-of-date one is
    // marked for replacement.
    if (acquired != VK_SUCCESS && acquired != VK_SUBOPTIMAL_KHR) {
        if (acquired == VK_ERROR_OUT_OF_DATE_KHR) s.swapchain_stale = true;
        ++st.busy;
        if (idle) perf::add_render_time(std::chrono::nanoseconds(ns_between(start, p.now())));
        return false;
    }
    s.acquired_image = index;
    s.image_held = true;
    // Reset only now that a submission will follow. Had it been reset before one of the early
    // returns, nothing would signal it and the next wait on this slot would not end.
    vkResetFences(s.device, 1, &s.present_fences[h]);
    // A kept picture reads nothing from the arenas, so the mask stays 0 unless a replay fills it
    // in.
    p.regions_read[h] = 0;
    const VkCommandBuffer cb = s.present_commands[h];
    vkResetCommandBuffer(cb, 0);
    begin_one_time(cb);

    BlendReadiness ready;
    ready.older_picture = p.older_picture_valid;
    ready.verdict = p.match.verdict != nullptr;
    ready.frames_recorded = frames_blendable(p);
    // No texture the older frame's draws used has been evicted since it began recording.
    ready.textures_kept = p.older_frame.texture_stamp >= s.evicted_stamp;
    PictureChoice choice = choose_between_picture(present.t, ready);
    // When the choice is a blend this points at the older picture, which is then the fallback
    // should the blend target turn out not to exist.
    const VulkanRenderer::Impl::Target* shown = &p.pictures[choice.picture == BetweenPicture::newest
                                                                ? p.picture_index
                                                                : p.picture_index ^ 1];
    switch (choice.plain) {
    case PlainKind::newest: ++st.plain_newest; break;
    case PlainKind::older: ++st.plain_older; break;
    case PlainKind::cut: ++st.plain_cut; break;
    case PlainKind::textures_dropped: ++st.plain_textures; break;
    case PlainKind::none: break;
    }
    if (choice.picture == BetweenPicture::blend) {
        VulkanRenderer::Impl::Target& blend = p.blend_targets[h];
        std::string error;
        if (!ensure_interpolation_target(s, blend, error)) {
            if (!error.empty()) std::cout << "[render] frame interpolation has no room to blend: " << error << '\n';
            s.destroy_target(blend);
            // From here on the present counts as a plain one. It got no reason in the switch
            // above, so the report lists it under the other plain presents.
            choice.picture = BetweenPicture::older;
        } else {
            const bool timed = s.present_timestamp_pool != VK_NULL_HANDLE;
            if (timed) {
                // Queries must be reset before they are written again, and the reset is not
                // allowed inside a render pass, so it comes before the replay.
                vkCmdResetQueryPool(cb, s.present_timestamp_pool, 2 * h, 2);
                vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, s.present_timestamp_pool, 2 * h);
            }
            const auto replay_start = std::chrono::steady_clock::now();
            replay(s, cb, h, present.t);
            // The replay has just collected the arena regions its draws come from; they are noted
            // for this slot, whose commands read them until its fence is signalled.
            p.regions_read[h] = p.region_mask;
            st.recording_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - replay_start)
                                   .count();
            if (timed) {
                vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, s.present_timestamp_pool, 2 * h + 1);
                p.timestamps_pending[h] = true;
            }
            shown = &blend;
        }
    }
    // The game frame's interface goes over each of its in-between pictures; whatever the
    // interface handed over for the next game frame meanwhile stays for that frame.
    ImDrawData* const next_ui = s.ui_draw_data;
    s.ui_draw_data = s.between_ui_draw_data;
    s.submit_and_present(cb, s.present_fences[h], shown->color_image, {shown->width, shown->height}, true, false);
    // Put back at once, so the coming game frame still finds the interface drawing made for it.
    s.ui_draw_data = next_ui;

    const bool blended = choice.picture == BetweenPicture::blend;
    if (blended && extra_ms() > 0) {
        // Makes a blended present take longer on purpose. The clock is checked again after each
        // sleep because a sleep may end early, and without a sleep function the loop simply spins.
        // took is measured afterwards and so contains the added time.
        const TimePoint until = p.now() + std::chrono::microseconds(int64_t(extra_ms() * 1000));
        while (p.now() < until) {
            if (p.sleep_until) p.sleep_until(until);
        }
    }
    const int64_t took = ns_between(start, p.now());
    if (trace_mode() == 3) {
        std::printf("[interp] present at moment %+.1f ms, t %.3f, %s, late %.1f ms, skipped %u, %.2f ms\n",
                    double(present.moment - p.newer_frame.flip_moment) / 1000.0, present.t,
                    blended ? "blended" : choice.picture == BetweenPicture::newest ? "newer" : "older",
                    double(lateness) / 1e6, present.skipped, double(took) / 1e6);
    }
    ++st.presents;
    if (blended) {
        ++st.blended;
        st.blended_ns += took;
    } else {
        st.plain_ns += took;
    }
    if (idle) perf::add_render_time(std::chrono::nanoseconds(took));
    perf::count_present();
    return true;
}

// Draws the older frame again into slot h's blend target with its draws moved the fraction t
// toward the newer frame. Each record starts from its saved state; a matched draw gets blended
// matrices, bones, vertices and texture offsets, an unmatched one may follow the camera alone, and
// the rest stay as they were. At t = 0 nothing is moved, which check_replay relies on. Blended
// data is written to the slot's scratch area, so the slot's earlier GPU work must be finished. It
// begins its own render pass and must be called outside one.
void replay(VulkanRenderer::Impl& s, VkCommandBuffer cb, uint32_t h, float t) {
    const perf::SplitTimer timer(perf::Split::replay);
    PacingState& p = pacing_state(s);
    const InterpolationFrame& older = p.older_frame;
    const InterpolationFrame& newer = p.newer_frame;
    VulkanRenderer::Impl::Target& target = p.blend_targets[h];
    s.mark_breadcrumb(cb, "blended present, " + std::to_string(older.replay_records.size()) + " draw calls");
    s.initialize_layouts(cb, target);
    VkRenderPassBeginInfo begin{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = s.render_pass;
    begin.framebuffer = target.framebuffer;
    begin.renderArea = {{0, 0}, {target.width, target.height}};
    vkCmdBeginRenderPass(cb, &begin, VK_SUBPASS_CONTENTS_INLINE);
    perf::count_render_pass();
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline_layout, 2, 1, &target.input_set, 0, nullptr);
    VkClearAttachment clears[2]{};
    clears[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    clears[0].colorAttachment = 0;
    clears[1].aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    // Naming the stencil aspect is allowed only when the attachment has one.
    if (s.stencil_buffer) clears[1].aspectMask |= VK_IMAGE_ASPECT_STENCIL_BIT;
    clears[1].clearValue.depthStencil = {0.0f, 0};
    const VkClearRect rect{{{0, 0}, {target.width, target.height}}, 0, 1};
    vkCmdClearAttachments(cb, 2, clears, 1, &rect);

    static const bool flipbook_guard = !env_set("INTERPOLATION_NO_FLIPBOOK_GUARD");
    static const bool motion_guard = !env_set("INTERPOLATION_NO_MOTION_GUARD");
    const float offset_limit = flipbook_guard ? 0.1f : 0.5f;
    p.region_mask = 0;

    uint64_t replayed = 0, held = 0, camera_only = 0;
    // bound mirrors what the command buffer was last given, so that only changes are recorded. A
    // new command buffer inherits no state, hence the first draw sets everything.
    bool bound_valid = false;
    DrawState bound{};
    // Results reused while consecutive draws carry the same matrices.
    const interpolation::DrawSummary* last_o = nullptr;
    const interpolation::DrawSummary* last_n = nullptr;
    Matrix last_transform{}, last_eye{}, last_world{};
    // The last Object block copy written: the saved block and the world matrix it carries.
    int32_t last_object = -1;
    Matrix last_object_world{};
    uint32_t last_object_at = 0;
    const auto& matches = p.match.matches;
    const Matrix camera_at_t = interpolation::rigid_at(p.match_rigid, t);
    // The blend's own data goes to this slot's scratch area; what does not fit is not blended.
    VkDeviceSize scratch = kScratchStart + VkDeviceSize{h} * kScratchBytes;
    // A reported alignment of 0 would divide by zero in align_up.
    const VkDeviceSize uniform_align = s.uniform_alignment == 0 ? 16 : s.uniform_alignment;
    // Taken before scratch starts to move forward, so it stays the fixed end of this slot's area.
    const VkDeviceSize scratch_end = scratch + kScratchBytes;
    for (const ReplayRecord& record : older.replay_records) {
        // Draws into other targets are not repeated; textures made from them are used as they are.
        if (record.target_address != older.address) continue;
        // Shifting by 25 divides by 32 MiB and gives the arena region: an offset of 70 MiB is in
        // region 2 and sets bit 2.
        if (record.vertex_offset < kScratchStart) p.region_mask |= 1u << (record.vertex_offset >> 25);
        DrawState state = record.state;
        VkDeviceSize vertex_offset = record.vertex_offset;
        int32_t match = -1;
        uint32_t summary = record.first_summary;
        // One record can stand for several merged draws, and the first of them with a partner
        // decides for the whole record. With first_summary 10, three draws and matches -1, 7, 8
        // from there, match becomes 7 and summary 11. Without a partner, summary stays at the
        // first draw.
        for (uint32_t i = 0; i < record.draws && record.first_summary + i < matches.size(); ++i) {
            if (matches[record.first_summary + i] >= 0) {
                match = matches[record.first_summary + i];
                summary = record.first_summary + i;
                break;
            }
        }
        if (t > 0 && summary < older.replay_summaries.size()) {
            const interpolation::DrawSummary& o = older.replay_summaries[summary];
            if (match >= 0 && size_t(match) < newer.replay_summaries.size()) {
                const interpolation::DrawSummary& n = newer.replay_summaries[size_t(match)];
                // Draws in a row often share their matrices, and the blended ones are then used
                // again. last_n is set together with last_o, so testing one pointer covers both.
                if (last_o == nullptr || last_o->clip != o.clip || last_o->world != o.world || last_o->view != o.view ||
                    last_n->clip != n.clip || last_n->world != n.world || last_n->view != n.view) {
                    const Matrix clip = interpolation::blend_linear(o.clip, n.clip, t);
                    last_world = interpolation::blend_affine(o.world, n.world, t);
                    // blend_eye, with the camera's screw motion at t worked out once a replay.
                    const Matrix a = interpolation::multiply(o.view, o.world);
                    const Matrix b = interpolation::multiply(n.view, n.world);
                    // Equal matrices skip the blend, so something that stands still in the view
                    // gets no rounding error from going through the camera motion and back.
                    if (a == b) {
                        last_eye = a;
                    } else if (!p.match_rigid.valid) {
                        last_eye = interpolation::blend_affine(a, b, t);
                    } else {
                        // The camera's whole motion is first taken out of the newer matrix,
                        // leaving only what the object did by itself for the affine blend. The
                        // camera's part at t is then put back in front, so a turning camera moves
                        // along its arc and not straight across it.
                        last_eye = interpolation::multiply(
                            camera_at_t,
                            interpolation::blend_affine(a, interpolation::multiply(p.match_rigid.inverse, b), t));
                    }
                    last_transform = interpolation::multiply(clip, last_eye);
                    last_o = &o;
                    last_n = &n;
                }
                set_transform(state.push, last_transform);
                set_view_z(state.push, last_eye);
                // The summaries lead to the newer frame's draw record; -1 means there is none, and
                // then only the matrices are blended.
                const int32_t newer_record = size_t(match) < newer.summary_records.size()
                                                 ? newer.summary_records[size_t(match)]
                                                 : -1;
                // The Object block with the blended world matrix, so lighting and mapping follow it.
                if (record.object_block >= 0 && size_t(record.object_block) < older.saved_object_blocks.size()) {
                    const auto& block = older.saved_object_blocks[size_t(record.object_block)];
                    // The block begins with its world matrix. When the blend did not change it,
                    // the saved block still fits and no scratch space is spent.
                    if (std::memcmp(block.data(), last_world.data(), sizeof(float) * 16) != 0) {
                        if (last_object != record.object_block || last_object_world != last_world) {
                            const VkDeviceSize at = align_up(scratch, uniform_align);
                            // When the area is full the copy is skipped and the draw keeps the
                            // older frame's block: its lighting lags a little, but nothing is
                            // written into the other slot's area.
                            if (at + kObjectBytes <= scratch_end) {
                                uint8_t* out = static_cast<uint8_t*>(s.vertex_buffer.mapped) + at;
                                std::memcpy(out, block.data(), kObjectBytes);
                                std::memcpy(out, last_world.data(), sizeof(float) * 16);
                                scratch = at + kObjectBytes;
                                last_object = record.object_block;
                                last_object_world = last_world;
                                last_object_at = uint32_t(at);
                            }
                        }
                        // True after a fresh copy as well as for one used again, and false when
                        // the copy did not fit, so the offset cannot point at another draw's
                        // block.
                        if (last_object == record.object_block && last_object_world == last_world)
                            state.offsets[1] = last_object_at;
                    }
                }
                if (newer_record >= 0 && size_t(newer_record) < newer.replay_records.size()) {
                    const ReplayRecord& r = newer.replay_records[size_t(newer_record)];
                    // Bone matrices of skinned raw draws of the same layout, blended by t.
                    if (record.raw_block >= 0 && r.raw_block >= 0 && record.vertex_count == r.vertex_count &&
                        size_t(record.raw_block) < older.saved_raw_blocks.size() &&
                        size_t(r.raw_block) < newer.saved_raw_blocks.size()) {
                        const auto& a = older.saved_raw_blocks[size_t(record.raw_block)];
                        const auto& b = newer.saved_raw_blocks[size_t(r.raw_block)];
                        const VkDeviceSize at = align_up(scratch, uniform_align);
                        // The first 16 bytes have to agree, or the two blocks describe different
                        // layouts and their numbers must not be mixed.
                        if (std::memcmp(a.data(), b.data(), 16) == 0 && at + kRawBytes <= scratch_end) {
                            uint8_t* out = static_cast<uint8_t*>(s.vertex_buffer.mapped) + at;
                            // The first 32 bytes are taken over unblended from the older frame;
                            // what follows is treated as floats. For 2 and 6 at t = 0.25 the blend
                            // is 2 + 4 * 0.25 = 3.
                            std::memcpy(out, a.data(), 32);
                            for (size_t i = 32; i < kRawBytes; i += sizeof(float)) {
                                float x, y;
                                std::memcpy(&x, a.data() + i, sizeof x);
                                std::memcpy(&y, b.data() + i, sizeof y);
                                const float blended = x + (y - x) * t;
                                std::memcpy(out + i, &blended, sizeof blended);
                            }
                            state.offsets[2] = uint32_t(at);
                            scratch = at + kRawBytes;
                        }
                    }
                    // Skinned vertices of both frames: the blend's own, in the scratch area.
                    if (record.skinned_vertex >= 0 && r.skinned_vertex >= 0 && record.vertex_count == r.vertex_count &&
                        size_t(record.skinned_vertex) + record.vertex_count <= older.skinned_vertices.size() &&
                        size_t(r.skinned_vertex) + r.vertex_count <= newer.skinned_vertices.size()) {
                        const VkDeviceSize bytes = VkDeviceSize{record.vertex_count} * sizeof(GpuVertex);
                        const VkDeviceSize at = (scratch + 15) / 16 * 16;
                        if (at + bytes <= scratch_end) {
                            auto* out = reinterpret_cast<GpuVertex*>(static_cast<uint8_t*>(s.vertex_buffer.mapped) + at);
                            const GpuVertex* a = &older.skinned_vertices[size_t(record.skinned_vertex)];
                            const GpuVertex* b = &newer.skinned_vertices[size_t(r.skinned_vertex)];
                            for (uint32_t v = 0; v < record.vertex_count; ++v) {
                                // Starting from the older vertex keeps its w, texture coordinates
                                // and colour; position and normal alone are moved.
                                GpuVertex blended = a[v];
                                blended.x += (b[v].x - a[v].x) * t;
                                blended.y += (b[v].y - a[v].y) * t;
                                blended.z += (b[v].z - a[v].z) * t;
                                blended.nx += (b[v].nx - a[v].nx) * t;
                                blended.ny += (b[v].ny - a[v].ny) * t;
                                blended.nz += (b[v].nz - a[v].nz) * t;
                                out[v] = blended;
                            }
                            // Only the vertices move to the scratch area. The index list is still
                            // the older frame's and fits, since order and count are unchanged.
                            vertex_offset = at;
                            scratch = at + bytes;
                        }
                    }
                    for (int axis = 0; axis < 2; ++axis) {
                        const float a = uv_at(state.push, 2 + axis), b = uv_at(r.state.push, 2 + axis);
                        // An offset is blended only while the matching element 0 or 1 is the same
                        // in both frames. If that differs, the texture is mapped in another way
                        // and a value in between would mean nothing.
                        if (a != b && uv_at(state.push, axis) == uv_at(r.state.push, axis)) {
                            const float blended = interpolation::blend_offset(a, b, t, offset_limit);
                            // The two offsets are known to differ, so getting a back means
                            // blend_offset chose to hold the older one.
                            if (blended == a) ++held;
                            set_uv(state.push, 2 + axis, blended);
                        }
                    }
                }
            } else if (motion_guard && p.match_rigid.valid && o.eligible) {
                const Matrix eye = interpolation::multiply(camera_at_t, interpolation::multiply(o.view, o.world));
                set_transform(state.push, interpolation::multiply(o.clip, eye));
                set_view_z(state.push, eye);
                ++camera_only;
            }
        }
        // Skipped before bound is updated, so bound still tells what the command buffer really
        // holds.
        if (state.pipeline == VK_NULL_HANDLE) continue;
        if (!bound_valid || std::memcmp(state.viewport.data(), bound.viewport.data(), sizeof state.viewport) != 0) {
            const VkViewport v{state.viewport[0], state.viewport[1], state.viewport[2],
                               state.viewport[3], state.viewport[4], state.viewport[5]};
            vkCmdSetViewport(cb, 0, 1, &v);
        }
        if (!bound_valid || state.blend_constants != bound.blend_constants)
            vkCmdSetBlendConstants(cb, state.blend_constants.data());
        if (!bound_valid || std::memcmp(&state.scissor, &bound.scissor, sizeof state.scissor) != 0)
            vkCmdSetScissor(cb, 0, 1, &state.scissor);
        if (!bound_valid || state.pipeline != bound.pipeline)
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, state.pipeline);
        // A null set cannot be bound, so the one before stays in place. bound then remembers the
        // null, which makes the next real set differ and be bound.
        if ((!bound_valid || state.texture_set != bound.texture_set) && state.texture_set != VK_NULL_HANDLE)
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline_layout, 0, 1, &state.texture_set, 0,
                                    nullptr);
        // Set 1 has three dynamic offsets, and changing one means binding the set again with all
        // three; the Object block is the second and the raw block the third.
        if (!bound_valid || state.offsets != bound.offsets)
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline_layout, 1, 1, &s.buffer_set, 3,
                                    state.offsets.data());
        if (!bound_valid || state.push != bound.push)
            vkCmdPushConstants(cb, s.pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                               kPushBytes, state.push.data());
        bound = state;
        bound_valid = true;
        // Bound for each draw, because the vertex offset is not part of the state compared above.
        vkCmdBindVertexBuffers(cb, 0, 1, &s.vertex_buffer.buffer, &vertex_offset);
        if (record.index_buffer != VK_NULL_HANDLE) {
            vkCmdBindIndexBuffer(cb, record.index_buffer, record.index_offset, VK_INDEX_TYPE_UINT16);
            // The last argument is the first instance. For raw draws it carries the byte offset of
            // the vertices to the vertex program, while other draws leave it at 0.
            vkCmdDrawIndexed(cb, record.element_count, 1, 0, 0, record.raw ? uint32_t(record.vertex_offset) : 0);
        } else {
            vkCmdDraw(cb, record.element_count, 1, 0, 0);
        }
        ++replayed;
    }
    vkCmdEndRenderPass(cb);
    p.stats.replayed_draws += replayed;
    p.stats.offsets_held += held;
    p.stats.camera_only += camera_only;
}

// Sums up about one second of presents, prints it when tracing, and lets the governor judge the
// rate. The first call only starts the interval, and calls within the same second return early.
void report_interpolation(VulkanRenderer::Impl& s) {
    PacingState& p = pacing_state(s);
    InterpolationStats& st = p.stats;
    const TimePoint now = p.now();
    if (!st.started) {
        st.started = true;
        st.start = now;
        return;
    }
    if (now - st.start < std::chrono::seconds(1)) return;
    // Both averages are kept when the interval had no present of that kind, so the governor still
    // has the last measured cost to work with.
    if (st.blended > 0) p.blended_ms = double(st.blended_ns) / 1e6 / st.blended;
    if (st.presents > st.blended) p.plain_ms = double(st.plain_ns) / 1e6 / (st.presents - st.blended);
    if (trace_mode() != 0) {
        std::string cuts;
        for (const auto& [text, count] : st.cuts) {
            if (!cuts.empty()) cuts += ", ";
            cuts += text + " " + std::to_string(count);
        }
        if (cuts.empty()) cuts = "none";
        // At least 1, since it is the divisor of the averages per blend.
        const double blended = std::max<uint32_t>(st.blended, 1);
        const uint32_t plain = st.presents - st.blended;
        // Plain presents whose reason was counted. What is left of plain after these is printed as
        // other, and held at 0 or more.
        const int64_t named = int64_t(st.plain_newest) + st.plain_older + st.plain_cut + st.plain_textures;
        std::printf("[interp] %.0f of %.0f fps, %u frames: matched %.1f%% of %.0f draws per frame; camera up to %.2f deg "
                    "%.2f units, %u continued; cuts %s; presents %u, %u blended (%.2f ms each, %.2f recording %.0f "
                    "draw calls, gpu %.2f ms), %u plain (%.2f ms each), %u skipped, late up to %.1f ms; delay %.1f ms "
                    "(code %.1f ms)\n",
                    p.rate_governor.rate(), p.rate_governor.requested, st.frames,
                    st.eligible > 0 ? double(st.matched) * 100.0 / double(st.eligible) : 0.0,
                    double(st.eligible) / std::max<uint32_t>(st.frames, 1), st.max_turn, st.max_move, st.continued,
                    cuts.c_str(), st.presents, st.blended, p.blended_ms, double(st.recording_ns) / 1e6 / blended,
                    double(st.replayed_draws) / blended, st.gpu_samples > 0 ? st.gpu_ms / st.gpu_samples : 0.0, plain,
                    p.plain_ms, st.skipped, double(st.max_lateness_ns) / 1e6,
                    double(p.present_clock.delay_us()) / 1000.0, double(p.present_clock.extra_delay_us) / 1000.0);
        std::printf("[interp] plain: %u at the newest frame, %u at the older, %u not blended (cut), %u textures "
                    "dropped, %u other; not made: %u display busy, %u over budget\n",
                    st.plain_newest, st.plain_older, st.plain_cut, st.plain_textures,
                    uint32_t(std::max<int64_t>(int64_t(plain) - named, 0)), st.busy, st.over_budget);
        std::printf("[interp] guards: %u pairs moved too far on their own (%u with the same mesh drawn more than "
                    "once), own motion kept up to %.1f units; %.0f draw calls a blend followed the camera only; %.0f "
                    "texture offsets a blend held (flipbook steps)\n",
                    st.rejected, st.rejected_shared, st.kept_motion_max, double(st.camera_only) / blended,
                    double(st.offsets_held) / blended);
        std::fflush(stdout);
    }
    const perf::SecondFigures& second = perf::last_second();
    // A finished second is judged once: its number is remembered, so a later call that finds the
    // same figures does not change the rate twice for them.
    if (second.valid && second.seconds != p.last_second_judged) {
        p.last_second_judged = second.seconds;
        pacing::Second judged;
        judged.speed = second.speed;
        judged.spare_ms = second.pacing_ms;
        judged.blended_ms = p.blended_ms;
        judged.plain_ms = p.plain_ms;
        // Time spent on presents for each game frame, not for each present: 60 ms of presents over
        // 30 frames make 2 ms.
        judged.present_ms = (double(st.blended_ns) + double(st.plain_ns)) / 1e6 / std::max<uint32_t>(st.frames, 1);
        judged.presents = st.presents;
        judged.skipped = st.skipped + st.over_budget;
        judged.busy = st.busy;
        const double before = p.rate_governor.rate();
        if (p.rate_governor.update(judged)) {
            std::printf("[interp] frame rate %.0f -> %.0f: %s (speed %.0f%%, spare %.1f ms a frame, %.2f ms a blended "
                        "present)\n",
                        before, p.rate_governor.rate(), p.rate_governor.reason.c_str(), judged.speed * 100.0,
                        judged.spare_ms, p.blended_ms);
            std::fflush(stdout);
        }
        perf::set_frame_rate_info(p.rate_governor.rate(), p.rate_governor.requested);
    }
    // The sums start from zero, but started has to be set again; otherwise the next call would
    // only begin a new interval and lose what was counted in between.
    st = InterpolationStats{};
    st.started = true;
    st.start = now;
}

// Reads an image back as 4-byte pixels, row by row without gaps. It expects the colour attachment
// layout and leaves the image in it. An empty result means the buffer could not be made, which
// callers have to allow for.
std::vector<uint32_t> read_image(VulkanRenderer::Impl& s, VkImage image, VkExtent2D extent) {
    std::vector<uint32_t> pixels;
    MappedBuffer buffer;
    std::string error;
    if (!s.create_mapped_buffer(VkDeviceSize{extent.width} * extent.height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT, buffer,
                                error))
        return pixels;
    s.run_commands([&](VkCommandBuffer cb) {
        s.barrier(cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_ASPECT_COLOR_BIT);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {extent.width, extent.height, 1};
        vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &copy);
        s.barrier(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                  VK_IMAGE_ASPECT_COLOR_BIT);
    });
    pixels.resize(size_t{extent.width} * extent.height);
    // The buffer is read directly after run_commands, which therefore must not return before the
    // GPU has finished the copy.
    std::memcpy(pixels.data(), buffer.mapped, pixels.size() * 4);
    s.destroy_mapped_buffer(buffer);
    return pixels;
}

// Draws the older frame again at t = 0 and counts the pixels that differ from its kept picture;
// this shows whether the records hold enough to repeat the frame. It needs the same conditions as
// a blend and does nothing without them.
void check_replay(VulkanRenderer::Impl& s) {
    PacingState& p = pacing_state(s);
    if (!frames_blendable(p) || !p.older_picture_valid || p.match.verdict != nullptr) return;
    VulkanRenderer::Impl::Target& blend = p.blend_targets[0];
    std::string error;
    if (!ensure_interpolation_target(s, blend, error)) return;
    // The check borrows blend target 0 and its scratch area, which a present may still be using.
    vkDeviceWaitIdle(s.device);
    const VulkanRenderer::Impl::Target& older = p.pictures[p.picture_index ^ 1];
    const VulkanRenderer::Impl::Target& newest = p.pictures[p.picture_index];
    const VkExtent2D extent{older.width, older.height};
    const std::vector<uint32_t> before = read_image(s, older.color_image, extent);
    // Each call draws over the same target, so the pixels are read back before the next one.
    auto replayed_at = [&](float t) {
        s.run_commands([&](VkCommandBuffer cb) { replay(s, cb, 0, t); });
        return read_image(s, blend.color_image, {blend.width, blend.height});
    };
    const std::vector<uint32_t> again = replayed_at(0.0f);
    // If either picture could not be read, n is 0 and no pixel is compared.
    const size_t n = std::min(before.size(), again.size());
    size_t differ = 0;
    for (size_t i = 0; i < n; ++i) differ += before[i] != again[i] ? 1 : 0;
    std::printf("[interp] replay check at frame %llu: %zu of %zu pixels differ from the frame drawn again (%zu draw "
                "calls)\n",
                (unsigned long long)s.frames_presented, differ, before.size(), p.older_frame.replay_records.size());
    std::fflush(stdout);
    const char* dir = screenshot_dir();
    // The count is printed in any case; the pictures are written only when a folder is set.
    if (dir == nullptr) return;
    const std::string stem = std::string(dir) + "/replay_" + std::to_string(s.frames_presented);
    auto write = [&](const std::vector<uint32_t>& pixels, const char* suffix) {
        if (pixels.empty()) return;
        write_bmp(stem + suffix, reinterpret_cast<const uint8_t*>(pixels.data()), extent.width, extent.height, false);
    };
    write(before, "_older.bmp");
    write(again, "_again.bmp");
    // A second replay, halfway between the frames, so the blend can be looked at beside the two
    // pictures it lies between.
    write(replayed_at(0.5f), "_half.bmp");
    write(read_image(s, newest.color_image, {newest.width, newest.height}), "_newer.bmp");
}

}  // namespace halvard::gpu
