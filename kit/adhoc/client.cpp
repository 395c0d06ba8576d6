/*
 * Runs the ad hoc client's network thread and guards the state it shares with the public calls.
 * Those calls lock the mutex and pass to ClientCore, which queues work and answers from its
 * records. The thread repeats a turn: it runs the core's timed work and flushes output under the
 * lock, polls or looks up the server without it, then locks again to read sockets and dispatch
 * input. Diagnostics travel separately, as a snapshot under a mutex of its own.
 */
#include "kit/adhoc/client.h"

#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/client_core.h"
#include "kit/adhoc/client_log_file.h"

namespace halvard::adhoc {

namespace {

// The longest a turn waits in poll. Nothing wakes the thread early, so bytes queued by a public
// call can wait about this long before they are sent.
constexpr int kPollMilliseconds = 2;
// One nanosecond under 250 ms because the test is "greater than": a gap of exactly 250,000,000 ns
// already counts as due.
constexpr auto kSnapshotInterval = std::chrono::nanoseconds(249'999'999);

// Blocks for as long as the resolver takes, so it must be called without the client mutex. An
// empty host or a failed lookup gives an empty list.
std::vector<net::Address> look_up(const std::string& host, uint16_t port) {
    addrinfo hints{};
    // Both IPv4 and IPv6 addresses are wanted, kept in the order the resolver returns them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    std::vector<net::Address> out;
    const std::string port_text = std::to_string(port);
    if (host.empty() || getaddrinfo(host.c_str(), port_text.c_str(), &hints, &found) != 0) return out;
    for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_addrlen <= 128) {
            out.push_back(net::Address::from(entry->ai_addr, static_cast<uint32_t>(entry->ai_addrlen)));
        }
    }
    freeaddrinfo(found);
    return out;
}

}  // namespace

struct Client::State {
    // Guards core. Where both mutexes are needed this one is taken first and snapshot_mutex
    // second; the opposite order could deadlock.
    mutable std::mutex mutex;
    std::thread thread;
    // Ends the network thread. Client::stop() does not set it: that call stops the core and leaves
    // the thread running for a later start().
    std::atomic<bool> stop{false};
    std::atomic<bool> shut_down{false};
    std::atomic<uint64_t> turns{0};
    // Set before the thread starts and called with mutex held, both by the thread and by the
    // public calls.
    std::function<ClientTime()> clock;
    ClientCore core;
    // Separate from mutex so that reading diagnostics does not wait for a turn or a public call to
    // finish with the core.
    mutable std::mutex snapshot_mutex;
    Diagnostics snapshot;

    ClientTime now() const { return clock(); }
};

Client& Client::get() {
    // Allocated and never deleted, so no static destructor tries to join the thread while the
    // program exits.
    static Client* client = new Client();
    return *client;
}

Client::Client(std::function<ClientTime()> clock) : state_(std::make_unique<State>()) {
    state_->clock = clock ? std::move(clock) : [] { return ClientClock::now(); };
    // Started last, because network_loop uses the clock at once.
    state_->thread = std::thread([this] { network_loop(); });
}

Client::~Client() {
    state_->stop.store(true);
    // The thread uses this object and its state, so it has to end before they go. Destroying a
    // std::thread that is still joinable would also terminate the program.
    if (state_->thread.joinable()) state_->thread.join();
}

