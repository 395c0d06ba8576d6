/*
 * Encodes and decodes the two discovery datagrams, announcements (kind 1) and queries (kind 2),
 * and keeps the table of hosts heard. read_datagram either files an announcement under its
 * instance number or decides whether a query gets an answer now; nothing here sends, so a true
 * result leaves that to the caller. found copies the table out with ages, and expire drops what
 * has gone silent. Ages and limits are plain differences of the ClientTime values passed in, so
 * they must all come from one clock.
 */
#include "kit/adhoc/discovery_table.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

#include "kit/adhoc/adhoc_log.h"
#include "kit/adhoc/wire.h"

namespace halvard::adhoc {
namespace {

constexpr auto kHostLifetime = std::chrono::seconds(5);
constexpr auto kAddressHold = std::chrono::seconds(3);
constexpr auto kAnswerSpacing = std::chrono::seconds(1);
constexpr uint8_t kMagic[4] = {'Q', 'J', 'A', 'H'};

// Stops at the first zero byte or at the field's end, so a field filled to its last byte needs no
// terminator and is not read past.
std::string text_field(const uint8_t* bytes, std::size_t width) {
    std::size_t length = 0;
    while (length < width && bytes[length] != 0) ++length;
    return std::string(reinterpret_cast<const char*>(bytes), length);
}

// Low byte first: 27312 is 0x6AB0 and goes out as B0 6A.
void put_u16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

void put_header(uint8_t* at, uint8_t kind) {
    std::memcpy(at, kMagic, 4);
    at[4] = 1;
    at[5] = kind;
}

}  // namespace

std::string FoundHost::join_address() const {
    if (port == 0 || port == 27312) return address;
    return address + ":" + std::to_string(port);
}

AnnouncementBytes build_announcement(const Announcement& announcement, uint16_t port, uint32_t instance) {
    AnnouncementBytes out{};
    put_header(out.data(), 1);
    put_u16(out.data() + 6, port);
    // The relay port is the one after the announced port, 27312 giving 27313. For 65535 the sum
    // would wrap to 0, so 27313 stands in.
    put_u16(out.data() + 8, port == 65535 ? static_cast<uint16_t>(27313) : static_cast<uint16_t>(port + 1));
    out[10] = static_cast<uint8_t>(std::min<uint32_t>(announcement.players, 255));
    out[11] = 0;
    out[12] = static_cast<uint8_t>(instance);
    out[13] = static_cast<uint8_t>(instance >> 8);
    out[14] = static_cast<uint8_t>(instance >> 16);
    out[15] = static_cast<uint8_t>(instance >> 24);
    // The field is 10 bytes wide; copying at most 9 into the zero-filled array keeps a terminating
    // zero.
    std::memcpy(out.data() + 16, announcement.product.data(), std::min<std::size_t>(announcement.product.size(), 9));
    // At most 31 of the field's 32 bytes, again for the terminator. The loop looks at the first
    // byte left out: if a two-byte character sits at bytes 30 and 31 of a longer name, byte 31 is
    // a continuation byte and the cut moves back to 30.
    std::size_t cut = std::min<std::size_t>(announcement.name.size(), 31);
    // Never split a UTF-8 character.
    while (cut > 0 && cut < announcement.name.size() &&
           (static_cast<uint8_t>(announcement.name[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    std::memcpy(out.data() + 26, announcement.name.data(), cut);
    return out;
}

std::array<uint8_t, kQuerySize> build_query() {
    std::array<uint8_t, kQuerySize> out{};
    put_header(out.data(), 2);
    return out;
}

QueryTarget parse_query_target(const std::string& text) {
    QueryTarget target;
    target.host = text;
    // Text with several colons, such as "fe80::1", is taken as a bare host and keeps the default
    // port.
    if (std::count(text.begin(), text.end(), ':') != 1) return target;
    const std::size_t colon = text.find(':');
    target.host = text.substr(0, colon);
    uint64_t value = 0;
    bool digits = false;
    // Reading stops once value passes 65535, so a long run of digits cannot overflow:
    // "99999999999" stops at 99999 and fails the range check below.
    for (std::size_t i = colon + 1; i < text.size() && text[i] >= '0' && text[i] <= '9' && value <= 65535; ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        digits = true;
    }
    if (digits && value >= 1 && value <= 65535) target.port = static_cast<uint16_t>(value);
    return target;
}

void DiscoveryTable::expire(ClientTime now) {
    for (auto it = hosts.begin(); it != hosts.end();) {
        if (now - it->second.last_heard > kHostLifetime) {
            it = hosts.erase(it);
        } else {
            ++it;
        }
    }
    // An entry this old no longer holds back an answer in read_datagram, so erasing it only keeps
    // the map small.
    for (auto it = answered.begin(); it != answered.end();) {
        if (now - it->second >= kAnswerSpacing) {
            it = answered.erase(it);
        } else {
            ++it;
        }
    }
    while (!recent_answers.empty() && now - recent_answers.front() >= kAnswerSpacing) recent_answers.pop_front();
}

bool DiscoveryTable::read_datagram(const uint8_t* data, std::size_t size, uint32_t source_ipv4, uint16_t source_port,
                                   bool announcing_socket, bool have_answer, bool announcing, uint32_t own_instance,
                                   ClientTime now) {
    // The size test must come first, since the magic and version are read from the header it
    // guarantees.
    if (size < kDiscoveryHeaderSize || std::memcmp(data, kMagic, 4) != 0 || data[4] != 1) return false;
    if (data[5] == 2) {
        if (!announcing_socket || !have_answer) return false;
        if (size < kQuerySize || source_port == 0) return false;
        while (!recent_answers.empty() && now - recent_answers.front() >= kAnswerSpacing) recent_answers.pop_front();
        // This limit counts answers to all sources together, at most 20 within one second; the
        // next test holds each source to one.
        if (recent_answers.size() >= kAnswersPerSecond) return false;
        auto last = answered.find(source_ipv4);
        if (last != answered.end() && now - last->second < kAnswerSpacing) return false;
        // Only a granted answer is stamped. Queries from one source at 0 s, 0.5 s and 1 s get an
        // answer, none and an answer, because the refused one does not restart the wait.
        answered[source_ipv4] = now;
        recent_answers.push_back(now);
        ++status.queries_answered;
        return true;
    }
    if (data[5] != 1 || size < kAnnouncementSize) return false;
    FoundHost heard;
    heard.port = wire::read_u16(data + 6);
    heard.relay_port = wire::read_u16(data + 8);
    heard.players = data[10];
    heard.instance = wire::read_u32(data + 12);
    heard.product = text_field(data + 16, 10);
    heard.name = text_field(data + 26, 32);
    ++status.announcements_heard;
    // The host's own announcement can come back to it; it counts as heard but is not filed.
    if (announcing && heard.instance == own_instance) return false;
    auto found = hosts.find(heard.instance);
    const bool fresh = found == hosts.end();
    // A full table turns away new instances but still refreshes those it holds.
    if (fresh && hosts.size() >= kMaxFoundHosts) return false;
    char text[INET_ADDRSTRLEN] = {};
    in_addr source{};
    source.s_addr = source_ipv4;
    inet_ntop(AF_INET, &source, text, sizeof text);
    if (fresh) found = hosts.emplace(heard.instance, HostEntry{}).first;
    HostEntry& entry = found->second;
    // A host reachable by two networks is heard from two addresses. The first one is kept while
    // announcements of the instance come at most 3 s apart, so the shown address does not flip
    // between them; after a longer gap the next source replaces it.
    if (fresh || now - entry.last_heard > kAddressHold) heard.address = text;
    else heard.address = entry.host.address;
    entry.host = std::move(heard);
    entry.last_heard = now;
    if (fresh) {
        Client::log("[adhoc-discovery] heard host \"" + log_safe(entry.host.name) + "\" at " + entry.host.address,
                    false);
    }
    return false;
}

std::vector<FoundHost> DiscoveryTable::found(ClientTime now, bool announcing, uint32_t own_instance) const {
    std::vector<FoundHost> out;
    for (const auto& [instance, entry] : hosts) {
        // The own instance may have been filed while announcing was false, so it is filtered here
        // too.
        if (announcing && instance == own_instance) continue;
        FoundHost host = entry.host;
        host.age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - entry.last_heard).count();
        out.push_back(std::move(host));
    }
    // Hosts with equal names keep the map's order by instance, so the list does not shuffle
    // between calls.
    std::stable_sort(out.begin(), out.end(), [](const FoundHost& a, const FoundHost& b) { return a.name < b.name; });
    return out;
}

}  // namespace halvard::adhoc
