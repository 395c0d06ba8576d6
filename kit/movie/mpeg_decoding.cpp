// The decoding calls of sceMpeg and sceJpegCsc: the pending access units
// decoded, pictures converted into the game's buffers (and 32-bit ones in VRAM
// shown through the GE backend), YCbCr pictures kept for later conversion,
// and movie sound decoded into the game's buffer.

#include <array>
#include <vector>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/movie/movie_hooks.h"
#include "kit/movie/mpeg_state.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard::movie {

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
namespace reg = corvane::reg;
namespace err = mpeg_error;

// 8192 bytes hold 4096 samples of 16 bits, which is the length of the buffer sceMpegAtracDecode
// fills.
constexpr uint32_t audio_out_bytes = 8192;

uint32_t arg(const AllegrexContext& ctx, unsigned r) { return ctx.gpr[r]; }

// Writes 1 or 0 to tell the game whether a picture came out, since the decode calls return 0 in
// both cases. A zero address means the game doesn't want to know.
void store_status(corvane::GuestMemory& m, uint32_t address, bool picture) {
    if (address != 0)
        m.store32(address, picture ? 1 : 0);
}

// Row width of the output buffer in pixels: the call's own value first, then the one given to
// sceMpegCreate, then the picture's width. With 0 given and a frame width of 512, a 480-pixel
// picture is written with rows 512 apart.
uint32_t stride_for(const MpegInstance& instance, uint32_t given) {
    if (given != 0)
        return given;
    return instance.frame_width != 0 ? instance.frame_width : instance.picture.width;
}

// The pending video unit decoded into the instance's picture; true when one came out.
bool decode_pending(MpegInstance& instance) {
    if (!instance.video_au)
        return false;
    const bool got = instance.video_decoder.decode(instance.video_au->bytes, instance.picture);
    // The unit is spent even when no picture came out, so a second decode call without a new fetch
    // yields nothing instead of feeding the same unit twice.
    instance.video_au.reset();
    return got;
}

// Sets the pixel mode that later conversions of this instance use. It is the second word of the
// record; a value above 3 leaves the earlier mode in place, though the call still reports success.
void sceMpegAvcDecodeMode(Runtime& rt, AllegrexContext& ctx) {
    MpegInstance* instance = find_mpeg(arg(ctx, reg::a0));
    const uint32_t record = arg(ctx, reg::a1);
    if (instance == nullptr || record == 0)
        return mpeg_finish(ctx, "sceMpegAvcDecodeMode", 0xFFFFFFFF, {}, 2);
    const uint32_t mode = rt.memory.load32(record + 4);
    if (mode <= 3)
        instance->pixel_mode = mode;
    mpeg_finish(ctx, "sceMpegAvcDecodeMode", 0, "pixel mode " + std::to_string(mode), 2);
}

// Decodes the unit that sceMpegGetAvcAu left pending and writes it as RGB in the instance's pixel
// mode. a2 is the row width, a3 points to a word holding the destination address, and t0 is where
// the status goes. The destination is read after a picture came out, so a call without one leaves
// the game's buffer as it was.
void sceMpegAvcDecode(Runtime& rt, AllegrexContext& ctx) {
    MpegInstance* instance = find_mpeg(arg(ctx, reg::a0));
    if (instance == nullptr)
        return mpeg_finish(ctx, "sceMpegAvcDecode", err::no_instance, {}, 5);
    corvane::GuestMemory& m = rt.memory;
    const bool got = decode_pending(*instance);
    std::string note = "none";
    if (got) {
        ++instance->pictures_decoded;
        const Picture& picture = instance->picture;
        const uint32_t stride = stride_for(*instance, arg(ctx, reg::a2));
        const uint32_t destination = m.load32(arg(ctx, reg::a3));
        write_picture_rgb(m, destination, stride, instance->pixel_mode, picture);
        // The hook runs after the pixels are in guest memory. Mode and address aren't filtered
        // here, so it gets each picture this call writes.
        if (movie_hooks().show_cpu_picture != nullptr)
            movie_hooks().show_cpu_picture(rt, destination, picture.width, picture.height, stride, instance->pixel_mode);
        note = "picture " + std::to_string(instance->pictures_decoded) + " width " + std::to_string(stride) + " mode " +
               std::to_string(instance->pixel_mode) + " to " + corvane::hex32(destination);
    }
    store_status(m, arg(ctx, reg::t0), got);
    mpeg_finish(ctx, "sceMpegAvcDecode", 0, note, 5);
}

