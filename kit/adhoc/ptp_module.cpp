// sceNetAdhoc's stream (PTP) sockets. The streams are the ad hoc client's relay streams;
// this keeps the game's table of them, checks arguments against guest memory, copies
// between guest memory and the client, turns the client's stream states into PSP results
// and makes the calls that block on the PSP wait in the kernel.

#include <algorithm>
#include <string>
#include <vector>

#include "kit/adhoc/adhoc_block.h"
#include "kit/adhoc/adhoc_guest_memory.h"
#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/adhoc_registrars.h"
#include "kit/adhoc/adhoc_trace.h"
#include "kit/adhoc/client.h"
#include "kit/hle/hle_registrar.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

// Maps the game's stream calls onto the client's streams. The table in the shared ad hoc state
// records which ids exist and which of them are listeners; connection state and byte counts are
// asked of the client when needed. Open, listen and accept add entries, and close or the module's
// term removes them. Calls that may wait make one attempt first, then either answer would_block or
// hand a retry to block, where an empty Answer means keep waiting. Each retry looks the id up
// again, as the socket can vanish meanwhile.
constexpr uint32_t no_socket = 0x80410701;
constexpr uint32_t bad_mac = 0x80410702;
constexpr uint32_t bad_buffer_size = 0x80410704;
constexpr uint32_t would_block = 0x80410709;
constexpr uint32_t cannot_open = 0x8041070A;
constexpr uint32_t not_connected = 0x8041070B;
constexpr uint32_t disconnected = 0x8041070C;
constexpr uint32_t not_listening = 0x8040070E;
constexpr uint32_t invalid_pointer = 0x80410711;
constexpr uint32_t not_initialized = 0x80410712;
constexpr uint32_t refused = 0x80410718;
// Size of one status entry: the last field in get_ptp_stat is a word at offset 32, which ends at
// 36.
constexpr uint32_t stat_size = 36;

// The state numbers the client reports in PtpInfo. Games see them translated, by state_answer into
// results and by stat_state into status entries.
constexpr int32_t state_listening = 1;
constexpr int32_t state_connecting = 2;
constexpr int32_t state_established = 3;
constexpr int32_t state_refused = 4;
constexpr int32_t state_disconnected = 5;

using namespace corvane::reg;
using Answer = std::optional<uint32_t>;

// What a call on a stream that is not established answers for its state.
uint32_t state_answer(int32_t state) {
    switch (state) {
    case state_established:
        return 0;
    case state_refused:
        return refused;
    case state_disconnected:
        return disconnected;
    default:
        return not_connected;
    }
}

// The state a status entry shows.
uint32_t stat_state(int32_t state) {
    switch (state) {
    case state_listening:
        return 1;
    case state_connecting:
        return 2;
    case state_established:
        return 4;
    default:
        return 0;
    }
}

// The pointer leads into the table itself, so it must not be kept past an erase of that entry.
// Callers use it at once and look the id up again in retries.
const PtpSocket* find_socket(int32_t id) {
    const auto& sockets = adhoc_state().ptp_sockets;
    const auto found = sockets.find(id);
    return found == sockets.end() ? nullptr : &found->second;
}

// A socket for the calls on streams: a known id that is not a listener.
bool find_ptp(int32_t id) {
    const PtpSocket* socket = find_socket(id);
    return socket != nullptr && socket->listener == 0;
}

// Asked afresh each time, because the table holds no connection state that could be used instead.
adhoc::PtpInfo info_of(int32_t id) { return adhoc::Client::get().ptp_info(id); }

