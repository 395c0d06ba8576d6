// deps: halvard_adhoc
// Arbitrary event scripts against the matchmaking service on in-memory
// connections (see adhoc_server_events.h for the events and the checks).

#include <cstddef>
#include <cstdint>

#include "adhoc_server_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    adhoc_fuzz::Script(data, size, false).run();
    return 0;
}
