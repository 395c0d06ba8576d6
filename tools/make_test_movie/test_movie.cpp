/*
 * Builds a test movie in memory and saves it: pictures are drawn and encoded as H.264, cut into
 * 2048-byte packs together with made-up audio frames, and placed behind a header. make_movie
 * drives the work, taking time-stamped units from encode and feeding them to PackWriter in time
 * order. PackWriter keeps a partly filled pack between writes, so finish has to follow the last
 * write and come before the stream's length goes into the header. Video and audio share one clock
 * that starts at first_pts. write_movie_file stands apart and takes finished bytes.
 */
#include "tools/make_test_movie/test_movie.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace test_movie {

namespace {

constexpr size_t pack_size = 2048;

// Throws in every case, so callers need no return after it.
void fail(const std::string& what) { throw std::runtime_error("make_test_movie: " + what); }

std::vector<Unit> encode(const MovieSpec& spec) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr)
        fail("libavcodec has no libx264 encoder");
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = static_cast<int>(spec.width);
    c->height = static_cast<int>(spec.height);
    // One encoder tick is one frame, so a frame's number serves as its pts. On a 90000 Hz clock
    // 1001/30000 s is 3003 ticks, which is frame_ticks.
    c->time_base = {1001, 30000};
    c->framerate = {30000, 1001};
    c->pix_fmt = spec.yuv422 ? AV_PIX_FMT_YUV422P : AV_PIX_FMT_YUV420P;
    c->color_range = spec.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // Without B-frames, pictures are decoded in the order they are shown, which lets make_movie's
    // packets carry the same time for decoding and presentation.
    c->max_b_frames = 0;
    c->gop_size = 30;
    c->thread_count = 1;
    // Peak and average rate are equal, and the buffer holds one second of bits. At zero the
    // encoder keeps its own rate control.
    if (spec.bit_rate != 0) {
        c->bit_rate = spec.bit_rate;
        c->rc_max_rate = spec.bit_rate;
        c->rc_buffer_size = static_cast<int>(spec.bit_rate);
    }
    // The private options have to be set before avcodec_open2, which hands them to x264.
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "x264-params", spec.delimiters ? "aud=1:bframes=0" : "aud=0:bframes=0", 0);
    if (avcodec_open2(c, codec, nullptr) < 0) {
        avcodec_free_context(&c);
        fail("libx264 refused the settings");
    }
    AVFrame* frame = av_frame_alloc();
    // av_frame_get_buffer works out the plane sizes from these three fields, so they come first.
    frame->format = c->pix_fmt;
    frame->width = c->width;
    frame->height = c->height;
    av_frame_get_buffer(frame, 0);
    AVPacket* packet = av_packet_alloc();
    std::vector<Unit> units;
    // A fixed seed gives the same noise on every run.
    std::mt19937 noise(1234);
    // Collects whatever the encoder has ready, which may be no packet or several for one frame
    // sent. Packet 2 gets the time 90000 + 2 * 3003 = 96006.
    auto take = [&] {
        while (avcodec_receive_packet(c, packet) == 0) {
            units.push_back({std::vector<uint8_t>(packet->data, packet->data + packet->size),
                             first_pts + packet->pts * frame_ticks});
            av_packet_unref(packet);
        }
    };
    // 4:2:0 halves the chroma rows as well as the columns, rounding up: 480x272 has 240x136 chroma
    // samples, or 240x272 in 4:2:2.
    const int chroma_rows = spec.yuv422 ? c->height : (c->height + 1) / 2;
    const int chroma_columns = (c->width + 1) / 2;
    for (uint32_t k = 0; k < spec.frames; ++k) {
        // The encoder may still hold a reference to the last picture's buffer; this gives the
        // frame a buffer of its own before it is drawn over.
        av_frame_make_writable(frame);
        for (int plane = 0; plane < 3; ++plane) {
            const int rows = plane == 0 ? c->height : chroma_rows;
            const int columns = plane == 0 ? c->width : chroma_columns;
            for (int y = 0; y < rows; ++y) {
                // Rows are linesize apart, which can be more than the visible width.
                uint8_t* row = frame->data[plane] + static_cast<ptrdiff_t>(y) * frame->linesize[plane];
                for (int x = 0; x < columns; ++x) {
                    if (!spec.colours.empty()) {
                        // The colours repeat in turn: with three of them, frame 4 takes colour 1.
                        row[x] = spec.colours[k % spec.colours.size()][static_cast<size_t>(plane)];
                    } else {
                        // A gradient moving right 4 pixels a frame, with noise over it.
                        const int base = plane == 0 ? ((x + 4 * static_cast<int>(k)) * 255 / columns + y) & 0xFF : 128;
                        // The noise adds -12 to 11. Clamping before the cast keeps a sum such as
                        // 250 + 11 from wrapping round to a dark value.
                        row[x] = static_cast<uint8_t>(std::clamp(base + static_cast<int>(noise() % 24) - 12, 16, 235));
                    }
                }
            }
        }
        frame->pts = k;
        if (avcodec_send_frame(c, frame) < 0)
            fail("the encoder refused a frame");
        take();
    }
    // A null frame tells the encoder that no more input comes, and the last take() fetches what it
    // still held.
    avcodec_send_frame(c, nullptr);
    take();
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    return units;
}

