// scePsmf: the game's questions about a movie's header before it plays the
// movie through sceMpeg. Answered from the parsed header; nothing decodes.

#include "kit/movie/psmf_module.h"

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/movie/mpeg_state.h"
#include "kit/movie/psmf_header.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

using corvane::AllegrexContext;
using corvane::Runtime;
using movie::PsmfHeader;
namespace reg = corvane::reg;

constexpr uint32_t no_psmf = 0x80615001;
constexpr uint32_t bad_header = 0x80615501;
constexpr uint32_t no_stream = 0x80615025;
constexpr uint32_t wrong_kind = 0x80615100;
// Room for the 130 fixed bytes and 119 table entries (130 + 119 * 16 = 2034). A header that
// announces 120 streams needs 2050 bytes, so the parser refuses it.
constexpr uint32_t header_window = 2048;

// Holds its own copy of the parsed header, so later questions are answered without reading guest
// memory again. The stream number is an index into the whole table, -1 until the game chooses one.
struct PsmfInstance {
    PsmfHeader header;
    int32_t current_stream = -1;

    // Null both for "none chosen" and for an index outside the table; callers answer no_stream
    // then.
    const movie::PsmfStream* current() const {
        if (current_stream < 0 || static_cast<size_t>(current_stream) >= header.streams.size())
            return nullptr;
        return &header.streams[static_cast<size_t>(current_stream)];
    }
};

// Keyed by the guest address the game passes in a0. The bytes at that address are neither read nor
// written, the address alone identifies the record. Map nodes do not move, so a pointer from
// find_psmf stays good when other records are added.
std::map<uint32_t, PsmfInstance>& instances() {
    static std::map<uint32_t, PsmfInstance> table;
    return table;
}

uint32_t arg(const AllegrexContext& ctx, unsigned r) { return ctx.gpr[r]; }

