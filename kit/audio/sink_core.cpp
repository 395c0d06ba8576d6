/*
 * Mixes blocks from several writers into one ring and plays them out at a single read position.
 * mix() places a block at its writer's own frame position, moves or trims it when it comes late,
 * and steers the ratio that slows the device afterwards. Frames leave through read_ring(), which
 * counts them, feeds the dump and sets off the reports; fill(), finish() and mix() call it with
 * the mutex held. That mutex is not recursive, so a public method must not call another.
 */
#include "kit/audio/sink_core.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace halvard::audio {

namespace {

// Frames p and p + 8192 share a slot: frame 8193 doubles to 16386, which the mask turns into 2.
// The mask has to change together with kRingFrames.
constexpr uint64_t kRingMask = 0x3FFE;  // doubled position, 16384 samples

int16_t clamp16(int32_t value) {
    return static_cast<int16_t>(std::clamp(value, -32768, 32767));
}


}  // namespace

SinkCore::SinkCore() : ring(2 * kRingFrames, 0) {}

void SinkCore::configure(bool trace_on, bool snap_on) {
    std::lock_guard guard(lock);
    trace = trace_on;
    snap = snap_on;
}

void SinkCore::set_has_stream(bool has) {
    std::lock_guard guard(lock);
    has_stream = has;
}

bool SinkCore::open_dump(const std::string& path) {
    std::lock_guard guard(lock);
    if (!dump.open(path))
        return false;
    std::cout << "Audio: writing the mix to " << path << std::endl;
    return true;
}

std::optional<float> SinkCore::mix(uint64_t& position, const int16_t* frames, size_t count,
                                   uint32_t left_volume, uint32_t right_volume) {
    if (count == 0)
        return std::nullopt;
    std::lock_guard guard(lock);
    uint64_t p = position;
    // Only the last 8192 frames of a longer block fit. Of 10000 frames 1808 are skipped, and p
    // moves on by as many, so the rest keeps its place in time.
    if (count > kRingFrames) {
        const size_t skip = count - kRingFrames;
        frames += 2 * skip;
        p += skip;
        count = kRingFrames;
    }
    const uint64_t r = read_pos;
    // More than 256 frames behind, a block restarts at the full lead: with r = 1000 and p = 700 it
    // moves to 3048 and resynced grows by 2348. With snap, anything less than 512 frames ahead is
    // moved too. The counters need the old p, so it changes last.
    if (p + 256 < r || (snap && p < r + 512)) {
        ++per_second.resyncs;
        ++total.resyncs;
        per_second.resynced += r + kLead - p;
        total.resynced += r + kLead - p;
        p = r + kLead;
    } else if (!snap && has_stream && p < r + kLead) {
        // Slightly behind, only the part already played is cut: with r = 1000, p = 900 and count =
        // 480, 380 frames are mixed at 1000. A block wholly in the past ends with count 0, yet its
        // position still advances.
        if (p < r) {
            const size_t skip = static_cast<size_t>(std::min<uint64_t>(count, r - p));
            frames += 2 * skip;
            count -= skip;
            p += skip;
            per_second.late += skip;
            total.late += skip;
        }
        ++per_second.lates;
        ++total.lates;
        // Each late block restarts the slow period. One per cent of 204800 frames is 2048, the
        // full lead.
        slow_end = r + kSlowFrames;
    }
    // A slow_end of 0 means no slow period. From 1.0 the first late block gives 0.999, and about
    // ten blocks reach 0.99.
    float target = 1.0f;
    if (slow_end != 0 && slow_end <= r)
        slow_end = 0;
    else if (slow_end != 0)
        target = kSlowRatio;
    // Within a step (and the floats' rounding) of the target, the target itself.
    const float wanted = std::fabs(target - frequency_ratio) <= kRatioStep * 1.01f ? target
                         : target < frequency_ratio                              ? frequency_ratio - kRatioStep
                                                                                 : frequency_ratio + kRatioStep;
    const bool ratio_changed = wanted != frequency_ratio;
    frequency_ratio = wanted;

    // Frames beyond r + 8192 would land on slots not yet played, so the oldest are taken off
    // before the mixing loop: with r = 0, p = 8000 and count = 1000, 808 are dropped.
    if (p + count > r + kRingFrames)
        read_ring(static_cast<size_t>(p + count - r - kRingFrames), true, true);

    // 0x8000 is full volume, and 0x4000 turns a sample of 10000 into 5000. The cap also keeps the
    // product within 32 bits.
    const int32_t vl = static_cast<int32_t>(std::min<uint32_t>(left_volume, 0x8000));
    const int32_t vr = static_cast<int32_t>(std::min<uint32_t>(right_volume, 0x8000));
    for (size_t i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>((2 * (p + i)) & kRingMask);
        ring[at] = clamp16(ring[at] + ((vl * frames[2 * i]) >> 15));
        ring[at + 1] = clamp16(ring[at + 1] + ((vr * frames[2 * i + 1]) >> 15));
    }
    p += count;
    position = p;
    written = std::max(written, p);
    // With no device to drain the ring, mix() does so itself, down to 2048 frames behind the
    // furthest writer.
    if (!has_stream && written > read_pos + kLead)
        read_ring(static_cast<size_t>(written - read_pos - kLead), true, false);
    if (ratio_changed && has_stream)
        return wanted;
    return std::nullopt;
}

