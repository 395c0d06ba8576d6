#include "kit/adhoc/server.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/server_core.h"
#include "kit/adhoc/server_listener.h"

namespace halvard::adhoc {
namespace {

constexpr int kPollTimeoutMs = 20;
constexpr int kAcceptsPerPass = 32;
constexpr int kReadsPerPass = 8;
constexpr std::size_t kReadSize = 16384;
// Every connection that poll finds readable gets one read of this much a pass, so that a
// player's few frames never wait behind the bulk; what more has come is read in turns, as
// far as the pass's reading budget reaches: hundreds of flooders whose input ran low in the
// same pass must not all be read in full in it.
constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kReadBytesPerPassInAll = 1048576;
// Likewise for sending: output up to a chunk goes out at once, larger backlogs take turns
// within this budget.
constexpr std::size_t kSendBytesPerPassInAll = 4194304;
// The bulk work of each step of a pass (reading, relaying, sending) also stops after this
// long: on loopback a read or a send also pays for the peer's side, so bytes alone do not
// bound a pass's time. What is left waits for the next pass, in turn.
constexpr auto kBulkTimePerStep = std::chrono::microseconds(1000);
constexpr auto kPublishEvery = std::chrono::milliseconds(250);
// A listener whose accept ran out of descriptors rests this long instead of waking every poll.
constexpr auto kListenerRest = std::chrono::milliseconds(100);
// Every connection the limits allow, the listeners and room for the rest of the process.
constexpr rlim_t kDescriptorsNeeded = kMaxMatchConnections + kMaxRelayConnections + 64;

void log_server(const std::string& text) { Client::log("[adhoc-server] " + text, true); }

// Raises the soft descriptor limit to what the connection limits need, as far as the hard
// limit lets it; says so once when it cannot.
void raise_descriptor_limit() {
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= kDescriptorsNeeded) return;
    const rlim_t wanted = files.rlim_max == RLIM_INFINITY ? kDescriptorsNeeded : std::min(files.rlim_max, kDescriptorsNeeded);
    if (wanted > files.rlim_cur) {
        files.rlim_cur = wanted;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kDescriptorsNeeded) {
        log_server("the descriptor limit is " + std::to_string(files.rlim_cur) + ", below the " +
                   std::to_string(kDescriptorsNeeded) + " that the connection limits need: connections past it wait");
    }
}

void close_socket(int fd) {
    if (fd >= 0) close(fd);
}

// One read of at most `limit` bytes; answers the bytes read (0 when nothing came). A read
// of 0 or a hard error marks the peer lost.
std::size_t read_once(ServerConnection& connection, std::size_t limit, const std::function<ServerTime()>& clock) {
    char buffer[kReadSize];
    const ssize_t got = recv(connection.socket, buffer, std::min(limit, sizeof buffer), 0);
    if (got == 0) {
        connection.lost = true;
        return 0;
    }
    if (got < 0) {
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) connection.lost = true;
        return 0;
    }
    connection.input.append(buffer, static_cast<std::size_t>(got));
    connection.last_received = clock();
    return static_cast<std::size_t>(got);
}

// Sends at most `limit` bytes of what is queued; answers what went.
std::size_t send_output(ServerConnection& connection, std::size_t limit) {
    if (connection.closing) return 0;
    std::size_t done = 0;
    // A socket that poll found full is not tried again before it drains: a peer that never
    // reads costs nothing but its poll entry.
    while (!connection.output.empty() && !connection.wait_writable && done < limit) {
        // MSG_NOSIGNAL stands in for SO_NOSIGPIPE: a peer gone mid-send is an error, not a signal.
        const std::string_view front = connection.output.front().substr(0, limit - done);
        const ssize_t sent = send(connection.socket, front.data(), front.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            connection.output.consume(static_cast<std::size_t>(sent));
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            connection.wait_writable = true;
            break;
        }
        connection.closing = true;
        return done;
    }
    if (connection.output.empty() && connection.close_after_flush) connection.closing = true;
    return done;
}

}  // namespace

struct Server::State {
    mutable std::mutex mutex;  // guards `published` and nothing else
    ServerStatus published;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> passes{0};

    // Touched by the server thread alone while it runs.
    uint16_t port = 0;
    uint16_t relay_port = 0;
    int match_listener = -1;
    int relay_listener = -1;
    std::function<ServerTime()> clock;
    ServerTime started{};
    ServerTime last_publication{};
    bool published_once = false;
    ServerCore core;

    void run();
    void pass();
    void accept_on(int listener, Service service, ServerTime now);
    ServerTime resting_until[2]{};  // per listener: no poll for it before then
    void publish(ServerTime now);
    void read_ready(const std::vector<ServerConnection*>& readable, std::size_t match_entries);
    void send_all_output();
    int last_reader_ = 0;  // the connection read last in turns: the next pass begins after it
    int last_sender_ = 0;  // likewise for sending
};

