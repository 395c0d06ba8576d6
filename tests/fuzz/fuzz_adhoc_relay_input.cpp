// deps: halvard_adhoc
// Relay input in arbitrary splits for every kind and state of guest socket:
// receive queues stay within their buffers and the counters add up.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kit/adhoc/client_core.h"

using namespace halvard::adhoc;

// Feeds the input to one guest socket of a ClientCore in pieces and aborts when a queue or counter
// breaks its bounds. The first three bytes choose the socket's shape and buffer size; after them,
// a length byte precedes each piece. A round appends its piece to the link's input, lets the core
// read it, checks the link and takes some data out again. The counters of the previous round are
// kept for the comparison at its end.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    ClientCore core;
    const ClientTime now = ClientTime{} + std::chrono::hours(1);
    const uint8_t shape = data[0] % 5;
    const uint64_t buffer = (uint64_t{data[1]} << 8 | data[2]) + 1;
    int32_t handle = 0;
    if (shape == 0) {
        handle = core.pdp_open(0, buffer);
    } else if (shape == 1) {
        handle = core.ptp_listen(0, buffer, data[1] % 4);
    } else {
        handle = core.ptp_open(0, Mac{2, 0, 0, 0, 0, 2}, 7, buffer, 0, 1);
        PtpLink& link = core.ptp_links[handle];
        if (shape == 3) link.state = 3;
        if (shape == 4) link.kind = 2, link.state = 3;
    }
    uint64_t packets = 0;
    uint64_t bytes = 0;
    std::size_t at = 3;
    while (at < size) {
        // A length byte gives 1 to 1021 bytes, cut to what follows it: with 10 input bytes and at
        // = 3, a byte of 5 asks for 21 and gets 6.
        const std::size_t chunk = std::min<std::size_t>(data[at] * 4u + 1u, size - at - 1);
        ++at;
        const std::string piece(reinterpret_cast<const char*>(data + at), chunk);
        at += chunk;
        if (shape == 0) {
            PdpLink& link = core.pdp_links[handle];
            link.link.input += piece;
            core.read_pdp_input(handle, link, now);
            uint64_t waiting = 0;
            for (const Datagram& d : link.received) waiting += d.data.size();
            if (waiting != link.waiting_bytes || waiting > link.buffer_size) std::abort();
            if ((chunk & 3) == 0) core.pdp_receive(handle);
        } else {
            PtpLink& link = core.ptp_links[handle];
            const std::size_t before = link.received.size();
            link.link.input += piece;
            core.read_ptp_input(handle, link, now);
            if (link.kind == 0 && link.pending.size() > std::max<uint64_t>(link.backlog, 1)) std::abort();
            if (link.received.size() - before > piece.size() + 102400) std::abort();
            if (link.bytes_received < link.received.size()) std::abort();
            char sink[512];
            core.ptp_receive(handle, sink, sizeof sink);
        }
        if (core.counters.packets_in < packets || core.counters.bytes_in < bytes) std::abort();
        // Neither difference can wrap, as the line above has ruled out a falling counter. Two new
        // packets allow 2 * 20480 + 102400 = 143360 new bytes.
        if (core.counters.bytes_in - bytes > 20480ull * (core.counters.packets_in - packets) + 102400ull) std::abort();
        packets = core.counters.packets_in;
        bytes = core.counters.bytes_in;
    }
    if (core.heard.size() > kMaxHeard) std::abort();
    return 0;
}
