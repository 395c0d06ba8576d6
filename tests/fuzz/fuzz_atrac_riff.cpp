// deps: halvard_audio
// Arbitrary bytes as the header of an ATRAC track handed to set data, with
// arbitrary read and buffer sizes: the walk reads nothing past the bytes set
// data copies, ends for any chunk size, and a header it accepts has a playable
// end, loops inside the track, and streams exactly when it must.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "kit/audio/atrac_riff.h"

namespace {

uint32_t take32(const uint8_t*& data, size_t& size) {
    uint32_t value = 0;
    for (int i = 0; i < 4 && size > 0; ++i, ++data, --size)
        value |= uint32_t{*data} << (8 * i);
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t read_size = take32(data, size);
    const uint32_t buffer_size = take32(data, size);
    const uint8_t flags = size > 0 ? *data : 0;
    const bool halfway = (flags & 1) != 0;
    if (size > 0) {
        ++data;
        --size;
    }
    // Exactly the bytes set data copies, so that ASan sees any read past them.
    const size_t copied = std::min<uint32_t>(read_size, halvard::audio::atrac_header_window);
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[copied == 0 ? 1 : copied]);
    std::fill(bytes.get(), bytes.get() + copied, uint8_t{0});
    std::copy(data, data + std::min(size, copied), bytes.get());
    if ((flags & 2) != 0 && copied >= 12) {
        // Most inputs would fail at the magic: this bit gets them to the chunk walk.
        std::copy_n("RIFF", 4, bytes.get());
        std::copy_n("WAVE", 4, bytes.get() + 8);
    }

    const halvard::audio::AtracHeaderResult r =
        halvard::audio::parse_atrac_header(std::span<const uint8_t>(bytes.get(), copied), read_size, buffer_size, halfway);
    if (r.error != 0) {
        if ((r.error & 0xFFFF0000u) != 0x80630000u || r.note.empty())
            std::abort();
        return 0;
    }
    const halvard::audio::AtracHeader& h = r.header;
    if (h.end_sample < 0)
        std::abort();
    if ((h.loop_start < 0) != (h.loop_end < 0))
        std::abort();
    if (h.loop_start >= 0 && (h.loop_start > h.end_sample || h.loop_end > h.end_sample || h.loop_end < h.loop_start))
        std::abort();
    if (h.streamed != (halfway || buffer_size < h.file_size))
        std::abort();
    if (h.streamed && h.file_size > halvard::audio::atrac_stream_file_limit)
        std::abort();
    if (h.data_offset > copied || (h.channels != 1 && h.channels != 2) || h.block_align == 0)
        std::abort();
    return 0;
}
