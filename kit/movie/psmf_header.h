#pragma once
// The header of a PSMF movie file: where its program stream lies, its times
// and its table of streams.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvard::movie {

struct PsmfStream {
    uint8_t id = 0;
    uint8_t private_id = 0;
    uint8_t a = 0;  // video: width in 16-pixel units; audio: channels
    uint8_t b = 0;  // video: height in 16-pixel units; audio: rate code (2 = 44100 Hz)

    // 0 video, 1 ATRAC3plus, 2 PCM, 3 other.
    int type() const;
    int channel() const;
};

struct PsmfHeader {
    uint32_t version = 0;
    uint32_t stream_offset = 0;
    uint32_t stream_size = 0;
    uint64_t start_time = 0;
    uint64_t end_time = 0;
    std::vector<PsmfStream> streams;
};

// The bytes where a header's stream table starts, and the size of one entry.
constexpr size_t psmf_table_offset = 0x82;
constexpr size_t psmf_entry_size = 16;

// None for fewer than 130 bytes, another magic, or a table longer than the bytes.
std::optional<PsmfHeader> parse_psmf_header(std::span<const uint8_t> bytes);

}  // namespace halvard::movie