// Handlers leave through here, once per call, because this is where the result reaches the kernel.
// The trace line is written first, and only while tracing is on.
void psmf_finish(AllegrexContext& ctx, const char* name, uint32_t result) {
    if (movie::trace_mpeg()) {
        const std::string line = movie::call_trace_line("[psmf] ", ctx, name, result, {}, 3);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    kernel().finish(ctx, result);
}

// Functions no game run has been traced through yet say so once.
void note_untraced(const char* name) {
    // Holds copies of the names, so two pointers to the same text count as one. insert reports
    // true just the first time, which limits the message to one per name and process.
    static std::set<std::string> noted;
    if (noted.insert(name).second)
        std::fprintf(stderr, "[psmf] %s (UNVERIFIED: no game traced yet)\n", name);
}

// A null return means the call has already been answered with no_psmf, so the caller must return
// without finishing it again.
PsmfInstance* find_psmf(AllegrexContext& ctx, const char* name) {
    auto it = instances().find(arg(ctx, reg::a0));
    if (it == instances().end()) {
        psmf_finish(ctx, name, no_psmf);
        return nullptr;
    }
    return &it->second;
}

std::optional<PsmfHeader> read_header(const corvane::GuestMemory& memory, uint32_t address) {
    // The whole 2048-byte window must lie in guest memory, even when the header itself is shorter;
    // a header too close to the end of memory is refused.
    if (!memory.contains(address, header_window))
        return std::nullopt;
    std::vector<uint8_t> bytes(header_window);
    memory.copy_out(address, std::span<uint8_t>(bytes));
    return movie::parse_psmf_header(bytes);
}

// A zero address means the game does not want this value, so the store is left out and the call
// can still succeed.
void store_if(corvane::GuestMemory& memory, uint32_t address, uint32_t value) {
    if (address != 0)
        memory.store32(address, value);
}

void scePsmfSetPsmf(Runtime& rt, AllegrexContext& ctx) {
    std::optional<PsmfHeader> header = read_header(rt.memory, arg(ctx, reg::a1));
    // Refused before the table is touched: a bad header leaves an earlier record under the same a0
    // as it was.
    if (!header)
        return psmf_finish(ctx, "scePsmfSetPsmf", bad_header);
    // Setting a header again under the same a0 replaces the old one and drops its chosen stream,
    // whose index might mean something else in the new table.
    instances()[arg(ctx, reg::a0)] = PsmfInstance{std::move(*header), -1};
    psmf_finish(ctx, "scePsmfSetPsmf", 0);
}

// Here a0 is the address of the header itself, not of a record. The parsed result is thrown away,
// so no record appears or changes.
void scePsmfVerifyPsmf(Runtime& rt, AllegrexContext& ctx) {
    note_untraced("scePsmfVerifyPsmf");
    psmf_finish(ctx, "scePsmfVerifyPsmf", read_header(rt.memory, arg(ctx, reg::a0)) ? 0 : bad_header);
}

void scePsmfGetNumberOfStreams(Runtime&, AllegrexContext& ctx) {
    if (PsmfInstance* p = find_psmf(ctx, "scePsmfGetNumberOfStreams"))
        psmf_finish(ctx, "scePsmfGetNumberOfStreams", static_cast<uint32_t>(p->header.streams.size()));
}

void scePsmfGetNumberOfSpecificStreams(Runtime&, AllegrexContext& ctx) {
    PsmfInstance* p = find_psmf(ctx, "scePsmfGetNumberOfSpecificStreams");
    if (p == nullptr)
        return;
    uint32_t count = 0;
    // Types are compared as unsigned numbers, so an a1 that matches no type simply gives a count
    // of 0, not an error.
    for (const movie::PsmfStream& s : p->header.streams)
        count += static_cast<uint32_t>(s.type()) == arg(ctx, reg::a1) ? 1 : 0;
    psmf_finish(ctx, "scePsmfGetNumberOfSpecificStreams", count);
}

void scePsmfSpecifyStream(Runtime&, AllegrexContext& ctx) {
    PsmfInstance* p = find_psmf(ctx, "scePsmfSpecifyStream");
    if (p == nullptr)
        return;
    // Read as signed so that 0xFFFFFFFF becomes -1 and is refused. A refused number leaves the
    // earlier choice in place.
    const auto number = static_cast<int32_t>(arg(ctx, reg::a1));
    if (number < 0 || static_cast<size_t>(number) >= p->header.streams.size())
        return psmf_finish(ctx, "scePsmfSpecifyStream", no_stream);
    p->current_stream = number;
    psmf_finish(ctx, "scePsmfSpecifyStream", 0);
}

// The n-th stream (from 0) of a type, optionally of one channel; -1 when none.
int32_t pick_stream(const PsmfHeader& header, uint32_t type, std::optional<uint32_t> channel, uint32_t n) {
    uint32_t seen = 0;
    for (size_t i = 0; i < header.streams.size(); ++i) {
        const movie::PsmfStream& s = header.streams[i];
        if (static_cast<uint32_t>(s.type()) != type || (channel && static_cast<uint32_t>(s.channel()) != *channel))
            continue;
        // Counts matches but returns the place in the whole table. With types 0, 1, 1 and a
        // request for type 1, n = 1: index 1 matches while seen is 0, index 2 matches while seen
        // is 1, so the answer is 2.
        if (seen++ == n)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// Serves two functions that differ in the meaning of a2: a channel number, where the first match
// wins, or a position among the streams of that type. When nothing matches, the chosen stream
// stays as it was.
void specify_by(AllegrexContext& ctx, const char* name, bool by_channel) {
    PsmfInstance* p = find_psmf(ctx, name);
    if (p == nullptr)
        return;
    note_untraced(name);
    const uint32_t type = arg(ctx, reg::a1), third = arg(ctx, reg::a2);
    const int32_t chosen = by_channel ? pick_stream(p->header, type, third, 0) : pick_stream(p->header, type, {}, third);
    if (chosen < 0)
        return psmf_finish(ctx, name, no_stream);
    p->current_stream = chosen;
    psmf_finish(ctx, name, 0);
}

void scePsmfGetCurrentStreamNumber(Runtime&, AllegrexContext& ctx) {
    PsmfInstance* p = find_psmf(ctx, "scePsmfGetCurrentStreamNumber");
    if (p == nullptr)
        return;
    note_untraced("scePsmfGetCurrentStreamNumber");
    // The number is the call's result, not a stored value, so stream 0 and success look alike; the
    // error code stands in when no stream is chosen.
    psmf_finish(ctx, "scePsmfGetCurrentStreamNumber",
                p->current_stream >= 0 ? static_cast<uint32_t>(p->current_stream) : no_stream);
}

void scePsmfGetCurrentStreamType(Runtime& rt, AllegrexContext& ctx) {
    PsmfInstance* p = find_psmf(ctx, "scePsmfGetCurrentStreamType");
    if (p == nullptr)
        return;
    const movie::PsmfStream* s = p->current();
    if (s == nullptr)
        return psmf_finish(ctx, "scePsmfGetCurrentStreamType", no_stream);
    // Either output may be left out by passing zero, independently of the other.
    store_if(rt.memory, arg(ctx, reg::a1), static_cast<uint32_t>(s->type()));
    store_if(rt.memory, arg(ctx, reg::a2), static_cast<uint32_t>(s->channel()));
    psmf_finish(ctx, "scePsmfGetCurrentStreamType", 0);
}

void scePsmfGetVideoInfo(Runtime& rt, AllegrexContext& ctx) {
    PsmfInstance* p = find_psmf(ctx, "scePsmfGetVideoInfo");
    if (p == nullptr)
        return;
    const movie::PsmfStream* s = p->current();
    if (s == nullptr)
        return psmf_finish(ctx, "scePsmfGetVideoInfo", no_stream);
    // The size bytes mean width and height just for video; an audio entry keeps channels and rate
    // code in the same two places.
    if (s->type() != 0)
        return psmf_finish(ctx, "scePsmfGetVideoInfo", wrong_kind);
    // Two words, width then height, scaled up from 16-pixel units: 30 and 17 give 480 x 272. With
    // a zero address nothing is stored and the call still succeeds.
    if (const uint32_t out = arg(ctx, reg::a1); out != 0) {
        rt.memory.store32(out, 16u * s->a);
        rt.memory.store32(out + 4, 16u * s->b);
    }
    psmf_finish(ctx, "scePsmfGetVideoInfo", 0);
}

void scePsmfGetAudioInfo(Runtime& rt, AllegrexContext& ctx) {
    PsmfInstance* p = find_psmf(ctx, "scePsmfGetAudioInfo");
    if (p == nullptr)
        return;
    note_untraced("scePsmfGetAudioInfo");
    const movie::PsmfStream* s = p->current();
    if (s == nullptr)
        return psmf_finish(ctx, "scePsmfGetAudioInfo", no_stream);
    // ATRAC3plus and PCM both pass, as their entries share the channel and rate layout.
    if (s->type() != 1 && s->type() != 2)
        return psmf_finish(ctx, "scePsmfGetAudioInfo", wrong_kind);
    if (const uint32_t out = arg(ctx, reg::a1); out != 0) {
        rt.memory.store32(out, s->a);
        // Rate code 2 is stored as 44100; other codes are stored as 0.
        rt.memory.store32(out + 4, s->b == 2 ? 44100 : 0);
    }
    psmf_finish(ctx, "scePsmfGetAudioInfo", 0);
}

// The version and the three getters that store one header field at a1.
void register_getters(HleRegistrar& r) {
    // The version comes back as the call's result, unlike the getters below, which store their
    // field at a1 and return 0.
    r.add("scePsmf", "scePsmfGetPsmfVersion", [](Runtime&, AllegrexContext& ctx) {
        if (PsmfInstance* p = find_psmf(ctx, "scePsmfGetPsmfVersion"))
            psmf_finish(ctx, "scePsmfGetPsmfVersion", p->header.version);
    });
    // Pairs a function name with the field it reads, so one handler body serves four functions.
    // The lambdas capture nothing, which lets them convert to plain function pointers. The 48-bit
    // times keep just their low 32 bits.
    struct Getter {
        const char* name;
        uint32_t (*field)(const PsmfHeader&);
    };
    static const Getter getters[] = {
        {"scePsmfGetHeaderSize", [](const PsmfHeader& h) { return h.stream_offset; }},
        {"scePsmfGetStreamSize", [](const PsmfHeader& h) { return h.stream_size; }},
        {"scePsmfGetPresentationStartTime", [](const PsmfHeader& h) { return static_cast<uint32_t>(h.start_time); }},
        {"scePsmfGetPresentationEndTime", [](const PsmfHeader& h) { return static_cast<uint32_t>(h.end_time); }},
    };
    for (const Getter& g : getters) {
        // Each handler keeps its own copy of the pair; the name points to a string literal and so
        // outlives the registration.
        r.add("scePsmf", g.name, [g](Runtime& rt, AllegrexContext& ctx) {
            PsmfInstance* p = find_psmf(ctx, g.name);
            if (p == nullptr)
                return;
            note_untraced(g.name);
            store_if(rt.memory, arg(ctx, reg::a1), g.field(p->header));
            psmf_finish(ctx, g.name, 0);
        });
    }
}

}  // namespace

void reset_psmf_for_tests() { instances().clear(); }

void register_psmf(HleRegistrar& r) {
    r.add("scePsmf", "scePsmfSetPsmf", scePsmfSetPsmf);
    r.add("scePsmf", "scePsmfVerifyPsmf", scePsmfVerifyPsmf);
    r.add("scePsmf", "scePsmfGetNumberOfStreams", scePsmfGetNumberOfStreams);
    r.add("scePsmf", "scePsmfGetNumberOfSpecificStreams", scePsmfGetNumberOfSpecificStreams);
    r.add("scePsmf", "scePsmfSpecifyStream", scePsmfSpecifyStream);
    r.add("scePsmf", "scePsmfSpecifyStreamWithStreamType",
          [](Runtime&, AllegrexContext& ctx) { specify_by(ctx, "scePsmfSpecifyStreamWithStreamType", true); });
    r.add("scePsmf", "scePsmfSpecifyStreamWithStreamTypeNumber",
          [](Runtime&, AllegrexContext& ctx) { specify_by(ctx, "scePsmfSpecifyStreamWithStreamTypeNumber", false); });
    r.add("scePsmf", "scePsmfGetCurrentStreamNumber", scePsmfGetCurrentStreamNumber);
    r.add("scePsmf", "scePsmfGetCurrentStreamType", scePsmfGetCurrentStreamType);
    r.add("scePsmf", "scePsmfGetVideoInfo", scePsmfGetVideoInfo);
    r.add("scePsmf", "scePsmfGetAudioInfo", scePsmfGetAudioInfo);
    register_getters(r);
}

}  // namespace halvard