void ptp_open(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocPtpOpen";
    const uint32_t source = cpu.gpr[a0];
    const uint32_t destination = cpu.gpr[a2];
    const uint32_t buffer_size = cpu.gpr[t0];
    if (!adhoc_state().adhoc_initialized) {
        trace_adhoc_call(cpu, name, 8, not_initialized);
        return;
    }
    // Both addresses must be readable before either is read. A bad pointer, a foreign source and
    // an impossible destination share one error code; the trace note tells the foreign source
    // apart.
    if (!adhoc_usable(rt.memory, source, 6) || !adhoc_usable(rt.memory, destination, 6)) {
        trace_adhoc_call(cpu, name, 8, bad_mac);
        return;
    }
    const adhoc::Mac own = adhoc_mac();
    const adhoc::Mac from = read_guest_mac(rt.memory, source);
    if (from != own) {
        trace_adhoc_call(cpu, name, 8, bad_mac, adhoc::format_mac(from) + " is not ours");
        return;
    }
    const adhoc::Mac to = read_guest_mac(rt.memory, destination);
    // A stream needs one other machine at its far end, so the broadcast address and our own are
    // refused.
    if (to == adhoc::Mac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} || to == own) {
        trace_adhoc_call(cpu, name, 8, bad_mac);
        return;
    }
    if (buffer_size == 0) {
        trace_adhoc_call(cpu, name, 8, bad_buffer_size);
        return;
    }
    const int32_t id = adhoc::Client::get().ptp_open(static_cast<uint16_t>(cpu.gpr[a1]), to,
                                                     static_cast<uint16_t>(cpu.gpr[a3]), buffer_size, cpu.gpr[t1],
                                                     cpu.gpr[t2]);
    // Ids are positive, so zero or less is a failure and no table entry is made.
    if (id <= 0) {
        trace_adhoc_call(cpu, name, 8, cannot_open);
        return;
    }
    // The second member is the listener flag; 0 marks a stream. Open does not wait for the peer:
    // the game learns the outcome through ptp_connect or the state of later calls.
    adhoc_state().ptp_sockets[id] = PtpSocket{id, 0};
    trace_adhoc_call(cpu, name, 8, static_cast<uint32_t>(id), "to " + adhoc::format_mac(to));
}

void ptp_listen(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocPtpListen";
    const uint32_t source = cpu.gpr[a0];
    const uint32_t buffer_size = cpu.gpr[a2];
    if (!adhoc_state().adhoc_initialized) {
        trace_adhoc_call(cpu, name, 7, not_initialized);
        return;
    }
    if (!adhoc_usable(rt.memory, source, 6)) {
        trace_adhoc_call(cpu, name, 7, bad_mac);
        return;
    }
    const adhoc::Mac from = read_guest_mac(rt.memory, source);
    if (from != adhoc_mac()) {
        trace_adhoc_call(cpu, name, 7, bad_mac, adhoc::format_mac(from) + " is not ours");
        return;
    }
    if (buffer_size == 0) {
        trace_adhoc_call(cpu, name, 7, bad_buffer_size);
        return;
    }
    // A backlog of 0 is raised to 1, so that at least one connection can be asked for. The
    // registers a3 and t0 are not read.
    const uint32_t backlog = std::max<uint32_t>(cpu.gpr[t1], 1);
    const int32_t id = adhoc::Client::get().ptp_listen(static_cast<uint16_t>(cpu.gpr[a1]), buffer_size, backlog);
    if (id <= 0) {
        trace_adhoc_call(cpu, name, 7, cannot_open);
        return;
    }
    // The flag 1 marks a listener, which find_ptp rejects. Connect, send, receive and flush on
    // this id therefore answer no_socket.
    adhoc_state().ptp_sockets[id] = PtpSocket{id, 1};
    trace_adhoc_call(cpu, name, 7, static_cast<uint32_t>(id));
}

