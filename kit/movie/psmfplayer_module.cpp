// scePsmfPlayer: the PSP's self-contained movie player. It reads the movie file
// itself, demultiplexes and decodes it, and paces its pictures against the sound
// it has handed out, or the kernel's virtual time while there is none. Nothing
// waits: every call catches up at once.

#include "kit/movie/psmfplayer_module.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/io/open_files.h"
#include "kit/kernel/kernel.h"
#include "kit/movie/mpeg_state.h"
#include "kit/movie/picture_convert.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
using movie::AccessUnit;
using movie::Picture;
namespace reg = corvane::reg;

constexpr uint32_t bad_address = 0x800200D2;
constexpr uint32_t not_ready = 0x80616001;
constexpr uint32_t small_buffer = 0x80616005;
constexpr uint32_t bad_stream = 0x80616006;
constexpr uint32_t bad_value = 0x80616008;
constexpr uint32_t no_data = 0x8061600C;

// The values are compared by size as well as for equality: "<= status_created" means no movie is
// set, and "<= 3" means not playing or finished. A new status has to fit that order.
constexpr uint32_t status_created = 1, status_stopped = 2, status_playing = 4, status_finished = 0x200;
// 2048 samples of two channels at two bytes each, the amount one call of scePsmfPlayerGetAudioData
// writes.
constexpr uint32_t audio_out_bytes = 8192;
constexpr size_t pack_size = 2048;
// A whole number of packs (32), so a full block ends on a pack boundary and the next read starts
// at a new pack.
constexpr size_t read_block = 65536;

// Two kinds of state live here. The path, sizes, stream counts, play mode, loop and pixel settings
// outlast a restart; the read position, demultiplexer, decoders, held picture and clocks are
// renewed by restart_streams.
struct PsmfPlayerInstance {
    uint32_t status = status_created;
    uint32_t pixel_mode = 3;
    bool loop = false;
    uint32_t play_mode = 0;
    std::string path;
    uint32_t stream_offset = 0;
    uint64_t stream_size = 0;
    uint32_t width = 0, height = 0;
    uint32_t video_streams = 0, audio_streams = 0;
    uint64_t bytes_read = 0;
    std::unique_ptr<movie::PsmfDemuxer> demuxer;
    std::unique_ptr<movie::AvcDecoder> video_decoder;
    std::unique_ptr<audio::AtracDecoder> audio_decoder;
    // The newest decoded picture, kept after it is handed out so that it can be given again until
    // a later one is due.
    std::optional<Picture> picture;
    // A unit already taken from the demultiplexer whose time has not come; it waits here between
    // calls.
    std::optional<AccessUnit> video_au;
    // The stamp of the first video unit. Later times are taken relative to it, so a movie whose
    // stamps start above zero still begins at 0.
    int64_t base_pts = -1;
    int64_t current_pts = -1;
    bool video_done = false, audio_done = false;
    uint64_t audio_samples = 0;
    uint64_t clock_start = 0;
    // False until the first audio frame is handed out. From then on audio_samples is the clock,
    // and virtual time no longer counts.
    bool audio_clock = false;
};

std::map<uint32_t, std::unique_ptr<PsmfPlayerInstance>>& players() {
    static std::map<uint32_t, std::unique_ptr<PsmfPlayerInstance>> table;
    return table;
}

// Empty unless a test sets it, and while empty read_movie goes to the guest's files.
MovieFileReader& reader_override() {
    static MovieFileReader reader;
    return reader;
}

int64_t read_movie(const std::string& path, uint64_t offset, uint8_t* data, size_t length) {
    if (reader_override())
        return reader_override()(path, offset, data, length);
    return read_guest_file(path, offset, data, length);
}

uint32_t arg(const AllegrexContext& ctx, unsigned r) { return ctx.gpr[r]; }