// Gets one held picture a call out of the decoder; the game repeats it until the status is 0. The
// first call puts the decoder into draining, after which newly fetched units give no picture until
// a flush. An unknown handle stores status 0 and still returns 0.
void sceMpegAvcDecodeStop(Runtime& rt, AllegrexContext& ctx) {
    corvane::GuestMemory& m = rt.memory;
    bool got = false;
    if (MpegInstance* instance = find_mpeg(arg(ctx, reg::a0))) {
        got = instance->video_decoder.drain(instance->picture);
        if (got)
            write_picture_rgb(m, m.load32(arg(ctx, reg::a2)), stride_for(*instance, arg(ctx, reg::a1)),
                              instance->pixel_mode, instance->picture);
    }
    store_status(m, arg(ctx, reg::a3), got);
    mpeg_finish(ctx, "sceMpegAvcDecodeStop", 0, {}, 4);
}

// Six bytes for a block of 2 x 2 pixels (four luma, two chroma) plus 128. For 480 x 272 that is
// 240 * 136 * 6 + 128 = 195968. Each side is halved first, so an odd width or height rounds down.
void sceMpegAvcQueryYCbCrSize(Runtime& rt, AllegrexContext& ctx) {
    rt.memory.store32(arg(ctx, reg::t0), (arg(ctx, reg::a2) / 2) * (arg(ctx, reg::a3) / 2) * 6 + 128);
    mpeg_finish(ctx, "sceMpegAvcQueryYCbCrSize", 0, {}, 5);
}

void sceMpegAvcInitYCbCr(Runtime&, AllegrexContext& ctx) { mpeg_finish(ctx, "sceMpegAvcInitYCbCr", 0, {}, 5); }

// Like sceMpegAvcDecode, but the picture stays YCbCr: it goes to the address that a2 points to,
// together with the picture store, where sceMpegAvcCsc looks it up by address later.
void sceMpegAvcDecodeYCbCr(Runtime& rt, AllegrexContext& ctx) {
    MpegInstance* instance = find_mpeg(arg(ctx, reg::a0));
    if (instance == nullptr)
        return mpeg_finish(ctx, "sceMpegAvcDecodeYCbCr", err::no_instance, {}, 4);
    corvane::GuestMemory& m = rt.memory;
    const bool got = decode_pending(*instance);
    std::string note = "none";
    if (got) {
        ++instance->pictures_decoded;
        write_picture_ycbcr(m, mpeg_state().pictures, m.load32(arg(ctx, reg::a2)), instance->picture);
        note = "picture " + std::to_string(instance->pictures_decoded);
    }
    store_status(m, arg(ctx, reg::a3), got);
    mpeg_finish(ctx, "sceMpegAvcDecodeYCbCr", 0, note, 4);
}

// The YCbCr form of sceMpegAvcDecodeStop. It takes no row width, so the buffer pointer and the
// status address sit one register earlier, in a1 and a2.
void sceMpegAvcDecodeStopYCbCr(Runtime& rt, AllegrexContext& ctx) {
    corvane::GuestMemory& m = rt.memory;
    bool got = false;
    if (MpegInstance* instance = find_mpeg(arg(ctx, reg::a0))) {
        got = instance->video_decoder.drain(instance->picture);
        if (got)
            write_picture_ycbcr(m, mpeg_state().pictures, m.load32(arg(ctx, reg::a1)), instance->picture);
    }
    store_status(m, arg(ctx, reg::a2), got);
    mpeg_finish(ctx, "sceMpegAvcDecodeStopYCbCr", 0, {}, 3);
}

