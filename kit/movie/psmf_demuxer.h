#pragma once
// Cuts a movie's MPEG-2 program stream, in 2048-byte packs as PSMF files hold
// it after their header, into H.264 access units and ATRAC3plus frames, each
// with its presentation time in 90 kHz ticks. Plain byte work: no decoder, no
// guest memory. One demultiplexer serves one stream and one reader.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace halvard::movie {

// One unit handed out; -1 means no time stamp.
struct AccessUnit {
    std::vector<uint8_t> bytes;
    int64_t pts = -1;
    int64_t dts = -1;
};

class PsmfDemuxer {
public:
    // The most video bytes held outside finished units: far above any 480 x 272
    // unit, so a stream without delimiters cannot grow the buffer without end.
    static constexpr size_t video_hold_limit = 4u << 20;

    struct Stamp {
        uint64_t offset = 0;
        int64_t pts = -1;
        int64_t dts = -1;
    };

    void reset();
    // One pack; false (and nothing changes) when it is no pack.
    bool push_pack(std::span<const uint8_t> pack);
    void add_video(std::span<const uint8_t> payload, int64_t pts, int64_t dts);
    void add_audio(std::span<const uint8_t> payload, int64_t pts);
    void split_video();
    void split_audio();
    // The reader has no more packs: the last video unit is cut.
    void end_of_stream();

    bool video_ready() const { return !video_units.empty(); }
    bool audio_ready() const { return !audio_units.empty(); }
    std::optional<AccessUnit> pop_video();
    std::optional<AccessUnit> pop_audio();

    // The length of the last audio frame found (its 8-byte header included), 0 until one is.
    uint64_t last_audio_frame_length() const { return audio_frame_length; }
    // The channel code of the last audio frame found, 0 until one is.
    uint32_t last_audio_channels() const { return audio_channels; }

    // For tests and the fuzz harness: the buffers and their offsets as they stand.
    const std::vector<uint8_t>& pending_video() const { return video_bytes; }
    const std::vector<uint8_t>& pending_audio() const { return audio_bytes; }
    uint64_t video_scan_offset() const { return scan_offset; }
    const std::vector<uint64_t>& pending_unit_starts() const { return unit_starts; }
    const std::deque<Stamp>& pending_video_stamps() const { return video_stamps; }
    const std::deque<Stamp>& pending_audio_stamps() const { return audio_stamps; }

private:
    void drop_video_front(uint64_t count);

    std::vector<uint8_t> video_bytes;
    uint64_t scan_offset = 0;
    std::vector<uint64_t> unit_starts;
    std::deque<Stamp> video_stamps;
    std::deque<AccessUnit> video_units;
    int64_t last_video_pts = -1;
    int64_t last_video_dts = -1;
    bool ended = false;
    std::vector<uint8_t> audio_bytes;
    std::deque<Stamp> audio_stamps;
    std::deque<AccessUnit> audio_units;
    int64_t last_audio_pts = -1;
    uint64_t audio_frame_length = 0;
    uint32_t audio_channels = 0;
};

}  // namespace halvard::movie