void player_finish(AllegrexContext& ctx, const char* name, uint32_t result, const std::string& note, int count) {
    if (movie::trace_mpeg()) {
        const std::string line = movie::call_trace_line("[psmfplayer] ", ctx, name, result, note, count);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    kernel().finish(ctx, result);
}

// The game passes the address of a word, and the word holds the table key. An address outside
// guest memory or a key not in the table gives null.
PsmfPlayerInstance* find_player(const corvane::GuestMemory& memory, uint32_t address) {
    if (!memory.contains(address, 4))
        return nullptr;
    auto it = players().find(memory.load32(address));
    return it == players().end() ? nullptr : it->second.get();
}

// Must run before a player is used, since feed and the audio call dereference the demultiplexer
// and decoders unchecked. Fresh objects keep bytes and decoder state of the last run out of the
// next. The status is left alone: callers set it.
void restart_streams(PsmfPlayerInstance& p) {
    p.bytes_read = 0;
    p.demuxer = std::make_unique<movie::PsmfDemuxer>();
    p.video_decoder = std::make_unique<movie::AvcDecoder>();
    p.video_decoder->open();
    p.audio_decoder = std::make_unique<audio::AtracDecoder>();
    p.picture.reset();
    p.video_au.reset();
    p.base_pts = p.current_pts = -1;
    p.video_done = p.audio_done = false;
    p.audio_samples = 0;
    p.audio_clock = false;
    p.clock_start = kernel().now_us;
}

int64_t ticks_since_start(const PsmfPlayerInstance& p) {
    // Microseconds to 90 kHz ticks, multiplied before dividing to keep the fraction: 33367 us
    // gives 3003 ticks.
    return (static_cast<int64_t>(kernel().now_us) - static_cast<int64_t>(p.clock_start)) * 90000 / 1000000;
}

// Reads packs until a unit of the kind is ready or the file is exhausted.
void feed(PsmfPlayerInstance& p, bool video) {
    movie::PsmfDemuxer& d = *p.demuxer;
    auto ready = [&] { return video ? d.video_ready() : d.audio_ready(); };
    std::vector<uint8_t> block;
    // Packs go to one shared demultiplexer whichever kind is wanted. If a unit of that kind is
    // already waiting, nothing is read.
    while (p.bytes_read < p.stream_size && !ready()) {
        // Cut to what is left of the stream, so bytes that follow it in the file are not taken for
        // packs.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(p.stream_size - p.bytes_read, read_block));
        block.assign(want, 0);
        const int64_t got = read_movie(p.path, uint64_t{p.stream_offset} + p.bytes_read, block.data(), want);
        // A failed read counts as the end of the movie. Moving bytes_read to the end keeps later
        // calls from trying the file again.
        if (got <= 0) {
            p.bytes_read = p.stream_size;
            d.end_of_stream();
            return;
        }
        // Bounded by the request, so a reader that reports more than it was asked for cannot lead
        // the loop past the block.
        const auto count = static_cast<size_t>(std::min<int64_t>(got, static_cast<int64_t>(want)));
        // Whole packs only: a read of 5000 bytes pushes two packs and drops the last 904 bytes.
        for (size_t at = 0; at + pack_size <= count; at += pack_size)
            d.push_pack(std::span<const uint8_t>(block.data() + at, pack_size));
        p.bytes_read += count;
        // A short read also means the file has ended, even when its header promised more.
        if (count < want)
            p.bytes_read = p.stream_size;
    }
    // Lets the demultiplexer cut the last video unit, which has no following unit to mark its end.
    // Calls made after the end come through here again.
    if (p.bytes_read >= p.stream_size)
        d.end_of_stream();
}

void scePsmfPlayerCreate(Runtime& rt, AllegrexContext& ctx) {
    corvane::GuestMemory& m = rt.memory;
    const uint32_t handle = arg(ctx, reg::a0), data = arg(ctx, reg::a1);
    if (!m.contains(handle, 4) || !m.contains(data, 12))
        return player_finish(ctx, "scePsmfPlayerCreate", bad_address, {}, 2);
    // The second word of the data record is a buffer size, counted in 2048-byte units. At least
    // 1291 units are needed, 2643968 bytes; one byte less gives 1290 and is refused. The zeroed
    // handle keeps later calls from finding a player.
    if ((m.load32(data + 4) >> 11) <= 1290) {
        m.store32(handle, 0);
        return player_finish(ctx, "scePsmfPlayerCreate", small_buffer, {}, 2);
    }
    auto player = std::make_unique<PsmfPlayerInstance>();
    restart_streams(*player);
    // The key is the handle word's own address, and the same value is stored in that word for
    // find_player to load. Creating again at the same address replaces and destroys the earlier
    // player.
    players()[handle] = std::move(player);
    m.store32(handle, handle);
    player_finish(ctx, "scePsmfPlayerCreate", 0, {}, 2);
}

void scePsmfPlayerDelete(Runtime& rt, AllegrexContext& ctx) {
    if (find_player(rt.memory, arg(ctx, reg::a0)) == nullptr)
        return player_finish(ctx, "scePsmfPlayerDelete", not_ready, {}, 1);
    // The key must be read from the handle word before the next line clears it.
    players().erase(rt.memory.load32(arg(ctx, reg::a0)));
    rt.memory.store32(arg(ctx, reg::a0), 0);
    player_finish(ctx, "scePsmfPlayerDelete", 0, {}, 1);
}

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    // Each byte is widened before its shift, since a byte of 0x80 or more moved up by 24 would not
    // fit a signed int. The caller must have four bytes at this place.
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void scePsmfPlayerSetPsmf(Runtime& rt, AllegrexContext& ctx) {
    PsmfPlayerInstance* p = find_player(rt.memory, arg(ctx, reg::a0));
    // Accepted only before a movie is set; a player that has one must release it first.
    if (p == nullptr || p->status != status_created)
        return player_finish(ctx, "scePsmfPlayerSetPsmf", not_ready, {}, 2);
    const std::string path = read_cstring(rt.memory, arg(ctx, reg::a1), 256);
    // Zero-filled, so header fields beyond the end of a short file read as 0.
    std::vector<uint8_t> head(2048, 0);
    const int64_t got = read_movie(path, 0, head.data(), head.size());
    // Captures by reference, so each use shows the player's values at that moment.
    auto summary = [&] {
        return path + " " + std::to_string(p->width) + "x" + std::to_string(p->height) + " video=" +
               std::to_string(p->video_streams) + " audio=" + std::to_string(p->audio_streams) +
               " size=" + std::to_string(p->stream_size);
    };
    // At least 144 bytes are needed, because the picture size is read from bytes 142 and 143.
    if (got <= 143 || head[0] != 'P' || head[1] != 'S' || head[2] != 'M' || head[3] != 'F')
        return player_finish(ctx, "scePsmfPlayerSetPsmf", bad_address, summary(), 2);
    p->path = path;
    p->stream_offset = be32(head, 8);
    p->stream_size = be32(head, 12);
    const uint32_t count = uint32_t{head[0x80]} << 8 | head[0x81];
    // The status is still status_created here, so a refused movie cannot be started.
    if (count > 128)
        return player_finish(ctx, "scePsmfPlayerSetPsmf", bad_address, summary(), 2);
    p->video_streams = p->audio_streams = 0;
    // Only the entries inside the 2048 bytes read are looked at.
    for (uint32_t i = 0; i < std::min(count, 119u); ++i) {
        // The last entry looked at, number 118, covers bytes 2018 to 2033; number 119 would run
        // past the 2048 bytes.
        const uint8_t id = head[0x82 + 16 * i];
        if (id > 0xDF)
            ++p->video_streams;
        else if (id == 0xBD)
            ++p->audio_streams;
    }
    // Bytes 12 and 13 of the first table entry (0x82 + 12 = 0x8E), in 16-pixel units: 30 and 17
    // give 480 x 272.
    p->width = 16u * head[0x8E];
    p->height = 16u * head[0x8F];
    p->status = status_stopped;
    player_finish(ctx, "scePsmfPlayerSetPsmf", 0, summary(), 2);
}

void scePsmfPlayerReleasePsmf(Runtime& rt, AllegrexContext& ctx) {
    PsmfPlayerInstance* p = find_player(rt.memory, arg(ctx, reg::a0));
    if (p == nullptr || p->status <= status_created)
        return player_finish(ctx, "scePsmfPlayerReleasePsmf", not_ready, {}, 1);
    // Drops what was read and decoded; the loop and pixel settings stay for the next movie.
    restart_streams(*p);
    p->status = status_created;
    player_finish(ctx, "scePsmfPlayerReleasePsmf", 0, {}, 1);
}

void scePsmfPlayerStart(Runtime& rt, AllegrexContext& ctx) {
    corvane::GuestMemory& m = rt.memory;
    PsmfPlayerInstance* p = find_player(m, arg(ctx, reg::a0));
    // A stopped, playing or finished player may be started; the last two simply begin again.
    if (p == nullptr || p->status == status_created)
        return player_finish(ctx, "scePsmfPlayerStart", not_ready, {}, 3);
    const uint32_t record = arg(ctx, reg::a1);
    if (!m.contains(record, 24))
        return player_finish(ctx, "scePsmfPlayerStart", bad_address, {}, 3);
    const uint32_t mode = m.load32(record + 16);
    if (mode >= 6)
        return player_finish(ctx, "scePsmfPlayerStart", bad_value, "mode=" + std::to_string(mode), 3);
    // Compared as signed numbers: with one video stream, 0 is accepted and 1 is refused.
    if (static_cast<int32_t>(m.load32(record + 4)) >= static_cast<int32_t>(p->video_streams))
        return player_finish(ctx, "scePsmfPlayerStart", bad_stream, "mode=" + std::to_string(mode), 3);
    if (arg(ctx, reg::a2) != 0)
        log_once("psmfplayer-seek",
                 "[psmfplayer] starting a movie part-way through is not implemented; it starts from the beginning");
    p->play_mode = mode;
    // Comes after the checks, so a refused start does not disturb a movie that is playing.
    restart_streams(*p);
    p->status = status_playing;
    player_finish(ctx, "scePsmfPlayerStart", 0, "mode=" + std::to_string(mode), 3);
}

// The functions that need a playing (or finished) player; null after answering not ready.
PsmfPlayerInstance* playing(Runtime& rt, AllegrexContext& ctx, const char* name, int count) {
    PsmfPlayerInstance* p = find_player(rt.memory, arg(ctx, reg::a0));
    // Turns away created (1) and stopped (2); playing (4) and finished (0x200) pass, so a finished
    // movie can still hand out its last picture.
    if (p == nullptr || p->status <= 3) {
        player_finish(ctx, name, not_ready, {}, count);
        return nullptr;
    }
    return p;
}

void scePsmfPlayerStop(Runtime& rt, AllegrexContext& ctx) {
    if (PsmfPlayerInstance* p = playing(rt, ctx, "scePsmfPlayerStop", 1)) {
        // Only the status changes. The old streams stay until a start or release renews them.
        p->status = status_stopped;
        player_finish(ctx, "scePsmfPlayerStop", 0, {}, 1);
    }
}

void scePsmfPlayerUpdate(Runtime& rt, AllegrexContext& ctx) {
    PsmfPlayerInstance* p = playing(rt, ctx, "scePsmfPlayerUpdate", 1);
    if (p == nullptr)
        return;
    // Sound holds up the end only if the game has begun to fetch it. Without the audio_clock test,
    // a movie whose sound is never asked for would never finish.
    const bool sound_finished = p->audio_streams == 0 || !p->audio_clock || p->audio_done;
    if (p->status == status_playing && p->video_done && sound_finished) {
        // A looping movie goes back to the start of its stream and stays in the playing status.
        if (p->loop)
            restart_streams(*p);
        else
            p->status = status_finished;
    }
    player_finish(ctx, "scePsmfPlayerUpdate", 0, {}, 1);
}

// Decodes every unit whose time has come; the first picture whatever its time.
void advance_pictures(PsmfPlayerInstance& p) {
    // The time to reach, in 90 kHz ticks since the start. With sound it comes from the samples
    // handed out: 2048 samples give 4179 ticks.
    const int64_t target = p.audio_clock ? static_cast<int64_t>(p.audio_samples * 90000 / 44100) : ticks_since_start(p);
    Picture decoded;
    for (;;) {
        if (!p.video_au) {
            feed(p, true);
            p.video_au = p.demuxer->pop_video();
            if (!p.video_au) {
                // No unit is left, so the decoder is asked for a picture it may still hold back
                // before the video counts as done.
                if (p.video_decoder->drain(decoded))
                    p.picture = decoded;
                p.video_done = true;
                return;
            }
        }
        int64_t s = p.video_au->pts;
        // A unit without a stamp is placed 3003 ticks, about 33.4 ms, after the last decoded one;
        // the very first such unit gets 0. The sum gives the same answer if the unit has to wait
        // and is looked at again.
        if (s < 0)
            s = p.base_pts >= 0 ? p.base_pts + p.current_pts + 3003 : 0;
        int64_t relative = 0;
        if (p.base_pts < 0)
            p.base_pts = s;
        else
            relative = s - p.base_pts;
        // A unit from the future stays in video_au for a later call. Until a picture exists units
        // are decoded whatever their time, so the first call need not come back empty. Once there
        // is one, target 4179 with units at 0, 3003 and 6006 decodes the first two and keeps the
        // third.
        if (p.picture && target < relative)
            return;
        // When decoding yields no picture the earlier one remains, but the time below still moves
        // on.
        if (p.video_decoder->decode(p.video_au->bytes, decoded))
            p.picture = decoded;
        p.current_pts = relative;
        p.video_au.reset();
    }
}

void scePsmfPlayerGetVideoData(Runtime& rt, AllegrexContext& ctx) {
    corvane::GuestMemory& m = rt.memory;
    PsmfPlayerInstance* p = playing(rt, ctx, "scePsmfPlayerGetVideoData", 2);
    if (p == nullptr)
        return;
    const uint32_t record = arg(ctx, reg::a1);
    if (!m.contains(record, 12))
        return player_finish(ctx, "scePsmfPlayerGetVideoData", bad_address, {}, 2);
    // Mode 3 leaves the pictures where they are, so the game gets the held one again, or no_data
    // if none was decoded yet.
    if (p->play_mode != 3)
        advance_pictures(*p);
    if (!p->picture)
        return player_finish(ctx, "scePsmfPlayerGetVideoData", no_data, "no picture yet", 2);
    const Picture& picture = *p->picture;
    // The row width the game asks for, made even: 481 becomes 480. Both 0 and 1 end up as 512.
    uint32_t w = m.load32(record) & ~1u;
    if (w == 0)
        w = 512;
    // The narrowest of row width, decoded picture and header size wins, so rows do not run into
    // each other and the picture is not read past its edge. A header size of 0 sets no limit.
    const uint32_t columns = std::min({w, picture.width, p->width != 0 ? p->width : picture.width});
    const uint32_t rows = p->height != 0 && p->height < picture.height ? p->height : picture.height;
    movie::write_picture_rows(m, m.load32(record + 4), w, p->pixel_mode, picture, columns, rows, true);
    // Clamped so that -1, "nothing decoded", is not stored as 0xFFFFFFFF.
    m.store32(record + 8, static_cast<uint32_t>(std::max<int64_t>(p->current_pts, 0)));
    player_finish(ctx, "scePsmfPlayerGetVideoData", 0, "pts=" + std::to_string(p->current_pts), 2);
}

void scePsmfPlayerGetAudioData(Runtime& rt, AllegrexContext& ctx) {
    corvane::GuestMemory& m = rt.memory;
    PsmfPlayerInstance* p = playing(rt, ctx, "scePsmfPlayerGetAudioData", 2);
    if (p == nullptr)
        return;
    const uint32_t out = arg(ctx, reg::a1);
    // Checked before a unit is taken, so a bad address does not cost the game a frame of sound.
    if (!m.contains(out, audio_out_bytes))
        return player_finish(ctx, "scePsmfPlayerGetAudioData", bad_address, {}, 2);
    if (p->play_mode == 3 || p->audio_streams == 0)
        return player_finish(ctx, "scePsmfPlayerGetAudioData", no_data, {}, 2);
    feed(*p, false);
    std::optional<AccessUnit> unit = p->demuxer->pop_audio();
    if (!unit) {
        // Read by scePsmfPlayerUpdate, which lets the movie finish once the video is done too.
        p->audio_done = true;
        return player_finish(ctx, "scePsmfPlayerGetAudioData", no_data, "end", 2);
    }
    // Starts as silence, so if the decoder cannot be opened the game still gets a full buffer of
    // zeros and the call succeeds.
    std::vector<int16_t> pcm(audio_out_bytes / 2, 0);
    movie::open_movie_audio(*p->audio_decoder, *p->demuxer);
    std::string note = "silent";
    if (p->audio_decoder->is_open() && p->audio_decoder->decode(unit->bytes, pcm.data()) > 0)
        note.clear();
    m.copy_in(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(pcm.data()), audio_out_bytes));
    // The first frame takes over the clock from virtual time. Starting the count at the time
    // already passed keeps the pictures from waiting: after one second, 90000 ticks become 44100
    // samples, which give the same target again.
    if (!p->audio_clock) {
        p->audio_samples = static_cast<uint64_t>(std::max<int64_t>(ticks_since_start(*p), 0)) * 44100 / 90000;
        p->audio_clock = true;
    }
    // Counted even for a silent frame, since the pictures would otherwise stop while the sound
    // cannot be decoded.
    p->audio_samples += 2048;
    player_finish(ctx, "scePsmfPlayerGetAudioData", 0, note, 2);
}