void ptp_connect(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocPtpConnect";
    const int32_t id = static_cast<int32_t>(cpu.gpr[a0]);
    if (!find_ptp(id)) {
        trace_adhoc_call(cpu, name, 3, no_socket);
        return;
    }
    const int32_t state = info_of(id).state;
    // A stream that has already settled answers at once: 0 when established, otherwise the error
    // for its state. Waiting makes sense while it is still connecting.
    if (state != state_connecting) {
        trace_adhoc_call(cpu, name, 3, state_answer(state));
        return;
    }
    if (cpu.gpr[a2] != 0) {
        trace_adhoc_call(cpu, name, 3, would_block);
        return;
    }
    block(cpu, name, 3, cpu.gpr[a1], [id](bool timed_out) -> Answer {
        if (!find_ptp(id))
            return no_socket;
        // The timeout counts only while the stream is still connecting. One that becomes
        // established or refused by the deadline reports that instead.
        const int32_t now = info_of(id).state;
        if (now == state_connecting)
            return timed_out ? Answer(adhoc_timed_out) : std::nullopt;
        return state_answer(now);
    });
}

// Serves both the immediate attempt and the retries. The listener is looked up with find_socket,
// since find_ptp would turn it away.
Answer try_ptp_accept(corvane::GuestMemory& memory, int32_t listener, uint32_t mac_address, uint32_t port_address,
                      bool timed_out) {
    if (find_socket(listener) == nullptr)
        return no_socket;
    adhoc::Client& client = adhoc::Client::get();
    const int32_t id = client.ptp_accept(listener);
    // No connection is ready yet. The immediate attempt passes false for timed_out, so it gets no
    // value here and its caller decides whether to wait.
    if (id <= 0)
        return timed_out ? Answer(adhoc_timed_out) : std::nullopt;
    const adhoc::PtpInfo info = client.ptp_info(id);
    // The accepted stream gets its own entry, flagged as a stream, before its id reaches the game;
    // without it the next call on that id would answer no_socket. The listener keeps its entry and
    // can accept again.
    adhoc_state().ptp_sockets[id] = PtpSocket{id, 0};
    // Both out-pointers are optional: one the game cannot have meant is skipped.
    if (adhoc_usable(memory, mac_address, 6))
        write_guest_mac(memory, mac_address, info.peer_mac);
    if (adhoc_usable(memory, port_address, 2))
        memory.store16(port_address, info.peer_port);
    return static_cast<uint32_t>(id);
}

void ptp_accept(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocPtpAccept";
    const int32_t listener = static_cast<int32_t>(cpu.gpr[a0]);
    const uint32_t mac_address = cpu.gpr[a1];
    const uint32_t port_address = cpu.gpr[a2];
    const PtpSocket* socket = find_socket(listener);
    if (socket == nullptr) {
        trace_adhoc_call(cpu, name, 5, no_socket);
        return;
    }
    // A known stream id is told apart from an unknown id, which has already answered no_socket.
    if (socket->listener == 0) {
        trace_adhoc_call(cpu, name, 5, not_listening);
        return;
    }
    corvane::GuestMemory& memory = rt.memory;
    if (const Answer answer = try_ptp_accept(memory, listener, mac_address, port_address, false)) {
        trace_adhoc_call(cpu, name, 5, *answer);
        return;
    }
    if (cpu.gpr[t0] != 0) {
        trace_adhoc_call(cpu, name, 5, would_block);
        return;
    }
    // The memory is captured by reference and must outlive the wait; the rest is copied, as this
    // function's locals are gone when the retry runs.
    block(cpu, name, 5, cpu.gpr[a3], [&memory, listener, mac_address, port_address](bool timed_out) {
        return try_ptp_accept(memory, listener, mac_address, port_address, timed_out);
    });
}