void sceMpegAvcDecodeFlush(Runtime&, AllegrexContext& ctx) {
    MpegInstance* instance = find_mpeg(arg(ctx, reg::a0));
    if (instance == nullptr)
        return mpeg_finish(ctx, "sceMpegAvcDecodeFlush", err::no_instance, {}, 1);
    // The pending unit goes together with the decoder's state, or a unit from before the flush
    // would be the first one decoded after it. The demultiplexer isn't touched, so units it has
    // already split off can still be fetched.
    instance->video_au.reset();
    instance->video_decoder.reset();
    mpeg_finish(ctx, "sceMpegAvcDecodeFlush", 0, {}, 1);
}

// Converts a stored YCbCr picture to RGB. The picture is found by its address in a1, and the
// instance supplies just the pixel mode. A picture the store doesn't know, or a zero range or
// width, writes nothing and still returns 0.
void sceMpegAvcCsc(Runtime& rt, AllegrexContext& ctx) {
    const Picture* picture = mpeg_state().pictures.find(arg(ctx, reg::a1));
    MpegInstance* instance = find_mpeg(arg(ctx, reg::a0));
    if (instance == nullptr)
        return mpeg_finish(ctx, "sceMpegAvcCsc", err::no_instance, "no picture", 5);
    const uint32_t range = arg(ctx, reg::a2);
    const uint32_t width = arg(ctx, reg::a3);
    if (picture == nullptr || range == 0 || width == 0)
        return mpeg_finish(ctx, "sceMpegAvcCsc", 0, "no picture", 5);
    corvane::GuestMemory& m = rt.memory;
    const uint32_t x = m.load32(range), y = m.load32(range + 4), w = m.load32(range + 8), h = m.load32(range + 12);
    // Logs when the range is smaller than the picture or starts off its corner; a range of 480 x
    // 272 on a picture of that size passes quietly. The result is the same either way, because the
    // range isn't handed to the conversion.
    if (x != 0 || y != 0 || w < picture->width || h < picture->height)
        log_once("mpeg-csc-range", "[mpeg] sceMpegAvcCsc converts part of a picture: x=" + std::to_string(x) +
                                       " y=" + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h) +
                                       " (UNVERIFIED: converting all of it)");
    write_picture_rgb(m, arg(ctx, reg::t0), width, instance->pixel_mode, *picture);
    mpeg_finish(ctx, "sceMpegAvcCsc", 0,
                std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h), 5);
}

// Fills four words: 0, the count of decoded pictures, and the size of the last one. Width and
// height are 0 until a first picture has come out, as the instance's picture starts empty.
void sceMpegAvcDecodeDetail(Runtime& rt, AllegrexContext& ctx) {
    MpegInstance* instance = find_mpeg(arg(ctx, reg::a0));
    const uint32_t record = arg(ctx, reg::a1);
    if (instance != nullptr && record != 0) {
        corvane::GuestMemory& m = rt.memory;
        m.store32(record, 0);
        m.store32(record + 4, static_cast<uint32_t>(instance->pictures_decoded));
        m.store32(record + 8, instance->picture.width);
        m.store32(record + 12, instance->picture.height);
    }
    mpeg_finish(ctx, "sceMpegAvcDecodeDetail", 0, {}, 2);
}

// Copies a stored picture from the address in a2 to the one in a1, through the same write as a
// freshly decoded picture, so the store learns of the new address too.
void sceMpegAvcConvertToYuv420(Runtime& rt, AllegrexContext& ctx) {
    const Picture* stored = mpeg_state().pictures.find(arg(ctx, reg::a2));
    if (stored == nullptr)
        return mpeg_finish(ctx, "sceMpegAvcConvertToYuv420", 0, "no picture", 4);
    const Picture picture = *stored;  // the write below may drop the stored copy
    write_picture_ycbcr(rt.memory, mpeg_state().pictures, arg(ctx, reg::a1), picture);
    mpeg_finish(ctx, "sceMpegAvcConvertToYuv420", 0, {}, 4);
}

