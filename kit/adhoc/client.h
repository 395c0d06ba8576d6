#pragma once
// The ad hoc client: the program's one link to an ad hoc server, the relay
// sockets behind the game's datagram and stream sockets, the events it queues
// for the game and its diagnostics. One network thread does all the network
// work; every public operation takes the client mutex, changes records or
// queues bytes, and returns without waiting for the network.
//
// The class also carries the ad hoc log (log, tracing, set_tracing,
// recent_lines), which every ad hoc component writes through.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/adhoc/client_types.h"

namespace halvard::adhoc {

class Client {
public:
    // The process-wide client, made with its thread on first call and never destroyed.
    static Client& get();
    // A client of its own on `clock` (empty: the steady clock); tests make these.
    explicit Client(std::function<ClientTime()> clock = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void start(const Identity& identity);
    void stop();
    // stop(), then ends the network thread for good; never throws.
    void shutdown() noexcept;
    // For tests that share the process-wide client: stop(), forget the scans a stop keeps and
    // publish the diagnostics as they are, so neither an earlier test's groups nor a stale
    // snapshot of its counters reach the next test.
    void reset_for_test();
    void join(const std::string& group);
    void leave();
    void scan();
    void disconnect_now();
    void reconnect_now();
    void note_timeout();
    // 0 off, 1 connecting, 2 online.
    int32_t server_state() const;
    bool in_group() const;
    std::optional<GroupInfo> group() const;
    std::vector<Peer> peers() const;
    std::vector<GroupInfo> scan_results() const;
    std::vector<ClientEvent> take_events();
    // A copy of the snapshot the network thread refreshes every 250 ms.
    Diagnostics diagnostics() const;
    // Writes the ad hoc log file into `folder`; its path, or an empty path when it cannot be written.
    std::filesystem::path save_log(const std::filesystem::path& folder) const;

    int32_t pdp_open(uint16_t port, uint64_t buffer_size);
    void pdp_close(int32_t handle);
    bool pdp_send(int32_t handle, const Mac& mac, uint16_t port, const void* data, uint64_t size);
    std::optional<uint64_t> pdp_peek(int32_t handle) const;
    std::optional<Datagram> pdp_receive(int32_t handle);
    uint64_t pdp_waiting_bytes(int32_t handle) const;
    int32_t ptp_listen(uint16_t port, uint64_t buffer_size, uint64_t backlog);
    int32_t ptp_open(uint16_t port, const Mac& peer, uint16_t peer_port, uint64_t buffer_size,
                     uint64_t retry_interval_us, uint32_t retries);
    int32_t ptp_accept(int32_t listener);
    PtpInfo ptp_info(int32_t handle) const;
    bool ptp_exists(int32_t handle) const;
    uint64_t ptp_send(int32_t handle, const void* data, uint64_t size);
    uint64_t ptp_receive(int32_t handle, void* buffer, uint64_t size);
    void ptp_close(int32_t handle);
    std::vector<int32_t> ptp_handles() const;

    // Hands bytes to the client as if its server link had read them, with no socket in
    // between: for tests and fuzz targets that play the server.
    void feed_control(const std::string& bytes);

    // Turns the network thread has finished; tests wait on it after moving their clock.
    uint64_t turns() const;

    // The ad hoc log. Writes one line: printed to standard error when `always` is set or
    // tracing is on, kept in the ring either way.
    static void log(const std::string& text, bool always);
    // The tracing switch, read from SKELDA_TRACE_ADHOC at first use: on when the
    // variable is set, not empty and not exactly "0".
    static bool tracing();
    // Sets the switch and logs, always printed, "[adhoc] tracing on" or "off".
    static void set_tracing(bool on);
    // The ring's lines, oldest first ("HH:MM:SS.mmm text").
    static std::vector<std::string> recent_lines();

private:
    struct State;
    void network_loop();
    std::unique_ptr<State> state_;
};

}  // namespace halvard::adhoc