// One send attempt; no value while the send buffer is full.
Answer try_ptp_send(corvane::GuestMemory& memory, int32_t id, uint32_t data, uint32_t length_address) {
    adhoc::Client& client = adhoc::Client::get();
    const adhoc::PtpInfo info = client.ptp_info(id);
    // Tested on every attempt, so a stream that breaks while a send waits ends the wait with its
    // error.
    if (info.state != state_established)
        return state_answer(info.state);
    const uint32_t length = memory.load32(length_address);
    // Nothing to send succeeds at once, even with a full buffer; otherwise an empty send could
    // wait for room it does not need.
    if (length == 0)
        return 0u;
    // Also keeps the subtraction below from going under zero, should more be queued than the
    // buffer size.
    if (info.queued >= info.buffer_size)
        return std::nullopt;
    // The client caps the buffer size, so the copy is bounded by it, not by the guest's word.
    const uint64_t count = std::min<uint64_t>(info.buffer_size - info.queued, length);
    if (!memory.contains(data, count))
        return invalid_pointer;
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    for (uint64_t i = 0; i < count; ++i)
        bytes[i] = memory.load8(data + static_cast<uint32_t>(i));
    // The client may take fewer bytes than offered. Zero counts as a full buffer and is tried
    // again.
    const uint64_t taken = client.ptp_send(id, bytes.data(), bytes.size());
    if (taken == 0)
        return std::nullopt;
    // Sends may be partial, and the word tells the game how much went. With a buffer of 8192, 8000
    // queued and 500 asked, 192 bytes are offered; if all are taken the word becomes 192 and the
    // other 308 are the game's to send again.
    memory.store32(length_address, static_cast<uint32_t>(taken));
    return 0u;
}

// Whether a send or receive names a stream and data and length pointers that can be used at
// all; when not, the call is finished with its error.
bool transfer_arguments_usable(corvane::AllegrexContext& cpu, const corvane::GuestMemory& memory, const char* name,
                               int32_t id, uint32_t data, uint32_t length_address) {
    if (!find_ptp(id)) {
        trace_adhoc_call(cpu, name, 5, no_socket);
        return false;
    }
    // One byte of data is enough at this point, because the amount to move is settled in the
    // attempt, which checks the whole range.
    if (!adhoc_usable(memory, data, 1) || !adhoc_usable(memory, length_address, 4)) {
        trace_adhoc_call(cpu, name, 5, invalid_pointer);
        return false;
    }
    return true;
}

// The rest of a send or receive that could not finish at once: a non-blocking call answers
// that it would block, a blocking one waits (up to a3 microseconds) for the stream, retrying
// the attempt until it answers.
template <class Attempt>
void finish_transfer(corvane::AllegrexContext& cpu, const char* name, int32_t id, Attempt attempt) {
    if (cpu.gpr[t0] != 0) {
        trace_adhoc_call(cpu, name, 5, would_block);
        return;
    }
    block(cpu, name, 5, cpu.gpr[a3], [id, attempt](bool timed_out) -> Answer {
        if (!find_ptp(id))
            return no_socket;
        // The attempt goes before the timeout test, so a transfer that is possible at the deadline
        // still succeeds instead of reporting a timeout.
        if (const Answer answer = attempt())
            return answer;
        return timed_out ? Answer(adhoc_timed_out) : std::nullopt;
    });
}

void ptp_send(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocPtpSend";
    const int32_t id = static_cast<int32_t>(cpu.gpr[a0]);
    const uint32_t data = cpu.gpr[a1];
    const uint32_t length_address = cpu.gpr[a2];
    corvane::GuestMemory& memory = rt.memory;
    if (!transfer_arguments_usable(cpu, memory, name, id, data, length_address))
        return;
    // An Answer holding 0 still counts as present, so success and errors both end the call here;
    // an empty one goes on to finish_transfer.
    if (const Answer answer = try_ptp_send(memory, id, data, length_address)) {
        trace_adhoc_call(cpu, name, 5, *answer, "len " + std::to_string(memory.load32(length_address)));
        return;
    }
    finish_transfer(cpu, name, id, [&memory, id, data, length_address] {
        return try_ptp_send(memory, id, data, length_address);
    });
}