// Decodes the unit that sceMpegGetAtracAu left pending. The buffer starts at zero and is copied
// out whole, so a missing unit or a decoder that won't open gives silence and success, and the
// game's sound keeps its pace.
void sceMpegAtracDecode(Runtime& rt, AllegrexContext& ctx) {
    MpegInstance* instance = find_mpeg(arg(ctx, reg::a0));
    if (instance == nullptr)
        return mpeg_finish(ctx, "sceMpegAtracDecode", err::no_instance, {}, 4);
    std::vector<int16_t> pcm(audio_out_bytes / 2, 0);
    std::string note = "silent";
    if (instance->audio_au) {
        // The decoder is opened here rather than in sceMpegCreate because its format comes from
        // the audio frames the demultiplexer has seen. Once it is open this does nothing.
        open_movie_audio(instance->audio_decoder, instance->demuxer);
        if (instance->audio_decoder.is_open() && instance->audio_decoder.decode(instance->audio_au->bytes, pcm.data()) > 0)
            note.clear();
        instance->audio_au.reset();
    }
    const uint32_t out = arg(ctx, reg::a2);
    // An output range that isn't wholly in guest memory is skipped; the unit is used up all the
    // same.
    if (rt.memory.contains(out, audio_out_bytes))
        rt.memory.copy_in(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pcm.data()), audio_out_bytes));
    mpeg_finish(ctx, "sceMpegAtracDecode", 0, note, 4);
}

// Converts a stored picture without needing an sceMpeg instance. a2 packs the size with the width
// in the upper half: 0x01E00110 is 480 x 272. A buffer narrower than the width is turned away,
// since its rows would overlap.
void sceJpegCsc(Runtime& rt, AllegrexContext& ctx) {
    const Picture* picture = mpeg_state().pictures.find(arg(ctx, reg::a1));
    const uint32_t w = arg(ctx, reg::a2) >> 16, h = arg(ctx, reg::a2) & 0xFFFF;
    const uint32_t buffer_width = arg(ctx, reg::a3);
    if (picture == nullptr || buffer_width < w)
        return mpeg_finish(ctx, "sceJpegCsc", 0, "no picture", 5);
    write_picture_rows(rt.memory, arg(ctx, reg::a0), buffer_width, 3, *picture, w, h);
    mpeg_finish(ctx, "sceJpegCsc", 0, {}, 5);
}

}  // namespace

void register_decoding(HleRegistrar& r) {
    r.add("sceMpeg", "sceMpegAvcDecodeMode", sceMpegAvcDecodeMode);
    r.add("sceMpeg", "sceMpegAvcDecode", sceMpegAvcDecode);
    r.add("sceMpeg", "sceMpegAvcDecodeStop", sceMpegAvcDecodeStop);
    r.add("sceMpeg", "sceMpegAvcQueryYCbCrSize", sceMpegAvcQueryYCbCrSize);
    r.add("sceMpeg", "sceMpegAvcInitYCbCr", sceMpegAvcInitYCbCr);
    r.add("sceMpeg", "sceMpegAvcDecodeYCbCr", sceMpegAvcDecodeYCbCr);
    r.add("sceMpeg", "sceMpegAvcDecodeStopYCbCr", sceMpegAvcDecodeStopYCbCr);
    r.add("sceMpeg", "sceMpegAvcDecodeFlush", sceMpegAvcDecodeFlush);
    r.add("sceMpeg", "sceMpegAvcCsc", sceMpegAvcCsc);
    r.add("sceMpeg", "sceMpegAvcDecodeDetail", sceMpegAvcDecodeDetail);
    r.add("sceMpeg", "sceMpegAvcConvertToYuv420", sceMpegAvcConvertToYuv420);
    r.add("sceMpeg", "sceMpegAtracDecode", sceMpegAtracDecode);
}

// Kept apart because the call belongs to another module, sceJpeg, though it reads the same picture
// store that the sceMpeg calls write.
void register_jpeg(HleRegistrar& r) { r.add("sceJpeg", "sceJpegCsc", sceJpegCsc); }

}  // namespace halvard::movie