// `readable` holds the matchmaking connections first, `match_entries` of them.
void Server::State::read_ready(const std::vector<ServerConnection*>& readable, std::size_t match_entries) {
    auto still_wanted = [&](std::size_t i) {
        ServerConnection* connection = readable[i];
        if (connection->lost || connection->input.size() >= kHeldInputLimit) return false;
        if (i < match_entries) return ServerCore::wants_read(*static_cast<MatchConnection*>(connection));
        return core.wants_read(*static_cast<RelayConnection*>(connection));
    };
    // A connection whose last read was short (a player's few frames) is read first; the
    // bulk readers take turns after it within the budget.
    std::vector<std::size_t> bulk;
    for (std::size_t i = 0; i < readable.size(); ++i) {
        ServerConnection& connection = *readable[i];
        if (connection.bulk) {
            bulk.push_back(i);
        } else if (read_once(connection, kFirstRead, clock) == kFirstRead) {
            connection.bulk = true;
        }
    }
    // In id order (both services share the ids), starting after the one read last.
    order_in_turn(bulk, last_reader_, [&](std::size_t i) { return readable[i]->id; });
    std::size_t budget = kReadBytesPerPassInAll;
    const auto deadline = ServerClock::now() + kBulkTimePerStep;
    for (std::size_t i : bulk) {
        if (budget == 0 || ServerClock::now() >= deadline) break;
        ServerConnection& connection = *readable[i];
        connection.bulk = false;
        for (int reads = 0; reads < kReadsPerPass && budget > 0 && still_wanted(i); ++reads) {
            const std::size_t asked = std::min(kReadSize, budget);
            const std::size_t got = read_once(connection, asked, clock);
            budget -= got;
            if (got < asked) break;
            connection.bulk = true;
        }
        last_reader_ = connection.id;
    }
}

void Server::State::send_all_output() {
    std::vector<ServerConnection*> heavy;
    auto light_first = [&](ServerConnection& connection) {
        if (connection.output.size() > OutputQueue::kChunkSize) {
            heavy.push_back(&connection);
        } else {
            send_output(connection, OutputQueue::kChunkSize);
        }
    };
    // A player's matchmaking output is sent whole, as far as its socket takes it: it is bounded
    // by the chat limit and the group's size, and what the server holds back of it would count
    // against the player as not reading.
    for (auto& [id, connection] : core.matchmaking()) send_output(connection, std::numeric_limits<std::size_t>::max());
    for (auto& [id, connection] : core.relay()) light_first(connection);
    order_in_turn(heavy, last_sender_, [](const ServerConnection* c) { return c->id; });
    std::size_t budget = kSendBytesPerPassInAll;
    const auto deadline = ServerClock::now() + kBulkTimePerStep;
    for (ServerConnection* connection : heavy) {
        if (budget == 0 || ServerClock::now() >= deadline) break;
        if (connection->closing || connection->wait_writable) continue;
        budget -= send_output(*connection, budget);
        last_sender_ = connection->id;
    }
}

void Server::State::accept_on(int listener, Service service, ServerTime now) {
    for (int accepted = 0; accepted < kAcceptsPerPass; ++accepted) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
        if (fd < 0) {
            // Out of descriptors the connection stays queued and the listener readable: rest it.
            if (errno == EMFILE || errno == ENFILE) resting_until[service == Service::matchmaking ? 0 : 1] = now + kListenerRest;
            return;
        }
        const int flags = fcntl(fd, F_GETFL, 0);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
            close(fd);
            continue;
        }
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        const net::Address peer = net::Address::from(reinterpret_cast<const sockaddr*>(&address), length);
        if (core.accept(service, fd, peer, now) == 0) {
            close(fd);  // beyond a limit: closed at once
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    }
}

