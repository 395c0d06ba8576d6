// sceNetAdhoc's Init and Term and its datagram (PDP) sockets. Datagrams travel through the
// ad hoc client's relay sockets; this keeps the game's socket table, checks its arguments
// against guest memory and turns a blocking receive into a wait of the guest thread.

#include <string>

#include "kit/adhoc/adhoc_block.h"
#include "kit/adhoc/adhoc_events.h"
#include "kit/adhoc/adhoc_guest_memory.h"
#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/adhoc_registrars.h"
#include "kit/adhoc/adhoc_trace.h"
#include "kit/adhoc/client.h"
#include "kit/hle/hle_registrar.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

// Backs the datagram calls with a table of socket ids in the shared ad hoc state, while the
// datagrams themselves wait in the client. Init has to come before a create; the other calls
// depend on the id being in the table. Create enters the id the client gave, send copies guest
// bytes out, and receive copies a waiting datagram in. A receive that finds nothing answers at
// once or leaves a retry with block, which looks the id up again because the socket may be gone by
// then.
constexpr uint32_t no_socket = 0x80410701;
constexpr uint32_t bad_mac = 0x80410702;
constexpr uint32_t bad_buffer_size = 0x80410704;
constexpr uint32_t bad_data = 0x80410705;
constexpr uint32_t buffer_too_small = 0x80400706;
constexpr uint32_t would_block = 0x80410709;
constexpr uint32_t cannot_open = 0x8041070A;
constexpr uint32_t invalid_pointer = 0x80410711;
constexpr uint32_t not_initialized = 0x80410712;
constexpr uint32_t already_initialized = 0x80410713;
// Limits the length a game can send, and so the size of the host copy made from its word.
constexpr uint32_t max_datagram = 10240;

using namespace corvane::reg;

// Ids come straight from guest registers, so the calls look them up here before handing them to
// the client.
bool pdp_exists(int32_t id) { return adhoc_state().pdp_sockets.count(id) != 0; }

void init(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    AdhocState& state = adhoc_state();
    if (state.adhoc_initialized) {
        trace_adhoc_call(cpu, "sceNetAdhocInit", 0, already_initialized);
        return;
    }
    state.adhoc_initialized = true;
    // A repeated init has already returned above, so it neither installs the pump again nor
    // disturbs open sockets.
    install_adhoc_event_pump();
    trace_adhoc_call(cpu, "sceNetAdhocInit", 0, 0);
}

// Ends both socket kinds, since streams depend on the same initialized flag. It answers 0 even
// without an earlier init, when the tables are simply empty.
void term(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    AdhocState& state = adhoc_state();
    adhoc::Client& client = adhoc::Client::get();
    // The client closes its sockets while the tables still hold their ids; the tables are emptied
    // afterwards. A receive still waiting then finds its id missing and answers no_socket.
    for (const auto& [id, socket] : state.pdp_sockets)
        client.pdp_close(id);
    for (const auto& [id, socket] : state.ptp_sockets)
        client.ptp_close(id);
    state.pdp_sockets.clear();
    state.ptp_sockets.clear();
    state.adhoc_initialized = false;
    trace_adhoc_call(cpu, "sceNetAdhocTerm", 0, 0);
}

