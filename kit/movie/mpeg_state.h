#pragma once
// The state the sceMpeg functions share: the instances, the stream size last
// read from a header and the picture store, and the trace line.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kit/audio/atrac_decoder.h"
#include "kit/movie/avc_decoder.h"
#include "kit/movie/picture_convert.h"
#include "kit/movie/psmf_demuxer.h"
#include "runtime/allegrex_context.h"

namespace halvard {

class HleRegistrar;

namespace movie {

namespace mpeg_error {
constexpr uint32_t no_instance = 0x806101FE;
constexpr uint32_t small_data = 0x80610022;
constexpr uint32_t no_data = 0x80618001;
}  // namespace mpeg_error

struct MpegInstance {
    uint32_t handle = 0;
    uint32_t data = 0;
    uint32_t ringbuffer = 0;
    uint32_t stream_packets = 0;
    uint32_t packets_consumed = 0;
    std::map<uint32_t, uint32_t> streams;
    uint32_t next_stream = 0;
    PsmfDemuxer demuxer;
    AvcDecoder video_decoder;
    audio::AtracDecoder audio_decoder;
    std::optional<AccessUnit> video_au;
    std::optional<AccessUnit> audio_au;
    Picture picture;
    uint64_t pictures_decoded = 0;
    uint32_t frame_width = 0;
    uint32_t pixel_mode = 3;
};

struct MpegState {
    std::map<uint32_t, std::unique_ptr<MpegInstance>> instances;
    uint32_t last_stream_packets = 0;
    PictureStore pictures;
};
MpegState& mpeg_state();

MpegInstance* find_mpeg(uint32_t handle);

// Whether SKELDA_TRACE_MPEG is set (any value), read once.
bool trace_mpeg();
// One call's trace line: prefix, name, the first argument_count argument
// registers, the result and the note, ending in a newline.
std::string call_trace_line(const char* prefix, corvane::AllegrexContext& ctx, const char* name, uint32_t result,
                            const std::string& note, int argument_count);
// Ends every sceMpeg and sceJpeg call: the trace line when tracing, then the kernel's finish.
void mpeg_finish(corvane::AllegrexContext& ctx, const char* name, uint32_t result, const std::string& note,
                 int argument_count);

// Opens the instance's ATRAC3plus decoder from the demultiplexer's last frame, when it can.
void open_movie_audio(audio::AtracDecoder& decoder, const PsmfDemuxer& demuxer);

// The decoding functions and sceJpegCsc.
void register_decoding(HleRegistrar& registrar);
void register_jpeg(HleRegistrar& registrar);

}  // namespace movie
}  // namespace halvard