// Spreads a 33-bit time over five bytes as 3, 15 and 15 bits, each group followed by a marker bit
// of 1, with the prefix in the top four bits. 90000 with prefix 2 gives 21 00 05 BF 21 in hex.
void put_stamp(std::vector<uint8_t>& out, uint8_t prefix, int64_t t) {
    const auto v = static_cast<uint64_t>(t);
    out.push_back(static_cast<uint8_t>(prefix << 4 | ((v >> 30) & 7) << 1 | 1));
    out.push_back(static_cast<uint8_t>(v >> 22));
    out.push_back(static_cast<uint8_t>(((v >> 15) & 0x7F) << 1 | 1));
    out.push_back(static_cast<uint8_t>(v >> 7));
    out.push_back(static_cast<uint8_t>((v & 0x7F) << 1 | 1));
}

// Packs filled one packet after another; a pack with too little room left for
// another packet is closed with a padding packet or header stuffing.
class PackWriter {
public:
    explicit PackWriter(std::vector<uint8_t>& out) : out(out) {}

    // Writes bytes as packets of the stream; the first packet carries the stamp.
    void write(uint8_t stream, const std::vector<uint8_t>& payload, int64_t pts, bool with_dts, bool substream) {
        // A negative pts means no stamp at all. A payload too long for one packet goes on in
        // further packets without stamps, across as many packs as it needs.
        size_t at = 0;
        bool first = true;
        while (at < payload.size()) {
            // Nine fixed bytes, then the stamps, then the four substream bytes: 19 for the first
            // video packet, 18 for the first audio packet.
            const size_t header = 9 + (first && pts >= 0 ? (with_dts ? 10 : 5) : 0) + (substream ? 4 : 0);
            // Ensures room for the header and at least one payload byte, so take is above zero and
            // the loop moves on.
            if (room() < header + 1 + 6)
                close_pack();
            if (pack.empty())
                open_pack();
            const size_t take = std::min(payload.size() - at, room() - header);
            std::vector<uint8_t> packet = {0, 0, 1, stream, 0, 0, 0x81, 0, 0};
            if (first && pts >= 0) {
                // The flags must match the stamps that follow: 0x80 for presentation time alone,
                // 0xC0 for both times. The prefixes 2, 3 and 1 tell the same to a reader of the
                // stamps.
                packet[7] = with_dts ? 0xC0 : 0x80;
                put_stamp(packet, with_dts ? 3 : 2, pts);
                if (with_dts)
                    put_stamp(packet, 1, pts);
            }
            // Counts the stamp bytes alone (10, 5 or 0), so it is set before the substream bytes,
            // which belong to the payload.
            packet[8] = static_cast<uint8_t>(packet.size() - 9);
            if (substream)
                packet.insert(packet.end(), {0x00, 0x00, 0x00, 0x00});
            packet.insert(packet.end(), payload.begin() + static_cast<ptrdiff_t>(at),
                          payload.begin() + static_cast<ptrdiff_t>(at + take));
            // The length field counts what follows it, hence the 6 bytes less.
            const size_t length = packet.size() - 6;
            packet[4] = static_cast<uint8_t>(length >> 8);
            packet[5] = static_cast<uint8_t>(length);
            pack.insert(pack.end(), packet.begin(), packet.end());
            at += take;
            first = false;
            if (room() < 16)
                close_pack();
        }
    }

    void finish() {
        if (!pack.empty())
            close_pack();
    }

private:
    // An unopened pack already counts its 14 header bytes as used, so the answer is 2034 both
    // before and after open_pack.
    size_t room() const { return pack.empty() ? pack_size - 14 : pack_size - pack.size(); }

    void open_pack() {
        pack = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
    }