void pdp_create(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocPdpCreate";
    AdhocState& state = adhoc_state();
    const uint32_t mac_address = cpu.gpr[a0];
    const uint32_t buffer_size = cpu.gpr[a2];
    if (!state.adhoc_initialized) {
        trace_adhoc_call(cpu, name, 4, not_initialized);
        return;
    }
    if (!adhoc_usable(rt.memory, mac_address, 6)) {
        trace_adhoc_call(cpu, name, 4, bad_mac);
        return;
    }
    if (buffer_size == 0) {
        trace_adhoc_call(cpu, name, 4, bad_buffer_size);
        return;
    }
    const adhoc::Mac mac = read_guest_mac(rt.memory, mac_address);
    // A socket can be bound to this machine's own address alone. Any other gets the same code as
    // an unusable pointer, with the address added to the trace.
    if (mac != adhoc_mac()) {
        trace_adhoc_call(cpu, name, 4, bad_mac, adhoc::format_mac(mac) + " is not ours");
        return;
    }
    // The low 16 bits of the register are the port, so 0x12345 would become 0x2345.
    const uint16_t port = static_cast<uint16_t>(cpu.gpr[a1]);
    const int32_t id = adhoc::Client::get().pdp_open(port, buffer_size);
    // Ids are positive; zero or less means the client opened nothing, and the table stays
    // unchanged.
    if (id <= 0) {
        trace_adhoc_call(cpu, name, 4, cannot_open);
        return;
    }
    state.pdp_sockets[id] = PdpSocket{id, port, buffer_size};
    trace_adhoc_call(cpu, name, 4, static_cast<uint32_t>(id));
}

void pdp_delete(corvane::Runtime&, corvane::AllegrexContext& cpu) {
    const int32_t id = static_cast<int32_t>(cpu.gpr[a0]);
    AdhocState& state = adhoc_state();
    if (!pdp_exists(id)) {
        trace_adhoc_call(cpu, "sceNetAdhocPdpDelete", 2, no_socket);
        return;
    }
    // Close comes before the erase, and a second delete of the same id answers no_socket.
    adhoc::Client::get().pdp_close(id);
    state.pdp_sockets.erase(id);
    trace_adhoc_call(cpu, "sceNetAdhocPdpDelete", 2, 0);
}

