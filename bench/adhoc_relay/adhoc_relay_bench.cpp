// The kit's ad hoc server on 127.0.0.1 with eight raw relay clients of one
// group: one-way latency of 512-byte datagrams (the send time travels in the
// payload), then relayed datagrams per second, unicast and broadcast.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

int connect_to(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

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

}  // namespace

int main() {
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
    const auto status = server.status();
    std::printf("  server counted %lld relayed, %lld dropped\n", static_cast<long long>(status.relayed_packets),
                static_cast<long long>(status.dropped_datagrams));
    for (Player& player : players) {
        close(player.relay);
        close(player.match);
    }
    server.stop();
    return 0;
}
