/*
 * Opens the shared libraries libavutil and libavcodec at run time and looks up each decoding call
 * by name in a table of function pointers. The first call of ffmpeg() runs load(), and later calls
 * return its stored result. One failure text passes through all the steps and keeps the first
 * problem only. If it is not empty at the end, the caller gets null instead of a partly filled
 * table.
 */
#include "kit/audio/ffmpeg_library.h"

#include <dlfcn.h>

#include <string>

#include "kit/hle/hle_helpers.h"

// Two levels are needed because # doesn't expand its argument: the outer macro turns the version
// macro into its number first, so the name ends in digits.
#define HALVARD_STRINGIFY_INNER(x) #x
#define HALVARD_STRINGIFY(x) HALVARD_STRINGIFY_INNER(x)

namespace halvard::audio {

namespace {

// The major versions the headers were built against: another one may lay out its structures differently.
constexpr const char* avcodec_name = "libavcodec.so." HALVARD_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* avutil_name = "libavutil.so." HALVARD_STRINGIFY(LIBAVUTIL_VERSION_MAJOR);

void* open_library(const char* name, std::string& failure) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && failure.empty()) {
        const char* why = dlerror();
        failure = why != nullptr ? why : name;
    }
    return handle;
}

// A library that didn't open leaves the call null without a message, as open_library has already
// recorded why.
template <typename Call>
void bind(void* library, const char* name, Call& call, std::string& failure) {
    call = library != nullptr ? reinterpret_cast<Call>(dlsym(library, name)) : nullptr;
    if (call == nullptr && library != nullptr && failure.empty()) failure = std::string(name) + " is missing";
}

const FfmpegCalls* load() {
    static FfmpegCalls calls;
    std::string failure;
    // Both stay loaded for the rest of the process.
    void* avutil = open_library(avutil_name, failure);
    void* avcodec = open_library(avcodec_name, failure);
    bind(avcodec, "avcodec_find_decoder", calls.avcodec_find_decoder, failure);
    bind(avcodec, "avcodec_alloc_context3", calls.avcodec_alloc_context3, failure);
    bind(avcodec, "avcodec_free_context", calls.avcodec_free_context, failure);
    bind(avcodec, "avcodec_open2", calls.avcodec_open2, failure);
    bind(avcodec, "avcodec_send_packet", calls.avcodec_send_packet, failure);
    bind(avcodec, "avcodec_receive_frame", calls.avcodec_receive_frame, failure);
    bind(avcodec, "avcodec_flush_buffers", calls.avcodec_flush_buffers, failure);
    bind(avcodec, "av_packet_alloc", calls.av_packet_alloc, failure);
    bind(avcodec, "av_packet_free", calls.av_packet_free, failure);
    bind(avcodec, "av_packet_unref", calls.av_packet_unref, failure);
    bind(avcodec, "av_new_packet", calls.av_new_packet, failure);
    bind(avutil, "av_frame_alloc", calls.av_frame_alloc, failure);
    bind(avutil, "av_frame_free", calls.av_frame_free, failure);
    bind(avutil, "av_frame_unref", calls.av_frame_unref, failure);
    bind(avutil, "av_mallocz", calls.av_mallocz, failure);
    bind(avutil, "av_channel_layout_default", calls.av_channel_layout_default, failure);
    if (!failure.empty()) {
        log_once("ffmpeg-load", "[audio] FFmpeg's decoders can't be loaded (" + failure +
                                    "): ATRAC sound and movies are not decoded");
        return nullptr;
    }
    return &calls;
}

}  // namespace

const FfmpegCalls* ffmpeg() {
    // A failed load is remembered as null too, so it is not tried again in this process.
    static const FfmpegCalls* const calls = load();
    return calls;
}

}  // namespace halvard::audio
