// deps: halvard_movie corvane
// Arbitrary bytes as a movie stream: the input is cut into packs, some passed
// raw and some wrapped as the payload of a well-formed pack and packet header,
// pushed in order with pops in between and the end of the stream last. Each
// pack lives in a buffer of its own exact size (ASan catches any read past it);
// the stored offsets stay inside their buffers, the video buffer within its
// cap, and no unit handed out is empty.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kit/movie/psmf_demuxer.h"

namespace {

using halvard::movie::PsmfDemuxer;

void check(const PsmfDemuxer& d) {
    const uint64_t video = d.pending_video().size(), audio = d.pending_audio().size();
    if (video > PsmfDemuxer::video_hold_limit || d.video_scan_offset() > video)
        std::abort();
    for (uint64_t s : d.pending_unit_starts())
        if (s > video)
            std::abort();
    for (const auto& s : d.pending_video_stamps())
        if (s.offset > video)
            std::abort();
    for (const auto& s : d.pending_audio_stamps())
        if (s.offset > audio)
            std::abort();
}

void pop(PsmfDemuxer& d, uint8_t how) {
    if (how & 1)
        while (auto u = d.pop_video())
            if (u->bytes.empty())
                std::abort();
    if (how & 2)
        while (auto u = d.pop_audio())
            if (u->bytes.empty())
                std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PsmfDemuxer d;
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        const size_t length = std::min<size_t>(size - at - 1, (size_t{data[at + 1]} << 3) + 1);
        const uint8_t* body = data + at + 2;
        const size_t body_length = length > 1 ? length - 1 : 0;
        std::vector<uint8_t> pack;
        if (control & 0x80) {
            pack.assign(body, body + body_length);
        } else {
            // A pack header, then one packet of the stream the control byte picks.
            const uint8_t stream = (control & 0x40) ? 0xBD : 0xE0;
            pack = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 1, 0x89, 0xC3, 0xF8};
            const size_t packet_length = 3 + (control & 0x20 ? 5 : 0) + (stream == 0xBD ? 4 : 0) + body_length;
            pack.insert(pack.end(), {0, 0, 1, stream, static_cast<uint8_t>(packet_length >> 8),
                                     static_cast<uint8_t>(packet_length), 0x81,
                                     static_cast<uint8_t>(control & 0x20 ? 0x80 : 0),
                                     static_cast<uint8_t>(control & 0x20 ? 5 : 0)});
            if (control & 0x20)
                pack.insert(pack.end(), {0x21, 0, 1, 0, 1});
            if (stream == 0xBD)
                pack.insert(pack.end(), {0, 0, 0, 0});
            pack.insert(pack.end(), body, body + body_length);
        }
        d.push_pack(pack);
        check(d);
        pop(d, control & 3);
        at += 1 + length;
    }
    d.end_of_stream();
    check(d);
    pop(d, 3);
    return 0;
}