void Client::network_loop() {
    print_without_waiting();
    State& s = *state_;
    // Remembers the descriptor that was polled as well as the connection, so that a change made
    // while the mutex was free can be noticed afterwards.
    struct Entry {
        net::Connection* connection;
        int fd;
    };
    std::vector<Entry> entries;
    std::vector<pollfd> fds;
    while (!s.stop.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(s.mutex);
        ClientCore& core = s.core;
        ClientTime now = s.now();
        std::optional<std::string> lookup_text;
        uint64_t lookup_generation = 0;
        if (core.running && !core.identity.server.empty() && core.addresses.empty() && !core.resolving &&
            now >= core.next_attempt) {
            // Marked under the lock so that no second lookup starts while this one is under way.
            // The server text and generation are copied in the same step and so belong together.
            core.resolving = true;
            lookup_text = core.identity.server;
            lookup_generation = core.generation;
        }
        core.matchmaking_tick(now);
        core.pdp_turn(now);
        core.ptp_turn(now);

        entries.clear();
        fds.clear();
        auto add = [&](net::Connection& connection) {
            if (!connection.has_socket()) return;
            net::flush_connection(connection, now);
            // Flushing can close the connection on an error, so the socket is tested again before
            // it is polled.
            if (!connection.has_socket()) return;
            short events = 0;
            // A paused connection is not polled for input; otherwise its unread bytes would make
            // poll return at once, turn after turn.
            if (!connection.read_paused) events |= POLLIN;
            // A pending connect reports its outcome as writable. Once connected, POLLOUT is asked
            // for only with output waiting, since an idle socket is nearly always writable and the
            // loop would spin.
            if (!connection.connected || !connection.output.empty()) events |= POLLOUT;
            entries.push_back(Entry{&connection, connection.fd});
            fds.push_back(pollfd{connection.fd, events, 0});
        };
        add(core.link);
        for (auto& [handle, link] : core.pdp_links) add(link.link);
        for (auto& [handle, link] : core.ptp_links) add(link.link);
        // Released before the lookup or the wait, so public calls do not block behind them.
        lock.unlock();

        if (lookup_text) {
            const ServerTarget target = parse_server_text(*lookup_text);
            {
                std::lock_guard<std::mutex> relay_lock(s.mutex);
                core.relay_port = target.relay_port;
            }
            log_trace("resolving " + log_safe(target.host));
            std::vector<net::Address> found = look_up(target.host, target.port);
            // Locked only after the lookup has returned. This turn skips polling but still counts,
            // so a caller watching turns() sees it finish.
            std::lock_guard<std::mutex> store_lock(s.mutex);
            core.store_lookup(lookup_generation, target.host, std::move(found), s.now());
            s.turns.fetch_add(1, std::memory_order_acq_rel);
            continue;
        }

        int ready = 0;
        if (fds.empty()) {
            // With no sockets there is nothing to poll, and the sleep keeps the loop from running
            // flat out.
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
        } else {
            ready = ::poll(fds.data(), fds.size(), kPollMilliseconds);
        }
        lock.lock();
        now = s.now();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            net::Connection& connection = *entries[i].connection;
            // Public calls may have run since the unlock. If the connection is closed or has
            // another descriptor, the poll result belongs to the old socket and is passed over.
            if (connection.fd < 0 || connection.fd != entries[i].fd) continue;
            // A timeout or a failed poll leaves ready at 0 or -1, and the connection is then
            // handled as having no events.
            const short revents = ready > 0 ? fds[i].revents : 0;
            if (!connection.connected) {
                net::complete_connect(connection, revents, now);
                // A connection completed in this turn goes straight on to read and flush instead
                // of waiting for the next one.
                if (!connection.connected) continue;
            }
            net::read_connection(connection, revents);
            if (connection.has_socket()) net::flush_connection(connection, now);
        }
        if (!core.link.input.empty()) core.dispatch_control(now);
        for (auto& [handle, link] : core.pdp_links) {
            if (!link.link.input.empty()) core.read_pdp_input(handle, link, now);
        }
        for (auto& [handle, link] : core.ptp_links) {
            if (!link.link.input.empty()) core.read_ptp_input(handle, link, now);
        }
        if (now - core.last_snapshot > kSnapshotInterval) {
            // Built under the client mutex, but snapshot_mutex is held only for the move, so
            // readers are kept out very briefly.
            Diagnostics snapshot = core.build_diagnostics(now);
            std::lock_guard<std::mutex> snapshot_lock(s.snapshot_mutex);
            s.snapshot = std::move(snapshot);
        }
        lock.unlock();
        s.turns.fetch_add(1, std::memory_order_acq_rel);
    }
    // The network thread closes the connections itself, after its last turn, so none is closed
    // under a poll in progress.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.core.close_all();
}

void Client::start(const Identity& identity) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->core.start(identity, state_->now());
}

void Client::feed_control(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->core.link.input += bytes;
    // Dispatched on the calling thread before returning, so a test sees the effects without
    // waiting for a turn.
    state_->core.dispatch_control(state_->now());
}

void Client::stop() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->core.stop();
}

