/*
 * Decodes an ATRAC track piece by piece for a context that holds the position, the loop state and
 * one decoded frame. Each decode_next call finds the frame under the position, decodes it unless
 * it is the cached one, copies out the samples up to the end of the frame, loop or track, and then
 * moves the position. The decoder carries state between frames, so next_frame records which frame
 * it can take without a restart.
 */
#include "kit/audio/atrac_context.h"

#include <algorithm>
#include <cstring>

#include "kit/audio/atrac_stream.h"
#include "kit/hle/hle_helpers.h"

namespace halvard::audio {

namespace {

// A negative loop_count loops without end, since decode_next lowers only positive counts. Past
// loop_end the track simply plays on to end_sample.
bool looping_at(const AtracContext& c, int64_t position) {
    return c.loops() && c.loop_count != 0 && position <= c.loop_end;
}

// The frame's bytes: from the stream copy, or from the game's buffer when the
// whole frame lies in both the data chunk and the buffer. Empty when unavailable.
std::span<const uint8_t> frame_bytes(const AtracContext& c, const corvane::GuestMemory& memory, int64_t frame,
                                     std::vector<uint8_t>& scratch) {
    if (c.streamed)
        return streamed_frame(c, frame, scratch) ? std::span<const uint8_t>(scratch) : std::span<const uint8_t>();
    const uint64_t offset = c.frame_offset(frame);
    const uint64_t end = offset + c.block_align;
    if (frame < 0 || end > uint64_t{c.data_offset} + c.data_size || end > c.buffer_size)
        return {};
    // The returned span points into scratch, so it holds only until the next call with the same
    // vector.
    scratch.resize(c.block_align);
    memory.copy_out(c.buffer_address + static_cast<uint32_t>(offset), std::span<uint8_t>(scratch));
    return scratch;
}

}  // namespace

// Sets only what the header describes; the position, loop_count, decoder and cached frame stay as
// they were.
void apply_header(AtracContext& c, const AtracHeader& h) {
    c.codec = h.codec;
    c.channels = h.channels;
    c.block_align = h.block_align;
    c.extra_data = h.extra_data;
    c.file_size = h.file_size;
    c.data_offset = h.data_offset;
    c.data_size = h.data_size;
    c.end_sample = h.end_sample;
    c.loop_start = h.loop_start;
    c.loop_end = h.loop_end;
    c.skip = h.skip;
    c.streamed = h.streamed;
}

// Must match the count decode_next computes. With 2048-sample frames, a skip of 100 and position
// 0, the frame has 1948 samples left; if end_sample is 999, the result is 1000, as the end is
// inclusive.
uint32_t next_sample_count(const AtracContext& c) {
    if (c.position > c.end_sample)
        return 0;
    const int64_t end = looping_at(c, c.position) ? c.loop_end : c.end_sample;
    const int64_t in_frame = c.frame_samples() - (int64_t{c.position} + c.skip) % c.frame_samples();
    return static_cast<uint32_t>(std::min<int64_t>(end - c.position + 1, in_frame));
}

DecodeResult decode_next(AtracContext& c, corvane::GuestMemory& memory, uint32_t output) {
    DecodeResult result;
    result.start = c.position;
    if (c.position > c.end_sample) {
        result.error = atrac_error::all_data_decoded;
        result.end = true;
        return result;
    }
    // Taken before the position moves, because the wrap below needs to know whether this piece
    // belonged to the loop.
    const bool looping = looping_at(c, c.position);
    const int64_t end = looping ? c.loop_end : c.end_sample;
    const uint32_t f = c.frame_samples();
    const int64_t frame = c.frame_of(c.position);
    const uint32_t offset = static_cast<uint32_t>((int64_t{c.position} + c.skip) % f);
    const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(end - c.position + 1, f - offset));

    // One frame can serve several calls, for example when a loop ends inside it; feeding it to the
    // decoder again would disturb its state.
    if (frame != c.cached_frame) {
        std::vector<uint8_t> scratch;
        // Two 16-bit values per sample whatever the channel count, hence the 4 bytes per sample in
        // the copy below.
        c.pcm.assign(2 * size_t{f}, 0);
        if (frame != c.next_frame && c.decoder) {
            // A seek, loop or restart: the decoder starts again two frames early.
            c.decoder->reset();
            // Frame 10 warms up on 8 and 9, frame 1 on 0 alone, and frame 0 on nothing. Warm-up
            // frames without data are skipped.
            for (int64_t before = std::max<int64_t>(frame, 2) - 2; before < frame; ++before) {
                const std::span<const uint8_t> bytes = frame_bytes(c, memory, before, scratch);
                if (!bytes.empty())
                    c.decoder->decode(bytes, c.pcm.data());
            }
            std::fill(c.pcm.begin(), c.pcm.end(), int16_t{0});
        }
        const std::span<const uint8_t> bytes = frame_bytes(c, memory, frame, scratch);
        const bool decoded = !bytes.empty() && c.decoder && c.decoder->decode(bytes, c.pcm.data()) > 0;
        if (!decoded) {
            std::fill(c.pcm.begin(), c.pcm.end(), int16_t{0});
            // Without a decoder the silence was said once when the library failed to load.
            if (c.streamed && c.decoder)
                log_once("atrac-underrun",
                         "[atrac] a streamed track was decoded past the data the game had added; that frame is silent");
        }
        // Also set after a failure: later calls within this frame return the same silence without
        // another try, and the next frame goes on without a reset.
        c.next_frame = frame + 1;
        c.cached_frame = frame;
        c.cached_silent = !decoded;
    }
    // With a zero output address nothing is written, but the position still advances.
    if (output != 0) {
        if (uint8_t* out = memory.raw_pointer(output, uint64_t{count} * 4))
            std::memcpy(out, c.pcm.data() + 2 * size_t{offset}, size_t{count} * 4);
    }
    c.position += static_cast<int32_t>(count);
    // The count stops at loop_end, so the position is at most one past it here. A loop_count of 2
    // jumps back twice, then plays through to end_sample.
    if (looping && c.position > c.loop_end) {
        c.position = c.loop_start;
        ++c.read_passes;
        if (c.loop_count > 0)
            --c.loop_count;
    }
    // Runs after any wrap, so trimming sees loop_start as the position.
    if (c.streamed)
        trim_stream(c);
    result.count = count;
    // Set along with the last samples; the all_data_decoded error comes only on a call after that.
    result.end = c.position > c.end_sample;
    result.silent = c.cached_silent;
    return result;
}

}  // namespace halvard::audio
