/*
 * Finds hosts on the local network and makes this one findable, with one thread working in passes.
 * Callers set flags, a producer and typed texts under the mutex, or copy results out; run() takes
 * these up at the start of its next pass, keeps the sockets in step with them, announces, sends
 * queries, then waits briefly and feeds what arrives to the table. The sockets, the interface list
 * and the timers belong to the thread and take no lock, so other code may touch them only after
 * stop_thread has joined it.
 */
#include "kit/adhoc/discovery.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/discovery_table.h"
#include "kit/adhoc/local_addresses.h"

namespace halvard::adhoc {
namespace {

// Due times are checked once a pass, and an idle pass waits up to 100 ms, so announcements leave
// roughly 1.0 to 1.1 s apart.
constexpr auto kAnnounceInterval = std::chrono::seconds(1);
constexpr auto kQueryInterval = std::chrono::seconds(2);
constexpr auto kRefreshInterval = std::chrono::seconds(10);
// With a query round every 2 s, a typed text is asked about five times before it lapses.
constexpr auto kQueryLifetime = std::chrono::seconds(10);
constexpr int kWaitMilliseconds = 100;
constexpr int kReadsPerSocket = 32;
constexpr std::size_t kReceiveBuffer = 512;

uint32_t random_instance() {
    uint32_t value = 0;
    if (FILE* random = std::fopen("/dev/urandom", "rb")) {
        if (std::fread(&value, sizeof value, 1, random) != 1) value = 0;
        std::fclose(random);
    }
    // Reached when the device cannot be opened or read, or when the number drawn is 0.
    if (value == 0) value = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The low bit keeps the id odd and so never 0; the step of 2 in stop_announcing keeps it odd
    // even when it wraps (0xFFFFFFFF + 2 is 1).
    return value | 1u;
}

// Returns a bound, non-blocking IPv4 socket or -1. Once a step fails, `ok` skips the others, so
// the one close below serves every failure. Port 0 lets the system choose a free port.
int open_udp_socket(uint16_t port, bool reuse) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int on = 1;
    bool ok = true;
    if (reuse) {
        // Both must be set before the bind. They let several processes on one machine listen on
        // the same port; the announcing socket goes without, so that a taken port shows as a
        // failed bind.
        ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
             setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
    }
    // Without this the system refuses a send to a broadcast address.
    ok = ok && setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    ok = ok && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int flags = ok ? fcntl(fd, F_GETFL, 0) : -1;
    ok = ok && flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `ipv4` is in network byte order, `port` in host order. The result is dropped: announcements and
// queries are repeated, so a lost one is made up by the next.
void send_to(int fd, const void* data, std::size_t size, uint32_t ipv4, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ipv4;
    to.sin_port = htons(port);
    (void)::sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The IPv4 address of a query target's host; false when it names none.
bool resolve_ipv4(const std::string& host, uint32_t& ipv4) {
    // Asking for one family and one socket type keeps out IPv6 results and repeats of an address
    // per type; the first result is used, in network byte order as send_to takes it.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

struct Discovery::State {
    mutable std::mutex mutex;
    std::thread thread;
    std::atomic<bool> stop{false};
    // A pipe whose read end every wait of the thread also watches, so a stop wakes it at once
    // instead of after its wait; -1 where no pipe could be made (the stop then waits a pass).
    int wake_read = -1;
    int wake_write = -1;
    std::atomic<uint64_t> passes{0};
    // Called by the thread and, with the mutex held, by query and hosts: it must bear calls from
    // several threads and must not call back into this object.
    std::function<ClientTime()> clock;
    bool shut_down = false;

    // Guarded by the mutex.
    bool announcing = false;
    uint16_t announce_port = 0;
    Producer producer;
    uint32_t instance = 0;
    bool listening = false;
    // Each typed text with the time its queries end; typing it again moves that time on instead of
    // adding an entry.
    std::map<std::string, ClientTime> typed;
    DiscoveryTable table;

    // The thread's own.
    int announce_fd = -1;
    uint16_t announce_fd_port = 0;
    int listen_fd = -1;
    std::vector<InterfaceAddress> interfaces;
    std::set<uint32_t> joined;
    ClientTime last_refresh{};
    ClientTime last_announce{};
    ClientTime last_query{};
    // These flags mark the first time round. A zero time could not, since a caller's clock may
    // itself start near zero and the first refresh or send would then wait a whole interval.
    bool refreshed = false;
    bool announced = false;
    bool queried = false;
};

Discovery& Discovery::get() {
    // A plain static object would be destroyed at exit, while other threads or destructors could
    // still call it.
    static Discovery* discovery = new Discovery();
    return *discovery;
}

Discovery::Discovery(std::function<ClientTime()> clock) : state_(std::make_unique<State>()) {
    state_->clock = clock ? std::move(clock) : [] { return ClientClock::now(); };
    state_->instance = random_instance();
    int wake[2];
    if (::pipe(wake) == 0) {
        // Non-blocking, so the write in stop_thread cannot hang; close-on-exec, so programs
        // started from this process do not inherit the pipe.
        for (const int fd : wake) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        state_->wake_read = wake[0];
        state_->wake_write = wake[1];
    }
    // Comes last: run() reads the clock and the pipe without a lock, so both must be in place
    // before the thread exists.
    state_->thread = std::thread([this] { run(); });
}

void Discovery::stop_thread() {
    // Set before the byte is written, because the thread looks at the flag as soon as the byte
    // wakes it.
    state_->stop.store(true, std::memory_order_release);
    if (state_->wake_write >= 0) {
        const char byte = 1;
        (void)::write(state_->wake_write, &byte, 1);
    }
    // No longer joinable after the first join, so shutdown followed by the destructor is fine. The
    // caller must not hold the mutex, which the thread may need to finish its pass.
    if (state_->thread.joinable()) state_->thread.join();
}

Discovery::~Discovery() {
    // The thread must be gone first: a descriptor closed under it could be reused by the process
    // and then read or written by mistake.
    stop_thread();
    if (state_->announce_fd >= 0) ::close(state_->announce_fd);
    if (state_->listen_fd >= 0) ::close(state_->listen_fd);
    if (state_->wake_read >= 0) ::close(state_->wake_read);
    if (state_->wake_write >= 0) ::close(state_->wake_write);
}

// Takes effect on the thread's next pass. Called while already announcing, it replaces port and
// producer and starts the counters again; the socket is reopened only if the port differs.
void Discovery::start_announcing(uint16_t port, Producer producer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->announcing = true;
    state_->announce_port = port;
    state_->producer = std::move(producer);
    state_->table.status.announcements_sent = 0;
    state_->table.status.queries_answered = 0;
}

// Does not wait for the thread: a pass that has already copied the producer may still call it once
// after this returns, so whatever it captures must live that long.
void Discovery::stop_announcing() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->announcing = false;
    state_->producer = nullptr;
    state_->instance += 2;
}

void Discovery::start_listening() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Only asks for it: the socket is opened on the next pass, and status() then tells whether
    // that worked.
    state_->listening = true;
}

void Discovery::query(const std::vector<std::string>& addresses) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Queries leave through the listening socket, so asking needs listening on.
    state_->listening = true;
    const ClientTime deadline = state_->clock() + kQueryLifetime;
    for (const std::string& text : addresses) {
        if (!text.empty()) state_->typed[text] = deadline;
    }
}

std::vector<FoundHost> Discovery::hosts() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->table.found(state_->clock(), state_->announcing, state_->instance);
}