void Client::reset_for_test() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    ClientCore& core = state_->core;
    // The scan records are cleared separately because stop() keeps them.
    core.stop();
    core.scan_sent = false;
    core.scan_started.reset();
    core.scan_partial.clear();
    core.scan_results.clear();
    // A fresh snapshot, so counters read next are those of now, not of an earlier test.
    Diagnostics snapshot = core.build_diagnostics(state_->now());
    std::lock_guard<std::mutex> snapshot_lock(state_->snapshot_mutex);
    state_->snapshot = std::move(snapshot);
}

void Client::shutdown() noexcept {
    try {
        // stop() has released the mutex by the time of the join, which matters because the thread
        // needs it to finish its turn and close its connections. A second call finds nothing to
        // join.
        stop();
        state_->stop.store(true, std::memory_order_release);
        if (state_->thread.joinable()) state_->thread.join();
    } catch (...) {
    }
}

void Client::join(const std::string& group) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->core.join(group, state_->now());
}

void Client::leave() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->core.leave();
}

void Client::scan() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->core.scan(state_->now());
}

void Client::disconnect_now() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->core.disconnect_now();
}

void Client::reconnect_now() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->core.reconnect_now();
}

void Client::note_timeout() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->core.note_timeout();
}

int32_t Client::server_state() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.server_state();
}

// Each query locks on its own, so two in a row, such as in_group() and then peers(), may describe
// different moments.
bool Client::in_group() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.in_group_now();
}

std::optional<GroupInfo> Client::group() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.current_group();
}

std::vector<Peer> Client::peers() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.peer_list();
}

std::vector<GroupInfo> Client::scan_results() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.scan_result_list();
}

std::vector<ClientEvent> Client::take_events() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.take_events();
}

Diagnostics Client::diagnostics() const {
    std::lock_guard<std::mutex> lock(state_->snapshot_mutex);
    return state_->snapshot;
}

std::filesystem::path Client::save_log(const std::filesystem::path& folder) const {
    // Both copies are taken before the file is written, so slow storage holds up neither the
    // network thread nor the game.
    const Diagnostics snapshot = diagnostics();
    const std::vector<std::string> lines = recent_lines();
    return write_log_file(folder, snapshot, lines);
}

int32_t Client::pdp_open(uint16_t port, uint64_t buffer_size) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.pdp_open(port, buffer_size);
}

void Client::pdp_close(int32_t handle) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->core.pdp_close(handle);
}

bool Client::pdp_send(int32_t handle, const Mac& mac, uint16_t port, const void* data, uint64_t size) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.pdp_send(handle, mac, port, data, size);
}

std::optional<uint64_t> Client::pdp_peek(int32_t handle) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.pdp_peek(handle);
}

std::optional<Datagram> Client::pdp_receive(int32_t handle) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.pdp_receive(handle);
}

uint64_t Client::pdp_waiting_bytes(int32_t handle) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.pdp_waiting_bytes(handle);
}

int32_t Client::ptp_listen(uint16_t port, uint64_t buffer_size, uint64_t backlog) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.ptp_listen(port, buffer_size, backlog);
}

int32_t Client::ptp_open(uint16_t port, const Mac& peer, uint16_t peer_port, uint64_t buffer_size,
                         uint64_t retry_interval_us, uint32_t retries) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.ptp_open(port, peer, peer_port, buffer_size, retry_interval_us, retries);
}

int32_t Client::ptp_accept(int32_t listener) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The core gets the current time from the client's own clock, so a test clock governs this as
    // well.
    return state_->core.ptp_accept(listener, state_->now());
}

PtpInfo Client::ptp_info(int32_t handle) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.ptp_info(handle);
}

bool Client::ptp_exists(int32_t handle) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.ptp_exists(handle);
}

uint64_t Client::ptp_send(int32_t handle, const void* data, uint64_t size) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.ptp_send(handle, data, size);
}

uint64_t Client::ptp_receive(int32_t handle, void* buffer, uint64_t size) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.ptp_receive(handle, buffer, size);
}

void Client::ptp_close(int32_t handle) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->core.ptp_close(handle);
}

std::vector<int32_t> Client::ptp_handles() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->core.ptp_handles();
}

// Read without the mutex. The acquire load pairs with the release in the thread's increment, so a
// caller that sees a new count also sees what that turn did.
uint64_t Client::turns() const { return state_->turns.load(std::memory_order_acquire); }

}  // namespace halvard::adhoc
