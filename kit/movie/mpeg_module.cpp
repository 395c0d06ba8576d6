// sceMpeg: instances, the movie ringbuffer the game fills through its callback,
// stream registration and the fetching of access units through the
// demultiplexer. The decoding calls are in mpeg_decoding.cpp.

#include "kit/movie/mpeg_module.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/movie/movie_hooks.h"
#include "kit/movie/mpeg_state.h"
#include "kit/settings/env.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard {

namespace movie {

// Built on first use, so the wiring can fill it in at any point of startup without depending on
// the order in which files are initialised.
MovieHooks& movie_hooks() {
    static MovieHooks hooks;
    return hooks;
}

// The one state that the sceMpeg and sceJpeg calls share: the instances by handle, the stored
// pictures and the packet count of the last header read.
MpegState& mpeg_state() {
    static MpegState state;
    return state;
}

// Looks an instance up by the guest address of the handle, which is what the games pass, not by
// the value stored at that address. The pointer is borrowed: it dies when sceMpegDelete erases the
// handle or sceMpegCreate replaces it.
MpegInstance* find_mpeg(uint32_t handle) {
    auto& table = mpeg_state().instances;
    auto it = table.find(handle);
    return it == table.end() ? nullptr : it->second.get();
}

// The environment is read at the first call and the answer kept, so changing the variable later
// has no effect.
bool trace_mpeg() {
    static const bool on = env_set("TRACE_MPEG");
    return on;
}

namespace {
// Guest arguments in order: the first four in a0 to a3, the next four in t0 to t3. A call's fifth
// argument is therefore t0, as the handlers read it.
const unsigned argument_registers[] = {corvane::reg::a0, corvane::reg::a1, corvane::reg::a2, corvane::reg::a3,
                                       corvane::reg::t0, corvane::reg::t1, corvane::reg::t2, corvane::reg::t3};
}  // namespace

// Builds a line with the name, the arguments, the result and an optional note. The arguments are
// read from the registers as they are now, so it has to run before anything overwrites them.
std::string call_trace_line(const char* prefix, corvane::AllegrexContext& ctx, const char* name, uint32_t result,
                            const std::string& note, int argument_count) {
    std::string line = std::string(prefix) + name + "(";
    // Capped at 8, the length of the register table.
    for (int i = 0; i < std::min(argument_count, 8); ++i) {
        if (i > 0)
            line += ", ";
        line += corvane::hex32(ctx.gpr[argument_registers[i]]);
    }
    line += ") -> " + corvane::hex32(result);
    if (!note.empty())
        line += " " + note;
    line += "\n";
    return line;
}

// Ends a guest call: a handler reaches it once on each path, usually by returning its result. The
// trace is built first, while the registers still hold the arguments.
void mpeg_finish(corvane::AllegrexContext& ctx, const char* name, uint32_t result, const std::string& note,
                 int argument_count) {
    if (trace_mpeg()) {
        const std::string line = call_trace_line("[mpeg] ", ctx, name, result, note, argument_count);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    kernel().finish(ctx, result);
}

void open_movie_audio(audio::AtracDecoder& decoder, const PsmfDemuxer& demuxer) {
    // Waits until an audio frame has been seen, and keeps the first format once the decoder is
    // open. Refusing lengths up to 8 also keeps the subtraction below from reaching zero or
    // wrapping around.
    if (decoder.is_open() || demuxer.last_audio_frame_length() <= 8)
        return;
    // A count of 0 or 1 opens as mono, and larger ones are passed on as they are. The block size
    // leaves out 8 bytes of the frame: a length of 376 opens with 368.
    const uint32_t code = demuxer.last_audio_channels();
    decoder.open(audio::AtracCodec::atrac3plus, code > 1 ? code : 1,
                 static_cast<uint32_t>(demuxer.last_audio_frame_length() - 8), {});
}

}  // namespace movie

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
using movie::find_mpeg;
using movie::mpeg_finish;
using movie::mpeg_state;
using movie::MpegInstance;
namespace reg = corvane::reg;
namespace err = movie::mpeg_error;

// Bytes in one movie packet. Ring positions and counts are in packets and become addresses by
// multiplying with this.
constexpr uint32_t pack_size = 2048;

uint32_t arg(const AllegrexContext& ctx, unsigned r) { return ctx.gpr[r]; }

// Movie headers store their numbers with the high byte first, while load32 reads the low byte
// first. The bytes 00 00 08 00 give 2048 here. Reading single bytes also means the address needn't
// be aligned.
uint32_t load_be32(const corvane::GuestMemory& memory, uint32_t address) {
    return static_cast<uint32_t>(memory.load8(address)) << 24 | static_cast<uint32_t>(memory.load8(address + 1)) << 16 |
           static_cast<uint32_t>(memory.load8(address + 2)) << 8 | memory.load8(address + 3);
}

// ---- ringbuffer ----

namespace rb {
// Byte offsets into the ring record. The record lives in guest memory, where the game can read and
// change it, so the calls load its fields afresh instead of keeping a copy.
constexpr uint32_t packets = 0, read_index = 4, write_index = 8, held = 12, packet_size = 16, data = 20,
                   callback = 24, callback_argument = 28, data_end = 32, zero = 36, handle = 40;
}

// The put's trace names the ring and the count first asked for: by the time a
// callback returns, the argument registers hold whatever the callback left there.
void put_finish(AllegrexContext& ctx, uint32_t ring, uint32_t asked, uint32_t result, const std::string& note) {
    if (movie::trace_mpeg()) {
        const std::string line = "[mpeg] sceMpegRingbufferPut(" + corvane::hex32(ring) + ", " + corvane::hex32(asked) +
                                 ") -> " + corvane::hex32(result) + " " + note + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    kernel().finish(ctx, result);
}

// Fills the ring by having the game's callback write into it, one unbroken run at a time. asked is
// the original count, kept for the trace; wanted is what remains and done is what earlier runs
// wrote. With 10 packets, 2 held, a write index of 7 and 6 asked, the first run is the 3 packets
// up to the end. The index wraps to 0, a second run writes the other 3, and the put returns 6.
void ringbuffer_put(AllegrexContext& ctx, Runtime& rt, uint32_t ring, uint32_t asked, uint32_t wanted, uint32_t done) {
    corvane::GuestMemory& memory = rt.memory;
    const uint32_t capacity = memory.load32(ring + rb::packets);
    const uint32_t held = memory.load32(ring + rb::held);
    // A held count above the capacity, which the game could have written, counts as full instead
    // of wrapping to a huge free space.
    const uint32_t free = held > capacity ? 0 : capacity - held;
    const uint32_t n = std::min(free, wanted);
    // Returning here with nothing to do also keeps a capacity of 0 away from the modulo below.
    if (n == 0 || capacity == 0)
        return put_finish(ctx, ring, asked, done, "packets=" + std::to_string(done));
    const uint32_t index = memory.load32(ring + rb::write_index) % capacity;
    // The callback gets one flat address range, so a run stops at the end of the data area even
    // when more packets are wanted.
    const uint32_t chunk = std::min(capacity - index, n);
    const uint32_t target = memory.load32(ring + rb::data) + index * pack_size;
    const uint32_t callback = memory.load32(ring + rb::callback);
    const uint32_t argument = memory.load32(ring + rb::callback_argument);
    if (movie::trace_mpeg()) {
        const std::string line = "[mpeg] ring callback " + corvane::hex32(callback) + "(" + corvane::hex32(target) +
                                 ", " + std::to_string(chunk) + ", " + corvane::hex32(argument) + ")\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    // The rest of the put happens in the function below, once the guest callback has returned its
    // packet count. It captures its numbers by value, so it doesn't rely on this call's locals
    // still being there.
    kernel().call_guest(
        ctx, callback, {target, chunk, argument, 0, 0, 0, 0, 0},
        [&rt, ring, asked, n, chunk, done](AllegrexContext& c, uint32_t result) {
            const auto r = static_cast<int32_t>(result);
            // The callback's error becomes the result of the whole put. Packets from earlier runs
            // stay counted in the ring.
            if (r < 0)
                return put_finish(c, ring, asked, result, "callback failed");
            corvane::GuestMemory& m = rt.memory;
            // Limited to the run that was offered, so a callback claiming more can't push the
            // index or the held count past what had room.
            const uint32_t written = std::min(static_cast<uint32_t>(r), chunk);
            // The ring is read again because the callback is guest code and may have changed it,
            // for instance by fetching units that free packets.
            const uint32_t capacity_now = m.load32(ring + rb::packets);
            const uint32_t moved = m.load32(ring + rb::write_index) + written;
            m.store32(ring + rb::write_index, capacity_now != 0 ? moved % capacity_now : moved);
            m.store32(ring + rb::held, m.load32(ring + rb::held) + written);
            // Goes on after a full run with packets still wanted. A short run means the callback
            // had no more to give, so the put ends with what was written.
            if (written == chunk && chunk < n)
                return ringbuffer_put(c, rt, ring, asked, n - written, done + written);
            put_finish(c, ring, asked, done + written, "packets=" + std::to_string(done + written));
        },
        4);
}

// 2152 bytes a packet: the 2048 of data and 104 on top. Ten packets need 21520.
void sceMpegRingbufferQueryMemSize(Runtime&, AllegrexContext& ctx) {
    mpeg_finish(ctx, "sceMpegRingbufferQueryMemSize", arg(ctx, reg::a0) * 2152, {}, 1);
}

// Sets up an empty ring over the game's memory. The callback and its argument are the fifth and
// sixth arguments, in t0 and t1. The handle stays 0 until sceMpegCreate links the ring to an
// instance.
void sceMpegRingbufferConstruct(Runtime& rt, AllegrexContext& ctx) {
    corvane::GuestMemory& m = rt.memory;
    const uint32_t ring = arg(ctx, reg::a0);
    const uint32_t packets = arg(ctx, reg::a1);
    const uint32_t data = arg(ctx, reg::a2);
    m.store32(ring + rb::packets, packets);
    m.store32(ring + rb::read_index, 0);
    m.store32(ring + rb::write_index, 0);
    // The held count tells an empty ring from a full one, since the read and write indices are
    // equal in both cases.
    m.store32(ring + rb::held, 0);
    m.store32(ring + rb::packet_size, pack_size);
    m.store32(ring + rb::data, data);
    m.store32(ring + rb::callback, arg(ctx, reg::t0));
    m.store32(ring + rb::callback_argument, arg(ctx, reg::t1));
    m.store32(ring + rb::data_end, data + packets * pack_size);
    m.store32(ring + rb::zero, 0);
    m.store32(ring + rb::handle, 0);
    mpeg_finish(ctx, "sceMpegRingbufferConstruct", 0, {}, 6);
}

void sceMpegRingbufferDestruct(Runtime&, AllegrexContext& ctx) {
    mpeg_finish(ctx, "sceMpegRingbufferDestruct", 0, {}, 1);
}

// Gives the free packets of the ring. When it is wholly free but a unit waits in the demultiplexer
// or in the instance, one packet less is reported: 9 of 10.
void sceMpegRingbufferAvailableSize(Runtime& rt, AllegrexContext& ctx) {
    const uint32_t ring = arg(ctx, reg::a0);
    const uint32_t capacity = rt.memory.load32(ring + rb::packets);
    const uint32_t held = rt.memory.load32(ring + rb::held);
    uint32_t free = held > capacity ? 0 : capacity - held;
    if (capacity != 0 && free == capacity) {
        // A unit still pending counts as one packet held, so the game keeps asking.
        for (const auto& [handle, instance] : mpeg_state().instances) {
            if (instance->ringbuffer != ring)
                continue;
            if (instance->demuxer.video_ready() || instance->demuxer.audio_ready() || instance->video_au ||
                instance->audio_au)
                free = capacity - 1;
            // The first instance found on this ring settles the answer, whether or not it had a
            // unit pending.
            break;
        }
    }
    mpeg_finish(ctx, "sceMpegRingbufferAvailableSize", free, {}, 1);
}

// The count asked for starts out as the count still wanted, with nothing done yet.
void sceMpegRingbufferPut(Runtime& rt, AllegrexContext& ctx) {
    ringbuffer_put(ctx, rt, arg(ctx, reg::a0), arg(ctx, reg::a1), arg(ctx, reg::a1), 0);
}

// ---- library ----

void sceMpegQueryMemSize(Runtime&, AllegrexContext& ctx) { mpeg_finish(ctx, "sceMpegQueryMemSize", 0x10000, {}, 1); }

// Makes an instance and ties it to the ring. The data area must have at least the 0x10000 bytes
// that sceMpegQueryMemSize reports, or the call fails before anything is written.
void sceMpegCreate(Runtime& rt, AllegrexContext& ctx) {
    const uint32_t handle = arg(ctx, reg::a0);
    const uint32_t data = arg(ctx, reg::a1);
    const uint32_t ring = arg(ctx, reg::a3);
    if (arg(ctx, reg::a2) < 0x10000)
        return mpeg_finish(ctx, "sceMpegCreate", err::small_data, {}, 7);
    auto instance = std::make_unique<MpegInstance>();
    instance->handle = handle;
    instance->data = data;
    instance->ringbuffer = ring;
    instance->frame_width = arg(ctx, reg::t0);
    // A game may read the movie header before it creates the instance, so the packet count found
    // then is picked up here.
    instance->stream_packets = mpeg_state().last_stream_packets;
    // The word stored at the handle points into the data area, but the instance is filed under the
    // address of the handle itself.
    rt.memory.store32(handle, data + 48);
    if (ring != 0)
        rt.memory.store32(ring + rb::handle, handle);
    // A decoder that won't open doesn't fail the call: the game goes on, and its decode calls
    // report that no picture came out.
    if (!instance->video_decoder.open())
        log_once("mpeg-avc", "[mpeg] the H.264 decoder could not be opened; movies will be black");
    // Creating again on the same handle destroys the earlier instance with its decoders and
    // pending units.
    mpeg_state().instances[handle] = std::move(instance);
    mpeg_finish(ctx, "sceMpegCreate", 0, {}, 7);
}

// Erasing an unknown handle does nothing. The ring record and its data belong to the game and are
// left as they are.
void sceMpegDelete(Runtime&, AllegrexContext& ctx) {
    mpeg_state().instances.erase(arg(ctx, reg::a0));
    mpeg_finish(ctx, "sceMpegDelete", 0, {}, 1);
}

// Reads the header for two things: the offset it returns to the game, and the packet count that
// later tells fetch_au when the stream has ended.
void sceMpegQueryStreamOffset(Runtime& rt, AllegrexContext& ctx) {
    corvane::GuestMemory& m = rt.memory;
    const uint32_t header = arg(ctx, reg::a1);
    const uint32_t out = arg(ctx, reg::a2);
    // The letters PSMF as load32 reads them, low byte first. With anything else the offset is set
    // to 0, so the game doesn't use a stale one.
    if (m.load32(header) != 0x464D5350) {
        m.store32(out, 0);
        return mpeg_finish(ctx, "sceMpegQueryStreamOffset", err::no_instance, {}, 3);
    }
    const uint32_t offset = load_be32(m, header + 8);
    m.store32(out, offset);
    // Shifting by 11 divides the stream size by 2048: 0x00100000 bytes are 512 packets. The count
    // goes to the shared state as well as the instance, since the instance may not exist yet.
    const uint32_t packets = (load_be32(m, header + 12) & 0xFFFFFF00u) >> 11;
    mpeg_state().last_stream_packets = packets;
    if (MpegInstance* instance = find_mpeg(arg(ctx, reg::a0)))
        instance->stream_packets = packets;
    mpeg_finish(ctx, "sceMpegQueryStreamOffset", 0, "offset=" + std::to_string(offset), 3);
}

// Takes the header address in a0, without an instance. A size that isn't whole packets is refused,
// and the output word is then left unwritten.
void sceMpegQueryStreamSize(Runtime& rt, AllegrexContext& ctx) {
    const uint32_t size = load_be32(rt.memory, arg(ctx, reg::a0) + 12);
    if (size % pack_size != 0)
        return mpeg_finish(ctx, "sceMpegQueryStreamSize", err::no_instance, "size=" + std::to_string(size), 2);
    rt.memory.store32(arg(ctx, reg::a1), size);
    mpeg_finish(ctx, "sceMpegQueryStreamSize", 0, "size=" + std::to_string(size), 2);
}

void sceMpegRegistStream(Runtime&, AllegrexContext& ctx) {
    MpegInstance* instance = find_mpeg(arg(ctx, reg::a0));
    if (instance == nullptr)
        return mpeg_finish(ctx, "sceMpegRegistStream", 0, {}, 3);
    // The stream's id is an address in the instance's data area, 16 bytes a stream from offset
    // 256; with next_stream at 2 it is data + 288. The counter isn't lowered when a stream is
    // removed, so a new id can't match one still in use.
    const uint32_t stream = instance->data + 256 + 16 * instance->next_stream;
    ++instance->next_stream;
    instance->streams[stream] = arg(ctx, reg::a1);
    mpeg_finish(ctx, "sceMpegRegistStream", stream, {}, 3);
}

void sceMpegUnRegistStream(Runtime&, AllegrexContext& ctx) {
    if (MpegInstance* instance = find_mpeg(arg(ctx, reg::a0)))
        instance->streams.erase(arg(ctx, reg::a1));
    mpeg_finish(ctx, "sceMpegUnRegistStream", 0, {}, 2);
}

void sceMpegMallocAvcEsBuf(Runtime&, AllegrexContext& ctx) { mpeg_finish(ctx, "sceMpegMallocAvcEsBuf", 1, {}, 1); }

void sceMpegFreeAvcEsBuf(Runtime&, AllegrexContext& ctx) { mpeg_finish(ctx, "sceMpegFreeAvcEsBuf", 0, {}, 2); }

// Prepares the record that fetch_au fills. The first 16 bytes, the two timestamps, are set to all
// ones, which reads as -1. The buffer from a1 goes at 16 and the size, still 0, at 20.
void sceMpegInitAu(Runtime& rt, AllegrexContext& ctx) {
    corvane::GuestMemory& m = rt.memory;
    const uint32_t au = arg(ctx, reg::a2);
    for (uint32_t at = 0; at < 16; at += 4)
        m.store32(au + at, 0xFFFFFFFF);
    m.store32(au + 16, arg(ctx, reg::a1));
    m.store32(au + 20, 0);
    mpeg_finish(ctx, "sceMpegInitAu", 0, {}, 3);
}

void sceMpegQueryAtracEsSize(Runtime& rt, AllegrexContext& ctx) {
    rt.memory.store32(arg(ctx, reg::a1), 2112);
    // The output size must match the 8192 bytes that sceMpegAtracDecode writes, because the game
    // sizes its buffer by it.
    rt.memory.store32(arg(ctx, reg::a2), 8192);
    mpeg_finish(ctx, "sceMpegQueryAtracEsSize", 0, {}, 3);
}

// Empties the path from the demultiplexer to the pending units in one go, so that nothing from the
// old position is decoded after a seek. The ring in guest memory is left to the game.
void sceMpegFlushAllStream(Runtime&, AllegrexContext& ctx) {
    if (MpegInstance* instance = find_mpeg(arg(ctx, reg::a0))) {
        instance->demuxer.reset();
        instance->video_decoder.reset();
        instance->video_au.reset();
        instance->audio_au.reset();
    }
    mpeg_finish(ctx, "sceMpegFlushAllStream", 0, {}, 1);
}

// Whether the stream's last packet has gone into the demultiplexer (unsigned, so
// an unknown count of 0 never matches).
bool stream_consumed(const MpegInstance& instance) { return instance.stream_packets - 1 < instance.packets_consumed; }

// Fetches the next video or sound unit. If the demultiplexer has none ready, packets are fed to it
// from the ring until one is. The unit then waits in the instance for the decode call, while the
// game's record gets its times and size. Feeding for one kind also queues what the packets hold of
// the other, which a later call can take without touching the ring.
void fetch_au(Runtime& rt, AllegrexContext& ctx, bool video) {
    const char* name = video ? "sceMpegGetAvcAu" : "sceMpegGetAtracAu";
    MpegInstance* instance = find_mpeg(arg(ctx, reg::a0));
    if (instance == nullptr)
        return mpeg_finish(ctx, name, err::no_instance, {}, 4);
    movie::PsmfDemuxer& demuxer = instance->demuxer;
    // A function rather than a value, because the answer changes as packets are pushed and when
    // the stream ends.
    auto ready = [&] { return video ? demuxer.video_ready() : demuxer.audio_ready(); };
    corvane::GuestMemory& m = rt.memory;
    const uint32_t ring = instance->ringbuffer;
    bool have = ready();
    if (ring != 0 && !have) {
        const uint32_t capacity = m.load32(ring + rb::packets);
        if (capacity != 0) {
            std::vector<uint8_t> pack(pack_size);
            // At most one ring's worth a call, whatever the held count says.
            for (uint32_t pushed = 0; pushed < capacity && !ready(); ++pushed) {
                const uint32_t held = m.load32(ring + rb::held);
                if (held == 0)
                    break;
                const uint32_t index = m.load32(ring + rb::read_index) % capacity;
                m.copy_out(m.load32(ring + rb::data) + index * pack_size, std::span<uint8_t>(pack));
                demuxer.push_pack(pack);
                ++instance->packets_consumed;
                // The slot is given back after its bytes were copied out, so a later put can't
                // overwrite a packet that is still needed. The index wraps at the end: with 10
                // packets, 9 is followed by 0.
                m.store32(ring + rb::read_index, index + 1 == capacity ? 0 : index + 1);
                m.store32(ring + rb::held, held - 1);
                // With the last packet in, no later data will come to complete a unit, so the
                // demultiplexer is told to finish with what it has.
                if (stream_consumed(*instance))
                    demuxer.end_of_stream();
            }
        }
        // Covers a call that found the ring empty and so never reached the check in the loop.
        // ready() is asked again afterwards, as ending the stream can complete a unit.
        if (!ready() && stream_consumed(*instance))
            demuxer.end_of_stream();
        have = ready();
    }
    // An empty ring and a finished stream give the same code; the game has to tell them apart by
    // what it has fed in.
    if (!have)
        return mpeg_finish(ctx, name, err::no_data, {}, 4);
    // have was true, so a unit is there and can be used below without another check.
    std::optional<movie::AccessUnit> unit = video ? demuxer.pop_video() : demuxer.pop_audio();
    const uint32_t record = arg(ctx, reg::a2);
    if (record != 0) {
        // Both times go out with the high word first: 90000 is stored as 0, then 90000. The word
        // at 16 isn't written, so the buffer set by sceMpegInitAu stays.
        const auto pts = static_cast<uint64_t>(unit->pts);
        const auto dts = static_cast<uint64_t>(unit->dts);
        m.store32(record + 0, static_cast<uint32_t>(pts >> 32));
        m.store32(record + 4, static_cast<uint32_t>(pts));
        m.store32(record + 8, static_cast<uint32_t>(dts >> 32));
        m.store32(record + 12, static_cast<uint32_t>(dts));
        m.store32(record + 20, static_cast<uint32_t>(unit->bytes.size()));
    }
    if (arg(ctx, reg::a3) != 0)
        m.store32(arg(ctx, reg::a3), video ? 1 : 0);
    // The note is made before the unit is moved into the instance, as its bytes are gone from here
    // after that. The move replaces an earlier unit that wasn't decoded.
    std::string note = "pts=" + std::to_string(unit->pts);
    if (video)
        note += " size=" + std::to_string(unit->bytes.size());
    (video ? instance->video_au : instance->audio_au) = std::move(unit);
    mpeg_finish(ctx, name, 0, note, 4);
}

void sceMpegGetAvcAu(Runtime& rt, AllegrexContext& ctx) { fetch_au(rt, ctx, true); }
void sceMpegGetAtracAu(Runtime& rt, AllegrexContext& ctx) { fetch_au(rt, ctx, false); }

void register_ringbuffer(HleRegistrar& r) {
    r.add("sceMpeg", "sceMpegRingbufferQueryMemSize", sceMpegRingbufferQueryMemSize);
    r.add("sceMpeg", "sceMpegRingbufferConstruct", sceMpegRingbufferConstruct);
    r.add("sceMpeg", "sceMpegRingbufferDestruct", sceMpegRingbufferDestruct);
    r.add("sceMpeg", "sceMpegRingbufferAvailableSize", sceMpegRingbufferAvailableSize);
    r.add("sceMpeg", "sceMpegRingbufferPut", sceMpegRingbufferPut);
}

void register_library(HleRegistrar& r) {
    // The two names share one function that does nothing but succeed. Capturing the pointer is
    // enough, because string literals last as long as the program.
    for (const char* name : {"sceMpegInit", "sceMpegFinish"})
        r.add("sceMpeg", name, [name](Runtime&, AllegrexContext& ctx) { mpeg_finish(ctx, name, 0, {}, 0); });
    r.add("sceMpeg", "sceMpegQueryMemSize", sceMpegQueryMemSize);
    r.add("sceMpeg", "sceMpegCreate", sceMpegCreate);
    r.add("sceMpeg", "sceMpegDelete", sceMpegDelete);
    r.add("sceMpeg", "sceMpegQueryStreamOffset", sceMpegQueryStreamOffset);
    r.add("sceMpeg", "sceMpegQueryStreamSize", sceMpegQueryStreamSize);
    r.add("sceMpeg", "sceMpegRegistStream", sceMpegRegistStream);
    r.add("sceMpeg", "sceMpegUnRegistStream", sceMpegUnRegistStream);
    r.add("sceMpeg", "sceMpegMallocAvcEsBuf", sceMpegMallocAvcEsBuf);
    r.add("sceMpeg", "sceMpegFreeAvcEsBuf", sceMpegFreeAvcEsBuf);
    r.add("sceMpeg", "sceMpegInitAu", sceMpegInitAu);
    r.add("sceMpeg", "sceMpegQueryAtracEsSize", sceMpegQueryAtracEsSize);
    r.add("sceMpeg", "sceMpegFlushAllStream", sceMpegFlushAllStream);
    r.add("sceMpeg", "sceMpegGetAvcAu", sceMpegGetAvcAu);
    r.add("sceMpeg", "sceMpegGetAtracAu", sceMpegGetAtracAu);
}

// Without a decoder the game is told its movie has ended, so it goes on.
void register_movie_skip(HleRegistrar& r) {
    // Set-up and clean-up calls report success, so the game gets as far as asking for data.
    for (const char* name : {"sceMpegInit", "sceMpegFinish", "sceMpegDelete", "sceMpegRegistStream",
                             "sceMpegUnRegistStream", "sceMpegFlushAllStream", "sceMpegInitAu", "sceMpegAvcInitYCbCr",
                             "sceMpegRingbufferDestruct", "sceMpegFreeAvcEsBuf", "sceMpegAvcDecodeMode"})
        r.try_add("sceMpeg", name, [](Runtime&, AllegrexContext& ctx) { kernel().finish(ctx, 0); });
    // Fetching and decoding report no data, the same code a finished stream gives in fetch_au.
    for (const char* name : {"sceMpegGetAvcAu", "sceMpegGetAtracAu", "sceMpegAvcDecode", "sceMpegAtracDecode",
                             "sceMpegAvcDecodeYCbCr", "sceMpegAvcDecodeStopYCbCr", "sceMpegAvcDecodeDetail",
                             "sceMpegAvcDecodeStop", "sceMpegAvcConvertToYuv420"})
        r.try_add("sceMpeg", name, [](Runtime&, AllegrexContext& ctx) {
            // Games ask for units over and over, so the message is printed once for all these
            // calls.
            log_once("mpeg-skip", "[mpeg] built without FFmpeg; reporting the stream as finished");
            kernel().finish(ctx, err::no_data);
        });
}

}  // namespace

// Chooses between the real calls and the skipping ones when the modules register. Missing either
// decoder skips the whole movie, so it doesn't run with just its picture or just its sound.
void register_mpeg(HleRegistrar& registrar) {
    if (!movie::AvcDecoder::available() || !audio::AtracDecoder::available())
        return register_movie_skip(registrar);
    register_ringbuffer(registrar);
    register_library(registrar);
    movie::register_decoding(registrar);
    movie::register_jpeg(registrar);
}

// True from the first sceMpegCreate until the last instance is deleted, whether or not anything is
// being decoded.
bool mpeg_active() { return !movie::mpeg_state().instances.empty(); }

// Gives out the picture store alone, not the whole state.
movie::PictureStore& movie::mpeg_state_for_tests() { return movie::mpeg_state().pictures; }

// Clearing the instances destroys their decoders too. The packet count is reset as well, or the
// next sceMpegCreate would take over the count from an earlier test.
void reset_mpeg_for_tests() {
    movie::mpeg_state().instances.clear();
    movie::mpeg_state().last_stream_packets = 0;
    movie::mpeg_state().pictures.clear();
}

}  // namespace halvard
