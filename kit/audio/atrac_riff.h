#pragma once
// The RIFF WAVE header of an ATRAC track as the game hands it over: a pure walk
// over the bytes copied from the game's buffer, used by the ATRAC module's set
// data calls (and by the tests and the fuzz target without guest memory).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kit/audio/atrac_decoder.h"

namespace halvard::audio {

// A header's bytes are looked for only in the first 4096 bytes of the buffer.
inline constexpr uint32_t atrac_header_window = 4096;
// A streamed track's file is kept in a host copy: larger declared files are refused.
inline constexpr uint32_t atrac_stream_file_limit = 64u << 20;

namespace atrac_error {
inline constexpr uint32_t all_ids_busy = 0x80630003;
inline constexpr uint32_t unknown_format = 0x80630004;
inline constexpr uint32_t bad_id = 0x80630005;
inline constexpr uint32_t bad_header = 0x80630006;
inline constexpr uint32_t bad_codec_parameters = 0x80630008;
inline constexpr uint32_t no_data = 0x80630010;
inline constexpr uint32_t size_too_small = 0x80630011;
inline constexpr uint32_t bad_stream_size = 0x80630001;
inline constexpr uint32_t bad_sample = 0x80630015;
inline constexpr uint32_t no_loop = 0x80630021;
inline constexpr uint32_t no_second_buffer = 0x80630022;
inline constexpr uint32_t all_data_decoded = 0x80630024;
}  // namespace atrac_error

struct AtracHeader {
    AtracCodec codec = AtracCodec::atrac3;
    uint32_t channels = 0;
    uint32_t block_align = 0;
    std::vector<uint8_t> extra_data;  // ATRAC3's 14 codec bytes, or empty
    uint32_t file_size = 0;           // RIFF size + 8, at most 0xFFFFFFFF
    uint32_t data_offset = 0;
    uint32_t data_size = 0;
    int32_t end_sample = 0;
    int32_t loop_start = -1;
    int32_t loop_end = -1;
    uint32_t skip = 0;  // decoder delay plus the codec's own
    bool streamed = false;
};

struct AtracHeaderResult {
    uint32_t error = 0;  // 0, or the PSP error code of the refusal
    std::string note;    // why it was refused; empty on success
    AtracHeader header;
};

// copied: the first min(read_size, 4096) bytes of the game's buffer (fewer
// make the walk stop where they end). read_size and buffer_size are the
// game's; halfway is the call that always streams.
AtracHeaderResult parse_atrac_header(std::span<const uint8_t> copied, uint32_t read_size, uint32_t buffer_size,
                                     bool halfway);

}  // namespace halvard::audio
