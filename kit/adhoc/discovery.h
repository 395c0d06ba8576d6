#pragma once
// Local-network discovery: a host announces its session once a second by UDP
// broadcast and multicast, listeners collect what they hear into a table of
// found hosts, and typed addresses are asked directly with a query. One thread
// does the network work; callers set flags and take copies under the mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/adhoc/client_types.h"

namespace halvard::adhoc {

inline constexpr uint16_t kDiscoveryPort = 27314;
inline constexpr const char* kDiscoveryGroup = "239.255.27.14";

struct Announcement {
    std::string name;
    std::string product;
    uint16_t port = 0;
    uint16_t relay_port = 0;
    uint32_t players = 0;
    uint32_t instance = 0;
};

struct FoundHost {
    std::string name;
    std::string product;
    uint16_t port = 0;
    uint16_t relay_port = 0;
    uint32_t players = 0;
    uint32_t instance = 0;
    std::string address;
    int64_t age_ms = 0;
    // The address alone for the default port (or 0), else address:port.
    std::string join_address() const;
};

struct DiscoveryStatus {
    bool announcing = false;
    std::string announce_note;
    uint64_t announcements_sent = 0;
    uint64_t queries_answered = 0;
    bool listening = false;
    std::string listen_note;
    uint64_t announcements_heard = 0;
    uint64_t hosts_heard = 0;
};

class Discovery {
public:
    using Producer = std::function<Announcement()>;

    // The process-wide instance, made with its thread on first call and never destroyed.
    static Discovery& get();
    // An instance of its own on `clock` (empty: the steady clock); tests make these.
    explicit Discovery(std::function<ClientTime()> clock = {});
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    void start_announcing(uint16_t port, Producer producer);
    void stop_announcing();
    void start_listening();
    // Listens, and asks each of the texts directly for the next 10 s.
    void query(const std::vector<std::string>& addresses);
    std::vector<FoundHost> hosts() const;
    DiscoveryStatus status() const;
    // Ends announcing and listening and the thread; never throws, and a second call does nothing.
    void shutdown() noexcept;
    // The instance id the announcements carry.
    uint32_t instance() const;
    // Passes the thread has finished; tests wait on it after moving their clock.
    uint64_t passes() const;

private:
    struct State;
    void run();
    // Stops the thread, waking it from its wait, and joins it.
    void stop_thread();
    std::unique_ptr<State> state_;
};

}  // namespace halvard::adhoc
