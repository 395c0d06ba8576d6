// The ad hoc client's relay side: guest datagram and stream sockets, each with
// a relay connection of its own, their per-turn passes and their readers.

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <netinet/in.h>

#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/client_core.h"
#include "kit/adhoc/wire.h"

namespace halvard::adhoc {
namespace {

// Bounds of the search in free_port, both included. A port number the guest passes itself is not
// held to this range.
constexpr uint16_t kFirstFreePort = 32768;
constexpr uint16_t kLastFreePort = 65534;
// Milliseconds. Successive losses wait 250, 500, 1000, 2000, 4000 and then 4000 each time.
constexpr uint64_t kInitialRelayDelay = 250;
constexpr uint64_t kMaximumRelayDelay = 4000;
// A datagram link has to outlast this, counted from the start of its connect, before pdp_turn
// forgets the earlier failures. Resetting at once would keep a relay that accepts and then drops
// the link at the shortest delay.
constexpr auto kLinkSettled = std::chrono::seconds(3);
// 4.5 seconds. Both ptp_accept and ptp_turn apply it, so a stale request is refused even when
// accept runs before the turn that would prune it.
constexpr auto kRequestLifetime = std::chrono::nanoseconds(4'500'000'000);

// The lower bound matters: with a size of 0, ptp_send would find no room and ptp_turn would keep a
// stream's reading paused even with nothing received.
uint64_t buffer_of(uint64_t requested) { return std::clamp<uint64_t>(requested, 1, kMaxSocketBuffer); }

// A delay of 0 means no recent failure, so doubling has to start from the initial value; 3000
// would give 4000, not 6000.
uint64_t next_delay(uint64_t delay) {
    return delay == 0 ? kInitialRelayDelay : std::min<uint64_t>(2 * delay, kMaximumRelayDelay);
}

// Bind and listen have no remote side and pass an empty Mac and port 0; connect and accept name
// the peer.
std::string init_bytes(uint32_t kind, const Mac& local, uint16_t port, const Mac& remote, uint16_t remote_port) {
    wire::RelayInit init;
    init.kind = kind;
    init.local_mac = local;
    init.local_port = port;
    init.remote_mac = remote;
    init.remote_port = remote_port;
    return wire::relay_init(init);
}

}  // namespace

// Returns the lowest port that no open link of the chosen family uses, or 0 when the range is
// exhausted. Links marked closing do not count, so a port can be reused before the turn erases its
// old link. For streams, listeners, outgoing and accepted links all occupy their port.
uint16_t ClientCore::free_port(bool pdp) const {
    for (uint32_t port = kFirstFreePort; port <= kLastFreePort; ++port) {
        bool taken = false;
        if (pdp) {
            for (const auto& [handle, link] : pdp_links) taken = taken || (!link.closing && link.port == port);
        } else {
            for (const auto& [handle, link] : ptp_links) taken = taken || (!link.closing && link.port == port);
        }
        if (!taken) return static_cast<uint16_t>(port);
    }
    return 0;
}

// Starts a connection and queues the init record that tells the relay what the link is for. False
// means there is no server address or the connect could not be started; the output is then left as
// it was.
bool ClientCore::open_relay_link(net::Connection& connection, const std::string& init, const std::string& text,
                                 ClientTime now) {
    if (!server_address) return false;
    // A copy, so that putting in the relay port leaves the stored server address untouched.
    net::Address address = *server_address;
    if (address.family() == AF_INET) {
        reinterpret_cast<sockaddr_in*>(address.bytes.data())->sin_port = htons(relay_port);
    } else if (address.family() == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(address.bytes.data())->sin6_port = htons(relay_port);
    }
    if (!net::connect_nonblocking(connection, address, now)) return false;
    // Assigned rather than appended, because the init record has to be the first thing the relay
    // reads. Both send methods refuse to queue while there is no socket, so no payload is lost
    // here.
    connection.output = init;
    log_trace("relay > init " + text);
    return true;
}

// Creates the record without a socket; pdp_turn connects it later. Returns 0 when the requested
// port is held by another open datagram link or when no port is free.
int32_t ClientCore::pdp_open(uint16_t port, uint64_t buffer_size) {
    if (port == 0) {
        port = free_port(true);
        if (port == 0) return 0;
    } else {
        for (const auto& [handle, link] : pdp_links) {
            if (!link.closing && link.port == port) return 0;
        }
    }
    const int32_t handle = next_handle++;
    PdpLink& link = pdp_links[handle];
    link.port = port;
    link.buffer_size = buffer_of(buffer_size);
    log_trace("pdp " + std::to_string(handle) + " open port " + std::to_string(port));
    return handle;
}

// Marks the link and leaves the socket and record to pdp_turn, which is the place that erases
// while iterating. Until then the port already counts as free and queued datagrams can still be
// received.
void ClientCore::pdp_close(int32_t handle) {
    auto found = pdp_links.find(handle);
    if (found == pdp_links.end()) return;
    found->second.closing = true;
    log_trace("pdp " + std::to_string(handle) + " close");
}

// False means the handle is unknown or closing. A datagram that is dropped still returns true and
// is counted in counters.dropped, as datagram delivery is not promised to the guest.
bool ClientCore::pdp_send(int32_t handle, const Mac& mac, uint16_t port, const void* data, uint64_t size) {
    auto found = pdp_links.find(handle);
    if (found == pdp_links.end() || found->second.closing) return false;
    PdpLink& link = found->second;
    // Having a socket is enough; the connect may still be in progress, in which case the frame
    // waits in the output behind the init record.
    if (!link.link.has_socket() || !joined) {
        log_trace("pdp " + std::to_string(handle) + " not linked; datagram to " + format_mac(mac) + " dropped");
        ++counters.dropped;
        return true;
    }
    // Checked before send_one narrows the size to 32 bits for the frame header.
    if (size > kMaxSendDatagram) {
        ++counters.dropped;
        return true;
    }
    auto send_one = [&](const Mac& destination) {
        // Tested before the frame is added, so the queue can pass the limit by one frame. Frames
        // are dropped whole, since a cut one would make the relay misread what follows.
        if (link.link.output.size() > kPdpSendQueueLimit) {
            log_trace("pdp " + std::to_string(handle) + " send queue full; datagram dropped");
            ++counters.dropped;
            return;
        }
        ++counters.packets_out;
        counters.bytes_out += size;
        link.link.output += wire::frame_header(destination, port, static_cast<uint32_t>(size));
        if (size > 0) link.link.output.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
        log_trace("relay > pdp " + std::to_string(handle) + " to " + format_mac(destination) + " port " +
                  std::to_string(port) + " size " + std::to_string(size));
    };
    // A broadcast becomes one frame per known peer, each counted and each tested against the queue
    // limit. With 3 peers and a size of 100, packets_out grows by 3 and bytes_out by 300; with no
    // peers nothing is sent.
    if (mac == kBroadcastMac) {
        for (const auto& [peer_mac, entry] : peers) send_one(peer_mac);
    } else {
        send_one(mac);
    }
    return true;
}

// The size of the oldest datagram. An empty datagram gives 0, which differs from nullopt, the
// answer for an empty queue or an unknown handle.
std::optional<uint64_t> ClientCore::pdp_peek(int32_t handle) const {
    auto found = pdp_links.find(handle);
    if (found == pdp_links.end() || found->second.received.empty()) return std::nullopt;
    return found->second.received.front().data.size();
}

std::optional<Datagram> ClientCore::pdp_receive(int32_t handle) {
    auto found = pdp_links.find(handle);
    if (found == pdp_links.end() || found->second.received.empty()) return std::nullopt;
    Datagram datagram = std::move(found->second.received.front());
    found->second.received.pop_front();
    // Takes back exactly what read_pdp_input added for this datagram, so that waiting_bytes stays
    // the sum of the queued payload sizes. The size comes from the local copy because the queue
    // entry is already gone.
    found->second.waiting_bytes -= datagram.data.size();
    return datagram;
}

uint64_t ClientCore::pdp_waiting_bytes(int32_t handle) const {
    auto found = pdp_links.find(handle);
    return found == pdp_links.end() ? 0 : found->second.waiting_bytes;
}

// Records a listener for ptp_turn to connect; returns 0 when no port can be had. An explicit port
// clashes with other listeners alone, because accepted streams carry their listener's port and
// must not block listening on it again.
int32_t ClientCore::ptp_listen(uint16_t port, uint64_t buffer_size, uint64_t backlog) {
    if (port == 0) {
        port = free_port(false);
        if (port == 0) return 0;
    } else {
        for (const auto& [handle, link] : ptp_links) {
            if (!link.closing && link.kind == 0 && link.port == port) return 0;
        }
    }
    const int32_t handle = next_handle++;
    PtpLink& link = ptp_links[handle];
    // Kind 0 is a listener, 1 a stream opened from this side, 2 an accepted stream. It decides how
    // ptp_turn drives the link and how read_ptp_input parses its bytes.
    link.kind = 0;
    link.state = 1;
    link.port = port;
    link.buffer_size = buffer_of(buffer_size);
    link.backlog = std::min(backlog, kMaxBacklog);
    log_trace("ptp " + std::to_string(handle) + " listen port " + std::to_string(port));
    return handle;
}

// Records an outgoing stream in state 2; ptp_turn makes the attempts. The retries come on top of
// the first attempt: with 2, a peer whose link fails each time is tried 3 times before state 4.
int32_t ClientCore::ptp_open(uint16_t port, const Mac& peer, uint16_t peer_port, uint64_t buffer_size,
                             uint64_t retry_interval_us, uint32_t retries) {
    if (port == 0) {
        port = free_port(false);
        if (port == 0) return 0;
    }
    const int32_t handle = next_handle++;
    PtpLink& link = ptp_links[handle];
    link.kind = 1;
    link.state = 2;
    link.port = port;
    link.peer_mac = peer;
    link.peer_port = peer_port;
    link.buffer_size = buffer_of(buffer_size);
    link.retry_interval_us = retry_interval_us;
    link.retries_left = retries;
    log_trace("ptp " + std::to_string(handle) + " open " + std::to_string(port) + " -> " + format_mac(peer) +
              " port " + std::to_string(peer_port));
    return handle;
}

// Turns the oldest request that has not expired into a new stream and returns its handle,
// discarding expired ones on the way. Returns 0 when none is left, the handle is no listener or
// there is no server address.
int32_t ClientCore::ptp_accept(int32_t listener, ClientTime now) {
    auto found = ptp_links.find(listener);
    if (found == ptp_links.end() || found->second.kind != 0 || !server_address) return 0;
    PtpLink& listen = found->second;
    while (!listen.pending.empty()) {
        // A copy, because pop_front destroys the element.
        const PendingStream request = listen.pending.front();
        listen.pending.pop_front();
        if (now - request.arrived > kRequestLifetime) continue;
        const int32_t handle = next_handle++;
        // The container must keep references valid across this insertion, as listen is read again
        // below.
        PtpLink& link = ptp_links[handle];
        link.kind = 2;
        // The guest sees an established stream at once, although no socket exists yet. ptp_send
        // takes 0 bytes until ptp_turn sees link_pending and opens the relay connection.
        link.state = 3;
        link.port = listen.port;
        link.buffer_size = listen.buffer_size;
        link.peer_mac = request.mac;
        link.peer_port = request.port;
        link.link_pending = true;
        log_always("accepted a stream from " + format_mac(request.mac));
        return handle;
    }
    return 0;
}

// An unknown handle gives the default record, recognisable by state 0, which no created link has.
PtpInfo ClientCore::ptp_info(int32_t handle) const {
    PtpInfo info;
    auto found = ptp_links.find(handle);
    if (found == ptp_links.end()) return info;
    const PtpLink& link = found->second;
    info.state = link.state;
    info.port = link.port;
    info.peer_mac = link.peer_mac;
    info.peer_port = link.peer_port;
    // Counts requests for a listener and bytes for a stream.
    info.waiting = link.kind == 0 ? link.pending.size() : link.received.size();
    info.queued = link.link.output.size();
    // Leaves four bytes out of the count: 104 queued on a connected link reports 100, and 4 or
    // fewer reports 0. The comparison also keeps the unsigned subtraction from wrapping.
    info.unsent = link.link.connected && info.queued > 4 ? info.queued - 4 : 0;
    info.buffer_size = link.buffer_size;
    info.bytes_sent = link.bytes_sent;
    info.bytes_received = link.bytes_received;
    return info;
}

bool ClientCore::ptp_exists(int32_t handle) const {
    auto found = ptp_links.find(handle);
    return found != ptp_links.end() && !found->second.closing;
}

// Takes as much as fits and returns that count, so the caller must offer the rest again. 0 means
// the stream is not established, has no socket yet or has no room.
uint64_t ClientCore::ptp_send(int32_t handle, const void* data, uint64_t size) {
    auto found = ptp_links.find(handle);
    if (found == ptp_links.end()) return 0;
    PtpLink& link = found->second;
    if (link.state != 3 || !link.link.has_socket()) return 0;
    const uint64_t queued = link.link.output.size();
    // With a buffer of 8192 and 8000 queued, a send of 500 takes 192. Block framing is added on
    // top and can push the queue past buffer_size, hence the guard against a negative difference.
    const uint64_t room = queued >= link.buffer_size ? 0 : link.buffer_size - queued;
    const uint64_t n = std::min(room, size);
    if (n == 0) return 0;
    const char* bytes = static_cast<const char*>(data);
    // Cuts the accepted bytes into blocks of at most kMaxSentBlock, each framed by itself. The
    // counters below take payload bytes without the framing.
    for (uint64_t done = 0; done < n;) {
        const uint64_t block = std::min<uint64_t>(n - done, kMaxSentBlock);
        link.link.output += wire::stream_block(std::string_view(bytes + done, static_cast<std::size_t>(block)));
        done += block;
    }
    link.bytes_sent += n;
    ++counters.packets_out;
    counters.bytes_out += n;
    log_trace("relay > ptp " + std::to_string(handle) + " data " + std::to_string(n));
    return n;
}

// Copies out up to size bytes and keeps the rest. State is not looked at, so data that came before
// the stream closed can still be read.
uint64_t ClientCore::ptp_receive(int32_t handle, void* buffer, uint64_t size) {
    auto found = ptp_links.find(handle);
    if (found == ptp_links.end()) return 0;
    std::string& received = found->second.received;
    const uint64_t n = std::min<uint64_t>(size, received.size());
    if (n > 0) std::memcpy(buffer, received.data(), static_cast<std::size_t>(n));
    received.erase(0, static_cast<std::size_t>(n));
    return n;
}

void ClientCore::ptp_close(int32_t handle) {
    auto found = ptp_links.find(handle);
    if (found == ptp_links.end()) return;
    found->second.closing = true;
    log_trace("ptp " + std::to_string(handle) + " close");
}

std::vector<int32_t> ClientCore::ptp_handles() const {
    std::vector<int32_t> out;
    for (const auto& [handle, link] : ptp_links) {
        if (!link.closing) out.push_back(handle);
    }
    return out;
}

// The order within a turn matters: a closing link is erased before it could reconnect, and a
// failure is handled before the reopen test, so that the new retry_at is respected.
void ClientCore::pdp_turn(ClientTime now) {
    for (auto it = pdp_links.begin(); it != pdp_links.end();) {
        const int32_t handle = it->first;
        PdpLink& link = it->second;
        if (link.closing) {
            net::close_connection(link.link);
            it = pdp_links.erase(it);
            continue;
        }
        if (link.link.failed) {
            link.link.failed = false;
            // Whole datagrams that arrived before the loss are delivered before the connection is
            // closed.
            read_pdp_input(handle, link, now);
            net::close_connection(link.link);
            // The rest of a half-received datagram will not come on the next connection, whose
            // first bytes are a new header.
            link.partial.reset();
            link.delay = next_delay(link.delay);
            link.retry_at = now + std::chrono::milliseconds(link.delay);
            log_trace("pdp " + std::to_string(handle) + " relay link closed; retry in " + std::to_string(link.delay) +
                      " ms");
        }
        if (!link.link.has_socket() && joined && server_address && now >= link.retry_at) {
            open_relay_link(link.link, init_bytes(wire::kPdpBind, identity.mac, link.port, Mac{}, 0),
                            format_mac(identity.mac) + " port " + std::to_string(link.port), now);
        }
        // Once settled, the next loss starts again from 250 ms. Unread input holds the reset back.
        if (link.link.connected && link.link.input.empty() && now - link.link.connect_started > kLinkSettled) {
            link.delay = 0;
        }
        ++it;
    }
}

// Listeners, outgoing streams still connecting, and established or finished streams each take
// their own branch. An outgoing stream moves to the last branch on the turn after its state leaves
// 2.
void ClientCore::ptp_turn(ClientTime now) {
    for (auto it = ptp_links.begin(); it != ptp_links.end();) {
        const int32_t handle = it->first;
        PtpLink& link = it->second;
        const std::string name = std::to_string(handle);
        if (link.closing) {
            net::close_connection(link.link);
            it = ptp_links.erase(it);
            continue;
        }
        if (link.kind == 0) {
            if (link.link.failed) {
                link.link.failed = false;
                read_ptp_input(handle, link, now);
                net::close_connection(link.link);
                link.delay = next_delay(link.delay);
                link.retry_at = now + std::chrono::milliseconds(link.delay);
                log_trace("ptp " + name + " listen link closed; retry in " + std::to_string(link.delay) + " ms");
            }
            if (!link.link.has_socket() && joined && server_address && now >= link.retry_at) {
                open_relay_link(link.link, init_bytes(wire::kPtpListen, identity.mac, link.port, Mac{}, 0),
                                "ptp listen port " + std::to_string(link.port), now);
            }
            // Requests are appended in order of arrival, so the loop can stop at the first one
            // that is fresh.
            while (!link.pending.empty() && now - link.pending.front().arrived > kRequestLifetime) {
                link.pending.pop_front();
            }
        } else if (link.kind == 1 && link.state == 2) {
            if (link.link.failed) {
                link.link.failed = false;
                // The relay's notice may still sit unread in the input. Reading it can move the
                // state to 3, which is why the state is tested again: such a stream was
                // established and then closed, and must not be retried.
                read_ptp_input(handle, link, now);
                net::close_connection(link.link);
                if (link.state == 2) {
                    if (link.retries_left != 0) {
                        --link.retries_left;
                        // At least 100 ms: an interval of 0 waits 100000 microseconds, one of
                        // 500000 waits the full half second.
                        link.retry_at = now + std::chrono::microseconds(std::max<uint64_t>(link.retry_interval_us, 100000));
                        log_trace("ptp " + name + " not accepted; retrying");
                    } else {
                        log_trace("ptp " + name + " refused");
                        // The record stays, so that ptp_info can report the refusal until the
                        // guest closes the handle.
                        link.state = 4;
                    }
                } else if (link.state == 3) {
                    log_always("stream to " + format_mac(link.peer_mac) + " closed");
                    link.state = 5;
                }
            }
            if (link.state == 2 && !link.link.has_socket() && joined && server_address && now >= link.retry_at) {
                // Each connection begins with a notice of its own, which the reader must take
                // before any stream data.
                link.notice_seen = false;
                open_relay_link(link.link,
                                init_bytes(wire::kPtpConnect, identity.mac, link.port, link.peer_mac, link.peer_port),
                                "ptp connect " + std::to_string(link.port) + " -> " + format_mac(link.peer_mac) +
                                    " port " + std::to_string(link.peer_port),
                                now);
            }
        } else {
            // An accepted stream gets a single attempt. Without a socket afterwards it goes
            // straight to state 5, since the server address may have vanished since the accept.
            if (link.link_pending) {
                link.link_pending = false;
                if (server_address) {
                    open_relay_link(link.link,
                                    init_bytes(wire::kPtpAccept, identity.mac, link.port, link.peer_mac, link.peer_port),
                                    "ptp accept " + std::to_string(link.port) + " <- " + format_mac(link.peer_mac) +
                                        " port " + std::to_string(link.peer_port),
                                    now);
                }
                if (!link.link.has_socket()) link.state = 5;
            }
            if (link.link.failed) {
                link.link.failed = false;
                // Moves the last blocks into received first, where ptp_receive finds them even
                // after the state becomes 5.
                read_ptp_input(handle, link, now);
                net::close_connection(link.link);
                if (link.state == 3) {
                    log_always("stream to " + format_mac(link.peer_mac) + " closed");
                    link.state = 5;
                }
            }
        }
        if (link.link.has_socket()) {
            // Holds back a stream whose guest reads too slowly; it resumes on the first turn that
            // finds received below buffer_size. Listeners are exempt, as their limit is the
            // backlog.
            link.link.read_paused = link.kind != 0 && link.received.size() >= link.buffer_size;
        }
        ++it;
    }
}

// Cuts the input into datagrams, however the bytes were split on arrival. A header is consumed as
// soon as it is whole and kept in partial, so a later call continues with the body. Consumed bytes
// are erased once at the end, not per frame.
void ClientCore::read_pdp_input(int32_t handle, PdpLink& link, ClientTime now) {
    std::string& input = link.link.input;
    std::size_t at = 0;
    while (true) {
        if (!link.partial) {
            if (input.size() - at < wire::kFrameHeaderSize) break;
            const wire::FrameHeader header = wire::read_frame_header(reinterpret_cast<const uint8_t*>(input.data() + at));
            if (header.length > wire::kMaxDatagram) {
                log_always("the relay sent an oversized datagram; reconnecting the socket");
                link.partial.reset();
                net::fail_connection(link.link);
                return;
            }
            at += wire::kFrameHeaderSize;
            link.partial = Datagram{header.mac, header.port, {}};
            link.partial_length = header.length;
        }
        // With a length of 100 and 60 bytes here, the 60 stay in the input and the next call
        // resumes at this test. A length of 0 passes at once and yields an empty datagram.
        if (input.size() - at < link.partial_length) break;
        Datagram datagram = std::move(*link.partial);
        link.partial.reset();
        datagram.data = input.substr(at, static_cast<std::size_t>(link.partial_length));
        at += static_cast<std::size_t>(link.partial_length);
        const uint64_t length = datagram.data.size();
        log_trace("relay < pdp " + std::to_string(handle) + " from " + format_mac(datagram.mac) + " port " +
                  std::to_string(datagram.port) + " size " + std::to_string(length));
        ++counters.packets_in;
        counters.bytes_in += length;
        note_heard(datagram.mac, now);
        // A datagram is queued whole or dropped: with a buffer of 1000 and 900 waiting, 100 fits
        // and 101 does not. A dropped one has still counted as received and as a sign of life from
        // its sender.
        if (link.waiting_bytes + length > link.buffer_size) {
            log_trace("pdp " + std::to_string(handle) + " buffer full; datagram dropped");
            ++counters.dropped;
        } else {
            link.waiting_bytes += length;
            link.received.push_back(std::move(datagram));
        }
    }
    input.erase(0, at);
}

// A listener's input is a run of notices, one per connection request. A stream's input is one
// notice followed by blocks, each a four-byte length and its payload.
void ClientCore::read_ptp_input(int32_t handle, PtpLink& link, ClientTime now) {
    std::string& input = link.link.input;
    const std::string name = std::to_string(handle);
    std::size_t at = 0;
    if (link.kind == 0) {
        while (input.size() - at >= wire::kStreamNoticeSize) {
            const wire::StreamNotice notice = wire::read_stream_notice(reinterpret_cast<const uint8_t*>(input.data() + at));
            at += wire::kStreamNoticeSize;
            log_trace("relay < ptp " + name + " connection request from " + format_mac(notice.mac) + " port " +
                      std::to_string(notice.port));
            // A backlog of 0 still holds one request. Requests beyond the limit are consumed and
            // forgotten.
            if (link.pending.size() < std::max<uint64_t>(link.backlog, 1)) {
                link.pending.push_back(PendingStream{notice.mac, notice.port, now});
            }
        }
        input.erase(0, at);
        return;
    }
    if (!link.notice_seen) {
        if (input.size() < wire::kStreamNoticeSize) return;
        link.notice_seen = true;
        const wire::StreamNotice notice = wire::read_stream_notice(reinterpret_cast<const uint8_t*>(input.data()));
        log_trace("relay < ptp " + name + " established with " + format_mac(notice.mac) + " port " +
                  std::to_string(notice.port));
        at = wire::kStreamNoticeSize;
        // Accepted streams are in state 3 already, so this applies to outgoing ones.
        if (link.state == 2) {
            link.state = 3;
            log_always("stream to " + format_mac(link.peer_mac) + " established");
        }
    }
    while (input.size() - at >= 4) {
        const uint32_t length = wire::read_u32(reinterpret_cast<const uint8_t*>(input.data() + at));
        if (length > wire::kMaxStreamBlock) {
            log_always("the relay sent an oversized stream block; closing the stream");
            net::fail_connection(link.link);
            return;
        }
        // Unlike the datagram reader, this leaves the length in the input and reads it again next
        // time. With a length of 10 and 7 payload bytes, all 11 bytes stay.
        if (input.size() - at - 4 < length) break;
        // The whole block is kept even beyond buffer_size, because a stream cannot lose bytes;
        // ptp_turn pauses reading instead.
        link.received.append(input, at + 4, length);
        link.bytes_received += length;
        ++counters.packets_in;
        counters.bytes_in += length;
        note_heard(link.peer_mac, now);
        log_trace("relay < ptp " + name + " data " + std::to_string(length));
        at += 4 + length;
    }
    input.erase(0, at);
}

}  // namespace halvard::adhoc
