// sceNetAdhocDiscover: the game's own discovery of other consoles is answered by a flag
// alone; no such discovery takes place (finding hosts on the local network is separate).

#include "kit/adhoc/adhoc_registrars.h"
#include "kit/adhoc/adhoc_trace.h"
#include "kit/hle/hle_registrar.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

bool& discover_running() {
    static bool running = false;
    return running;
}

}  // namespace

void register_discover(HleRegistrar& r) {
    const char* m = "sceNetAdhocDiscover";
    r.add(m, "sceNetAdhocDiscoverInitStart", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        discover_running() = true;
        trace_adhoc_call(cpu, "sceNetAdhocDiscoverInitStart", 1, 0);
    });
    r.add(m, "sceNetAdhocDiscoverUpdate", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        trace_adhoc_call(cpu, "sceNetAdhocDiscoverUpdate", 0, 0);
    });
    r.add(m, "sceNetAdhocDiscoverGetStatus", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        trace_adhoc_call(cpu, "sceNetAdhocDiscoverGetStatus", 0, discover_running() ? 2 : 0);
    });
    r.add(m, "sceNetAdhocDiscoverStop", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        discover_running() = false;
        trace_adhoc_call(cpu, "sceNetAdhocDiscoverStop", 0, 0);
    });
    r.add(m, "sceNetAdhocDiscoverTerm", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        discover_running() = false;
        trace_adhoc_call(cpu, "sceNetAdhocDiscoverTerm", 0, 0);
    });
}

}  // namespace halvard
