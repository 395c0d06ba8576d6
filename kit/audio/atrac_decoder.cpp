/*
 * Turns one compressed ATRAC frame at a time into interleaved stereo 16-bit PCM through FFmpeg.
 * Opening builds a codec context, a packet and a frame that live until close; each decode copies
 * its input into the packet, sends it and converts the frame it gets back. FFmpeg's functions come
 * from a table that ffmpeg() returns, null when the libraries did not load. Opening checks that
 * table, and the later calls use it unchecked because a context exists only after the check
 * passed.
 */
#include "kit/audio/atrac_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kit/audio/ffmpeg_library.h"

namespace halvard::audio {

namespace {

std::optional<bool>& available_override() {
    static std::optional<bool> value;
    return value;
}

int16_t to_pcm16(float sample) {
    // nearbyint rounds in the default mode: to nearest, ties to even.
    const float scaled = std::nearbyint(sample * 32768.0f);
    // Must come before the cast: clamp lets NaN through, and converting NaN to an integer is
    // undefined.
    if (!(scaled == scaled))  // NaN
        return 0;
    // A sample of 1.0 scales to 32768, one more than int16_t holds, and becomes 32767; -1.0 gives
    // -32768 exactly.
    return static_cast<int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

size_t float_frame_to_pcm16(const FloatFrame& frame, size_t limit, int16_t* out) {
    if (frame.channels == 0 || frame.planes.empty() || frame.planes[0] == nullptr)
        return 0;
    const size_t n = std::min(frame.samples, limit);
    if (frame.channels == 1) {
        for (size_t i = 0; i < n; ++i)
            out[2 * i] = out[2 * i + 1] = to_pcm16(frame.planes[0][i]);
    } else if (frame.planar) {
        if (frame.planes.size() < 2 || frame.planes[1] == nullptr)
            return 0;
        for (size_t i = 0; i < n; ++i) {
            out[2 * i] = to_pcm16(frame.planes[0][i]);
            out[2 * i + 1] = to_pcm16(frame.planes[1][i]);
        }
    } else {
        const float* samples = frame.planes[0];
        for (size_t i = 0; i < n; ++i) {
            // The stride is the real channel count: with 6 channels, stereo frame 2 comes from
            // samples[12] and samples[13].
            out[2 * i] = to_pcm16(samples[i * frame.channels]);
            out[2 * i + 1] = to_pcm16(samples[i * frame.channels + 1]);
        }
    }
    return n;
}

struct AtracDecoder::State {
    AtracCodec codec = AtracCodec::atrac3;
    uint32_t channels = 0;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
};

AtracDecoder::AtracDecoder() : state(std::make_unique<State>()) {}

AtracDecoder::~AtracDecoder() { close(); }

// Built with FFmpeg: asked while the modules register, so it doesn't load the libraries
// (a failed load shows at the first open, which fails and logs why).
bool AtracDecoder::available() { return available_override().value_or(true); }

void AtracDecoder::set_available_for_tests(std::optional<bool> value) { available_override() = value; }

// Also cleans up a half-built state, since open calls it when a step fails. The free functions set
// each pointer to null, so a second close returns at the test and is_open turns false. A pointer
// that is not null proves that ffmpeg() gave a table earlier.
void AtracDecoder::close() {
    // Nothing to free when nothing was opened: FFmpeg isn't loaded for that.
    if (state->context == nullptr && state->packet == nullptr && state->frame == nullptr)
        return;
    const FfmpegCalls* av = ffmpeg();
    av->avcodec_free_context(&state->context);
    av->av_packet_free(&state->packet);
    av->av_frame_free(&state->frame);
}

bool AtracDecoder::open(AtracCodec codec, uint32_t channels, uint32_t block_align, std::span<const uint8_t> extradata) {
    close();
    // The upper bound is the largest int, because FFmpeg's block_align is an int.
    if ((channels != 1 && channels != 2) || block_align == 0 || block_align > 0x7FFFFFFF)
        return false;
    const FfmpegCalls* av = ffmpeg();
    if (av == nullptr)
        return false;
    const AVCodec* decoder =
        av->avcodec_find_decoder(codec == AtracCodec::atrac3plus ? AV_CODEC_ID_ATRAC3P : AV_CODEC_ID_ATRAC3);
    if (decoder == nullptr)
        return false;
    state->codec = codec;
    state->channels = channels;
    state->context = av->avcodec_alloc_context3(decoder);
    state->packet = av->av_packet_alloc();
    state->frame = av->av_frame_alloc();
    if (state->context == nullptr || state->packet == nullptr || state->frame == nullptr) {
        close();
        return false;
    }
    av->av_channel_layout_default(&state->context->ch_layout, static_cast<int>(channels));
    state->context->sample_rate = 44100;
    state->context->block_align = static_cast<int>(block_align);
    if (!extradata.empty()) {
        // FFmpeg reads past the end of its inputs: the padding must exist and be zero.
        auto* copy = static_cast<uint8_t*>(av->av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (copy == nullptr) {
            close();
            return false;
        }
        std::memcpy(copy, extradata.data(), extradata.size());
        // The context owns the copy from here on and frees it with itself, hence FFmpeg's own
        // allocator.
        state->context->extradata = copy;
        state->context->extradata_size = static_cast<int>(extradata.size());
    }
    // A context that failed to open must not stay: is_open looks at nothing but the pointer.
    if (av->avcodec_open2(state->context, decoder, nullptr) < 0) {
        close();
        return false;
    }
    return true;
}

bool AtracDecoder::is_open() const { return state->context != nullptr; }

AtracCodec AtracDecoder::codec() const { return state->codec; }

size_t AtracDecoder::decode(std::span<const uint8_t> input, int16_t* out) {
    if (!is_open() || input.empty() || input.size() > 0x7FFFFFFF)
        return 0;
    const FfmpegCalls* av = ffmpeg();
    av->av_packet_unref(state->packet);
    // av_new_packet allocates the padding FFmpeg wants after the data, which the caller's span
    // need not have.
    if (av->av_new_packet(state->packet, static_cast<int>(input.size())) < 0)
        return 0;
    std::memcpy(state->packet->data, input.data(), input.size());
    if (av->avcodec_send_packet(state->context, state->packet) < 0)
        return 0;
    if (av->avcodec_receive_frame(state->context, state->frame) < 0)
        return 0;
    size_t n = 0;
    const auto format = static_cast<AVSampleFormat>(state->frame->format);
    // Other sample formats leave n at 0, so the frame counts as not decoded.
    if (format == AV_SAMPLE_FMT_FLTP || format == AV_SAMPLE_FMT_FLT) {
        const bool planar = format == AV_SAMPLE_FMT_FLTP;
        const int channels = state->frame->ch_layout.nb_channels;
        const float* planes[2] = {reinterpret_cast<const float*>(state->frame->extended_data[0]),
                                  planar && channels > 1
                                      ? reinterpret_cast<const float*>(state->frame->extended_data[1])
                                      : nullptr};
        FloatFrame frame;
        frame.planes = std::span<const float* const>(planes, planar && channels > 1 ? 2 : 1);
        frame.channels = channels > 0 ? static_cast<uint32_t>(channels) : 0;
        frame.planar = planar;
        frame.samples = state->frame->nb_samples > 0 ? static_cast<size_t>(state->frame->nb_samples) : 0;
        // The limit keeps the write inside the caller's buffer even if FFmpeg returns more samples
        // than a frame should hold.
        n = float_frame_to_pcm16(frame, atrac_frame_samples(state->codec), out);
    }
    av->av_frame_unref(state->frame);
    return n;
}

bool AtracDecoder::library_loaded() { return ffmpeg() != nullptr; }

// Does nothing when closed, so a reset alone doesn't load FFmpeg.
void AtracDecoder::reset() {
    if (is_open())
        ffmpeg()->avcodec_flush_buffers(state->context);
}

}  // namespace halvard::audio
