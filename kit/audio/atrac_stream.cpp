/*
 * Keeps the host copy of a streamed track in step with the game's writes and the decoder's reads.
 * Bytes come in through ingest, which restart_stream also uses, go out frame by frame through
 * streamed_frame and are dropped by trim_stream. Once filled, the copy spans the file offsets from
 * stream_base up to received. write_position goes back to the loop start on each new pass, so the
 * pass counters put writes and reads on one unrolled line where they can be compared.
 */
#include "kit/audio/atrac_stream.h"

#include <algorithm>

#include "runtime/error.h"

namespace halvard::audio {

namespace {

uint32_t clamp32(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, 0xFFFFFFFF)); }

// A pass runs from the loop start to the file's end, not to loop_end, because that is where ingest
// wraps the write side.
uint64_t pass_bytes(const AtracContext& c) {
    const uint32_t start = loop_start_offset(c);
    return c.file_size > start ? c.file_size - start : 0;
}

uint32_t room(const AtracContext& c) { return c.buffer_size > c.data_offset ? c.buffer_size - c.data_offset : 0; }

// With a loop start at 1000 and a file of 5000 bytes a pass is 4000: reading at 1400 in the second
// pass gives 5400, writing at 2200 in that pass gives 6200, so the lead is 800.
uint64_t virtual_read(const AtracContext& c) {
    return uint64_t{c.read_passes} * pass_bytes(c) + c.frame_offset(c.frame_of(c.position));
}

}  // namespace

// Without a loop, loop_start is -1 and the frame of sample 0 is used.
uint32_t loop_start_offset(const AtracContext& c) {
    const int64_t first = std::max<int32_t>(c.loop_start, 0);
    return clamp32(c.frame_offset(c.frame_of(first)));
}

void ingest(AtracContext& c, corvane::GuestMemory& memory, uint32_t address, uint32_t length) {
    // Bytes past the file's end are not the file's: they never join the copy.
    const uint32_t wp = c.write_position;
    const uint32_t n = wp < c.file_size ? std::min(length, c.file_size - wp) : 0;
    const uint64_t end = uint64_t{wp} + n;
    // Bytes of a later loop pass are already held, so then only the write position moves.
    if (end > c.received) {
        if (wp > c.received) {
            // The game skipped file bytes (the header's tail): the copy starts again where it writes.
            c.stream_copy.clear();
            c.received = wp;
        }
        if (c.stream_copy.empty())
            c.stream_base = c.received;
        // Writing 500 bytes at 1000 with received at 1200 skips 200 and copies 300 from address +
        // 200.
        const uint32_t skip = c.received - wp;  // bytes the copy already holds
        const uint32_t from = address + skip;
        const uint32_t count = n - skip;
        // Checked before the allocation; a throw leaves write_position where it was.
        if (!memory.contains(from, count))
            throw corvane::Error("Guest memory access outside PSP RAM/EDRAM at " + corvane::hex32(from));
        std::vector<uint8_t> bytes(count);
        memory.copy_out(from, std::span<uint8_t>(bytes));
        c.stream_copy.insert(c.stream_copy.end(), bytes.begin(), bytes.end());
        c.received += count;
    }
    c.write_position = wp + n;
    // With no loops left the position stays at the file's end, which remaining_frames answers with
    // -1.
    if (c.write_position >= c.file_size && c.loops() && c.loop_count != 0) {
        c.write_position = loop_start_offset(c);
        ++c.write_passes;
    }
}

StreamWindow stream_window(const AtracContext& c) {
    StreamWindow window;
    const uint32_t r = room(c);
    // No whole frame fits, so no bytes are offered; this also keeps ring from being zero in the
    // modulo below.
    if (c.block_align == 0 || r < c.block_align) {
        window.pointer = c.buffer_address;
        window.offset = c.write_position;
        return window;
    }
    // A room of 1000 with frames of 376 gives a ring of 752; file offset data_offset + 800 then
    // lands at 48.
    const uint64_t ring = uint64_t{r / c.block_align} * c.block_align;
    const uint32_t w = std::max(c.write_position, c.data_offset);
    const uint64_t virtual_write = uint64_t{c.write_passes} * pass_bytes(c) + w;
    const uint64_t read = virtual_read(c);
    const uint64_t lead = virtual_write > read ? virtual_write - read : 0;
    const uint64_t at = (uint64_t{w} - c.data_offset) % ring;
    const uint64_t to_end = c.file_size > w ? c.file_size - w : 0;
    window.pointer = static_cast<uint32_t>(c.buffer_address + c.data_offset + at);
    // Three limits: the ring's end, the bytes not yet decoded and the file's end. With a ring of
    // 752, at 48 and a lead of 376, the smallest of 704, 376 and to_end is offered.
    window.bytes = clamp32(std::min({ring - at, lead >= ring ? 0 : ring - lead, to_end}));
    window.offset = w;
    return window;
}