// One receive attempt; no value while an established stream has nothing to read.
Answer try_ptp_receive(corvane::GuestMemory& memory, int32_t id, uint32_t buffer, uint32_t length_address) {
    adhoc::Client& client = adhoc::Client::get();
    const adhoc::PtpInfo info = client.ptp_info(id);
    // The state matters only when no bytes wait. Data that came in before a disconnect is still
    // delivered, and the error follows once it has been read.
    if (info.waiting == 0)
        return info.state == state_established ? std::nullopt : Answer(state_answer(info.state));
    // Takes what is there without waiting for the full amount: 300 bytes waiting and 1000 asked
    // give 300.
    const uint64_t count = std::min<uint64_t>(info.waiting, memory.load32(length_address));
    // Checked before the client hands over the bytes, which would otherwise be taken from the
    // stream and lost.
    if (!memory.contains(buffer, count))
        return invalid_pointer;
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    const uint64_t copied = client.ptp_receive(id, bytes.data(), bytes.size());
    // The copy and the length word follow what the client really handed over, which may be less
    // than the count asked for.
    for (uint64_t i = 0; i < copied; ++i)
        memory.store8(buffer + static_cast<uint32_t>(i), bytes[i]);
    memory.store32(length_address, static_cast<uint32_t>(copied));
    return 0u;
}

void ptp_recv(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocPtpRecv";
    const int32_t id = static_cast<int32_t>(cpu.gpr[a0]);
    const uint32_t buffer = cpu.gpr[a1];
    const uint32_t length_address = cpu.gpr[a2];
    corvane::GuestMemory& memory = rt.memory;
    if (!transfer_arguments_usable(cpu, memory, name, id, buffer, length_address))
        return;
    // Saved for the trace, because a successful attempt overwrites this word with the number
    // received.
    const uint32_t asked = memory.load32(length_address);
    if (const Answer answer = try_ptp_receive(memory, id, buffer, length_address)) {
        trace_adhoc_call(cpu, name, 5, *answer,
                         "asked " + std::to_string(asked) + " got " + std::to_string(memory.load32(length_address)));
        return;
    }
    finish_transfer(cpu, name, id, [&memory, id, buffer, length_address] {
        return try_ptp_receive(memory, id, buffer, length_address);
    });
}

void ptp_flush(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocPtpFlush";
    const int32_t id = static_cast<int32_t>(cpu.gpr[a0]);
    if (!find_ptp(id)) {
        trace_adhoc_call(cpu, name, 3, no_socket);
        return;
    }
    const adhoc::PtpInfo info = info_of(id);
    // An established stream with nothing queued also goes this way, and state_answer turns its
    // state into 0.
    if (info.state != state_established || info.queued == 0) {
        trace_adhoc_call(cpu, name, 3, state_answer(info.state));
        return;
    }
    if (cpu.gpr[a2] != 0) {
        trace_adhoc_call(cpu, name, 3, would_block);
        return;
    }
    block(cpu, name, 3, cpu.gpr[a1], [id](bool timed_out) -> Answer {
        if (!find_ptp(id))
            return no_socket;
        // A stream that breaks during the wait answers its error, even if its queue is empty by
        // then. The timeout applies only while established with bytes still queued.
        const adhoc::PtpInfo now = info_of(id);
        if (now.state != state_established)
            return state_answer(now.state);
        if (now.queued == 0)
            return 0u;
        return timed_out ? Answer(adhoc_timed_out) : std::nullopt;
    });
}

void ptp_close(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    const int32_t id = static_cast<int32_t>(cpu.gpr[a0]);
    // Uses find_socket, not find_ptp, because listeners are closed through this call too.
    if (find_socket(id) == nullptr) {
        trace_adhoc_call(cpu, "sceNetAdhocPtpClose", 2, no_socket);
        return;
    }
    adhoc::Client::get().ptp_close(id);
    // Once the entry is gone, an accept, connect, send, receive or flush still waiting on this id
    // answers no_socket at its next retry.
    adhoc_state().ptp_sockets.erase(id);
    trace_adhoc_call(cpu, "sceNetAdhocPtpClose", 2, 0);
}

