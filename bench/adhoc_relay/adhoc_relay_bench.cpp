// The kit's ad hoc server on 127.0.0.1 with eight raw relay clients of one
// group: one-way latency of 512-byte datagrams (the send time travels in the
// payload), then relayed datagrams per second, unicast and broadcast. Then two
// players' round trip while 192 idle players are bound on the game's port in
// other groups and 0, 1 or 4 players flood the server with datagrams that reach
// nobody (broadcasts into a group of their own, or unicasts to an unbound MAC), then
// beside broadcast fan-out from one and four addresses, sockets that never read, and a
// console that nobody reads.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/command_line.h"
#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/server.h"
#include "kit/adhoc/wire.h"

namespace {

using Clock = std::chrono::steady_clock;
using halvard::adhoc::Mac;
namespace wire = halvard::adhoc::wire;

constexpr int kPlayers = 8;
constexpr std::size_t kPayload = 512;
constexpr uint16_t kGamePort = 1;
constexpr int kLatencySamples = 4000;
constexpr int kThroughputPerPlayer = 20000;
constexpr int kIdlePlayers = 192;
constexpr int kRoundTrips = 3000;
constexpr auto kFloodSpan = std::chrono::seconds(4);  // below the server's 10 s before it closes a flooder

// From `source` (an address of 127.0.0.0/8) to the server; -1 when the source cannot be bound.
int connect_from(const char* source, uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        close(fd);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

int connect_to(uint16_t port) { return connect_from("127.0.0.1", port); }

void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd entry{fd, POLLOUT, 0};
            poll(&entry, 1, 100);
            continue;
        }
        if (sent <= 0) {
            std::perror("send");
            std::exit(1);
        }
        done += static_cast<std::size_t>(sent);
    }
}

struct Player {
    Mac mac{};
    int match = -1;
    int relay = -1;
    std::string in;
    std::string out;
    long received = 0;

    // Counts whole frames in `in`; calls `each` with the payload of every one.
    template <typename Each>
    void take_frames(Each&& each) {
        std::size_t at = 0;
        while (in.size() - at >= wire::kFrameHeaderSize) {
            const auto header = wire::read_frame_header(reinterpret_cast<const uint8_t*>(in.data() + at));
            if (in.size() - at < wire::kFrameHeaderSize + header.length) break;
            each(in.data() + at + wire::kFrameHeaderSize, header.length);
            ++received;
            at += wire::kFrameHeaderSize + header.length;
        }
        in.erase(0, at);
    }
};

