/*
 * Streams samples into a temporary file behind a 44-byte header that is overwritten in place as
 * the count grows. open() reserves the header's room, append() counts what was written, and
 * finish() writes the last header and commits the file. A failed write goes through fail(), which
 * abandons the file, so later calls find it closed and do nothing.
 */
#include "kit/audio/wav_dump.h"

#include <iostream>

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

// One second is 88200 samples, counting both channels: 176400 data bytes, and 176436 in the RIFF
// size, which leaves out its own first 8 bytes.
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

WavDump::~WavDump() = default;

bool WavDump::open(const std::string& path) {
    final_path = path;
    sample_count = 0;
    const std::array<uint8_t, 44> placeholder{};
    if (file.open(path) && file.write(placeholder.data(), placeholder.size()))
        return true;
    if (!corvane::replacement_refusal(path).empty()) {
        // A device, FIFO, link or folder at the name stays as it is.
        std::cerr << "[audio] not writing the dump: " << file.error() << '\n';
        file.abandon();
        return false;
    }
    fail();
    return false;
}

void WavDump::append(const int16_t* samples, size_t count) {
    if (!file.is_open() || count == 0)
        return;
    if (!file.write(samples, count * sizeof(int16_t))) {
        fail();
        return;
    }
    // Reached only after a successful write, so the header does not claim samples that failed. The
    // count is in samples, not frames.
    sample_count += count;
}

void WavDump::write_header() {
    if (!file.is_open())
        return;
    const std::array<uint8_t, 44> h = wav_header(sample_count);
    if (!file.write_at(0, h.data(), h.size()))
        fail();
}

void WavDump::finish() {
    if (!file.is_open())
        return;
    // This may fail and abandon the file, hence the second check before the commit.
    write_header();
    if (!file.is_open())
        return;
    if (!file.commit()) {
        if (!corvane::replacement_refusal(final_path).empty())
            std::cerr << "[audio] not writing the dump: " << file.error() << '\n';
        else
            std::cerr << "Audio: cannot write " << final_path << '\n';
    }
}

void WavDump::fail() {
    std::cerr << "Audio: cannot write " << final_path << '\n';
    file.abandon();
}

}  // namespace halvard::audio
