/*
 * Decodes H.264 through libavcodec, reached through the function table that ffmpeg() returns.
 * Opening allocates a context, a packet and a frame, which State keeps until the next open, a
 * close or destruction. decode copies a unit into the packet and sends it, drain sends the end
 * marker once, and both collect their picture through receive. Once draining has begun, units are
 * refused until a reset or a new open. Pictures leave as packed copies, so none of their planes
 * point into FFmpeg's frame.
 */
#include "kit/movie/avc_decoder.h"

#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "kit/audio/ffmpeg_library.h"

namespace halvard::movie {

namespace {

using audio::ffmpeg;
using audio::FfmpegCalls;

std::optional<bool>& available_override() {
    static std::optional<bool> value;
    return value;
}

// Drops the padding between rows: they lie stride bytes apart in the source and width bytes apart
// in out. With width 480 and stride 512, row 2 is read at byte 1024 and written at byte 960. The
// offset is signed because FFmpeg allows a negative line size.
void copy_plane(const uint8_t* source, int stride, uint32_t width, uint32_t rows, std::vector<uint8_t>& out) {
    out.resize(size_t{width} * rows);
    for (uint32_t r = 0; r < rows; ++r)
        std::memcpy(out.data() + size_t{r} * width, source + static_cast<ptrdiff_t>(r) * stride, width);
}

}  // namespace

struct AvcDecoder::State {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    bool draining = false;

    void free() {
        draining = false;
        // Nothing to free when nothing was opened: FFmpeg isn't loaded for that.
        if (context == nullptr && packet == nullptr && frame == nullptr)
            return;
        // These calls accept a null object and set the pointer to null afterwards, so a
        // half-finished open can be cleaned up here and a second free returns early.
        const FfmpegCalls* av = ffmpeg();
        av->avcodec_free_context(&context);
        av->av_packet_free(&packet);
        av->av_frame_free(&frame);
    }
};

AvcDecoder::AvcDecoder() : state(std::make_unique<State>()) {}

AvcDecoder::~AvcDecoder() { state->free(); }

bool AvcDecoder::available() {
    if (available_override())
        return *available_override();
    // Every libavcodec of the major version built against has its H.264 decoder: asked while the
    // modules register, this doesn't load the libraries (a failed load shows at the first open).
    return true;
}

void AvcDecoder::set_available_for_tests(std::optional<bool> value) { available_override() = value; }

bool AvcDecoder::open() {
    state->free();
    const FfmpegCalls* av = ffmpeg();
    if (av == nullptr)
        return false;
    const AVCodec* codec = av->avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr)
        return false;
    state->context = av->avcodec_alloc_context3(codec);
    state->packet = av->av_packet_alloc();
    state->frame = av->av_frame_alloc();
    if (state->context == nullptr || state->packet == nullptr || state->frame == nullptr) {
        state->free();
        return false;
    }
    state->context->thread_count = 1;
    // Like the single thread above, this keeps the decoder from holding pictures back for speed;
    // both are set before avcodec_open2, which reads them.
    state->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    state->context->max_pixels = max_pixels;
    if (av->avcodec_open2(state->context, codec, nullptr) < 0) {
        state->free();
        return false;
    }
    return true;
}

void AvcDecoder::close() { state->free(); }

bool AvcDecoder::is_open() const { return state->context != nullptr; }

bool AvcDecoder::decode(std::span<const uint8_t> unit, Picture& picture) {
    if (!is_open() || unit.empty() || state->draining)
        return false;
    const FfmpegCalls* av = ffmpeg();
    // The packet still refers to the previous unit's buffer, and av_new_packet would overwrite
    // that reference without releasing it.
    av->av_packet_unref(state->packet);
    // The padding is taken off the limit first, so the size plus the padding that av_new_packet
    // allocates still fits an int.
    if (unit.size() > static_cast<size_t>(INT32_MAX) - AV_INPUT_BUFFER_PADDING_SIZE ||
        av->av_new_packet(state->packet, static_cast<int>(unit.size())) < 0)
        return false;
    std::memcpy(state->packet->data, unit.data(), unit.size());
    if (av->avcodec_send_packet(state->context, state->packet) < 0)
        return false;
    return receive(picture);
}

bool AvcDecoder::drain(Picture& picture) {
    if (!is_open())
        return false;
    if (!state->draining) {
        // A null packet marks the end of the stream. It goes in once; later calls just collect
        // what is left.
        ffmpeg()->avcodec_send_packet(state->context, nullptr);
        state->draining = true;
    }
    return receive(picture);
}

void AvcDecoder::reset() {
    if (!is_open())
        return;
    ffmpeg()->avcodec_flush_buffers(state->context);
    state->draining = false;
}

bool AvcDecoder::receive(Picture& picture) {
    const FfmpegCalls* av = ffmpeg();
    AVFrame* frame = state->frame;
    // A negative result covers both a decoder that needs more input and a real error, so callers
    // see the two as no picture.
    if (av->avcodec_receive_frame(state->context, frame) < 0)
        return false;
    const auto format = static_cast<AVPixelFormat>(frame->format);
    if ((format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P) || frame->width <= 0 || frame->height <= 0) {
        av->av_frame_unref(frame);
        return false;
    }
    picture.width = static_cast<uint32_t>(frame->width);
    picture.height = static_cast<uint32_t>(frame->height);
    // YUVJ420P has the same layout as YUV420P and itself means full range; for the plain format
    // the frame's colour range decides.
    picture.full_range = format == AV_PIX_FMT_YUVJ420P || frame->color_range == AVCOL_RANGE_JPEG;
    copy_plane(frame->data[0], frame->linesize[0], picture.width, picture.height, picture.y);
    copy_plane(frame->data[1], frame->linesize[1], picture.chroma_width(), picture.chroma_height(), picture.cb);
    copy_plane(frame->data[2], frame->linesize[2], picture.chroma_width(), picture.chroma_height(), picture.cr);
    av->av_frame_unref(frame);
    return true;
}

}  // namespace halvard::movie
