/*
 * Takes the packs of an MPEG program stream one at a time and rebuilds the video and audio access
 * units inside them. Each packet's payload joins a byte buffer for its stream, its time stamps are
 * queued by buffer offset, and whole units are then cut, stamped and queued for the pop functions.
 * Unit starts, stamps and the scan position count from the front of their buffer, so removing
 * bytes there must shift them too. The last video unit comes out only after end_of_stream, since
 * nothing else marks its end.
 */
#include "kit/movie/psmf_demuxer.h"

#include <algorithm>

#include "kit/hle/hle_helpers.h"

namespace halvard::movie {

namespace {

// Both steps are in 90 kHz ticks: 90000 / 29.97 gives 3003, and 2048 x 90000 / 44100 gives 4179.6,
// cut to 4179.
constexpr int64_t video_frame_ticks = 3003;  // one frame at 29.97 frames a second
constexpr int64_t audio_frame_ticks = 4179;  // 2048 samples at 44100 Hz

// Joins the 33 bits spread over five bytes, leaving out the marker bits: 21 00 05 BF 21 gives
// 65536 + 24448 + 16 = 90000, one second.
int64_t time_stamp(const uint8_t* b) {
    return static_cast<int64_t>(((uint64_t{b[0]} >> 1 & 7u) << 30) | (uint64_t{b[1]} << 22) |
                                (uint64_t{b[2]} >> 1 << 15) | (uint64_t{b[3]} << 7) | (uint64_t{b[4]} >> 1));
}

// The stamps of a unit starting at start: the last queued stamp at or before it,
// else one frame after the last unit's.
void stamp_unit(std::deque<PsmfDemuxer::Stamp>& stamps, uint64_t start, int64_t step, int64_t& last_pts,
                int64_t& last_dts, AccessUnit& unit) {
    bool popped = false;
    // With units at 0 and 120, a stamp at 50 goes to the unit at 120, the first to start after it.
    // If several stamps qualify, the last wins and the older ones are used up.
    while (!stamps.empty() && stamps.front().offset <= start) {
        unit.pts = stamps.front().pts;
        unit.dts = stamps.front().dts;
        stamps.pop_front();
        popped = true;
    }
    if (!popped) {
        // Until a first stamp arrives there is nothing to count from, so units carry -1.
        unit.pts = last_pts >= 0 ? last_pts + step : -1;
        unit.dts = last_pts >= 0 ? last_dts + step : -1;
    }
    last_pts = unit.pts;
    last_dts = unit.dts;
}

// Must follow each removal from a buffer's front. A stamp inside the removed bytes drops to 0, so
// it still reaches the next unit.
void lower_stamps(std::deque<PsmfDemuxer::Stamp>& stamps, uint64_t count) {
    for (PsmfDemuxer::Stamp& s : stamps)
        s.offset = s.offset > count ? s.offset - count : 0;
}

}  // namespace

void PsmfDemuxer::reset() { *this = PsmfDemuxer(); }

bool PsmfDemuxer::push_pack(std::span<const uint8_t> data) {
    const size_t n = data.size();
    if (n < 14 || data[0] != 0 || data[1] != 0 || data[2] != 1 || data[3] != 0xBA)
        return false;
    // The low three bits of byte 13 count the stuffing bytes after the 14-byte header.
    size_t p = 14 + (data[13] & 7u);
    while (p + 6 <= n) {
        if (data[p] != 0 || data[p + 1] != 0 || data[p + 2] != 1)
            break;
        const uint8_t stream = data[p + 3];
        const size_t length = size_t{data[p + 4]} << 8 | data[p + 5];
        // A packet that claims more than the pack holds is cut at the pack's end, and next then
        // ends the loop.
        const size_t end = std::min(n, p + 6 + length);
        const size_t next = p + 6 + length;
        if ((stream == 0xE0 || stream == 0xBD) && p + 9 <= end) {
            const size_t q = p + 9 + data[p + 8];
            if (q <= end) {
                const uint8_t flags = data[p + 7];
                const int64_t pts = (flags & 0x80) && p + 14 <= end ? time_stamp(&data[p + 9]) : -1;
                const int64_t dts = (flags & 0x40) && p + 19 <= end ? time_stamp(&data[p + 14]) : -1;
                if (stream == 0xE0)
                    add_video(data.subspan(q, end - q), pts, dts);
                else if (end - q > 4 && data[q] == 0)
                    add_audio(data.subspan(q + 4, end - q - 4), pts);
            }
        }
        p = next;
    }
    split_video();
    split_audio();
    return true;
}

void PsmfDemuxer::add_video(std::span<const uint8_t> payload, int64_t pts, int64_t dts) {
    // The stamp goes in before the payload, while the buffer's size is still the offset where that
    // payload will begin.
    if (pts >= 0)
        video_stamps.push_back({video_bytes.size(), pts, dts >= 0 ? dts : pts});
    video_bytes.insert(video_bytes.end(), payload.begin(), payload.end());
}

void PsmfDemuxer::add_audio(std::span<const uint8_t> payload, int64_t pts) {
    if (pts >= 0)
        audio_stamps.push_back({audio_bytes.size(), pts, pts});
    audio_bytes.insert(audio_bytes.end(), payload.begin(), payload.end());
}

void PsmfDemuxer::drop_video_front(uint64_t count) {
    if (count == 0)
        return;
    video_bytes.erase(video_bytes.begin(), video_bytes.begin() + static_cast<ptrdiff_t>(count));
    std::vector<uint64_t> kept;
    for (uint64_t s : unit_starts) {
        if (s >= count)
            kept.push_back(s - count);
    }
    unit_starts = std::move(kept);
    lower_stamps(video_stamps, count);
    scan_offset = scan_offset > count ? scan_offset - count : 0;
}

void PsmfDemuxer::split_video() {
    const uint64_t length = video_bytes.size();
    uint64_t o = scan_offset;
    while (o + 3 < length) {
        if (video_bytes[o] == 0 && video_bytes[o + 1] == 0 && video_bytes[o + 2] == 1 &&
            (video_bytes[o + 3] & 0x1F) == 9) {
            // The zero of a four-byte start code belongs to the new unit, so the start moves back
            // by one.
            unit_starts.push_back(o > 0 && video_bytes[o - 1] == 0 ? o - 1 : o);
            o += 4;
        } else {
            ++o;
        }
    }
    // The last three bytes may begin a start code that the next pack completes. With 100 bytes the
    // loop tests 0 to 96, and the next scan resumes at 97.
    scan_offset = length >= 3 ? length - 3 : 0;

    size_t cut = 0;
    uint64_t cut_end = 0;
    for (size_t i = 0; i < unit_starts.size(); ++i) {
        const uint64_t start = unit_starts[i];
        uint64_t end = 0;
        if (i + 1 < unit_starts.size())
            end = unit_starts[i + 1];
        else if (ended)
            end = length;
        else
            break;
        // A four-byte start code right after a three-byte one can record a start
        // below the one before it; such an empty unit is passed over.
        if (end > start) {
            AccessUnit unit;
            unit.bytes.assign(video_bytes.begin() + static_cast<ptrdiff_t>(start),
                              video_bytes.begin() + static_cast<ptrdiff_t>(end));
            stamp_unit(video_stamps, start, video_frame_ticks, last_video_pts, last_video_dts, unit);
            video_units.push_back(std::move(unit));
        }
        cut = i + 1;
        cut_end = std::max(cut_end, end);
    }
    if (cut > 0) {
        unit_starts.erase(unit_starts.begin(), unit_starts.begin() + static_cast<ptrdiff_t>(cut));
        // Bytes ahead of the first delimiter go here too, without having joined a unit.
        drop_video_front(cut_end);
    }

    // Bytes that no delimiter ends are held up to the limit; past it the oldest go.
    if (video_bytes.size() > video_hold_limit) {
        log_once("mpeg-video-hold",
                 "[mpeg] the video stream holds 4 MiB without an access-unit delimiter; dropping its oldest bytes");
        const uint64_t excess = video_bytes.size() - video_hold_limit;
        drop_video_front(excess);
    }
}

void PsmfDemuxer::split_audio() {
    if (audio_bytes.size() < 8)
        return;
    const uint64_t length = audio_bytes.size();
    uint64_t i = 0;
    while (i + 8 <= length) {
        if (audio_bytes[i] == 0x0F && audio_bytes[i + 1] == 0xD0) {
            // The ten-bit field counts 8-byte blocks, and 16 covers the 8-byte header plus one
            // more block: a field of 92 gives 736 + 16 = 752, of which 744 are payload.
            const uint64_t frame = ((uint64_t{audio_bytes[i + 2]} & 3u) << 11 | uint64_t{audio_bytes[i + 3]} << 3) + 16;
            // An incomplete frame stays in the buffer from its header on, for the next pack to
            // finish.
            if (i + frame > length)
                break;
            audio_frame_length = frame;
            audio_channels = (audio_bytes[i + 2] >> 2) & 7u;
            AccessUnit unit;
            unit.bytes.assign(audio_bytes.begin() + static_cast<ptrdiff_t>(i + 8),
                              audio_bytes.begin() + static_cast<ptrdiff_t>(i + frame));
            int64_t unused_dts = last_audio_pts;
            stamp_unit(audio_stamps, i, audio_frame_ticks, last_audio_pts, unused_dts, unit);
            unit.dts = unit.pts;
            audio_units.push_back(std::move(unit));
            i += frame;
        } else {
            ++i;
        }
    }
    audio_bytes.erase(audio_bytes.begin(), audio_bytes.begin() + static_cast<ptrdiff_t>(i));
    lower_stamps(audio_stamps, i);
}

void PsmfDemuxer::end_of_stream() {
    ended = true;
    split_video();
}

std::optional<AccessUnit> PsmfDemuxer::pop_video() {
    if (video_units.empty())
        return std::nullopt;
    AccessUnit unit = std::move(video_units.front());
    video_units.pop_front();
    return unit;
}

std::optional<AccessUnit> PsmfDemuxer::pop_audio() {
    if (audio_units.empty())
        return std::nullopt;
    AccessUnit unit = std::move(audio_units.front());
    audio_units.pop_front();
    return unit;
}

}  // namespace halvard::movie
