/*
 * Answers a game's sceAtrac calls from a table of six slots, where an id is the slot's index. A
 * handler takes its arguments from the guest's registers, works on the slot's context and stores
 * its results through guest pointers. Setting data parses the header, opens a decoder and fills a
 * slot; decoding then moves that context's position, while a streamed track is also fed by asking
 * for the window and adding the bytes written there. The low-level pair uses the same slots with
 * fields of its own, and its init must succeed before its decode. Releasing an id destroys the
 * context and frees the slot.
 */
#include "kit/audio/atrac_module.h"

#include <array>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "kit/audio/atrac_context.h"
#include "kit/audio/atrac_riff.h"
#include "kit/audio/atrac_stream.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "runtime/error.h"

namespace halvard {

namespace {

using audio::AtracCodec;
using audio::AtracContext;
using corvane::AllegrexContext;
using corvane::hex32;
using corvane::Runtime;
namespace reg = corvane::reg;
namespace err = audio::atrac_error;

// Also separates ids from errors: sceAtracSetData takes a result below it as success.
constexpr uint32_t slot_count = 6;

// A slot has three states: null is a free id, a context with in_use false is an id reserved
// without data, and in_use true is a track that the data functions accept.
std::array<std::unique_ptr<AtracContext>, slot_count>& slots() {
    static std::array<std::unique_ptr<AtracContext>, slot_count> table;
    return table;
}

// Empty unless a test has set it; make_decoder then builds the FFmpeg decoder.
std::function<std::unique_ptr<audio::AtracFrameDecoder>()>& decoder_factory() {
    static std::function<std::unique_ptr<audio::AtracFrameDecoder>()> factory;
    return factory;
}

std::unique_ptr<audio::AtracFrameDecoder> make_decoder() {
    if (decoder_factory())
        return decoder_factory()();
    return std::make_unique<audio::AtracDecoder>();
}

// The environment is read once, at the first traced call, so a later change has no effect.
bool trace_atrac() {
    static const bool on = env_set("TRACE_ATRAC");
    return on;
}

// Every function ends here: the trace line, then the kernel's finish.
void finish(AllegrexContext& ctx, const char* name, uint32_t result, const std::string& note = {}) {
    if (trace_atrac()) {
        std::string line = std::string("[atrac] ") + name + "(" + hex32(ctx.gpr[reg::a0]) + ", " +
                           hex32(ctx.gpr[reg::a1]) + ", " + hex32(ctx.gpr[reg::a2]) + ", " + hex32(ctx.gpr[reg::a3]) +
                           ") -> " + hex32(result);
        if (!note.empty())
            line += " " + note;
        line += "\n";
        // The line goes out in one call, newline included, so other output is less likely to land
        // in the middle of it.
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    kernel().finish(ctx, result);
}

// The context of a "data" function's id, or null after finishing with the refusal.
AtracContext* data_context(AllegrexContext& ctx, const char* name) {
    const uint32_t id = ctx.gpr[reg::a0];
    if (id >= slot_count) {
        finish(ctx, name, err::bad_id);
        return nullptr;
    }
    AtracContext* context = slots()[id].get();
    // A reserved id is refused just like a free one: either way there is no track to work on.
    if (context == nullptr || !context->in_use) {
        finish(ctx, name, err::no_data);
        return nullptr;
    }
    return context;
}

// For results the game may decline: address 0 means it doesn't want the value.
void store_if(corvane::GuestMemory& memory, uint32_t address, uint32_t value) {
    if (address != 0)
        memory.store32(address, value);
}

// Takes the lowest free index but doesn't reserve it; the slot counts as busy once the caller
// stores a context there.
int first_free_slot() {
    for (uint32_t i = 0; i < slot_count; ++i) {
        if (!slots()[i])
            return static_cast<int>(i);
    }
    return -1;
}

// Set data: parses the header at the buffer, opens the decoder, and puts the
// track into the slot (-1: the first free one). Answers the id or the error.
uint32_t set_data(Runtime& rt, uint32_t buffer, uint32_t read_size, uint32_t buffer_size, bool halfway, int slot,
                  std::string& note) {
    std::vector<uint8_t> copied;
    // Only the start of the data is needed for parsing, so at most atrac_header_window bytes are
    // copied. With sizes that fail this test the copy stays empty, and the parser gets the sizes
    // to judge them itself.
    if (read_size <= buffer_size && read_size >= 12) {
        copied.resize(std::min(read_size, audio::atrac_header_window));
        rt.memory.copy_out(buffer, std::span<uint8_t>(copied));
    }
    const audio::AtracHeaderResult parsed = audio::parse_atrac_header(copied, read_size, buffer_size, halfway);
    if (parsed.error != 0) {
        note = parsed.note;
        return parsed.error;
    }
    const audio::AtracHeader& h = parsed.header;
    // The new context is built apart from the table, so an error on the way leaves the slot's old
    // track as it was.
    auto context = std::make_unique<AtracContext>();
    audio::apply_header(*context, h);
    context->decoder = make_decoder();
    bool silent = false;
    if (!context->decoder->open(h.codec, h.channels, h.block_align, h.extra_data)) {
        // Without the library (said once when it failed to load) the music is silent and
        // the game goes on; a stream the library itself refuses is the game's error.
        if (context->decoder->library_loaded()) {
            note = "decoder refused the stream";
            return err::bad_codec_parameters;
        }
        // A null decoder is how the context tells the decoding code to play silence.
        context->decoder.reset();
        silent = true;
    }
    // The slot is looked for last, so a bad header or a refused stream is reported even when all
    // ids are busy.
    if (slot < 0)
        slot = first_free_slot();
    if (slot < 0)
        return err::all_ids_busy;
    context->in_use = true;
    context->buffer_address = buffer;
    context->buffer_size = buffer_size;
    if (context->streamed)
        audio::ingest(*context, rt.memory, buffer, read_size);
    // Moving it in destroys the context that was there, with its position and decoder; pointers to
    // that one are no longer valid.
    slots()[static_cast<size_t>(slot)] = std::move(context);
    note = "file=" + std::to_string(h.file_size) + " align=" + std::to_string(h.block_align) +
           " channels=" + std::to_string(h.channels) + " end=" + std::to_string(h.end_sample) +
           " loop=" + std::to_string(h.loop_start) + ".." + std::to_string(h.loop_end) +
           " skip=" + std::to_string(h.skip);
    if (h.streamed)
        note += " streamed, " + std::to_string(read_size) + " of it in a buffer of " + std::to_string(buffer_size);
    if (silent)
        note += " (no decoder: silent)";
    return static_cast<uint32_t>(slot);
}

// Reserves an id without a track. in_use stays false, so the data functions answer no_data until
// sceAtracSetData fills the slot; the low-level calls accept the id at once. The codec type is
// kept for sceAtracLowLevelInitDecoder.
void sceAtracGetAtracID(Runtime&, AllegrexContext& ctx) {
    const int slot = first_free_slot();
    if (slot < 0)
        return finish(ctx, "sceAtracGetAtracID", err::all_ids_busy);
    auto context = std::make_unique<AtracContext>();
    context->codec_type = ctx.gpr[reg::a0];
    slots()[static_cast<size_t>(slot)] = std::move(context);
    finish(ctx, "sceAtracGetAtracID", static_cast<uint32_t>(slot));
}

// The size in a1 serves as both the bytes read and the buffer's size, since the game hands over a
// full buffer.
void sceAtracSetDataAndGetID(Runtime& rt, AllegrexContext& ctx) {
    std::string note;
    const uint32_t result = set_data(rt, ctx.gpr[reg::a0], ctx.gpr[reg::a1], ctx.gpr[reg::a1], false, -1, note);
    finish(ctx, "sceAtracSetDataAndGetID", result, note);
}

// Here the two sizes differ: a1 is what the game has read so far and a2 is the room in the buffer.
// The halfway flag passes that on to the parser.
void sceAtracSetHalfwayBufferAndGetID(Runtime& rt, AllegrexContext& ctx) {
    std::string note;
    const uint32_t result = set_data(rt, ctx.gpr[reg::a0], ctx.gpr[reg::a1], ctx.gpr[reg::a2], true, -1, note);
    finish(ctx, "sceAtracSetHalfwayBufferAndGetID", result, note);
}

// The id comes first here, so buffer and size sit one register later than in
// sceAtracSetDataAndGetID. A reserved id is enough; a track already there is replaced.
void sceAtracSetData(Runtime& rt, AllegrexContext& ctx) {
    const uint32_t id = ctx.gpr[reg::a0];
    if (id >= slot_count)
        return finish(ctx, "sceAtracSetData", err::bad_id);
    if (!slots()[id])
        return finish(ctx, "sceAtracSetData", err::no_data);
    std::string note;
    const uint32_t result =
        set_data(rt, ctx.gpr[reg::a1], ctx.gpr[reg::a2], ctx.gpr[reg::a2], false, static_cast<int>(id), note);
    // set_data answers the slot's index on success, but this call answers 0: for id 3 it returns
    // 3, which is below 6 and becomes 0. Errors pass through unchanged.
    finish(ctx, "sceAtracSetData", result < slot_count ? 0 : result, note);
}

// Asks only that the slot is taken, not that it has data, so reserved ids and ids used for
// low-level decoding can be released too.
void sceAtracReleaseAtracID(Runtime&, AllegrexContext& ctx) {
    const uint32_t id = ctx.gpr[reg::a0];
    if (id >= slot_count)
        return finish(ctx, "sceAtracReleaseAtracID", err::bad_id);
    if (!slots()[id])
        return finish(ctx, "sceAtracReleaseAtracID", err::no_data);
    slots()[id].reset();
    finish(ctx, "sceAtracReleaseAtracID", 0);
}

void sceAtracReinit(Runtime&, AllegrexContext& ctx) { finish(ctx, "sceAtracReinit", 0); }

// The output goes to a1, the sample count to a2, the end flag to a3 and the remaining frames to
// the address in t0, the fifth argument.
void sceAtracDecodeData(Runtime& rt, AllegrexContext& ctx) {
    const char* name = "sceAtracDecodeData";
    AtracContext* c = data_context(ctx, name);
    if (c == nullptr)
        return;
    const uint32_t remain_out = ctx.gpr[reg::t0];
    // Stored before decoding so that the early return on an error leaves a value there too; after
    // a successful decode it is stored again for the new position.
    store_if(rt.memory, remain_out, static_cast<uint32_t>(audio::remaining_frames(*c)));
    const audio::DecodeResult r = audio::decode_next(*c, rt.memory, ctx.gpr[reg::a1]);
    std::string note = "at=" + std::to_string(r.start) + " count=" + std::to_string(r.count) +
                       " next=" + std::to_string(c->position);
    // Past the end the game gets the error and also a count of 0 with the end flag set, so a loop
    // that watches either one stops.
    if (r.error != 0) {
        store_if(rt.memory, ctx.gpr[reg::a2], 0);
        store_if(rt.memory, ctx.gpr[reg::a3], 1);
        return finish(ctx, name, r.error, note + " end");
    }
    if (r.silent)
        note += " (silent)";
    if (r.end)
        note += " end";
    store_if(rt.memory, ctx.gpr[reg::a2], r.count);
    store_if(rt.memory, ctx.gpr[reg::a3], r.end ? 1 : 0);
    store_if(rt.memory, remain_out, static_cast<uint32_t>(audio::remaining_frames(*c)));
    finish(ctx, name, 0, note);
}

// The signed count goes out as its 32-bit pattern, so -1 would read as 0xFFFFFFFF.
void sceAtracGetRemainFrame(Runtime& rt, AllegrexContext& ctx) {
    AtracContext* c = data_context(ctx, "sceAtracGetRemainFrame");
    if (c == nullptr)
        return;
    const int32_t remain = audio::remaining_frames(*c);
    store_if(rt.memory, ctx.gpr[reg::a1], static_cast<uint32_t>(remain));
    finish(ctx, "sceAtracGetRemainFrame", 0, "remain=" + std::to_string(remain));
}

// The values are signed in the context and stored as bit patterns: a loop start of -1, which means
// no loop, arrives as 0xFFFFFFFF.
void sceAtracGetSoundSample(Runtime& rt, AllegrexContext& ctx) {
    AtracContext* c = data_context(ctx, "sceAtracGetSoundSample");
    if (c == nullptr)
        return;
    store_if(rt.memory, ctx.gpr[reg::a1], static_cast<uint32_t>(c->end_sample));
    store_if(rt.memory, ctx.gpr[reg::a2], static_cast<uint32_t>(c->loop_start));
    store_if(rt.memory, ctx.gpr[reg::a3], static_cast<uint32_t>(c->loop_end));
    finish(ctx, "sceAtracGetSoundSample", 0);
}

void sceAtracGetBitrate(Runtime& rt, AllegrexContext& ctx) {
    AtracContext* c = data_context(ctx, "sceAtracGetBitrate");
    if (c == nullptr)
        return;
    // For ATRAC3 with a block align of 384, x is 135475 and (135475 + 511) / 1024 gives 132. For
    // ATRAC3plus with 744, x is 262483, x / 2048 is 128, and adding 8 and masking gives 128: that
    // branch rounds to the nearest multiple of 16. The 32-bit product holds for block aligns up to
    // 12173.
    const uint32_t x = static_cast<uint32_t>(c->block_align * 352800u) / 1000;
    const uint32_t kbps = c->codec == AtracCodec::atrac3plus ? ((x / 2048) + 8) & 0x1FF0 : (x + 511) / 1024;
    rt.memory.store32(ctx.gpr[reg::a1], kbps);
    finish(ctx, "sceAtracGetBitrate", 0, "kbps=" + std::to_string(kbps));
}

void sceAtracSetLoopNum(Runtime&, AllegrexContext& ctx) {
    AtracContext* c = data_context(ctx, "sceAtracSetLoopNum");
    if (c == nullptr)
        return;
    if (!c->loops())
        return finish(ctx, "sceAtracSetLoopNum", err::no_loop);
    // The cast keeps the sign: 0xFFFFFFFF from the game becomes -1 and loops for ever, while 0
    // plays on past the loop's end.
    c->loop_count = static_cast<int32_t>(ctx.gpr[reg::a1]);
    audio::wrap_write_for_loop(*c, c->loop_count);
    finish(ctx, "sceAtracSetLoopNum", 0);
}

void sceAtracGetLoopStatus(Runtime& rt, AllegrexContext& ctx) {
    AtracContext* c = data_context(ctx, "sceAtracGetLoopStatus");
    if (c == nullptr)
        return;
    store_if(rt.memory, ctx.gpr[reg::a1], static_cast<uint32_t>(c->loop_count));
    // Tells whether loops are still to come. A negative count is not zero, so an endless loop
    // reports 1; a count of 0 reports 0 even though the track has a loop.
    store_if(rt.memory, ctx.gpr[reg::a2], c->loops() && c->loop_count != 0 ? 1 : 0);
    finish(ctx, "sceAtracGetLoopStatus", 0);
}

void sceAtracGetNextDecodePosition(Runtime& rt, AllegrexContext& ctx) {
    const char* name = "sceAtracGetNextDecodePosition";
    AtracContext* c = data_context(ctx, name);
    if (c == nullptr)
        return;
    // end_sample itself is still playable, so only a position beyond it is refused, and then
    // nothing is stored.
    if (c->position > c->end_sample)
        return finish(ctx, name, err::all_data_decoded);
    store_if(rt.memory, ctx.gpr[reg::a1], static_cast<uint32_t>(c->position));
    finish(ctx, name, 0, "position=" + std::to_string(c->position));
}

// Past the end this succeeds with 0 samples, where sceAtracGetNextDecodePosition answers an error.
void sceAtracGetNextSample(Runtime& rt, AllegrexContext& ctx) {
    AtracContext* c = data_context(ctx, "sceAtracGetNextSample");
    if (c == nullptr)
        return;
    const uint32_t samples = audio::next_sample_count(*c);
    store_if(rt.memory, ctx.gpr[reg::a1], samples);
    finish(ctx, "sceAtracGetNextSample", 0, "samples=" + std::to_string(samples));
}

void sceAtracGetStreamDataInfo(Runtime& rt, AllegrexContext& ctx) {
    const char* name = "sceAtracGetStreamDataInfo";
    AtracContext* c = data_context(ctx, name);
    if (c == nullptr)
        return;
    // These values stand for a track that is not streamed; stream_window is asked only for one
    // that is.
    audio::StreamWindow window{c->buffer_address, 0, c->file_size};
    if (c->streamed)
        window = audio::stream_window(*c);
    store_if(rt.memory, ctx.gpr[reg::a1], window.pointer);
    store_if(rt.memory, ctx.gpr[reg::a2], window.bytes);
    store_if(rt.memory, ctx.gpr[reg::a3], window.offset);
    finish(ctx, name, 0,
           "write=" + hex32(window.pointer) + " bytes=" + std::to_string(window.bytes) +
               " from=" + std::to_string(window.offset));
}

// The game has already written the bytes into its buffer when it calls this; the call takes them
// into the host's copy of the stream.
void sceAtracAddStreamData(Runtime& rt, AllegrexContext& ctx) {
    const char* name = "sceAtracAddStreamData";
    AtracContext* c = data_context(ctx, name);
    if (c == nullptr)
        return;
    const uint32_t bytes = ctx.gpr[reg::a1];
    // With the whole track in memory there is nothing to add, so a count of 0 is accepted and any
    // other is refused.
    if (!c->streamed)
        return finish(ctx, name, bytes != 0 ? err::bad_stream_size : 0, "not streamed");
    // Comes from the same function that answers sceAtracGetStreamDataInfo, so the bytes are read
    // from where the game was told to put them, provided the stream's state hasn't changed in
    // between. The size is checked before anything moves, and a refused call leaves the track
    // unchanged.
    const audio::StreamWindow window = audio::stream_window(*c);
    if (bytes > window.bytes)
        return finish(ctx, name, err::bad_stream_size,
                      "more than the " + std::to_string(window.bytes) + " bytes there was room for");
    // The window never starts inside the header: the bytes are the file's from its offset on.
    c->write_position = std::max(c->write_position, window.offset);
    audio::ingest(*c, rt.memory, window.pointer, bytes);
    finish(ctx, name, 0, "written=" + std::to_string(c->received) + " next=" + std::to_string(c->write_position));
}

void sceAtracGetBufferInfoForResetting(Runtime& rt, AllegrexContext& ctx) {
    const char* name = "sceAtracGetBufferInfoForResetting";
    AtracContext* c = data_context(ctx, name);
    if (c == nullptr)
        return;
    // Read as signed, so a value such as 0xFFFFFFFF is -1 and fails the range test; the end sample
    // itself is allowed.
    const int32_t sample = static_cast<int32_t>(ctx.gpr[reg::a1]);
    const uint32_t record = ctx.gpr[reg::a2];
    if (record == 0)
        return finish(ctx, name, err::bad_stream_size);
    if (sample < 0 || sample > c->end_sample)
        return finish(ctx, name, err::bad_sample);
    // Eight words fill 32 bytes of guest memory, from record to record + 31.
    const std::array<uint32_t, 8> words = audio::reset_record(*c, sample);
    for (uint32_t i = 0; i < words.size(); ++i)
        rt.memory.store32(record + 4 * i, words[i]);
    finish(ctx, name, 0);
}

void sceAtracResetPlayPosition(Runtime& rt, AllegrexContext& ctx) {
    const char* name = "sceAtracResetPlayPosition";
    AtracContext* c = data_context(ctx, name);
    if (c == nullptr)
        return;
    const int32_t sample = static_cast<int32_t>(ctx.gpr[reg::a1]);
    if (sample < 0 || sample > c->end_sample)
        return finish(ctx, name, err::bad_sample);
    // A streamed track must also restart its stream at the sample, because the host's copy holds
    // just part of the file. A track held whole needs only the new position. next_frame and
    // cached_frame are not set here: they describe the decoder and its PCM, not the play position.
    if (c->streamed)
        audio::restart_stream(*c, rt.memory, sample, ctx.gpr[reg::a2]);
    c->position = sample;
    finish(ctx, name, 0);
}

void sceAtracGetInternalErrorInfo(Runtime& rt, AllegrexContext& ctx) {
    if (data_context(ctx, "sceAtracGetInternalErrorInfo") == nullptr)
        return;
    store_if(rt.memory, ctx.gpr[reg::a1], 0);
    finish(ctx, "sceAtracGetInternalErrorInfo", 0);
}

// A valid id still gets an error, with both results set to 0: no track here has a second buffer.
void sceAtracGetSecondBufferInfo(Runtime& rt, AllegrexContext& ctx) {
    if (data_context(ctx, "sceAtracGetSecondBufferInfo") == nullptr)
        return;
    store_if(rt.memory, ctx.gpr[reg::a1], 0);
    store_if(rt.memory, ctx.gpr[reg::a2], 0);
    finish(ctx, "sceAtracGetSecondBufferInfo", err::no_second_buffer);
}

// The slot of a low-level call's id, or null after finishing with the refusal.
AtracContext* low_level_context(AllegrexContext& ctx, const char* name) {
    const uint32_t id = ctx.gpr[reg::a0];
    if (id >= slot_count) {
        finish(ctx, name, err::bad_id);
        return nullptr;
    }
    // Unlike data_context this doesn't look at in_use, because low-level decoding needs an id but
    // no track.
    if (!slots()[id]) {
        finish(ctx, name, err::no_data);
        return nullptr;
    }
    return slots()[id].get();
}

// Reads three words at a1: the channels, the channels wanted in the output, and the frame size in
// bytes. The block is checked as one 12-byte range first, so the three loads need no checks of
// their own.
void sceAtracLowLevelInitDecoder(Runtime& rt, AllegrexContext& ctx) {
    const char* name = "sceAtracLowLevelInitDecoder";
    AtracContext* c = low_level_context(ctx, name);
    if (c == nullptr)
        return;
    const uint32_t params = ctx.gpr[reg::a1];
    if (!rt.memory.contains(params, 12))
        return finish(ctx, name, err::bad_codec_parameters);
    const uint32_t channels = rt.memory.load32(params);
    const uint32_t output_channels = rt.memory.load32(params + 4);
    const uint32_t frame_size = rt.memory.load32(params + 8);
    const AtracCodec codec = c->codec_type == 0x1001 ? AtracCodec::atrac3 : AtracCodec::atrac3plus;
    std::vector<uint8_t> extra;
    if (codec == AtracCodec::atrac3) {
        // Set only for two channels in frames of up to 192 bytes: stereo at 192 gives 1, stereo at
        // 384 or one channel gives 0. ATRAC3plus is opened with no extra data.
        const uint8_t joint = channels == 2 && frame_size < 193 ? 1 : 0;
        extra = {0x01, 0x00, 0x00, 0x04, 0x00, 0x00, joint, 0x00, joint, 0x00, 0x01, 0x00, 0x00, 0x00};
    }
    // The slot has one decoder, shared with its track, and open closes whatever it held. It is
    // created here when the id was only reserved or its track is silent.
    if (!c->decoder)
        c->decoder = make_decoder();
    c->low_level_open = c->decoder->open(codec, channels, frame_size, extra);
    // Without the library every frame decodes to silence, as set data's tracks do.
    const bool silent = !c->low_level_open && !c->decoder->library_loaded();
    // Marks the decoder as open so that sceAtracLowLevelDecode doesn't refuse the call;
    // low_level_silent then keeps it from using a decoder that is really closed.
    if (silent)
        c->low_level_open = true;
    c->low_level_silent = silent;
    c->low_level_codec = codec;
    c->low_level_frame_size = frame_size;
    // Only 1 asks for mono; any other value gives stereo.
    c->low_level_output_channels = output_channels == 1 ? 1 : 2;
    std::string note = std::string(codec == AtracCodec::atrac3 ? "ATRAC3" : "ATRAC3plus") +
                       " channels=" + std::to_string(channels) + " out=" + std::to_string(output_channels) +
                       " frame=" + std::to_string(frame_size);
    if (!c->low_level_open)
        note += " (the decoder refused it)";
    if (silent)
        note += " (no decoder: silent)";
    finish(ctx, name, c->low_level_open ? 0 : err::bad_codec_parameters, note);
}

// The frame is at a1 and the PCM goes to a3; a2 receives the bytes consumed and t0 the bytes of
// PCM. A frame that can't be read or decoded is no error: the call succeeds with 0 bytes of PCM.
void sceAtracLowLevelDecode(Runtime& rt, AllegrexContext& ctx) {
    const char* name = "sceAtracLowLevelDecode";
    AtracContext* c = low_level_context(ctx, name);
    if (c == nullptr)
        return;
    if (!c->low_level_open)
        return finish(ctx, name, err::bad_codec_parameters);
    const uint32_t frame_size = c->low_level_frame_size;
    // Room for either codec's frame: the low-level codec need not be the track's.
    std::vector<int16_t> pcm(2 * audio::atrac_frame_samples(AtracCodec::atrac3plus), 0);
    size_t n = 0;
    if (frame_size != 0) {
        // In the silent case n is a full frame and pcm keeps the zeros it was made with, so the
        // game gets silence at the normal pace.
        if (const uint8_t* frame = rt.memory.raw_pointer(ctx.gpr[reg::a1], frame_size))
            n = c->low_level_silent ? audio::atrac_frame_samples(c->low_level_codec)
                                    : c->decoder->decode(std::span<const uint8_t>(frame, frame_size), pcm.data());
    }
    const uint32_t out_channels = c->low_level_output_channels;
    // Two bytes a sample: a stereo ATRAC3plus frame of 2048 makes 8192 bytes, a mono ATRAC3 frame
    // of 1024 makes 2048.
    const uint32_t written = static_cast<uint32_t>(out_channels * n * 2);
    const uint32_t output = ctx.gpr[reg::a3];
    if (n != 0 && rt.memory.contains(output, written)) {
        std::vector<uint8_t> bytes(written);
        for (size_t i = 0; i < n; ++i) {
            const int16_t left = pcm[2 * i], right = pcm[2 * i + 1];
            if (out_channels == 1) {
                // The sum is taken in 32 bits, since 30000 + 30000 would overflow int16_t; half of
                // it, 30000, fits again. The division rounds towards zero.
                const auto mono = static_cast<uint16_t>(static_cast<int16_t>((int32_t{left} + right) / 2));
                // Low byte first, whatever the host's byte order: 0x1234 is stored as 0x34, 0x12.
                bytes[2 * i] = static_cast<uint8_t>(mono);
                bytes[2 * i + 1] = static_cast<uint8_t>(mono >> 8);
            } else {
                const auto l = static_cast<uint16_t>(left), r = static_cast<uint16_t>(right);
                bytes[4 * i] = static_cast<uint8_t>(l);
                bytes[4 * i + 1] = static_cast<uint8_t>(l >> 8);
                bytes[4 * i + 2] = static_cast<uint8_t>(r);
                bytes[4 * i + 3] = static_cast<uint8_t>(r >> 8);
            }
        }
        rt.memory.copy_in(output, bytes);
    }
    // The full frame size is reported even when nothing was decoded, so a game that advances by
    // this value gets past a bad frame.
    if (rt.memory.contains(ctx.gpr[reg::a2], 4))
        rt.memory.store32(ctx.gpr[reg::a2], frame_size);
    if (rt.memory.contains(ctx.gpr[reg::t0], 4))
        rt.memory.store32(ctx.gpr[reg::t0], written);
    finish(ctx, name, 0, n == 0 ? "nothing decoded" : "");
}

}  // namespace

// Null for an id out of range or a free slot; a reserved id gives a context without data. The slot
// keeps ownership, so the pointer is good until the id is released or gets new data.
audio::AtracContext* atrac_context(uint32_t id) { return id < slot_count ? slots()[id].get() : nullptr; }

// Affects decoders made from now on; those already in slots stay. An empty function brings back
// the FFmpeg decoder.
void set_atrac_decoder_factory_for_tests(std::function<std::unique_ptr<audio::AtracFrameDecoder>()> factory) {
    decoder_factory() = std::move(factory);
}

// Frees all ids with their decoders but leaves the decoder factory in place.
void reset_atrac_for_tests() {
    for (std::unique_ptr<AtracContext>& slot : slots())
        slot.reset();
}

// Nothing is registered when decoding is unavailable, so the answer must be set before this runs.
// Libraries that merely fail to load are handled later, when a decoder is opened.
void register_atrac(HleRegistrar& r) {
    if (!audio::AtracDecoder::available()) {
        std::cout << "Audio: built without FFmpeg; streamed music is silent" << std::endl;
        return;
    }
    const char* m = "sceAtrac3plus";
    r.add(m, "sceAtracGetAtracID", sceAtracGetAtracID);
    r.add(m, "sceAtracSetDataAndGetID", sceAtracSetDataAndGetID);
    r.add(m, "sceAtracSetHalfwayBufferAndGetID", sceAtracSetHalfwayBufferAndGetID);
    r.add(m, "sceAtracSetData", sceAtracSetData);
    r.add(m, "sceAtracReleaseAtracID", sceAtracReleaseAtracID);
    r.add(m, "sceAtracReinit", sceAtracReinit);
    r.add(m, "sceAtracDecodeData", sceAtracDecodeData);
    r.add(m, "sceAtracGetRemainFrame", sceAtracGetRemainFrame);
    r.add(m, "sceAtracGetSoundSample", sceAtracGetSoundSample);
    r.add(m, "sceAtracGetBitrate", sceAtracGetBitrate);
    r.add(m, "sceAtracSetLoopNum", sceAtracSetLoopNum);
    r.add(m, "sceAtracGetLoopStatus", sceAtracGetLoopStatus);
    r.add(m, "sceAtracGetNextDecodePosition", sceAtracGetNextDecodePosition);
    r.add(m, "sceAtracGetNextSample", sceAtracGetNextSample);
    r.add(m, "sceAtracGetStreamDataInfo", sceAtracGetStreamDataInfo);
    r.add(m, "sceAtracAddStreamData", sceAtracAddStreamData);
    r.add(m, "sceAtracGetBufferInfoForResetting", sceAtracGetBufferInfoForResetting);
    r.add(m, "sceAtracResetPlayPosition", sceAtracResetPlayPosition);
    r.add(m, "sceAtracGetInternalErrorInfo", sceAtracGetInternalErrorInfo);
    r.add(m, "sceAtracGetSecondBufferInfo", sceAtracGetSecondBufferInfo);
    r.try_add(m, "sceAtracLowLevelInitDecoder", sceAtracLowLevelInitDecoder);
    r.try_add(m, "sceAtracLowLevelDecode", sceAtracLowLevelDecode);
}

}  // namespace halvard