bool read_some(Player& player) {
    char buffer[65536];
    const ssize_t got = recv(player.relay, buffer, sizeof buffer, 0);
    if (got > 0) player.in.append(buffer, static_cast<std::size_t>(got));
    return got > 0;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// Every player sends `per_player` datagrams (to the next player, or broadcast) in rounds of
// `round` each, a round starting once the last one has arrived, so that no receiver falls
// behind by more than the server's backlog (above it the server drops datagrams by design).
// Answers delivered datagrams per second.
double throughput(std::vector<Player>& players, bool broadcast, int per_player, int round) {
    const std::string payload(kPayload, 't');
    for (Player& player : players) player.received = 0;
    const long per_round = static_cast<long>(round) * kPlayers * (broadcast ? kPlayers - 1 : 1);
    const auto start = Clock::now();
    const auto limit = start + std::chrono::seconds(60);
    long total = 0;
    for (int done = 0; done < per_player && Clock::now() < limit; done += round) {
        std::vector<std::size_t> sent(kPlayers, 0);
        for (int i = 0; i < kPlayers; ++i) {
            const Mac to = broadcast ? halvard::adhoc::kBroadcastMac : players[(i + 1) % kPlayers].mac;
            players[i].out.clear();
            for (int k = 0; k < round; ++k) players[i].out += wire::datagram_frame(to, kGamePort, payload);
        }
        const long target = total + per_round;
        const auto round_limit = Clock::now() + std::chrono::seconds(5);
        while (total < target && Clock::now() < round_limit) {
            std::vector<pollfd> set;
            for (int i = 0; i < kPlayers; ++i) {
                short events = POLLIN;
                if (sent[i] < players[i].out.size()) events |= POLLOUT;
                set.push_back({players[i].relay, events, 0});
            }
            poll(set.data(), set.size(), 50);
            total = 0;
            for (int i = 0; i < kPlayers; ++i) {
                Player& player = players[i];
                if (set[i].revents & POLLOUT) {
                    const ssize_t n = send(player.relay, player.out.data() + sent[i], player.out.size() - sent[i],
                                           MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (n > 0) sent[i] += static_cast<std::size_t>(n);
                }
                if (set[i].revents & POLLIN) {
                    while (read_some(player)) {
                    }
                    player.take_frames([](const char*, uint32_t) {});
                }
                total += player.received;
            }
        }
        if (total < target) {
            std::printf("  (a round lost %ld datagrams)\n", target - total);
            total = target;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long delivered = 0;
    for (const Player& player : players) delivered += player.received;
    return static_cast<double>(delivered) / seconds;
}

// A player with its matchmaking link and one datagram socket, from `source`.
struct Bound {
    Mac mac{};
    int match = -1;
    int relay = -1;
};

bool log_in(Bound& player, const char* source, uint16_t port, const std::string& name, const std::string& group) {
    player.match = connect_from(source, port);
    if (player.match < 0) return false;
    send_all(player.match, wire::login(player.mac, name, "ULUS10000") + wire::join_group(group));
    return true;
}

bool bind_socket(Bound& player, const char* source, uint16_t port) {
    player.relay = connect_from(source, static_cast<uint16_t>(port + 1));
    if (player.relay < 0) return false;
    send_all(player.relay, wire::relay_init(wire::RelayInit{wire::kPdpBind, player.mac, kGamePort, {}, 0}));
    return true;
}

void close_bound(Bound& player) {
    if (player.relay >= 0) close(player.relay);
    if (player.match >= 0) close(player.match);
    player.relay = player.match = -1;
}

// Whether the server has closed the socket (a read of 0 or an error; data is thrown away).
bool ended(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) return true;
        if (got < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

// One whole frame's payload from `fd` into `into`, within `limit`; false when none came.
bool read_frame(int fd, std::string& pending, std::string& into, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        if (pending.size() >= wire::kFrameHeaderSize) {
            const auto header = wire::read_frame_header(reinterpret_cast<const uint8_t*>(pending.data()));
            if (pending.size() >= wire::kFrameHeaderSize + header.length) {
                into = pending.substr(wire::kFrameHeaderSize, header.length);
                pending.erase(0, wire::kFrameHeaderSize + header.length);
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
        char buffer[65536];
        const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) return false;
        if (got > 0) pending.append(buffer, static_cast<std::size_t>(got));
    }
}

struct RoundTrips {
    double p50 = 0;
    double p99 = 0;
    int samples = 0;
    int lost = 0;
    double flood_frames_per_second = 0;
    int flooders_closed = 0;
    double span = 0;
};

// a sends to b and b answers at once, one round trip at a time, for kFloodSpan at most.
RoundTrips sample_round_trips(Bound& a, Bound& b) {
    RoundTrips result;
    std::vector<double> trips_ms;
    std::string a_in, b_in, got;
    std::string payload(64, 'r');
    const auto start = Clock::now();
    while (static_cast<int>(trips_ms.size()) + result.lost < kRoundTrips && Clock::now() - start < kFloodSpan) {
        const auto sent_at = Clock::now();
        send_all(a.relay, wire::datagram_frame(b.mac, kGamePort, payload));
        if (!read_frame(b.relay, b_in, got, std::chrono::milliseconds(2000))) {
            ++result.lost;
            continue;
        }
        send_all(b.relay, wire::datagram_frame(a.mac, kGamePort, got));
        if (!read_frame(a.relay, a_in, got, std::chrono::milliseconds(2000))) {
            ++result.lost;
            continue;
        }
        trips_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
    }
    result.span = std::chrono::duration<double>(Clock::now() - start).count();
    result.samples = static_cast<int>(trips_ms.size());
    if (!trips_ms.empty()) {
        result.p50 = percentile(trips_ms, 0.50);
        result.p99 = percentile(trips_ms, 0.99);
    }
    return result;
}

// `flooders` players of their own groups send 14-byte frames as fast as the server takes them
// (to kBroadcastMac, or to a MAC that nobody bound) while a sends to b and b answers at once.
RoundTrips measure(uint16_t port, Bound& a, Bound& b, int flooders, bool broadcast, int& next_flooder) {
    std::vector<Bound> flood(static_cast<std::size_t>(flooders));
    for (Bound& flooder : flood) {
        const int k = next_flooder++;
        flooder.mac = Mac{0x02, 0, 0, 3, 0, static_cast<uint8_t>(k + 1)};
        if (!log_in(flooder, "127.0.2.1", port, "flooder" + std::to_string(k), "FLOOD" + std::to_string(k))) {
            std::fprintf(stderr, "cannot bind 127.0.2.1\n");
            std::exit(1);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (Bound& flooder : flood) bind_socket(flooder, "127.0.2.1", port);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const Mac target = broadcast ? halvard::adhoc::kBroadcastMac : Mac{0x02, 0, 0, 9, 9, 9};
    std::string burst;
    while (burst.size() < 65536) burst += wire::frame_header(target, kGamePort, 0);
    std::atomic<bool> stop{false};
    std::atomic<long> flooded_bytes{0};
    std::thread flooding([&] {
        std::vector<std::size_t> offset(flood.size(), 0);
        while (!stop.load(std::memory_order_relaxed) && !flood.empty()) {
            std::vector<pollfd> set;
            for (const Bound& flooder : flood) set.push_back({flooder.relay, POLLOUT, 0});
            poll(set.data(), set.size(), 5);
            for (std::size_t i = 0; i < flood.size(); ++i) {
                if (!(set[i].revents & POLLOUT)) continue;
                const ssize_t sent = send(flood[i].relay, burst.data() + offset[i], burst.size() - offset[i],
                                          MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) {
                    offset[i] = (offset[i] + static_cast<std::size_t>(sent)) % burst.size();
                    flooded_bytes.fetch_add(sent, std::memory_order_relaxed);
                }
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the flood under way
    const long bytes_at_start = flooded_bytes.load();
    RoundTrips result = sample_round_trips(a, b);
    result.flood_frames_per_second = static_cast<double>(flooded_bytes.load() - bytes_at_start) /
                                     static_cast<double>(wire::kFrameHeaderSize) / result.span;
    stop.store(true);
    flooding.join();
    for (Bound& flooder : flood) {
        if (ended(flooder.relay) || ended(flooder.match)) ++result.flooders_closed;
        close_bound(flooder);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the closed flooders reaped
    return result;
}


// Sends its burst round and round on every socket of `senders` (`bursts` holds one for all or
// one for each) and throws away whatever comes on `drained`, until `stop`.
void pump_sockets(const std::vector<int>& senders, const std::vector<int>& drained,
                  const std::vector<std::string>& bursts, const std::atomic<bool>& stop) {
    std::vector<std::size_t> offset(senders.size(), 0);
    char buffer[65536];
    while (!stop.load(std::memory_order_relaxed)) {
        std::vector<pollfd> set;
        for (int fd : senders) set.push_back({fd, POLLOUT, 0});
        for (int fd : drained) set.push_back({fd, POLLIN, 0});
        poll(set.data(), set.size(), 5);
        for (std::size_t i = 0; i < set.size(); ++i) {
            if (i < senders.size()) {
                if (!(set[i].revents & POLLOUT)) continue;
                const std::string& burst = bursts[bursts.size() == 1 ? 0 : i];
                const ssize_t sent = send(set[i].fd, burst.data() + offset[i], burst.size() - offset[i],
                                          MSG_NOSIGNAL | MSG_DONTWAIT);
                if (sent > 0) offset[i] = (offset[i] + static_cast<std::size_t>(sent)) % burst.size();
            } else if (set[i].revents & POLLIN) {
                while (recv(set[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
            }
        }
    }
}

// Many sockets of a few addresses, kept apart from the players of the other loads.
struct Crowd {
    std::vector<Bound> players;
    std::vector<int> sockets;  // further relay sockets
    ~Crowd() {
        for (int fd : sockets) close(fd);
        for (Bound& player : players) close_bound(player);
    }
};

int bind_extra(const char* source, uint16_t port, const Mac& mac, uint16_t local_port) {
    const int fd = connect_from(source, static_cast<uint16_t>(port + 1));
    if (fd >= 0) send_all(fd, wire::relay_init(wire::RelayInit{wire::kPdpBind, mac, local_port, {}, 0}));
    return fd;
}

// Broadcast fan-out from `addresses` addresses, each inside every cap: eight players in a group
// of their own, each with a reading datagram socket on port 5, and 55 more sockets under their
// MACs that send empty broadcasts to port 5 (seven deliveries a frame).
RoundTrips fan_out(uint16_t port, Bound& a, Bound& b, int addresses) {
    Crowd crowd;
    std::vector<std::string> sources;
    for (int k = 0; k < addresses; ++k) sources.push_back("127.0.4." + std::to_string(1 + k));
    for (int k = 0; k < addresses; ++k) {
        for (int m = 0; m < 8; ++m) {
            Bound player;
            player.mac = Mac{0x02, 0, 0, 5, static_cast<uint8_t>(k), static_cast<uint8_t>(m + 1)};
            log_in(player, sources[k].c_str(), port, "fan" + std::to_string(k * 8 + m), "FAN" + std::to_string(k));
            crowd.players.push_back(player);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<int> receivers, senders;
    for (int k = 0; k < addresses; ++k) {
        for (int m = 0; m < 8; ++m) {
            Bound& player = crowd.players[static_cast<std::size_t>(k * 8 + m)];
            player.relay = bind_extra(sources[k].c_str(), port, player.mac, 5);
            receivers.push_back(player.relay);
        }
        for (int j = 0; j < 55; ++j) {
            const Mac& mac = crowd.players[static_cast<std::size_t>(k * 8 + j % 8)].mac;
            senders.push_back(bind_extra(sources[k].c_str(), port, mac, static_cast<uint16_t>(100 + j)));
        }
    }
    crowd.sockets = senders;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string burst;
    while (burst.size() < 65536) burst += wire::frame_header(halvard::adhoc::kBroadcastMac, 5, 0);
    std::atomic<bool> stop{false};
    std::thread pumping([&] { pump_sockets(senders, receivers, {burst}, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    RoundTrips result = sample_round_trips(a, b);
    stop.store(true);
    pumping.join();
    return result;
}

// Sixteen addresses with a player each in one group, each player with 32 datagram sockets
// that send 1 KiB broadcasts to their own port and never read: every server output towards
// them fills up and stays full.
RoundTrips never_reading(uint16_t port, Bound& a, Bound& b) {
    Crowd crowd;
    std::vector<std::string> sources;
    for (int k = 0; k < 16; ++k) {
        sources.push_back("127.0.6." + std::to_string(1 + k));
        Bound player;
        player.mac = Mac{0x02, 0, 0, 6, 0, static_cast<uint8_t>(k + 1)};
        log_in(player, sources.back().c_str(), port, "sink" + std::to_string(k), "SINK");
        crowd.players.push_back(player);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int k = 0; k < 16; ++k) {
        for (int j = 0; j < 32; ++j) {
            const int fd = bind_extra(sources[k].c_str(), port, crowd.players[static_cast<std::size_t>(k)].mac,
                                      static_cast<uint16_t>(10 + j));
            int small = 4096;
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            crowd.sockets.push_back(fd);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> bursts;
    for (int k = 0; k < 16; ++k) {
        for (int j = 0; j < 32; ++j) {
            std::string burst;
            while (burst.size() < 65536) {
                burst += wire::datagram_frame(halvard::adhoc::kBroadcastMac, static_cast<uint16_t>(10 + j),
                                              std::string(1024, 's'));
            }
            bursts.push_back(std::move(burst));
        }
    }
    std::atomic<bool> stop{false};
    std::thread pumping([&] { pump_sockets(crowd.sockets, {}, bursts, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // the outputs towards them full
    RoundTrips result = sample_round_trips(a, b);
    stop.store(true);
    pumping.join();
    return result;
}

// The server's console on a pipe that nobody reads, every line printed (tracing), while
// throw-away logins from eight addresses make lines as fast as they can.
RoundTrips console_not_read(uint16_t port, Bound& a, Bound& b) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    std::fflush(stderr);
    const int saved = dup(2);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[1]);
    halvard::adhoc::Client::set_tracing(true);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        for (int k = 0; !stop.load(std::memory_order_relaxed); ++k) {
            const int fd = connect_from(("127.0.7." + std::to_string(1 + k % 8)).c_str(), port);
            if (fd < 0) return;
            send_all(fd, wire::login(Mac{0x02, 0, 7, static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 8),
                                         static_cast<uint8_t>(k)},
                                     "churn" + std::to_string(k) + std::string(100, 'c'), "ULUS10000"));
            close(fd);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the pipe full
    RoundTrips result = sample_round_trips(a, b);
    stop.store(true);
    churn.join();
    // What the console still holds is read and thrown away, not printed here.
    std::thread drain([&] {
        char buffer[65536];
        while (read(pipe_fds[0], buffer, sizeof buffer) > 0) {
        }
    });
    halvard::adhoc::Client::set_tracing(false);
    halvard::adhoc::flush_console(std::chrono::milliseconds(2000));
    dup2(saved, 2);  // the pipe's last writer goes: the drain ends
    close(saved);
    drain.join();
    close(pipe_fds[0]);
    return result;
}

// The round trip section; answers false when a well-behaved session was lost.
bool flood_section(uint16_t port) {
    // Every bound player keeps two sockets here and two in the server.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // Eight players per address (the server's cap), in groups of eight.
    std::vector<Bound> idle(kIdlePlayers);
    std::vector<std::string> sources;
    for (int i = 0; i < kIdlePlayers; ++i) {
        if (i % 8 == 0) sources.push_back("127.0.1." + std::to_string(1 + i / 8));
        idle[i].mac = Mac{0x02, 0, 0, 2, 0, static_cast<uint8_t>(i + 1)};
        if (!log_in(idle[i], sources.back().c_str(), port, "idle" + std::to_string(i), "IDLE" + std::to_string(i / 8))) {
            std::printf("  round trips under flood: skipped, 127.0.1.x cannot be bound here\n");
            for (Bound& player : idle) close_bound(player);
            return true;
        }
    }
    Bound a, b;
    a.mac = Mac{0x02, 0, 0, 4, 0, 1};
    b.mac = Mac{0x02, 0, 0, 4, 0, 2};
    log_in(a, "127.0.3.1", port, "alice", "PAIR");
    log_in(b, "127.0.3.1", port, "bob", "PAIR");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // logins before binds
    for (int i = 0; i < kIdlePlayers; ++i) bind_socket(idle[i], sources[static_cast<std::size_t>(i / 8)].c_str(), port);
    bind_socket(a, "127.0.3.1", port);
    bind_socket(b, "127.0.3.1", port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    std::printf("  round trip of two players, %d idle players bound on the game's port in other groups:\n",
                kIdlePlayers);
    struct Case {
        int flooders;
        bool broadcast;
    };
    const Case cases[] = {{0, false}, {1, true}, {4, true}, {1, false}, {4, false}};
    int next_flooder = 0;
    double quiet_p50 = 0, quiet_p99 = 0;
    bool kept = true;
    for (const Case& c : cases) {
        // Everyone's matchmaking link stays alive across the cases.
        for (Bound& player : idle) send_all(player.match, wire::ping());
        send_all(a.match, wire::ping());
        send_all(b.match, wire::ping());
        const RoundTrips r = measure(port, a, b, c.flooders, c.broadcast, next_flooder);
        if (c.flooders == 0) {
            quiet_p50 = r.p50;
            quiet_p99 = r.p99;
            std::printf("    quiet: p50 %.3f ms, p99 %.3f ms over %d round trips\n", r.p50, r.p99, r.samples);
        } else {
            std::printf("    %d flooder%s (%s): p50 %.3f ms, p99 %.3f ms over %d round trips (x%.1f and x%.1f the "
                        "quiet run; goal: p99 < 20 ms); %.0f flood frames/s sent\n",
                        c.flooders, c.flooders == 1 ? "" : "s", c.broadcast ? "broadcasts" : "unicasts to nobody",
                        r.p50, r.p99, r.samples, quiet_p50 > 0 ? r.p50 / quiet_p50 : 0.0,
                        quiet_p99 > 0 ? r.p99 / quiet_p99 : 0.0, r.flood_frames_per_second);
        }
        if (r.lost > 0) std::printf("    (%d round trips lost)\n", r.lost);
        if (r.flooders_closed > 0) std::printf("    (%d flooders closed by the server)\n", r.flooders_closed);
    }
    auto row = [&](const char* what, const RoundTrips& r) {
        std::printf("    %s: p50 %.3f ms, p99 %.3f ms over %d round trips (quiet run: p50 %.3f ms, p99 %.3f ms; goal: "
                    "p99 < 20 ms)\n",
                    what, r.p50, r.p99, r.samples, quiet_p50, quiet_p99);
        if (r.lost > 0) std::printf("    (%d round trips lost)\n", r.lost);
    };
    auto keep_alive = [&] {
        for (Bound& player : idle) send_all(player.match, wire::ping());
        send_all(a.match, wire::ping());
        send_all(b.match, wire::ping());
    };
    keep_alive();
    row("broadcast fan-out from 1 address (8 players, 55 sockets)", fan_out(port, a, b, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    keep_alive();
    row("broadcast fan-out from 4 addresses", fan_out(port, a, b, 4));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    keep_alive();
    row("16 addresses of 32 sockets that never read", never_reading(port, a, b));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    keep_alive();
    row("a console that is not read", console_not_read(port, a, b));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int lost = 0;
    for (Bound* player : {&a, &b}) lost += ended(player->match) + ended(player->relay);
    for (Bound& player : idle) lost += ended(player.match) + ended(player.relay);
    std::printf("  well-behaved connections lost: %d (goal: 0)\n", lost);
    kept = lost == 0;
    close_bound(a);
    close_bound(b);
    for (Bound& player : idle) close_bound(player);
    return kept;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_adhoc_relay",
         "Relay latency and throughput of the ad hoc server on loopback, with idle players, floods and a console "
         "nobody reads."});
    halvard::adhoc::Server server;
    uint16_t port = 0;
    std::mt19937 random(static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
        halvard::adhoc::ServerConfig config;
        config.port = static_cast<uint16_t>(40000 + 2 * (random() % 10000));
        if (server.start(config)) port = config.port;
    }
    if (port == 0) {
        std::fprintf(stderr, "no free port pair for the server\n");
        return 1;
    }

    std::vector<Player> players(kPlayers);
    for (int i = 0; i < kPlayers; ++i) {
        Player& player = players[i];
        player.mac = Mac{0x02, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)};
        player.match = connect_to(port);
        send_all(player.match, wire::login(player.mac, "bench" + std::to_string(i), "ULUS10000") + wire::join_group("BENCH"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // logins before binds
    for (Player& player : players) {
        player.relay = connect_to(static_cast<uint16_t>(port + 1));
        send_all(player.relay, wire::relay_init(wire::RelayInit{wire::kPdpBind, player.mac, kGamePort, {}, 0}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // binds before traffic
    for (Player& player : players) fcntl(player.relay, F_SETFL, fcntl(player.relay, F_GETFL, 0) | O_NONBLOCK);

    // Latency: one datagram in flight at a time, player 0 to player 1.
    std::vector<double> latencies_ms;
    std::string payload(kPayload, 'l');
    for (int sample = 0; sample < kLatencySamples; ++sample) {
        const int64_t sent_at = Clock::now().time_since_epoch().count();
        std::memcpy(payload.data(), &sent_at, sizeof sent_at);
        send_all(players[0].relay, wire::datagram_frame(players[1].mac, kGamePort, payload));
        bool arrived = false;
        const auto limit = Clock::now() + std::chrono::seconds(2);
        while (!arrived && Clock::now() < limit) {
            pollfd entry{players[1].relay, POLLIN, 0};
            poll(&entry, 1, 100);
            read_some(players[1]);
            players[1].take_frames([&](const char* data, uint32_t) {
                int64_t then = 0;
                std::memcpy(&then, data, sizeof then);
                const int64_t now = Clock::now().time_since_epoch().count();
                latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::duration(now - then)).count());
                arrived = true;
            });
        }
        if (!arrived) {
            std::fprintf(stderr, "datagram %d did not arrive within 2 s\n", sample);
            return 1;
        }
    }
    const double p50 = percentile(latencies_ms, 0.50);
    const double p99 = percentile(latencies_ms, 0.99);
    std::printf("adhoc relay: %d players, %zu-byte datagrams, server on 127.0.0.1:%u\n", kPlayers, kPayload, port);
    std::printf("  one-way latency over %d datagrams: p50 %.3f ms, p99 %.3f ms (goals: p50 <= 3 ms, p99 <= 6 ms)\n",
                kLatencySamples, p50, p99);
    const double unicast = throughput(players, false, kThroughputPerPlayer, 256);
    std::printf("  unicast: %.0f relayed datagrams/s (goal: >= 20000)\n", unicast);
    const double broadcast = throughput(players, true, kThroughputPerPlayer / 4, 32);
    std::printf("  broadcast: %.0f relayed datagrams/s (goal: >= 20000)\n", broadcast);
    // The status is published every 250 ms: wait for one made after the last datagram.
    const int64_t seen_uptime = server.status().uptime_ms;
    const auto status_limit = Clock::now() + std::chrono::seconds(2);
    while (server.status().uptime_ms < seen_uptime + 500 && Clock::now() < status_limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto status = server.status();
    std::printf("  server counted %lld relayed, %lld dropped\n", static_cast<long long>(status.relayed_packets),
                static_cast<long long>(status.dropped_datagrams));
    for (Player& player : players) {
        close(player.relay);
        close(player.match);
    }
    const bool kept = flood_section(port);
    server.stop();
    return kept ? 0 : 1;
}