int32_t remaining_frames(const AtracContext& c) {
    if (!c.streamed || c.write_position >= c.file_size || c.block_align == 0)
        return -1;
    const uint64_t virtual_write = uint64_t{c.write_passes} * pass_bytes(c) + c.write_position;
    const uint64_t read = virtual_read(c);
    if (virtual_write <= read)
        return 0;
    return static_cast<int32_t>(std::min<uint64_t>((virtual_write - read) / c.block_align, 0x7FFFFFFF));
}

bool streamed_frame(const AtracContext& c, int64_t frame, std::vector<uint8_t>& bytes) {
    if (frame < 0)
        return false;
    const uint64_t offset = c.frame_offset(frame);
    if (offset < c.stream_base || offset + c.block_align > uint64_t{c.stream_base} + c.stream_copy.size())
        return false;
    const auto first = c.stream_copy.begin() + static_cast<ptrdiff_t>(offset - c.stream_base);
    bytes.assign(first, first + c.block_align);
    return true;
}

void trim_stream(AtracContext& c) {
    const int64_t two_frames = 2 * int64_t{c.block_align};
    // With frames of 376 and the current one at 5000, everything from 4248 on is kept.
    int64_t keep = std::max<int64_t>(0, static_cast<int64_t>(c.frame_offset(c.frame_of(c.position))) - two_frames);
    if (c.loops())
        keep = std::min(keep, std::max<int64_t>(0, int64_t{loop_start_offset(c)} - two_frames));
    if (c.stream_base < keep) {
        // Never more than the copy holds, so stream_base cannot pass received.
        const size_t drop = static_cast<size_t>(std::min<int64_t>(keep - c.stream_base, int64_t(c.stream_copy.size())));
        c.stream_copy.erase(c.stream_copy.begin(), c.stream_copy.begin() + static_cast<ptrdiff_t>(drop));
        c.stream_base += static_cast<uint32_t>(drop);
    }
}

// For a loop count set after the last byte was written: until the wrap, remaining_frames would go
// on answering -1.
void wrap_write_for_loop(AtracContext& c, int32_t loop_count) {
    if (c.streamed && c.write_position >= c.file_size && loop_count != 0) {
        c.write_position = loop_start_offset(c);
        ++c.write_passes;
    }
}

std::array<uint32_t, 8> reset_record(const AtracContext& c, int32_t sample) {
    if (!c.streamed)
        return {c.buffer_address, 0, 0, c.file_size, c.buffer_address, 0, 0, 0};
    const uint64_t d = uint64_t{c.block_align} * static_cast<uint64_t>(c.frame_of(sample));
    const uint64_t t = uint64_t{c.data_offset} + d;
    const uint32_t r = room(c);
    const uint64_t ring_frames = c.block_align != 0 ? r / c.block_align : 0;
    const uint64_t frames = std::max<uint64_t>(1, ring_frames);
    const uint64_t ring_start = uint64_t{c.buffer_address} + c.data_offset;
    // With data_offset 100, frames of 376 and a ring of two, frame 5 goes to slot 1: the pointer
    // is buffer + 476, 376 bytes fit before the ring ends, and the file offset is 1980.
    const uint64_t pointer = ring_start + uint64_t{c.block_align} * ((c.block_align != 0 ? d / c.block_align : 0) % frames);
    const uint64_t ring_end = ring_start + uint64_t{c.block_align} * ring_frames;
    const uint64_t to_file_end = c.file_size > t ? c.file_size - t : 0;
    const uint64_t bytes = std::min(to_file_end, ring_end > pointer ? ring_end - pointer : 0);
    const uint64_t minimum = std::min<uint64_t>(c.block_align, bytes);
    return {static_cast<uint32_t>(pointer), clamp32(bytes), clamp32(minimum), clamp32(t), c.buffer_address, 0, 0, 0};
}

void restart_stream(AtracContext& c, corvane::GuestMemory& memory, int32_t sample, uint32_t bytes_written) {
    const std::array<uint32_t, 8> record = reset_record(c, sample);
    c.stream_copy.clear();
    // Must come before ingest: with the old received value it could take the new bytes for ones
    // already held and skip them.
    c.received = c.write_position = std::min(record[3], c.file_size);
    c.stream_base = c.received;
    c.write_passes = c.read_passes = 0;
    // At most the record's count: the game's ring ends there, and so does the file.
    ingest(c, memory, record[0], std::min(bytes_written, record[1]));
    c.next_frame = c.cached_frame = -1;
}

}  // namespace halvard::audio
