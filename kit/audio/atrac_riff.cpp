/*
 * Turns the first bytes of a RIFF WAVE file into an AtracHeader, or into an error code with a
 * note. The walk goes chunk by chunk and ends at "data"; the format, fact and loop values gathered
 * on the way become sample numbers only afterwards, because they depend on one another. Nothing is
 * kept between calls, and the order of the checks decides which error a bad header gets.
 */
#include "kit/audio/atrac_riff.h"

#include <algorithm>
#include <cstring>

namespace halvard::audio {

namespace {

// Unchecked little-endian read: the caller must have made sure that at + 4 bytes exist.
uint32_t u32_at(std::span<const uint8_t> bytes, uint64_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

uint16_t u16_at(std::span<const uint8_t> bytes, uint64_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Checks the bounds itself, so bytes that end too early simply do not match. This is what turns
// away a copy shorter than 12 bytes.
bool tag_at(std::span<const uint8_t> bytes, uint64_t at, const char (&tag)[5]) {
    return at + 4 <= bytes.size() && std::memcmp(bytes.data() + at, tag, 4) == 0;
}

AtracHeaderResult refuse(uint32_t error, std::string note) {
    AtracHeaderResult result;
    result.error = error;
    result.note = std::move(note);
    return result;
}

}  // namespace

AtracHeaderResult parse_atrac_header(std::span<const uint8_t> copied, uint32_t read_size, uint32_t buffer_size,
                                     bool halfway) {
    if (read_size > buffer_size)
        return refuse(atrac_error::size_too_small, "read size past the buffer");
    if (read_size < 12)
        return refuse(atrac_error::size_too_small, "bad header");
    const std::span<const uint8_t> bytes = copied.first(std::min<size_t>(copied.size(), std::min(read_size, atrac_header_window)));
    if (!tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE"))
        return refuse(atrac_error::bad_header, "bad header");
    AtracHeader h;
    // Added in 64 bits: a RIFF size of 0xFFFFFFFF stays at 0xFFFFFFFF instead of wrapping to 7.
    h.file_size = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{u32_at(bytes, 4)} + 8, 0xFFFFFFFF));
    if (read_size < 20)
        return refuse(atrac_error::bad_header, "bad header");

    bool have_fmt = false, have_data = false, have_fact = false, have_loop = false;
    uint32_t fact_total = 0, delay = 0, smpl_start = 0, smpl_end = 0;
    uint64_t at = 12;
    while (at + 8 <= bytes.size()) {
        const uint32_t size = u32_at(bytes, at + 4);
        const uint64_t contents = at + 8;
        // Tested before the size check below, because the track's data normally runs far past the
        // window. Chunks after "data" are not looked at.
        if (tag_at(bytes, at, "data")) {
            have_data = true;
            h.data_offset = static_cast<uint32_t>(contents);
            h.data_size = size;
            break;
        }
        // Any other chunk must lie wholly in the window; the reads of its contents below rely on
        // this.
        if (contents + size > bytes.size())
            return refuse(atrac_error::size_too_small, "bad header");
        if (tag_at(bytes, at, "fmt ") && size >= 16) {
            const uint16_t tag = u16_at(bytes, contents);
            h.channels = u16_at(bytes, contents + 2);
            h.block_align = u16_at(bytes, contents + 12);
            h.extra_data.clear();
            if (tag == 0xFFFE) {
                h.codec = AtracCodec::atrac3plus;
            } else if (tag == 0x0270) {
                h.codec = AtracCodec::atrac3;
                // The codec bytes are contents 18 to 31, so a shorter chunk leaves extra_data
                // empty.
                if (size >= 32)
                    h.extra_data.assign(bytes.begin() + static_cast<ptrdiff_t>(contents + 18),
                                        bytes.begin() + static_cast<ptrdiff_t>(contents + 32));
            } else {
                return refuse(atrac_error::unknown_format, "bad header");
            }
            have_fmt = true;
        } else if (tag_at(bytes, at, "fact") && size >= 4) {
            have_fact = true;
            fact_total = u32_at(bytes, contents);
            if (size >= 8)
                delay = u32_at(bytes, contents + 4);
        } else if (tag_at(bytes, at, "smpl") && size >= 60 && u32_at(bytes, contents + 28) != 0) {
            have_loop = true;
            smpl_start = u32_at(bytes, contents + 44);
            smpl_end = u32_at(bytes, contents + 48);
        }
        // Chunks are padded to even sizes: one at 12 with 5 bytes has contents at 20, and the next
        // starts at 26.
        at = contents + size + (size & 1u);
    }
    if (!have_fmt || !have_data)
        return refuse(atrac_error::bad_header, "bad header");
    // A zero block_align must stop here, since it divides the data size below.
    if ((h.channels != 1 && h.channels != 2) || h.block_align == 0)
        return refuse(atrac_error::bad_codec_parameters, "bad header");

    const uint64_t skip = uint64_t{delay} + (h.codec == AtracCodec::atrac3plus ? 368 : 69);
    if (skip > 0xFFFFFFFF)
        return refuse(atrac_error::bad_header, "bad header");
    h.skip = static_cast<uint32_t>(skip);
    // 64-bit: frames × 2048 passes 32 bits for a hostile data size.
    const int64_t frames = h.data_size / h.block_align;
    // A partial last frame does not count. Ten frames of 2048 samples with a skip of 368 leave
    // 20112, so end_sample is 20111.
    int64_t samples = std::max<int64_t>(0, frames * static_cast<int64_t>(atrac_frame_samples(h.codec)) -
                                               static_cast<int64_t>(skip));
    // The fact count can only shorten the track, never stretch it past its data.
    if (have_fact)
        samples = std::min<int64_t>(samples, fact_total);
    samples = std::min<int64_t>(samples, 0x7FFFFFFF);
    if (samples == 0)
        return refuse(atrac_error::bad_header, "bad header");
    h.end_sample = static_cast<int32_t>(samples - 1);

    // A loop that starts past the last sample could never play.
    if (have_loop && smpl_start >= delay && smpl_end >= smpl_start && smpl_start - delay <= uint32_t(h.end_sample)) {
        // The file's loop points include the delay, track samples do not: with a delay of 1000 and
        // an end_sample of 20111, a loop of 5000 to 30000 becomes 4000 to 20111.
        h.loop_start = static_cast<int32_t>(smpl_start - delay);
        h.loop_end = static_cast<int32_t>(std::min<uint64_t>(uint64_t(h.end_sample), uint64_t{smpl_end} - delay));
    }
    h.streamed = halfway || buffer_size < h.file_size;
    if (h.streamed && h.file_size > atrac_stream_file_limit)
        return refuse(atrac_error::size_too_small, "file too large to stream");

    AtracHeaderResult result;
    result.header = std::move(h);
    return result;
}

}  // namespace halvard::audio
