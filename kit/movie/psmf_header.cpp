/*
 * Turns the first bytes of a movie file into a record of its stream's place, times and stream
 * table, refusing bytes that cannot hold the table they announce. The version is read
 * little-endian, the other multi-byte numbers big-endian.
 */
#include "kit/movie/psmf_header.h"

namespace halvard::movie {

namespace {

// Checks no bounds: the caller must have made sure that at + count lies inside the bytes.
uint64_t big_endian(std::span<const uint8_t> bytes, size_t at, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = value << 8 | bytes[at + i];
    return value;
}

}  // namespace

int PsmfStream::type() const {
    if ((id & 0xF0) == 0xE0)
        return 0;
    if (id != 0xBD)
        return 3;
    if (private_id < 0x10)
        return 1;
    if (private_id < 0x20)
        return 2;
    return 3;
}

// The low four bits: id 0xE1 is channel 1, and id 0xBD with private id 0x12 is type 2, channel 2.
int PsmfStream::channel() const { return id == 0xBD ? private_id & 0x0F : id & 0x0F; }

std::optional<PsmfHeader> parse_psmf_header(std::span<const uint8_t> bytes) {
    // The size test must come first, since it guards the fixed-offset reads up to 0x81.
    if (bytes.size() < psmf_table_offset || bytes[0] != 'P' || bytes[1] != 'S' || bytes[2] != 'M' || bytes[3] != 'F')
        return std::nullopt;
    PsmfHeader header;
    header.version = static_cast<uint32_t>(bytes[4] | bytes[5] << 8 | bytes[6] << 16 | uint32_t{bytes[7]} << 24);
    header.stream_offset = static_cast<uint32_t>(big_endian(bytes, 8, 4));
    header.stream_size = static_cast<uint32_t>(big_endian(bytes, 12, 4));
    header.start_time = big_endian(bytes, 0x54, 6);
    header.end_time = big_endian(bytes, 0x5A, 6);
    const size_t count = static_cast<size_t>(big_endian(bytes, 0x80, 2));
    if (bytes.size() < psmf_table_offset + psmf_entry_size * count)
        return std::nullopt;
    header.streams.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = psmf_table_offset + psmf_entry_size * i;
        header.streams.push_back({bytes[at], bytes[at + 1], bytes[at + 12], bytes[at + 13]});
    }
    return header;
}

}  // namespace halvard::movie
