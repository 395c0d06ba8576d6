#pragma once
// Streaming an ATRAC track through the game's buffer: the game keeps its
// buffer as a ring of whole frames after the header, asks where and how much
// to write next, reads that part of the file in and reports it. Every byte it
// adds goes into the context's stream copy, keyed by file offset; decoding
// reads frames only from there, and the copy drops what decoding has passed,
// except the loop region of a looping track.

#include <array>
#include <cstdint>
#include <vector>

#include "kit/audio/atrac_context.h"
#include "runtime/guest_memory.h"

namespace halvard::audio {

struct StreamWindow {
    uint32_t pointer = 0;  // guest address of the next write
    uint32_t bytes = 0;    // how many bytes may go there
    uint32_t offset = 0;   // the file offset they come from
};

// Copies length bytes at address into the stream copy when they are new, and
// moves the write position on (wrapping to the loop start at the file's end).
// Throws the guest-memory error before anything grows when the range is outside.
void ingest(AtracContext& context, corvane::GuestMemory& memory, uint32_t address, uint32_t length);

StreamWindow stream_window(const AtracContext& context);

// Frames the game has added ahead of decoding; -1 when it need add nothing.
int32_t remaining_frames(const AtracContext& context);

// Copies the frame's bytes out of the stream copy; false when the copy lacks any of them.
bool streamed_frame(const AtracContext& context, int64_t frame, std::vector<uint8_t>& bytes);

// Drops from the copy what the decoding position has left behind.
void trim_stream(AtracContext& context);

// sceAtracSetLoopNum: a write side at the file's end goes back to the loop start.
void wrap_write_for_loop(AtracContext& context, int32_t loop_count);

// File offset of a looping track's first loop frame.
uint32_t loop_start_offset(const AtracContext& context);

// sceAtracGetBufferInfoForResetting's record for a restart at sample.
std::array<uint32_t, 8> reset_record(const AtracContext& context, int32_t sample);

// sceAtracResetPlayPosition of a streamed track: the copy starts again at the
// sample's frame with the bytes the game wrote there (at most the record's count).
void restart_stream(AtracContext& context, corvane::GuestMemory& memory, int32_t sample, uint32_t bytes_written);

}  // namespace halvard::audio