void Server::State::pass() {
    std::vector<pollfd> set;
    std::vector<ServerConnection*> entries;
    std::vector<bool> asked_read;
    const ServerTime before = clock();
    set.push_back({match_listener, static_cast<short>(before < resting_until[0] ? 0 : POLLIN), 0});
    set.push_back({relay_listener, static_cast<short>(before < resting_until[1] ? 0 : POLLIN), 0});
    auto add = [&](ServerConnection& connection, bool read) {
        short events = 0;
        if (read) events |= POLLIN;
        if (!connection.output.empty()) events |= POLLOUT;
        // Until poll says otherwise; output queued later in the pass goes out at once.
        connection.wait_writable = (events & POLLOUT) != 0;
        set.push_back({connection.socket, events, 0});
        entries.push_back(&connection);
        asked_read.push_back(read);
    };
    for (auto& [id, connection] : core.matchmaking()) add(connection, ServerCore::wants_read(connection));
    const std::size_t match_entries = entries.size();  // the matchmaking entries come first
    for (auto& [id, connection] : core.relay()) add(connection, core.wants_read(connection));

    // Input left by a connection's budget is handled in the next pass without waiting.
    const int ready = poll(set.data(), set.size(), core.has_unhandled_input() ? 0 : kPollTimeoutMs);
    const ServerTime now = clock();
    if (ready > 0) {
        // Entries point into the maps; accepting inserts but never moves a map entry.
        if (set[0].revents & POLLIN) accept_on(match_listener, Service::matchmaking, now);
        if (set[1].revents & POLLIN) accept_on(relay_listener, Service::relay, now);
        std::vector<ServerConnection*> readable;
        std::size_t readable_match = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const short events = set[i + 2].revents;
            if (set[i + 2].events & POLLOUT) entries[i]->wait_writable = !(events & (POLLOUT | POLLERR | POLLHUP));
            if ((events & (POLLIN | POLLERR | POLLHUP)) && asked_read[i]) {
                readable.push_back(entries[i]);
                if (i < match_entries) ++readable_match;
            } else if (events & (POLLERR | POLLHUP)) {
                entries[i]->lost = true;
            }
        }
        read_ready(readable, readable_match);
    }
    core.set_heavy_deadline(ServerClock::now() + kBulkTimePerStep);
    core.handle(now);
    for (int fd : core.reap()) close_socket(fd);
    send_all_output();
    for (int fd : core.reap()) close_socket(fd);
    if (!published_once || now - last_publication >= kPublishEvery) {
        publish(now);
        last_publication = now;
        published_once = true;
    }
}

void Server::State::publish(ServerTime now) {
    ServerStatus status = core.status(now, started);
    status.port = port;
    status.relay_port = relay_port;
    std::lock_guard<std::mutex> lock(mutex);
    published = std::move(status);
}

void Server::State::run() {
    print_without_waiting();
    while (!stop.load(std::memory_order_acquire)) {
        pass();
        passes.fetch_add(1, std::memory_order_release);
    }
    for (int fd : core.clear()) close_socket(fd);
    close_socket(match_listener);
    close_socket(relay_listener);
    match_listener = relay_listener = -1;
}

Server::Server() : state_(std::make_unique<State>()) {}

Server::~Server() {
    try {
        stop();
    } catch (...) {
    }
}

bool Server::start(const ServerConfig& config) {
    stop();
    raise_descriptor_limit();
    // A console or peer gone away must end a write with an error, not end the process.
    struct sigaction pipe {};
    if (sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_DFL) {
        pipe.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &pipe, nullptr);
    }
    State& state = *state_;
    const uint16_t relay_port = relay_port_of(config.port);
    std::string error;
    const int match_listener = open_listener(config.port, error);
    int relay_listener = -1;
    if (match_listener >= 0) {
        relay_listener = open_listener(relay_port, error);
        if (relay_listener < 0) close(match_listener);
    }
    if (relay_listener < 0) {
        log_server("cannot start: " + error);
        ServerStatus failed;
        failed.port = config.port;
        failed.relay_port = relay_port;
        failed.error = error;
        std::lock_guard<std::mutex> lock(state.mutex);
        state.published = std::move(failed);
        return false;
    }
    state.port = config.port;
    state.relay_port = relay_port;
    state.match_listener = match_listener;
    state.relay_listener = relay_listener;
    state.clock = config.clock ? config.clock : [] { return ServerClock::now(); };
    state.core.set_log_to_console(config.log_to_console);
    state.core.reset_counters();
    state.started = state.clock();
    state.last_publication = {};
    state.published_once = false;
    state.stop.store(false);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.published = ServerStatus{};
        state.published.running = true;
        state.published.port = config.port;
        state.published.relay_port = relay_port;
    }
    try {
        state.thread = std::thread([&state] { state.run(); });
    } catch (...) {
        close(match_listener);
        close(relay_listener);
        state.match_listener = state.relay_listener = -1;
        std::lock_guard<std::mutex> lock(state.mutex);
        state.published = ServerStatus{};
        throw;
    }
    log_server("listening on TCP " + std::to_string(config.port) + " (matchmaking) and " + std::to_string(relay_port) +
               " (relay)");
    return true;
}

void Server::stop() {
    State& state = *state_;
    if (!state.thread.joinable()) return;
    state.stop.store(true, std::memory_order_release);
    state.thread.join();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.published = ServerStatus{};
    }
    log_server("stopped; everyone was disconnected");
}

bool Server::running() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->published.running;
}

ServerStatus Server::status() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->published;
}

uint64_t Server::passes() const { return state_->passes.load(std::memory_order_acquire); }

}  // namespace halvard::adhoc
