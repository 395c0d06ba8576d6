// deps: halvard_adhoc
// Server messages in arbitrary splits against a client with no socket: the
// tables stay within their caps and nothing crashes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kit/adhoc/client_core.h"

using namespace halvard::adhoc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    ClientCore core;
    ClientTime now = ClientTime{} + std::chrono::hours(1);
    core.start(Identity{"127.0.0.1", "me", Mac{2, 0, 0, 0, 0, 1}, "ULUS10000"}, now);
    const uint8_t flags = data[0];
    core.logged_in = (flags & 1) != 0;
    if (flags & 2) core.join("ABC", now);
    if (flags & 4) core.scan(now);
    std::size_t at = 1;
    while (at < size) {
        // A length byte, then that many bytes of the stream.
        const std::size_t chunk = std::min<std::size_t>(data[at] + 1u, size - at - 1);
        ++at;
        core.link.input.append(reinterpret_cast<const char*>(data + at), chunk);
        at += chunk;
        now += std::chrono::milliseconds(flags >> 3);
        core.dispatch_control(now);
        if (core.peers.size() > kMaxPeers || core.scan_partial.size() > kMaxScanResults ||
            core.scan_results.size() > kMaxScanResults || core.link.input.size() > 256 + 193) {
            std::abort();
        }
        if (core.joined && !core.in_group) std::abort();
    }
    return 0;
}
