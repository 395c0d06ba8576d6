#pragma once
// Small PSMF movies for tests, the benchmark and the guest disc, made at the
// time they are needed: H.264 through libavcodec's libx264 encoder (no
// B-frames, access-unit delimiters unless asked otherwise), wrapped in a PSMF
// header and 2048-byte program-stream packs together with 0F D0-headed audio
// frames of made-up bytes (there is no ATRAC3plus encoder).

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace test_movie {

struct MovieSpec {
    uint32_t frames = 10;
    uint32_t width = 480;
    uint32_t height = 272;
    // Flat frames: frame k is colours[k % size] as (Y, Cb, Cr). Empty: moving noise.
    std::vector<std::array<uint8_t, 3>> colours = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}};
    bool yuv422 = false;
    bool full_range = false;
    bool delimiters = true;
    uint32_t audio_frames = 0;
    uint32_t audio_frame_length = 0x170;  // header included
    uint32_t bit_rate = 0;                // 0: constant quality
};

constexpr int64_t first_pts = 90000;
constexpr int64_t frame_ticks = 3003;
constexpr int64_t audio_ticks = 4179;

struct Unit {
    std::vector<uint8_t> bytes;
    int64_t pts = -1;
};

struct Movie {
    std::vector<uint8_t> file;     // header and packs
    std::vector<Unit> video;       // the encoder's access units as they went in
    std::vector<Unit> audio;       // audio frames without their 8-byte headers
    uint32_t stream_offset = 0x800;
};

// Throws std::runtime_error when libx264 cannot be had or refuses the settings.
Movie make_movie(const MovieSpec& spec);

// The file through a temporary name in the same folder and a rename.
void write_movie_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

}  // namespace test_movie
