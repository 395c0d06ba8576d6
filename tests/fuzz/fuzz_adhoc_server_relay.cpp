// deps: halvard_adhoc
// Arbitrary event scripts against both services on in-memory connections,
// with relay messages among the shaped inputs (see adhoc_server_events.h).

#include <cstddef>
#include <cstdint>

#include "adhoc_server_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    adhoc_fuzz::Script(data, size, true).run();
    return 0;
}
