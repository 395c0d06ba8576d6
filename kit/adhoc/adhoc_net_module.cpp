// The small sceNet and sceWlanDrv functions: the player's MAC address, its text form and
// the wireless switch, which reads as on while ad hoc play is on.

#include <cstdio>

#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/adhoc_registrars.h"
#include "kit/adhoc/adhoc_trace.h"
#include "kit/adhoc/net_address.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/settings.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

// The result ether_ntostr gives when either pointer is 0 or its range is not wholly in guest
// memory.
constexpr uint32_t invalid_pointer = 0x80410711;

// The player's MAC into a 6-byte guest buffer; an address of 0 or outside guest memory
// is skipped, as the guest asked for nothing that can be written.
void ether_address(corvane::Runtime& rt, corvane::AllegrexContext& cpu, const char* name) {
    const adhoc::Mac mac = adhoc_mac();
    const uint32_t buffer = cpu.gpr[corvane::reg::a0];
    // All six bytes must lie in guest memory, so a buffer whose tail runs past the end gets
    // nothing rather than part of an address. The call still finishes with 0 either way.
    if (buffer != 0 && rt.memory.contains(buffer, mac.size())) {
        for (uint32_t i = 0; i < mac.size(); ++i)
            rt.memory.store8(buffer + i, mac[i]);
    }
    trace_adhoc_call(cpu, name, 1, 0, adhoc::format_mac(mac));
}

// Turns a 6-byte MAC at a0 into text at a1. Both ranges are checked before the first load, so a
// failing call leaves the guest's buffer untouched.
void ether_ntostr(corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
    log_once("net-ether-ntostr", "[adhoc] sceNetEtherNtostr (UNVERIFIED: no game traced yet)");
    const uint32_t source = cpu.gpr[corvane::reg::a0];
    const uint32_t buffer = cpu.gpr[corvane::reg::a1];
    // Six pairs of hex digits, five colons and the terminator: 12 + 5 + 1 = 18, so snprintf never
    // cuts the text.
    constexpr uint32_t capacity = 18;
    if (source == 0 || buffer == 0 || !rt.memory.contains(source, 6) || !rt.memory.contains(buffer, capacity)) {
        trace_adhoc_call(cpu, "sceNetEtherNtostr", 2, invalid_pointer);
        return;
    }
    char text[capacity];
    // Digits are lower case and zero padded: the bytes 02 0A FF 00 10 9C give "02:0a:ff:00:10:9c".
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", rt.memory.load8(source),
                  rt.memory.load8(source + 1), rt.memory.load8(source + 2), rt.memory.load8(source + 3),
                  rt.memory.load8(source + 4), rt.memory.load8(source + 5));
    write_cstring(rt.memory, buffer, text, capacity);
    trace_adhoc_call(cpu, "sceNetEtherNtostr", 2, 0, text);
}

}  // namespace

void register_net(HleRegistrar& r) {
    // Init, Term and FreeThreadinfo change no state here and just answer 0. The number after the
    // name only sets how many argument words the trace line shows.
    r.add("sceNet", "sceNetInit",
          [](corvane::Runtime&, corvane::AllegrexContext& cpu) { trace_adhoc_call(cpu, "sceNetInit", 5, 0); });
    r.add("sceNet", "sceNetTerm",
          [](corvane::Runtime&, corvane::AllegrexContext& cpu) { trace_adhoc_call(cpu, "sceNetTerm", 0, 0); });
    r.add("sceNet", "sceNetFreeThreadinfo", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        trace_adhoc_call(cpu, "sceNetFreeThreadinfo", 1, 0);
    });
    r.add("sceNet", "sceNetGetLocalEtherAddr", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        ether_address(rt, cpu, "sceNetGetLocalEtherAddr");
    });
    r.try_add("sceNetAdhocDiscover", "sceNetAdhocDiscoverRequestSuspend",
              [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
                  log_once("adhoc-discover-suspend",
                           "[adhoc] sceNetAdhocDiscoverRequestSuspend (UNVERIFIED: no game traced yet)");
                  // Finished directly on the kernel, so this call leaves the one-time log line but
                  // no trace line with arguments.
                  kernel().finish(cpu, 0);
              });
    r.add("sceNet", "sceNetEtherNtostr", ether_ntostr);
    r.add("sceWlanDrv", "sceWlanGetEtherAddr", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        ether_address(rt, cpu, "sceWlanGetEtherAddr");
    });
    r.add("sceWlanDrv", "sceWlanGetSwitchState", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        // The setting is read on each call, so a change to it shows the next time the game asks.
        trace_adhoc_call(cpu, "sceWlanGetSwitchState", 0, settings::current().adhoc ? 1 : 0);
    });
}

}  // namespace halvard
