#include "kit/audio/wav_dump.h"

#include <filesystem>
#include <iostream>
#include <system_error>

namespace halvard::audio {

namespace {

void put32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

void put16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

std::array<uint8_t, 44> wav_header(uint64_t samples) {
    const uint32_t data_bytes = static_cast<uint32_t>(2 * samples);
    std::array<uint8_t, 44> h{};
    const char* tags[] = {"RIFF", "WAVE", "fmt ", "data"};
    const size_t at[] = {0, 8, 12, 36};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            h[at[i] + j] = static_cast<uint8_t>(tags[i][j]);
    put32(&h[4], data_bytes + 36);
    put32(&h[16], 16);
    put16(&h[20], 1);
    put16(&h[22], 2);
    put32(&h[24], 44100);
    put32(&h[28], 176400);
    put16(&h[32], 4);
    put16(&h[34], 16);
    put32(&h[40], data_bytes);
    return h;
}

WavDump::~WavDump() {
    if (file)
        std::fclose(file);
}

bool WavDump::open(const std::string& path) {
    final_path = path;
    part_path = path + ".part";
    sample_count = 0;
    file = std::fopen(part_path.c_str(), "wb");
    const std::array<uint8_t, 44> placeholder{};
    if (file && std::fwrite(placeholder.data(), 1, placeholder.size(), file) == placeholder.size())
        return true;
    fail();
    return false;
}

void WavDump::append(const int16_t* samples, size_t count) {
    if (!file || count == 0)
        return;
    if (std::fwrite(samples, sizeof(int16_t), count, file) != count) {
        fail();
        return;
    }
    sample_count += count;
}

void WavDump::write_header() {
    if (!file)
        return;
    const std::array<uint8_t, 44> h = wav_header(sample_count);
    if (std::fseek(file, 0, SEEK_SET) != 0 || std::fwrite(h.data(), 1, h.size(), file) != h.size() ||
        std::fseek(file, 0, SEEK_END) != 0 || std::fflush(file) != 0)
        fail();
}

void WavDump::finish() {
    if (!file)
        return;
    write_header();
    if (!file)
        return;
    std::FILE* closing = file;
    file = nullptr;
    if (std::fclose(closing) != 0) {
        std::cerr << "Audio: cannot write " << final_path << '\n';
        return;
    }
    std::error_code error;
    std::filesystem::rename(part_path, final_path, error);
    if (error)
        std::cerr << "Audio: cannot write " << final_path << '\n';
}

void WavDump::fail() {
    std::cerr << "Audio: cannot write " << final_path << '\n';
    if (file)
        std::fclose(file);
    file = nullptr;
}

}  // namespace halvard::audio