// put runs with the mutex held, so calling this core from it would deadlock. A request beyond the
// written frames is still met in full, with zeros.
void SinkCore::fill(int additional_bytes, const std::function<void(const void*, int)>& put) {
    if (additional_bytes < 4)
        return;
    std::lock_guard guard(lock);
    const size_t count = static_cast<size_t>(additional_bytes) / 4;
    read_ring(count, true, false);
    if (device_block.size() < 2 * count)
        device_block.resize(2 * count);
    for (size_t i = 0; i < 2 * count; ++i)
        device_block[i] = static_cast<int16_t>((kHeadroom * scratch[i]) >> 15);
    put(device_block.data(), additional_bytes & ~3);
}

// The caller holds the lock. With 100 frames written and 512 asked for, 412 count as silent and
// read_pos passes written.
void SinkCore::read_ring(size_t count, bool to_scratch, bool dropped) {
    const uint64_t available = written > read_pos ? written - read_pos : 0;
    const uint64_t silent = count > available ? count - available : 0;
    if (to_scratch && scratch.size() < 2 * count)
        scratch.resize(2 * count);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = static_cast<size_t>((2 * (read_pos + i)) & kRingMask);
        const int16_t left = ring[at];
        const int16_t right = ring[at + 1];
        // mix() adds to what stands in the slot, so a played frame left there would sound again
        // one lap later.
        ring[at] = 0;
        ring[at + 1] = 0;
        if (to_scratch) {
            scratch[2 * i] = left;
            scratch[2 * i + 1] = right;
        }
        second_peak = std::max({second_peak, std::abs(int(left)), std::abs(int(right))});
        sum_squares += double(left) * left + double(right) * right;
    }
    read_pos += count;
    per_second.frames += count;
    total.frames += count;
    per_second.silent += silent;
    total.silent += silent;
    if (dropped) {
        per_second.dropped += count;
        total.dropped += count;
    }
    // The dump takes the block before the report, whose rewritten header has to count it.
    if (to_scratch && dump.is_open())
        dump.append(scratch.data(), 2 * count);
    // A second is measured in frames taken, not by the clock, and closes at the end of a block, so
    // it may hold more than 44100.
    if (per_second.frames >= 44100)
        report_second();
}

void SinkCore::report_second() {
    ++second_count;
    dump.write_header();
    if (trace) {
        const uint64_t lead = written > read_pos ? written - read_pos : 0;
        const double rms = per_second.frames ? std::sqrt(sum_squares / (2.0 * double(per_second.frames))) : 0.0;
        char line[512];
        std::snprintf(line, sizeof line,
                      "[audio] %llus frames=%llu peak=%d rms=%.1f silent=%llu dropped=%llu resyncs=%llu "
                      "resynced=%llu lead=%llu lates=%llu late=%llu ratio=%.3f",
                      (unsigned long long)second_count, (unsigned long long)per_second.frames, second_peak, rms,
                      (unsigned long long)per_second.silent, (unsigned long long)per_second.dropped,
                      (unsigned long long)per_second.resyncs, (unsigned long long)per_second.resynced,
                      (unsigned long long)lead, (unsigned long long)per_second.lates,
                      (unsigned long long)per_second.late, double(frequency_ratio));
        std::cout << line << std::endl;
    }
    sum_squares = 0;
    per_second = SinkCounters{};
    second_peak = 0;
}

void SinkCore::finish() {
    std::lock_guard guard(lock);
    if (finished)
        return;
    finished = true;
    // The dump holds every frame mixed up to the stop, also the lead no device has taken yet.
    if (dump.is_open() && written > read_pos)
        read_ring(static_cast<size_t>(written - read_pos), true, false);
    dump.finish();
    if (trace) {
        char line[512];
        std::snprintf(line, sizeof line,
                      "[audio] total frames=%llu silent=%llu dropped=%llu resyncs=%llu resynced=%llu lates=%llu "
                      "late=%llu",
                      (unsigned long long)total.frames, (unsigned long long)total.silent,
                      (unsigned long long)total.dropped, (unsigned long long)total.resyncs,
                      (unsigned long long)total.resynced, (unsigned long long)total.lates,
                      (unsigned long long)total.late);
        std::cout << line << std::endl;
    }
}

float SinkCore::set_gain(float value) {
    std::lock_guard guard(lock);
    output_gain = std::clamp(value, 0.0f, 1.0f);
    // A NaN fails the clamp's comparisons and would pass through it, so it is stored as 0.
    if (std::isnan(value))
        output_gain = 0.0f;
    return output_gain;
}

float SinkCore::gain() {
    std::lock_guard guard(lock);
    return output_gain;
}

float SinkCore::ratio() {
    std::lock_guard guard(lock);
    return frequency_ratio;
}

uint64_t SinkCore::read_position() {
    std::lock_guard guard(lock);
    return read_pos;
}

uint64_t SinkCore::written_end() {
    std::lock_guard guard(lock);
    return written;
}

SinkCounters SinkCore::totals() {
    std::lock_guard guard(lock);
    return total;
}

SinkCounters SinkCore::second() {
    std::lock_guard guard(lock);
    return per_second;
}

uint64_t SinkCore::slow_until() {
    std::lock_guard guard(lock);
    return slow_end;
}

uint64_t SinkCore::seconds() {
    std::lock_guard guard(lock);
    return second_count;
}

int SinkCore::peak() {
    std::lock_guard guard(lock);
    return second_peak;
}

bool SinkCore::dumping() {
    std::lock_guard guard(lock);
    return dump.is_open();
}

std::pair<int16_t, int16_t> SinkCore::ring_frame(uint64_t position) {
    std::lock_guard guard(lock);
    const size_t at = static_cast<size_t>((2 * position) & kRingMask);
    return {ring[at], ring[at + 1]};
}

}  // namespace halvard::audio