void pdp_send(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocPdpSend";
    const int32_t id = static_cast<int32_t>(cpu.gpr[a0]);
    const uint32_t mac_address = cpu.gpr[a1];
    const uint32_t data = cpu.gpr[a3];
    const uint32_t length = cpu.gpr[t0];
    if (!pdp_exists(id)) {
        trace_adhoc_call(cpu, name, 7, no_socket);
        return;
    }
    if (!adhoc_usable(rt.memory, mac_address, 6)) {
        trace_adhoc_call(cpu, name, 7, bad_mac);
        return;
    }
    // The limit is tested first: 10240 bytes pass, 10241 give bad_data. An empty datagram needs no
    // usable data pointer, because nothing is read from it.
    if (length > max_datagram || (length != 0 && !adhoc_usable(rt.memory, data, length))) {
        trace_adhoc_call(cpu, name, 7, bad_data);
        return;
    }
    const adhoc::Mac mac = read_guest_mac(rt.memory, mac_address);
    std::string bytes(length, '\0');
    for (uint32_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(rt.memory.load8(data + i));
    // The send does not wait, and the timeout and non-blocking arguments are not read. The game
    // gets 0 once its arguments have passed.
    adhoc::Client::get().pdp_send(id, mac, static_cast<uint16_t>(cpu.gpr[a2]), bytes.data(), bytes.size());
    trace_adhoc_call(cpu, name, 7, 0, "to " + adhoc::format_mac(mac));
}

// One receive attempt: no value when nothing waits.
std::optional<uint32_t> try_pdp_receive(corvane::GuestMemory& memory, int32_t id, uint32_t mac_address,
                                        uint32_t port_address, uint32_t buffer, uint32_t length_address) {
    adhoc::Client& client = adhoc::Client::get();
    // An empty datagram has a size of 0 and still counts as one; no value at all means the queue
    // is empty.
    const std::optional<uint64_t> size = client.pdp_peek(id);
    if (!size)
        return std::nullopt;
    // The datagram stays queued and the game learns the size it needs. With room for 100 bytes and
    // 300 waiting, the length word becomes 300 and the call fails; a retry with 300 bytes of room
    // can then take it.
    if (*size > memory.load32(length_address)) {
        memory.store32(length_address, static_cast<uint32_t>(*size));
        return buffer_too_small;
    }
    // The whole datagram must fit in guest memory before it is taken off the queue.
    if (*size != 0 && !memory.contains(buffer, *size))
        return invalid_pointer;
    const std::optional<adhoc::Datagram> datagram = client.pdp_receive(id);
    if (!datagram)
        return std::nullopt;
    // The copy goes by the size actually received, not the peeked one, so the range is checked
    // again before writing.
    const uint32_t count = static_cast<uint32_t>(datagram->data.size());
    if (count != 0 && !memory.contains(buffer, count))
        return invalid_pointer;
    for (uint32_t i = 0; i < count; ++i)
        memory.store8(buffer + i, static_cast<uint8_t>(datagram->data[i]));
    memory.store32(length_address, count);
    // The sender's address and port are extras: a null or unusable pointer is skipped and the
    // receive still succeeds.
    if (mac_address != 0 && memory.contains(mac_address, 6)) {
        for (uint32_t i = 0; i < 6; ++i)
            memory.store8(mac_address + i, datagram->mac[i]);
    }
    if (port_address != 0 && memory.contains(port_address, 2))
        memory.store16(port_address, datagram->port);
    return 0u;
}

void pdp_recv(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    const char* name = "sceNetAdhocPdpRecv";
    const int32_t id = static_cast<int32_t>(cpu.gpr[a0]);
    const uint32_t mac_address = cpu.gpr[a1];
    const uint32_t port_address = cpu.gpr[a2];
    const uint32_t buffer = cpu.gpr[a3];
    const uint32_t length_address = cpu.gpr[t0];
    if (!pdp_exists(id)) {
        trace_adhoc_call(cpu, name, 7, no_socket);
        return;
    }
    // One byte of the buffer is enough here, as the datagram's size is not known yet;
    // try_pdp_receive checks the full range.
    if (buffer == 0 || !adhoc_usable(rt.memory, length_address, 4) || !rt.memory.contains(buffer, 1)) {
        trace_adhoc_call(cpu, name, 7, invalid_pointer);
        return;
    }
    corvane::GuestMemory& memory = rt.memory;
    // The first attempt comes before the non-blocking test, so a datagram already waiting is
    // delivered in either mode.
    if (const auto result = try_pdp_receive(memory, id, mac_address, port_address, buffer, length_address)) {
        trace_adhoc_call(cpu, name, 7, *result);
        return;
    }
    if (cpu.gpr[t2] != 0) {
        trace_adhoc_call(cpu, name, 7, would_block);
        return;
    }
    // The retry runs after this function has returned, so addresses and id are captured by value,
    // while the guest memory is held by reference and must outlive the wait.
    block(cpu, name, 7, cpu.gpr[t1],
          [&memory, id, mac_address, port_address, buffer, length_address](bool timed_out) -> std::optional<uint32_t> {
              // The id is looked up first because a delete or term may have come during the wait.
              if (!pdp_exists(id))
                  return no_socket;
              // The attempt precedes the timeout test, so a datagram that is there at the deadline
              // is still delivered.
              if (const auto result = try_pdp_receive(memory, id, mac_address, port_address, buffer, length_address))
                  return result;
              if (timed_out)
                  return adhoc_timed_out;
              return std::nullopt;
          });
}

}  // namespace

// Init and Term are registered here for the stream sockets as well, which share the module name.
void register_pdp(HleRegistrar& r) {
    const char* m = "sceNetAdhoc";
    r.add(m, "sceNetAdhocInit", init);
    r.add(m, "sceNetAdhocTerm", term);
    r.add(m, "sceNetAdhocPdpCreate", pdp_create);
    r.add(m, "sceNetAdhocPdpDelete", pdp_delete);
    r.add(m, "sceNetAdhocPdpSend", pdp_send);
    r.add(m, "sceNetAdhocPdpRecv", pdp_recv);
}

}  // namespace halvard