    void close_pack() {
        if (pack.empty())
            return;
        const size_t left = pack_size - pack.size();
        // The padding packet's own header takes 6 bytes: with 100 bytes left, its length is 94 and
        // the pack ends at exactly 2048.
        if (left >= 6) {
            const size_t length = left - 6;
            pack.insert(pack.end(), {0, 0, 1, 0xBE, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
            pack.insert(pack.end(), length, 0xFF);
        } else {
            pack.insert(pack.end(), left, 0xFF);  // cannot happen: packets leave 16 bytes or none
        }
        out.insert(out.end(), pack.begin(), pack.end());
        // An empty pack means that none is open; room, write and finish rely on it.
        pack.clear();
    }

    // Belongs to the caller, gains whole packs, and must outlive the writer.
    std::vector<uint8_t>& out;
    std::vector<uint8_t> pack;
};

// Big-endian, at most eight bytes, into space that must already exist: 0x800 in four bytes becomes
// 00 00 08 00.
void put_be(std::vector<uint8_t>& b, size_t at, uint64_t value, size_t count) {
    for (size_t i = 0; i < count; ++i)
        b[at + i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
}

}  // namespace

Movie make_movie(const MovieSpec& spec) {
    Movie movie;
    movie.video = encode(spec);
    // audio_frame_length includes the 8-byte header, so the default 0x170 leaves 360 bytes of
    // body.
    const uint32_t body = spec.audio_frame_length - 8;
    for (uint32_t k = 0; k < spec.audio_frames; ++k) {
        Unit unit;
        unit.pts = first_pts + audio_ticks * k;
        // Each frame's pattern starts 7 higher than the one before, so neighbouring frames differ.
        for (uint32_t i = 0; i < body; ++i)
            unit.bytes.push_back(static_cast<uint8_t>(k * 7 + i));
        movie.audio.push_back(std::move(unit));
    }

    std::vector<uint8_t> stream;
    PackWriter packs(stream);
    auto write_audio = [&](const Unit& unit) {
        // The header stores the length in steps of 8, less 2: 0x170 gives 352 here and 44 in the
        // fourth byte, and (44 + 2) * 8 is 368 again. Bits above the low eight go into the third
        // byte.
        const uint32_t code = spec.audio_frame_length - 16;
        std::vector<uint8_t> frame = {0x0F, 0xD0, static_cast<uint8_t>(0x08 | ((code >> 11) & 3)),
                                      static_cast<uint8_t>(code >> 3), 0, 0, 0, 0};
        frame.insert(frame.end(), unit.bytes.begin(), unit.bytes.end());
        packs.write(0xBD, frame, unit.pts, false, true);
    };
    size_t next_audio = 0;
    for (const Unit& unit : movie.video) {
        packs.write(0xE0, unit.bytes, unit.pts, true, false);
        // Audio due by the next picture's time follows the current one: after the unit at 90000
        // comes audio frame 0, while frame 1 at 94179 waits for the unit at 93003.
        while (next_audio < movie.audio.size() && movie.audio[next_audio].pts <= unit.pts + frame_ticks)
            write_audio(movie.audio[next_audio++]);
    }
    // Audio that runs on past the last picture.
    while (next_audio < movie.audio.size())
        write_audio(movie.audio[next_audio++]);
    packs.finish();

    std::vector<uint8_t>& file = movie.file;
    // Zero-fills the header area, so the fields below can be written at fixed places and the packs
    // start at stream_offset.
    file.assign(movie.stream_offset, 0);
    std::memcpy(file.data(), "PSMF0015", 8);
    put_be(file, 8, movie.stream_offset, 4);
    put_be(file, 12, stream.size(), 4);
    put_be(file, 0x54, first_pts, 6);
    // The end time is one frame after the last picture's start: ten frames give 90000 + 30030 =
    // 120030.
    put_be(file, 0x5A, first_pts + frame_ticks * spec.frames, 6);
    put_be(file, 0x80, 2, 2);
    // Two 16-byte stream entries start at 0x82 and 0x92; their ids are those given to packs.write
    // above.
    file[0x82] = 0xE0;
    // Sizes are stored in 16-pixel units: 480x272 becomes 30 and 17.
    file[0x82 + 12] = static_cast<uint8_t>(spec.width / 16);
    file[0x82 + 13] = static_cast<uint8_t>(spec.height / 16);
    file[0x92] = 0xBD;
    file[0x92 + 1] = 0x00;
    file[0x92 + 12] = 2;
    file[0x92 + 13] = 2;
    file.insert(file.end(), stream.begin(), stream.end());
    return movie;
}

void write_movie_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::filesystem::path temporary = path;
    temporary += ".part";
    {
        // The inner block closes the stream before the rename. Flushing first brings out write
        // errors while they can still stop the rename, so path keeps its old content on failure.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out)
            fail("cannot write " + temporary.string());
    }
    std::filesystem::rename(temporary, path);
}

}  // namespace test_movie
