// The end of every game frame's present after its picture is chosen, the frame-rate
// controls, the kernel's idle-time hooks, the vertex-arena third of a recorded frame and the
// recording of draws for replay. The in-between presents themselves are in
// frame_interpolation.cpp.

#include "kit/gpu/vulkan/renderer_pacing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "kit/gpu/vulkan/renderer_switches.h"
#include "kit/host/perf.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"

namespace halvard::gpu {
namespace {

using TimePoint = PacingState::TimePoint;

// Ends each game frame by presenting its picture directly or by handing it to interpolation, and
// lets in-between presents out when the present clock has one due. arena_slot_for_frame decides at
// frame start whether draws are recorded, record_draw_for_replay then fills the recording frame,
// and finish_present passes the picture on or clears the recording. poll_presents and
// present_until take due presents from the clock and give them to present_between. All of it
// shares the one PacingState of the renderer. Times are steady-clock nanoseconds, divided by 1000
// for the present clock, which works in microseconds.
int64_t ns_of(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The process-wide frame-rate cycle, a test instrument.
struct FrameRateCycle {
    bool read = false;
    std::vector<settings::FrameRate> list;
    uint32_t seconds = 10;
    size_t position = 0;
    bool started = false;
    TimePoint next{};
};

// A copy of the uniform block at this offset of the vertex buffer, saved once per distinct
// offset: the index of the saved copy, or -1 when the offset lies outside the buffer.
template <size_t N>
int32_t save_block(const VulkanRenderer::Impl& s, std::vector<std::array<uint8_t, N>>& saved, int32_t& last_offset,
                   uint32_t offset) {
    // Only the latest saved offset is compared, which suits runs of draws that share a block:
    // offsets 0, 0, 256, 0 give the indices 0, 0, 1, 2.
    if (!saved.empty() && last_offset == int32_t(offset)) return int32_t(saved.size() - 1);
    if (s.vertex_buffer.mapped == nullptr || offset >= kVertexBufferBytes) return -1;
    // Zeroed first, so the part of a block that would lie past the buffer's end reads as zeros. An
    // offset 16 bytes before the end copies 16 bytes and leaves the rest zero.
    std::array<uint8_t, N> block{};
    // A short Raw block (no bones) may end near the buffer's end: only what lies inside is copied.
    const size_t bytes = size_t(std::min<uint64_t>(N, kVertexBufferBytes - offset));
    std::memcpy(block.data(), static_cast<const uint8_t*>(s.vertex_buffer.mapped) + offset, bytes);
    saved.push_back(block);
    last_offset = int32_t(offset);
    return int32_t(saved.size() - 1);
}

FrameRateCycle& frame_rate_cycle() {
    static FrameRateCycle cycle;
    return cycle;
}

void report_rate(VulkanRenderer::Impl& s) {
    PacingState& p = pacing_state(s);
    perf::set_frame_rate_info(p.rate_governor.rate(), p.rate_governor.requested);
}

double wanted_rate(VulkanRenderer::Impl& s) {
    return wanted_frame_rate(pacing_state(s).frame_rate, s.display_refresh, s.present_mode == VK_PRESENT_MODE_FIFO_KHR,
                             pacing::game_rate());
}

// Setting the rate already in force does nothing, so the interpolation history is not dropped for
// it. At fps30 the governor goes back to the game's own rate and the figures shown by perf are
// zeroed; any other choice asks for wanted_rate. Both ways reset the history.
void apply_frame_rate(VulkanRenderer::Impl& s, settings::FrameRate rate) {
    PacingState& p = pacing_state(s);
    if (rate == p.frame_rate) return;
    p.frame_rate = rate;
    if (rate == settings::FrameRate::fps30) {
        p.rate_governor.set_requested(pacing::game_rate());
        reset_interpolation(s);
        perf::set_frame_rate_info(0, 0);
        return;
    }
    p.rate_governor.set_requested(wanted_rate(s));
    reset_interpolation(s);
    report_rate(s);
}

// Applies the first listed rate on the first call and steps on at the first frame at or after the
// due time. With two rates and 10 seconds, entry 0 comes at 0 s, entry 1 at 10 s and entry 0 again
// at 20 s. The next step is timed from the actual switch, so a late frame shifts the later ones.
void run_frame_rate_cycle(VulkanRenderer::Impl& s, TimePoint now) {
    FrameRateCycle& cycle = frame_rate_cycle();
    if (!cycle.read) {
        cycle.read = true;
        cycle.list = parse_frame_rate_cycle(env("FRAME_RATE_CYCLE"));
        cycle.seconds = parse_cycle_seconds(env("FRAME_RATE_CYCLE_SECONDS"));
    }
    if (cycle.list.empty()) return;
    if (cycle.started && now < cycle.next) return;
    cycle.started = true;
    const settings::FrameRate rate = cycle.list[cycle.position];
    cycle.position = (cycle.position + 1) % cycle.list.size();
    cycle.next = now + std::chrono::seconds(cycle.seconds);
    std::printf("[interp] cycle: frame rate %s\n", settings::name_of(rate));
    std::fflush(stdout);
    apply_frame_rate(s, rate);
}

}  // namespace

// Creates the state when there is none. Code that must not create it, such as poll_from_draw and
// frame_rate_now, tests s.pacing itself instead.
PacingState& pacing_state(VulkanRenderer::Impl& s) {
    if (!s.pacing) s.pacing = std::make_shared<PacingState>();
    return *s.pacing;
}

// The requested rate is not set here: finish_present compares it with the wanted one each frame
// and corrects it.
void initialize_pacing(VulkanRenderer::Impl& s) {
    PacingState& p = pacing_state(s);
    const GameProfile& profile = game();
    pacing::set_game_frame_vblanks(int32_t(profile.vblanks_per_frame));
    if (profile.interpolation != nullptr) p.cut_thresholds = *profile.interpolation;
    // Comes after the profile's thresholds are copied, so the switch wins over the profile.
    if (env_set("INTERPOLATION_NO_MOTION_GUARD")) p.cut_thresholds.motion_guard = 0;
    // The state was built with a clock and governor before the vblank count above was set, so both
    // are made again here.
    p.present_clock = pacing::PresentClock::for_game();
    p.rate_governor = pacing::RateGovernor::for_game();
    const settings::Settings& set = settings::current();
    p.frame_rate = set.frame_rate;
    p.rate_governor.set_automatic(set.frame_rate_auto);
}

// The half frame per second of margin keeps a governor rate that merely equals the game's from
// counting as faster: with a game rate of 30, 30 gives no interpolation and 60 does.
bool interpolation_wanted(VulkanRenderer::Impl& s) {
    PacingState& p = pacing_state(s);
    // A held picture (a menu is open) is shown as it is, never interpolated.
    return p.frame_rate != settings::FrameRate::fps30 && !settings::current().unthrottled && !s.frame_held &&
           !p.fast_forward && p.rate_governor.rate() > pacing::game_rate() + 0.5;
}

// Returns true only when the picture was presented directly by this call. The interpolated path
// and a thinned fast-forward frame only submit their commands and return false.
bool finish_present(VulkanRenderer::Impl& s, std::optional<std::chrono::steady_clock::time_point> target,
                    VkImage image, VkExtent2D extent, uint32_t shown_address) {
    PacingState& p = pacing_state(s);
    const TimePoint now = p.now();
    // Runs before anything reads the frame rate, so a step of the cycle already governs this
    // frame.
    run_frame_rate_cycle(s, now);

    if (p.frame_rate != settings::FrameRate::fps30) {
        const double wanted = wanted_rate(s);
        // The wanted rate can move with the display's refresh or the present mode. Differences up
        // to 0.5 are ignored, so 59.94 against 60 does not disturb the governor.
        if (std::fabs(wanted - p.rate_governor.requested) > 0.5) {
            p.rate_governor.set_requested(wanted);
            report_rate(s);
        }
    }

    if (interpolation_wanted(s) && image != VK_NULL_HANDLE) {
        // The interface goes over the in-between presents, not over this frame's picture now.
        s.between_ui_draw_data = s.ui_draw_data;
        s.ui_draw_data = nullptr;
        // The moment the game frame is meant for: its target time when it has one, otherwise now.
        const int64_t moment = (target ? ns_of(*target) : ns_of(now)) / 1000;
        finish_interpolated_frame(s, image, extent, shown_address, moment);
        submit_frame(s);
        ++s.frames_presented;
        // The governor's rate may have moved since the last flip, so the count is refreshed each
        // frame before the clock is told of the new one.
        p.present_clock.set_presents_per_frame(pacing::presents_per_frame(p.rate_governor.rate()));
        p.present_clock.flip(moment, ns_of(now) / 1000);
        // This flag gates the polls and present_until. It is also how interpolation comes back
        // after pause_interpolation.
        p.interpolating = p.newest_picture_valid;
        static const bool check = env_set("CHECK_REPLAY");
        if (check && s.frames_presented % 150 == 0) check_replay(s);
        report_interpolation(s);
        s.follow_window();  // the deferred resize check
        // The budget for in-between presents counts from each flip. The poll straight after lets
        // out one that is already due.
        p.between_present_time = 0;
        poll_presents(s, p.now(), false, false);
        return false;
    }

    // Leaving interpolation drops the history, so a later return does not blend from frames
    // recorded before the gap.
    if (p.interpolating || p.newer_frame.finished) reset_interpolation(s);
    s.between_ui_draw_data = nullptr;
    // What this frame recorded is not kept: the next recording starts afresh.
    p.recording_frame.clear();
    if (p.fast_forward) {
        const int64_t at = ns_of(now);
        // Zero means nothing was presented since fast-forward was switched, so that first frame is
        // always shown. The time is stored only for frames that are presented, so the gap is
        // measured from the last one shown.
        if (p.fast_forward_presented_at != 0 && fast_forward_thins(p.fast_forward_presented_at, at)) {
            submit_frame(s);
            ++s.frames_presented;
            return false;
        }
        p.fast_forward_presented_at = at;
    }
    {
        const perf::SplitTimer timer(perf::Split::present);
        s.submit_and_present(s.commands, s.current_fence, image, extent, true, true);
    }
    ++s.frames_presented;
    if (p.frame_rate != settings::FrameRate::fps30) report_interpolation(s);
    s.follow_window();  // the deferred resize check
    return true;
}

// While recording, frames go round the three thirds of the vertex arena by next_arena_slot, which
// is read here but not advanced; otherwise the third is the frame slot's own number. The third is
// returned only after earlier frames and in-between presents that used it have finished on the
// GPU, since its vertices are about to be overwritten.
uint32_t arena_slot_for_frame(VulkanRenderer::Impl& s) {
    PacingState& p = pacing_state(s);
    const bool recording = interpolation_wanted(s);
    p.recording_draws = recording;
    const uint32_t arena = recording ? s.next_arena_slot % 3 : s.frame_slot;
    const auto wait = [&s](VkFence fence, const char* what) {
        const auto start = std::chrono::steady_clock::now();
        s.wait_fence(fence, what);
        perf::add_wait_time(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start),
            perf::Stall::fence);
    };
    // Another frame slot matters only if it used the same third. Its fence is asked first, so a
    // finished frame adds nothing to the measured wait time.
    for (uint32_t other = 0; other < s.frames.size(); ++other) {
        if (other == s.frame_slot || s.frames[other].arena_slot != int32_t(arena)) continue;
        if (vkGetFenceStatus(s.device, s.frames[other].fence) != VK_SUCCESS)
            wait(s.frames[other].fence, "the wait for the frame before");
    }
    for (uint32_t i = 0; i < 2; ++i) {
        // Each bit stands for one third: a mask of 5 means that the present's blend read thirds 0
        // and 2, and arena 2 tests bit value 4.
        if ((p.regions_read[i] & (1u << arena)) == 0) continue;
        wait(s.present_fences[i], "the wait for a present");
        // The signalled fence ends all reads of that present, so the whole mask is cleared and not
        // just this third's bit.
        p.regions_read[i] = 0;
    }
    InterpolationFrame& frame = p.recording_frame;
    // A recording already begun goes on untouched. The flag is raised after clear because clear
    // lowers it.
    if (recording && !frame.recorded) {
        frame.clear();
        frame.recorded = true;
        frame.texture_stamp = s.texture_stamp;
    }
    return arena;
}

// The count runs on across frames and the clock is read only on each 16th draw, which keeps the
// cost per draw small.
void poll_from_draw(VulkanRenderer::Impl& s) {
    if (!s.pacing || !s.pacing->interpolating) return;
    PacingState& p = *s.pacing;
    if (++p.draws_while_interpolating % 16 == 0) poll_presents(s, p.now(), false, false);
}

// Adds one summary per draw but one record per batch, a merged draw extending the last record. For
// draws A, B merged into A, and C, summary_records becomes 0, 0, 1; record 0 has two draws from
// summary 0, and record 1 has one from summary 2.
void record_draw_for_replay(VulkanRenderer::Impl& s, const PlannedDraw& draw, const DrawState& state) {
    if (!s.pacing || !s.pacing->recording_draws) return;
    PacingState& p = *s.pacing;
    InterpolationFrame& frame = p.recording_frame;
    if (!frame.recorded || p.current_call == nullptr) return;
    const perf::SplitTimer timer(perf::Split::summary);
    // Out of recording space: the frame is not blended, and its vectors stop growing.
    if (frame.replay_summaries.size() >= InterpolationFrame::kMostSummaries ||
        frame.replay_bytes() >= InterpolationFrame::kMostBytes) {
        // Lowering recording_draws makes the frame's remaining draws return at the top;
        // arena_slot_for_frame decides afresh for the next frame. The limits are tested before
        // adding, so the last accepted draw may pass the byte limit by its own size.
        p.recording_draws = false;
        frame.recorded = false;
        return;
    }
    // Vertices skinned on the CPU are kept, so a blend can move them toward the newer frame's.
    const DrawCall& call = *p.current_call;
    int32_t first_skinned = -1;
    const uint64_t skinned_bytes = uint64_t(draw.vertex_count) * sizeof(GpuVertex);
    // Bits 9 and 10 of the vertex type, when not both zero, mark a skinned draw. The offset is
    // checked before it is subtracted, so the unsigned difference cannot wrap.
    if (!call.through && ((call.vertex_type >> 9) & 3u) != 0 && draw.vertex_count > 0 &&
        draw.vertex_offset <= kVertexBufferBytes && skinned_bytes <= kVertexBufferBytes - draw.vertex_offset) {
        first_skinned = int32_t(frame.skinned_vertices.size());
        const auto* from = reinterpret_cast<const GpuVertex*>(static_cast<const uint8_t*>(s.vertex_buffer.mapped) +
                                                             draw.vertex_offset);
        frame.skinned_vertices.insert(frame.skinned_vertices.end(), from, from + draw.vertex_count);
    }
    if (draw.merged && !frame.replay_records.empty()) {
        ReplayRecord& last = frame.replay_records.back();
        // A record's skinned vertices must be one unbroken run. If it starts at 100 with 30
        // vertices, the merged draw's must start at 130; otherwise, or if none were kept, the
        // record gives up its skinned vertices. The test needs the old vertex_count, so it comes
        // before the sum.
        if (last.skinned_vertex >= 0 && first_skinned != last.skinned_vertex + int32_t(last.vertex_count))
            last.skinned_vertex = -1;
        last.element_count += draw.element_count;
        last.vertex_count += draw.vertex_count;
    } else {
        ReplayRecord record;
        record.state = state;
        record.target_address = draw.state.target_address;
        record.vertex_offset = draw.vertex_offset;
        if (draw.indexed) {
            record.index_buffer = draw.index_in_index_arena ? s.index_buffer.buffer : s.vertex_buffer.buffer;
            record.index_offset = draw.index_offset;
        }
        record.element_count = draw.element_count;
        record.vertex_count = draw.vertex_count;
        // Read before this draw's summary is added, so it is that summary's own index.
        record.first_summary = uint32_t(frame.replay_summaries.size());
        record.skinned_vertex = first_skinned;
        record.raw = draw.raw ? 1 : 0;
        // The blocks a blend moves toward the newer frame: the world matrix of the Object block,
        // the bone matrices of a skinned raw draw's Raw block.
        if (reads_object_block(draw.state.push))
            record.object_block = save_block(s, frame.saved_object_blocks, frame.last_object_offset, state.offsets[1]);
        if (draw.raw && ((call.vertex_type >> 9) & 3u) != 0)
            record.raw_block = save_block(s, frame.saved_raw_blocks, frame.last_raw_offset, state.offsets[2]);
        frame.replay_records.push_back(record);
    }
    // Serves both branches: a new record starts at zero and becomes 1 here.
    ++frame.replay_records.back().draws;
    frame.replay_summaries.push_back(interpolation::summarize(call, draw.fit.x, draw.fit.y));
    // Runs parallel to replay_summaries: entry i names the record that summary i belongs to.
    frame.summary_records.push_back(int32_t(frame.replay_records.size() - 1));
}

// Lets out at most one present and returns true only if it was shown. An unbudgeted call neither
// tests the budget nor adds to it.
bool poll_presents(VulkanRenderer::Impl& s, TimePoint now, bool idle, bool unbudgeted) {
    if (!s.pacing || !s.pacing->interpolating) return false;
    PacingState& p = *s.pacing;
    const std::optional<int64_t> due = p.present_clock.next_due();
    const int64_t now_us = ns_of(now) / 1000;
    if (!due || *due > now_us) return false;
    if (!unbudgeted && over_present_budget(p.present_clock.frame_us, p.between_present_time)) {
        // The present is taken from the clock and dropped, not put off, so it does not stay due
        // and come up again at the next poll.
        ++p.stats.over_budget;
        (void)p.present_clock.take(now_us);
        return false;
    }
    const std::optional<pacing::PresentClock::Present> present = p.present_clock.take(now_us);
    if (!present) return false;
    const TimePoint before = p.now();
    const bool shown = present_between(s, *present, idle);
    if (!unbudgeted) p.between_present_time += ns_of(p.now()) - ns_of(before);
    return shown;
}

// True if any of three bits is set: bit 1 of enables, or bit 3 or 20 of the first texture
// parameter. Enables of 3 is enough, while enables of 1 with flags of 4 is not.
bool reads_object_block(const Push& push) {
    const uint32_t enables = push.enables;
    const uint32_t flags = push.texture_params[0];
    return (enables & 2u) != 0 || (flags & 8u) != 0 || (flags & (1u << 20)) != 0;
}

size_t InterpolationFrame::replay_bytes() const {
    return replay_summaries.size() * sizeof(interpolation::DrawSummary) + summary_records.size() * sizeof(int32_t) +
           replay_records.size() * sizeof(ReplayRecord) + skinned_vertices.size() * sizeof(GpuVertex) +
           saved_object_blocks.size() * kObjectBytes + saved_raw_blocks.size() * kRawBytes;
}

// Clearing keeps the vectors' capacity, so later frames can record without growing them again. The
// last offsets go back to -1 because the same offset holds other data in another frame.
void InterpolationFrame::clear() {
    replay_summaries.clear();
    summary_records.clear();
    replay_records.clear();
    skinned_vertices.clear();
    saved_object_blocks.clear();
    saved_raw_blocks.clear();
    last_object_offset = -1;
    last_raw_offset = -1;
    recorded = false;
    finished = false;
}

void VulkanRenderer::present_due() {
    if (impl_ == nullptr || !impl_->available || !impl_->pacing || !impl_->pacing->interpolating) return;
    poll_presents(*impl_, impl_->pacing->now(), true, false);
}

// Sleeps to each present due by the deadline and shows it, but does not wait out the rest. With
// presents due at 16000, 32000 and 49000 and a deadline of 33000 microseconds, it shows two and
// returns after the second.
void VulkanRenderer::present_until(std::chrono::steady_clock::time_point deadline) {
    if (impl_ == nullptr || !impl_->pacing) return;
    Impl& s = *impl_;
    PacingState& p = *s.pacing;
    const int64_t deadline_us = ns_of(deadline) / 1000;
    while (s.available && p.interpolating) {
        std::optional<int64_t> due = p.present_clock.next_due();
        if (!due || *due > deadline_us) return;
        const TimePoint before = p.now();
        // A present already late goes out without sleeping.
        if (*due > ns_of(before) / 1000) {
            const TimePoint until{std::chrono::microseconds(*due)};
            if (p.sleep_until) p.sleep_until(until);
            else std::this_thread::sleep_until(until);
            perf::add_pacing_time(std::chrono::duration_cast<std::chrono::nanoseconds>(p.now() - before));
        }
        // Nothing read before the sleep is relied on: interpolation may have ended meanwhile, or
        // the sleep may have returned before the due time.
        if (!p.interpolating) return;
        due = p.present_clock.next_due();
        const int64_t now_us = ns_of(p.now()) / 1000;
        if (!due || *due > now_us) return;
        const std::optional<pacing::PresentClock::Present> present = p.present_clock.take(now_us);
        if (!present) return;
        // Stops at the first present that could not be shown instead of going round again.
        if (!present_between(s, *present, true)) return;
    }
}

void VulkanRenderer::pause_interpolation() {
    if (impl_ == nullptr) return;
    PacingState& p = pacing_state(*impl_);
    p.present_clock.reset();
    p.interpolating = false;
}

// Repeating the current setting leaves the thinning time alone. A real change zeroes it, so the
// first fast-forward frame is shown.
void VulkanRenderer::set_fast_forward(bool on) {
    if (impl_ == nullptr) return;
    PacingState& p = pacing_state(*impl_);
    if (on == p.fast_forward) return;
    p.fast_forward = on;
    p.fast_forward_presented_at = 0;
}

void VulkanRenderer::set_frame_rate(settings::FrameRate rate) {
    if (impl_ != nullptr) apply_frame_rate(*impl_, rate);
}

// The governor takes the setting even at fps30, ready for a later change of rate; only the report
// is held back then.
void VulkanRenderer::set_frame_rate_auto(bool on) {
    if (impl_ == nullptr) return;
    PacingState& p = pacing_state(*impl_);
    p.rate_governor.set_automatic(on);
    if (p.frame_rate != settings::FrameRate::fps30) report_rate(*impl_);
}

float VulkanRenderer::display_refresh() const { return impl_ != nullptr ? impl_->display_refresh : 0.0f; }

double VulkanRenderer::frame_rate_now() const {
    if (impl_ == nullptr || !impl_->pacing || impl_->pacing->frame_rate == settings::FrameRate::fps30)
        return pacing::game_rate();
    return impl_->pacing->rate_governor.rate();
}

}  // namespace halvard::gpu
