#pragma once
// What discovery does with the datagrams it receives, without sockets: the
// datagram layouts, the table of found hosts and the rule for answering
// queries. The discovery thread and the fuzz target feed it the same way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "kit/adhoc/discovery.h"

namespace halvard::adhoc {

inline constexpr std::size_t kDiscoveryHeaderSize = 6;
inline constexpr std::size_t kAnnouncementSize = 58;
// A query is answered only when it is as long as the answer, so a spoofed query gains
// nothing; the querier pads it with zero bytes.
inline constexpr std::size_t kQuerySize = kAnnouncementSize;
inline constexpr std::size_t kMaxFoundHosts = 64;
inline constexpr std::size_t kAnswersPerSecond = 20;

using AnnouncementBytes = std::array<uint8_t, kAnnouncementSize>;

// The 58 bytes that announce `announcement` on `port` with `instance`.
AnnouncementBytes build_announcement(const Announcement& announcement, uint16_t port, uint32_t instance);
// The query datagram, padded to kQuerySize.
std::array<uint8_t, kQuerySize> build_query();

// A typed address as a query goes to it: "host:port" with exactly one colon and a port of
// 1 to 65535, else the whole text on 27312. An empty host is not asked.
struct QueryTarget {
    std::string host;
    uint16_t port = 27312;
};
QueryTarget parse_query_target(const std::string& text);

struct HostEntry {
    FoundHost host;
    ClientTime last_heard{};
};

// Guarded by the discovery mutex.
struct DiscoveryTable {
    std::map<uint32_t, HostEntry> hosts;
    DiscoveryStatus status;
    // When each source address was last answered (only answered sources enter).
    std::map<uint32_t, ClientTime> answered;
    std::deque<ClientTime> recent_answers;

    // Removes hosts last heard more than 5 s ago.
    void expire(ClientTime now);
    // One received datagram from `source_ipv4` (network order) and `source_port`. True when
    // it is a query that this socket answers now with the pass's announcement.
    bool read_datagram(const uint8_t* data, std::size_t size, uint32_t source_ipv4, uint16_t source_port,
                       bool announcing_socket, bool have_answer, bool announcing, uint32_t own_instance,
                       ClientTime now);
    std::vector<FoundHost> found(ClientTime now, bool announcing, uint32_t own_instance) const;
};

}  // namespace halvard::adhoc
