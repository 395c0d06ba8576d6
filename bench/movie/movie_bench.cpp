// Movie decoding speed: encodes a 480 x 272 movie of moving, noisy content at
// about 2 Mbit/s, then prints pictures a second for H.264 decoding, for the
// colour conversion into a 512-wide 32-bit frame buffer, and for both, on one
// core. The goal is at least 300 pictures a second for both together.

#include <chrono>
#include <cstdio>
#include <vector>

#include "bench/support/command_line.h"
#include "kit/movie/avc_decoder.h"
#include "kit/movie/picture_convert.h"
#include "kit/movie/psmf_demuxer.h"
#include "runtime/runtime.h"
#include "tools/make_test_movie/test_movie.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_movie",
         "Pictures a second of H.264 decoding and colour conversion of a 480 x 272 movie on one core."});
    test_movie::MovieSpec spec;
    // At 30000/1001 pictures a second, 150 frames last 5.005 seconds.
    spec.frames = 150;
    spec.colours.clear();
    spec.bit_rate = 2000000;
    const test_movie::Movie movie = test_movie::make_movie(spec);

    halvard::movie::PsmfDemuxer demuxer;
    std::vector<std::vector<uint8_t>> units;
    // The stream is fed in whole packs of 2048 bytes, and a shorter tail is left out. A pack may
    // complete no unit or several, so the queue is emptied after each one.
    for (size_t at = movie.stream_offset; at + 2048 <= movie.file.size(); at += 2048) {
        demuxer.push_pack(std::span<const uint8_t>(movie.file).subspan(at, 2048));
        while (auto unit = demuxer.pop_video())
            units.push_back(unit->bytes);
    }
    // The last unit has no later data to show where it ends, so the end is announced and the queue
    // emptied once more.
    demuxer.end_of_stream();
    while (auto unit = demuxer.pop_video())
        units.push_back(unit->bytes);
    // This counts the whole file, headers and packs included, so it can differ from the bit rate
    // asked of the encoder.
    const double bits_per_second = movie.file.size() * 8.0 / (spec.frames * 1001.0 / 30000.0);
    std::printf("movie: %zu units, %zu bytes, %.2f Mbit/s\n", units.size(), movie.file.size(), bits_per_second / 1e6);

    constexpr int rounds = 4;
    halvard::movie::AvcDecoder decoder;
    if (!decoder.open()) {
        std::fprintf(stderr, "movie: the H.264 decoder cannot be opened\n");
        return 1;
    }
    std::vector<halvard::movie::Picture> pictures;
    halvard::movie::Picture picture;
    auto start = Clock::now();
    size_t decoded = 0;
    for (int r = 0; r < rounds; ++r) {
        // Each round plays the same stream from its first unit, so the state left by the previous
        // round has to go first.
        decoder.reset();
        for (const auto& unit : units) {
            // A unit need not yield a picture, so the rate counts pictures returned and not units
            // fed.
            if (decoder.decode(unit, picture)) {
                ++decoded;
                // The same picture object goes into every decode call, so the first round's
                // results are copied out for the conversion loop. Later rounds would only add them
                // again.
                if (r == 0)
                    pictures.push_back(picture);
            }
        }
    }
    const double decode_rate = decoded / seconds_since(start);

    corvane::Runtime rt(0x2000000);
    start = Clock::now();
    size_t converted = 0;
    for (int r = 0; r < rounds; ++r) {
        for (const auto& p : pictures) {
            // Every picture lands on the same frame buffer, 512 * 4 * 272 = 557,056 bytes from the
            // first row to the last.
            halvard::movie::write_picture_rgb(rt.memory, 0x04000000, 512, 3, p);
            ++converted;
        }
    }
    const double convert_rate = converted / seconds_since(start);

    // Measured directly, with each picture converted right after it is decoded. As a check,
    // separate rates of 400 and 1200 pictures a second would combine to 1 / (1/400 + 1/1200) =
    // 300.
    start = Clock::now();
    size_t both = 0;
    for (int r = 0; r < rounds; ++r) {
        decoder.reset();
        for (const auto& unit : units) {
            if (decoder.decode(unit, picture)) {
                halvard::movie::write_picture_rgb(rt.memory, 0x04000000, 512, 3, picture);
                ++both;
            }
        }
    }
    const double both_rate = both / seconds_since(start);
    std::printf("movie: decoding %.0f pictures/s\n", decode_rate);
    std::printf("movie: conversion (mode 3, 512 wide) %.0f pictures/s\n", convert_rate);
    std::printf("movie: decoding and conversion %.0f pictures/s (goal 300)\n", both_rate);
    return 0;
}