void get_ptp_stat(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocGetPtpStat";
    const uint32_t length_address = cpu.gpr[a0];
    const uint32_t buffer = cpu.gpr[a1];
    corvane::GuestMemory& memory = rt.memory;
    if (!adhoc_usable(memory, length_address, 4)) {
        trace_adhoc_call(cpu, name, 2, invalid_pointer);
        return;
    }
    const auto& sockets = adhoc_state().ptp_sockets;
    const uint64_t n = sockets.size();
    // A null buffer asks how much room is needed: three sockets, listeners included, give 108
    // bytes.
    if (buffer == 0) {
        memory.store32(length_address, static_cast<uint32_t>(n * stat_size));
        trace_adhoc_call(cpu, name, 2, 0);
        return;
    }
    // Only whole entries are written. With room for 100 bytes and three sockets, 100 / 36 gives 2
    // entries, and the length word ends up as 72. With less than 36 bytes the list is empty, yet
    // the buffer must still point into guest memory.
    const uint64_t count = std::min<uint64_t>(memory.load32(length_address) / stat_size, n);
    // The whole list must lie in guest memory before the first entry is written.
    if (!memory.contains(buffer, std::max<uint64_t>(count * stat_size, 1))) {
        trace_adhoc_call(cpu, name, 2, invalid_pointer);
        return;
    }
    adhoc::Client& client = adhoc::Client::get();
    const adhoc::Mac own = adhoc_mac();
    uint64_t k = 0;
    for (auto it = sockets.begin(); it != sockets.end() && k < count; ++it, ++k) {
        const uint32_t entry = buffer + static_cast<uint32_t>(k * stat_size);
        const adhoc::PtpInfo info = client.ptp_info(it->first);
        // Entries lie back to back and are also linked by guest address. With two entries at
        // 0x08900000, the first points to 0x08900024 and the last holds 0, which ends the list for
        // the game.
        memory.store32(entry, k + 1 < count ? entry + stat_size : 0);
        memory.store32(entry + 4, static_cast<uint32_t>(it->first));
        write_guest_mac(memory, entry + 8, own);
        // Two 6-byte addresses follow each other at offsets 8 and 14, which puts the two 16-bit
        // ports at 20 and 22 and the next word at 24.
        write_guest_mac(memory, entry + 14, info.peer_mac);
        memory.store16(entry + 20, info.port);
        memory.store16(entry + 22, info.peer_port);
        memory.store32(entry + 24, static_cast<uint32_t>(info.unsent));
        // A listener shows 0 here whatever the client reports as waiting for it.
        memory.store32(entry + 28, it->second.listener != 0 ? 0 : static_cast<uint32_t>(info.waiting));
        memory.store32(entry + 32, stat_state(info.state));
    }
    // Reports the bytes written, which can be fewer than all sockets need; the null-buffer query
    // gives the full size.
    memory.store32(length_address, static_cast<uint32_t>(count * stat_size));
    trace_adhoc_call(cpu, name, 2, 0, std::to_string(count) + " sockets");
}

}  // namespace

// Adds to the same module name as register_pdp, which supplies the Init that open and listen
// require and the Term that closes streams left open.
void register_ptp(HleRegistrar& r) {
    const char* m = "sceNetAdhoc";
    r.add(m, "sceNetAdhocPtpOpen", ptp_open);
    r.add(m, "sceNetAdhocPtpConnect", ptp_connect);
    r.add(m, "sceNetAdhocPtpListen", ptp_listen);
    r.add(m, "sceNetAdhocPtpAccept", ptp_accept);
    r.add(m, "sceNetAdhocPtpSend", ptp_send);
    r.add(m, "sceNetAdhocPtpRecv", ptp_recv);
    r.add(m, "sceNetAdhocPtpFlush", ptp_flush);
    r.add(m, "sceNetAdhocPtpClose", ptp_close);
    r.add(m, "sceNetAdhocGetPtpStat", get_ptp_stat);
}

}  // namespace halvard