void scePsmfPlayerGetPsmfInfo(Runtime& rt, AllegrexContext& ctx) {
    corvane::GuestMemory& m = rt.memory;
    PsmfPlayerInstance* p = find_player(m, arg(ctx, reg::a0));
    if (p == nullptr || p->status <= status_created)
        return player_finish(ctx, "scePsmfPlayerGetPsmfInfo", not_ready, {}, 4);
    const uint32_t info = arg(ctx, reg::a1);
    if (!m.contains(info, 20))
        return player_finish(ctx, "scePsmfPlayerGetPsmfInfo", bad_address, {}, 4);
    const uint32_t words[] = {0, p->video_streams, p->audio_streams, 0, 0};
    for (uint32_t i = 0; i < 5; ++i)
        m.store32(info + 4 * i, words[i]);
    // Width and height are optional outputs: a zero address, or one outside guest memory, is
    // skipped without an error.
    for (auto [address, value] : {std::pair{arg(ctx, reg::a2), p->width}, std::pair{arg(ctx, reg::a3), p->height}}) {
        if (address != 0 && m.contains(address, 4))
            m.store32(address, value);
    }
    player_finish(ctx, "scePsmfPlayerGetPsmfInfo", 0, std::to_string(p->width) + "x" + std::to_string(p->height), 4);
}