DiscoveryStatus Discovery::status() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->table.status;
}

uint32_t Discovery::instance() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->instance;
}

// A pass under way when a test moves its clock has already read the old time; only when the count
// has risen by two has a whole pass seen the new one.
uint64_t Discovery::passes() const { return state_->passes.load(std::memory_order_acquire); }

void Discovery::shutdown() noexcept {
    try {
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->announcing = false;
            state_->producer = nullptr;
            state_->listening = false;
        }
        // Outside the lock above: joining with the mutex held could wait for ever on a thread that
        // is itself waiting for the mutex. The sockets stay open until the destructor.
        stop_thread();
    } catch (...) {
    }
}

void Discovery::run() {
    print_without_waiting();
    State& s = *state_;
    while (!s.stop.load(std::memory_order_acquire)) {
        // One reading serves all due times of the pass, so they agree with each other.
        const ClientTime now = s.clock();
        bool announcing = false;
        bool listening = false;
        uint16_t port = 0;
        Producer producer;
        std::vector<std::string> targets;
        {
            // Copies everything the pass needs, so that sockets, name lookups and the producer are
            // handled without the mutex and callers are not held up by them.
            std::lock_guard<std::mutex> lock(s.mutex);
            announcing = s.announcing;
            listening = s.listening;
            port = s.announce_port;
            producer = s.producer;
            for (auto it = s.typed.begin(); it != s.typed.end();) {
                if (it->second >= now) {
                    targets.push_back(it->first);
                    ++it;
                } else {
                    it = s.typed.erase(it);
                }
            }
            s.table.expire(now);
            s.table.status.announcing = announcing;
            s.table.status.hosts_heard = s.table.hosts.size();
        }

        // Socket upkeep.
        if ((!announcing || port != s.announce_fd_port) && s.announce_fd >= 0) {
            ::close(s.announce_fd);
            // A port changed from 5000 to 6000 closes the socket here and opens the new one below
            // in the same pass; after a stop it is only closed.
            s.announce_fd = -1;
        }
        if (!announcing || port != s.announce_fd_port) s.announce_fd_port = 0;
        if (announcing && s.announce_fd < 0) {
            std::string note;
            s.announce_fd = open_udp_socket(port, false);
            if (s.announce_fd < 0) {
                // Any free port still serves for sending, as the announcement itself carries
                // `port`; but a query sent to `port` does not arrive here.
                s.announce_fd = open_udp_socket(0, false);
                note = "UDP " + std::to_string(port) + " is taken; typed addresses cannot be checked";
                if (s.announce_fd < 0) note = "cannot make a UDP socket";
            }
            // The port asked for, not the one bound. Otherwise a socket on a fallback port would
            // look out of step and be reopened on every pass.
            s.announce_fd_port = port;
            if (s.announce_fd >= 0) {
                // Multicast has a TTL of 1 by default, which no router passes on; 4 lets it cross
                // up to three.
                const unsigned char ttl = 4;
                setsockopt(s.announce_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
            }
            std::lock_guard<std::mutex> lock(s.mutex);
            s.table.status.announce_note = note;
        }
        if (listening && s.listen_fd < 0) {
            s.listen_fd = open_udp_socket(kDiscoveryPort, true);
            // Group memberships belong to a socket, so a new one has none; clearing `refreshed`
            // makes the refresh below join in this pass instead of up to 10 s later.
            s.joined.clear();
            s.refreshed = false;
            std::lock_guard<std::mutex> lock(s.mutex);
            s.table.status.listening = s.listen_fd >= 0;
            s.table.status.listen_note =
                s.listen_fd >= 0 ? std::string() : "cannot listen on UDP " + std::to_string(kDiscoveryPort);
        }

        // Interface refresh.
        if ((announcing || listening) && (!s.refreshed || now - s.last_refresh >= kRefreshInterval)) {
            s.refreshed = true;
            s.last_refresh = now;
            s.interfaces = list_interface_addresses();
            if (s.listen_fd >= 0) {
                for (const InterfaceAddress& entry : s.interfaces) {
                    // Joining twice on one interface is an error, hence the set. A join that fails
                    // is not entered and is tried again at the next refresh.
                    if (!entry.multicast || s.joined.count(entry.ipv4) != 0) continue;
                    ip_mreq request{};
                    inet_pton(AF_INET, kDiscoveryGroup, &request.imr_multiaddr);
                    request.imr_interface.s_addr = entry.ipv4;
                    if (setsockopt(s.listen_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0) {
                        s.joined.insert(entry.ipv4);
                    }
                }
            }
        }

        // The pass's announcement, also the answer to queries.
        bool have_answer = false;
        AnnouncementBytes answer{};
        uint32_t own_instance = 0;
        if (announcing && producer && s.announce_fd >= 0) {
            // Runs on every pass, about ten times a second when idle, so that a query is answered
            // with current figures; it should be quick. The mutex is free here, so it may call
            // hosts() or status().
            const Announcement announcement = producer();
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                own_instance = s.instance;
            }
            answer = build_announcement(announcement, port, own_instance);
            have_answer = true;
            if (!s.announced || now - s.last_announce >= kAnnounceInterval) {
                s.announced = true;
                s.last_announce = now;
                send_to(s.announce_fd, answer.data(), answer.size(), htonl(INADDR_BROADCAST), kDiscoveryPort);
                // Interfaces on one subnet share a broadcast address; the set sends to each
                // address once. A broadcast of 0 means the interface has none.
                std::set<uint32_t> sent{htonl(INADDR_BROADCAST)};
                in_addr group{};
                inet_pton(AF_INET, kDiscoveryGroup, &group);
                for (const InterfaceAddress& entry : s.interfaces) {
                    if (entry.broadcast != 0 && sent.insert(entry.broadcast).second) {
                        send_to(s.announce_fd, answer.data(), answer.size(), entry.broadcast, kDiscoveryPort);
                    }
                    if (entry.multicast) {
                        in_addr through{};
                        through.s_addr = entry.ipv4;
                        // The socket has one outgoing multicast interface at a time, so it is set
                        // before each send; otherwise every copy would leave by the same one.
                        setsockopt(s.announce_fd, IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof through);
                        send_to(s.announce_fd, answer.data(), answer.size(), group.s_addr, kDiscoveryPort);
                    }
                }
                std::lock_guard<std::mutex> lock(s.mutex);
                ++s.table.status.announcements_sent;
                std::string& note = s.table.status.announce_note;
                // A note about a taken port stays. Only an empty note or an earlier count is
                // replaced, as when "on 1 interface" becomes "on 2 interfaces".
                if (note.empty() || note.rfind("on ", 0) == 0) {
                    const std::size_t n = s.interfaces.size();
                    note = "on " + std::to_string(n) + " interface" + (n == 1 ? "" : "s");
                }
            }
        } else {
            std::lock_guard<std::mutex> lock(s.mutex);
            own_instance = s.instance;
        }

        // Queries to typed addresses.
        if (s.listen_fd >= 0 && !targets.empty() && (!s.queried || now - s.last_query >= kQueryInterval)) {
            // One timer serves all targets: a text typed just after a round waits up to 2 s for
            // its first query.
            s.queried = true;
            s.last_query = now;
            const auto query = build_query();
            for (const std::string& target : targets) {
                const QueryTarget where = parse_query_target(target);
                uint32_t ipv4 = 0;
                if (!where.host.empty() && resolve_ipv4(where.host, ipv4)) {
                    // Sent from the listening socket because the answer goes back to the query's
                    // source port, where this thread then reads it.
                    send_to(s.listen_fd, query.data(), query.size(), ipv4, where.port);
                }
            }
        }

        // Wait and read.
        pollfd fds[3];
        int count = 0;
        bool is_announce[3] = {false, false, false};
        if (s.announce_fd >= 0) {
            fds[count] = pollfd{s.announce_fd, POLLIN, 0};
            is_announce[count++] = true;
        }
        if (s.listen_fd >= 0) {
            fds[count] = pollfd{s.listen_fd, POLLIN, 0};
            is_announce[count++] = false;
        }
        // The sockets come first; the wake pipe, when there is one, last.
        const int watched = count + (s.wake_read >= 0 ? 1 : 0);
        // Placed after the sockets, at index `count`, so the read loop never treats it as one. Its
        // byte is not read either: it is written only for a stop, which ends the loop.
        if (s.wake_read >= 0) fds[count] = pollfd{s.wake_read, POLLIN, 0};
        if (watched == 0) {
            // With nothing to watch, the sleep keeps the loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMilliseconds));
        } else if (::poll(fds, static_cast<nfds_t>(watched), kWaitMilliseconds) > 0) {
            if (s.stop.load(std::memory_order_acquire)) break;
            // Read again, since the wait may have taken up to 100 ms and the hosts' ages count
            // from here.
            const ClientTime read_time = s.clock();
            for (int i = 0; i < count; ++i) {
                if ((fds[i].revents & POLLIN) == 0) continue;
                // The bound keeps a busy sender from holding the thread on one socket; what is
                // left makes the next poll return at once.
                for (int n = 0; n < kReadsPerSocket; ++n) {
                    // A longer datagram is cut to this size and its rest is lost.
                    uint8_t buffer[kReceiveBuffer];
                    sockaddr_in from{};
                    socklen_t from_length = sizeof from;
                    const ssize_t got = ::recvfrom(fds[i].fd, buffer, sizeof buffer, 0,
                                                   reinterpret_cast<sockaddr*>(&from), &from_length);
                    // Usually the queue is empty, which a non-blocking socket reports as -1; an
                    // empty datagram also ends this socket's turn.
                    if (got <= 0) break;
                    if (from.sin_family != AF_INET) continue;
                    bool reply = false;
                    {
                        std::lock_guard<std::mutex> lock(s.mutex);
                        reply = s.table.read_datagram(buffer, static_cast<std::size_t>(got), from.sin_addr.s_addr,
                                                      ntohs(from.sin_port), is_announce[i], have_answer, announcing,
                                                      own_instance, read_time);
                    }
                    // Sent after the lock is released, with this pass's bytes and from the socket
                    // that was asked, so the answer comes from the port the query went to.
                    if (reply) {
                        (void)::sendto(fds[i].fd, answer.data(), answer.size(), MSG_NOSIGNAL,
                                       reinterpret_cast<sockaddr*>(&from), from_length);
                    }
                }
            }
        }
        s.passes.fetch_add(1, std::memory_order_acq_rel);
    }
}

}  // namespace halvard::adhoc
