// Writes the ATRAC demo's MUSIC.AT3: 40 silent stereo ATRAC3 frames of 0x180
// bytes, 40891 samples without decoder delay, and one loop over samples
// 10240..20479. Written through a temporary name and a rename, so a cut-short
// run never leaves half a file behind.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <system_error>
#include <vector>

#include "tests/support/riff_wave_writer.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: atrac_demo_music <output file>\n";
        return 2;
    }
    constexpr uint32_t frames = 40, block_align = 0x180, channels = 2;
    std::vector<uint8_t> data;
    const std::vector<uint8_t> frame = test_support::atrac3_silent_frame(block_align, channels);
    for (uint32_t k = 0; k < frames; ++k)
        data.insert(data.end(), frame.begin(), frame.end());
    test_support::RiffWaveWriter writer;
    writer.atrac3_fmt(channels, block_align).fact(40891, 0).smpl(10240, 20479).data(std::move(data));
    const std::vector<uint8_t> bytes = writer.bytes();

    const std::filesystem::path target = argv[1];
    std::filesystem::path temporary = target;
    temporary += ".part";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            std::cerr << "Cannot write " << temporary.string() << ".\n";
            return 1;
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    if (error) {
        std::cerr << "Cannot rename " << temporary.string() << " to " << target.string() << ": " << error.message()
                  << ".\n";
        return 1;
    }
    return 0;
}