void scePsmfPlayerConfigPlayer(Runtime& rt, AllegrexContext& ctx) {
    PsmfPlayerInstance* p = find_player(rt.memory, arg(ctx, reg::a0));
    if (p == nullptr)
        return player_finish(ctx, "scePsmfPlayerConfigPlayer", not_ready, {}, 3);
    const uint32_t setting = arg(ctx, reg::a1);
    const auto value = static_cast<int32_t>(arg(ctx, reg::a2));
    uint32_t result = 0;
    // The value is inverted: 0 turns looping on, 1 turns it off. For setting 1, -1 means the
    // default pixel mode 3. A bad value for settings 0 and 1 answers bad_value, an unknown setting
    // bad_stream, and neither changes the player.
    if (setting == 0 && (value == 0 || value == 1))
        p->loop = value == 0;
    else if (setting == 1 && value >= -1 && value <= 3)
        p->pixel_mode = value == -1 ? 3 : static_cast<uint32_t>(value);
    else
        result = setting <= 1 ? bad_value : bad_stream;
    player_finish(ctx, "scePsmfPlayerConfigPlayer", result, {}, 3);
}

void scePsmfPlayerChangePlayMode(Runtime& rt, AllegrexContext& ctx) {
    PsmfPlayerInstance* p = playing(rt, ctx, "scePsmfPlayerChangePlayMode", 3);
    if (p == nullptr)
        return;
    // Compared unsigned, so negative modes are refused as well. A new mode takes effect at the
    // next picture or sound call, without a restart.
    if (arg(ctx, reg::a1) >= 6)
        return player_finish(ctx, "scePsmfPlayerChangePlayMode", bad_stream, {}, 3);
    p->play_mode = arg(ctx, reg::a1);
    player_finish(ctx, "scePsmfPlayerChangePlayMode", 0, {}, 3);
}

