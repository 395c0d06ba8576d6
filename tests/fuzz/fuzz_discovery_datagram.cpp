// deps: halvard_adhoc
// Discovery datagrams from sources the input chooses: the host table stays
// within its cap, and only full-size queries are answered, within the rate.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>

#include "kit/adhoc/discovery_table.h"

using namespace halvard::adhoc;

// Sends a DiscoveryTable datagrams on a clock the input moves, and keeps its own log of answers to
// hold the table to its limits. Eight header bytes give flags, source, port, delay and length, and
// the payload follows. An answer is checked against two rules: the total within a second and the
// gap for its source.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DiscoveryTable table;
    ClientTime now = ClientTime{} + std::chrono::hours(1);
    std::deque<ClientTime> answers;
    std::map<uint32_t, ClientTime> last_answer;
    std::size_t at = 0;
    while (at + 8 <= size) {
        const uint8_t flags = data[at];
        const uint32_t source = uint32_t{data[at + 1]} | uint32_t{data[at + 2]} << 8;
        const uint16_t port = static_cast<uint16_t>(data[at + 3] | data[at + 4] << 8);
        now += std::chrono::milliseconds(data[at + 5] * 8);
        const std::size_t length = std::min<std::size_t>(data[at + 6] + (data[at + 7] & 1) * 256u, size - at - 8);
        at += 8;
        const bool answer = table.read_datagram(data + at, length, source, port, (flags & 1) != 0, (flags & 2) != 0,
                                                (flags & 4) != 0, 7, now);
        at += length;
        if (flags & 8) table.expire(now);
        if (table.hosts.size() > kMaxFoundHosts) std::abort();
        if (answer) {
            if (length < kAnnouncementSize || port == 0) std::abort();
            while (!answers.empty() && now - answers.front() >= std::chrono::seconds(1)) answers.pop_front();
            // The new answer is not in the queue yet, so a full queue already makes it one too
            // many.
            if (answers.size() >= kAnswersPerSecond) std::abort();
            auto last = last_answer.find(source);
            // The clock moves in steps of 8 ms: a second answer after 992 ms aborts, one after
            // 1000 ms is allowed.
            if (last != last_answer.end() && now - last->second < std::chrono::seconds(1)) std::abort();
            answers.push_back(now);
            last_answer[source] = now;
        }
    }
    table.found(now, true, 7);
    return 0;
}
