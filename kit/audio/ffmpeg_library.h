#pragma once
// FFmpeg's decoding calls, bound from its shared libraries at their first use.
// Loading libavcodec brings in some eighty libraries (every codec it can use),
// which took most of the program's start-up; a run that decodes no ATRAC sound
// and no movie now never loads them.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
}

namespace halvard::audio {

struct FfmpegCalls {
    decltype(&::avcodec_find_decoder) avcodec_find_decoder;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
    decltype(&::avcodec_free_context) avcodec_free_context;
    decltype(&::avcodec_open2) avcodec_open2;
    decltype(&::avcodec_send_packet) avcodec_send_packet;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame;
    decltype(&::avcodec_flush_buffers) avcodec_flush_buffers;
    decltype(&::av_packet_alloc) av_packet_alloc;
    decltype(&::av_packet_free) av_packet_free;
    decltype(&::av_packet_unref) av_packet_unref;
    decltype(&::av_new_packet) av_new_packet;
    decltype(&::av_frame_alloc) av_frame_alloc;
    decltype(&::av_frame_free) av_frame_free;
    decltype(&::av_frame_unref) av_frame_unref;
    decltype(&::av_mallocz) av_mallocz;
    decltype(&::av_channel_layout_default) av_channel_layout_default;
};

// The calls, loading the libraries on the first call (safe from any thread);
// null when they can't be loaded or lack a call, which is logged once.
const FfmpegCalls* ffmpeg();

}  // namespace halvard::audio