// The calls that need only a player and answer from it without changing it.
template <uint32_t (*Answer)(const PsmfPlayerInstance&)>
corvane::HleHandler simple(const char* name) {
    // The handler keeps just the pointer to the name, so callers must pass text that lives on,
    // such as a literal.
    return [name](Runtime& rt, AllegrexContext& ctx) {
        PsmfPlayerInstance* p = find_player(rt.memory, arg(ctx, reg::a0));
        player_finish(ctx, name, p == nullptr ? not_ready : Answer(*p), {}, 1);
    };
}

// Used for scePsmfPlayerBreak, which therefore succeeds for a known player and leaves its status
// as it was.
uint32_t answer_zero(const PsmfPlayerInstance&) { return 0; }
uint32_t answer_out_size(const PsmfPlayerInstance&) { return audio_out_bytes; }
uint32_t answer_status(const PsmfPlayerInstance& p) { return p.status; }

}  // namespace

void set_psmfplayer_file_reader_for_tests(MovieFileReader reader) { reader_override() = std::move(reader); }

void reset_psmfplayer_for_tests() { players().clear(); }

void register_psmfplayer(HleRegistrar& r) {
    // Without a video decoder none of these functions are registered.
    if (!movie::AvcDecoder::available())
        return;
    const char* m = "scePsmfPlayer";
    r.add(m, "scePsmfPlayerCreate", scePsmfPlayerCreate);
    r.add(m, "scePsmfPlayerDelete", scePsmfPlayerDelete);
    r.add(m, "scePsmfPlayerSetPsmf", scePsmfPlayerSetPsmf);
    // Shares the plain function's handler, so its trace lines carry the name scePsmfPlayerSetPsmf.
    r.try_add(m, "scePsmfPlayerSetPsmfCB", scePsmfPlayerSetPsmf);
    r.add(m, "scePsmfPlayerReleasePsmf", scePsmfPlayerReleasePsmf);
    r.add(m, "scePsmfPlayerStart", scePsmfPlayerStart);
    r.add(m, "scePsmfPlayerStop", scePsmfPlayerStop);
    r.add(m, "scePsmfPlayerBreak", simple<answer_zero>("scePsmfPlayerBreak"));
    r.add(m, "scePsmfPlayerUpdate", scePsmfPlayerUpdate);
    r.add(m, "scePsmfPlayerGetVideoData", scePsmfPlayerGetVideoData);
    r.add(m, "scePsmfPlayerGetAudioData", scePsmfPlayerGetAudioData);
    r.add(m, "scePsmfPlayerGetAudioOutSize", simple<answer_out_size>("scePsmfPlayerGetAudioOutSize"));
    r.add(m, "scePsmfPlayerGetCurrentStatus", simple<answer_status>("scePsmfPlayerGetCurrentStatus"));
    r.add(m, "scePsmfPlayerGetPsmfInfo", scePsmfPlayerGetPsmfInfo);
    r.add(m, "scePsmfPlayerConfigPlayer", scePsmfPlayerConfigPlayer);
    r.add(m, "scePsmfPlayerChangePlayMode", scePsmfPlayerChangePlayMode);
}

}  // namespace halvard
