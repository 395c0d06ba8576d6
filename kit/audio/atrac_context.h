#pragma once
// One ATRAC id's track: what set data read from its header, the game's buffer,
// the play position with its loop, the decoder with the one frame of PCM it
// holds, and the stream fields of a track that is streamed through the buffer
// (kit/audio/atrac_stream.h). The ATRAC module owns six of them.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kit/audio/atrac_decoder.h"
#include "kit/audio/atrac_riff.h"
#include "runtime/guest_memory.h"

namespace halvard::audio {

struct AtracContext {
    bool in_use = false;
    AtracCodec codec = AtracCodec::atrac3;
    uint32_t channels = 0;
    uint32_t block_align = 0;
    std::vector<uint8_t> extra_data;
    uint32_t file_size = 0;
    uint32_t data_offset = 0;
    uint32_t data_size = 0;
    int32_t end_sample = 0;
    int32_t loop_start = -1;
    int32_t loop_end = -1;
    uint32_t skip = 0;
    uint32_t buffer_address = 0;
    uint32_t buffer_size = 0;
    int32_t loop_count = 0;  // loops still to play; negative loops for ever
    int32_t position = 0;    // next sample to return
    std::unique_ptr<AtracFrameDecoder> decoder;  // null: no decoding library, every frame silent
    int64_t next_frame = 0;     // the frame the decoder expects next
    int64_t cached_frame = -1;  // the frame whose PCM is held
    bool cached_silent = false;
    std::vector<int16_t> pcm;  // one frame, interleaved stereo

    // Streaming: the host keeps its own copy of the file bytes the game added.
    bool streamed = false;
    uint32_t received = 0;        // file offset up to which bytes were copied
    uint32_t write_position = 0;  // file offset of the next bytes the game adds
    uint32_t write_passes = 0;
    uint32_t read_passes = 0;
    uint32_t stream_base = 0;  // file offset of stream_copy[0]
    // A deque: decoding drops bytes from the front as often as the game adds at the back.
    std::deque<uint8_t> stream_copy;

    uint32_t codec_type = 0x1000;  // as given to sceAtracGetAtracID; 0x1001 is ATRAC3
    bool low_level_open = false;
    bool low_level_silent = false;  // opened without the decoding library: frames are silence
    AtracCodec low_level_codec = AtracCodec::atrac3plus;
    uint32_t low_level_frame_size = 0;
    uint32_t low_level_output_channels = 2;

    uint32_t frame_samples() const { return codec == AtracCodec::atrac3plus ? 2048 : 1024; }
    uint32_t frame_shift() const { return codec == AtracCodec::atrac3plus ? 11 : 10; }
    int64_t frame_of(int64_t sample) const { return (sample + skip) >> frame_shift(); }
    uint64_t frame_offset(int64_t frame) const {
        return uint64_t{data_offset} + uint64_t{block_align} * static_cast<uint64_t>(frame);
    }
    bool loops() const { return loop_start >= 0; }
};

// Fills a fresh context from a parsed header: codec, layout, samples and loop.
void apply_header(AtracContext& context, const AtracHeader& header);

struct DecodeResult {
    uint32_t error = 0;  // 0, or all_data_decoded past the end
    int32_t start = 0;   // the position before the call
    uint32_t count = 0;  // stereo samples returned
    bool end = false;    // the position is now past the end sample
    bool silent = false;
};

// sceAtracDecodeData's work: the next samples up to the frame's end or the
// loop's, copied to output (0: nowhere) when those bytes are one mapped range;
// the position moves on, loops back, and a streamed track's copy is trimmed.
// A frame that is missing or refused plays as silence.
DecodeResult decode_next(AtracContext& context, corvane::GuestMemory& memory, uint32_t output);

// How many samples the next decode returns (0 past the end).
uint32_t next_sample_count(const AtracContext& context);

}  // namespace halvard::audio
