// The infrastructure network modules answered as a PSP with no network: set-up calls
// succeed and objects get ids, but nothing connects, sends, receives, resolves or
// downloads, and the HTML viewer opens and closes at once. Each function reports its
// first call, since no game has been traced through these paths yet.

#include "kit/adhoc/net_offline.h"

#include <cstdio>
#include <set>
#include <string>

#include "kit/adhoc/console_line.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

constexpr uint32_t apctl_unavailable = 0x80410A04;
constexpr uint32_t resolver_failed = 0x80410408;
constexpr uint32_t http_failed = 0x80431100;
constexpr uint32_t dialog_busy = 0x80110001;
constexpr uint32_t dialog_result_offset = 28;

// BSD error numbers of the PSP network stack.
constexpr uint32_t would_block = 35;
constexpr uint32_t net_unreachable = 51;
constexpr uint32_t not_connected = 57;

// The one state behind all handlers in these modules. The id counters start at 1, so the first ids
// are not 0, and calls that close or delete an object do not give its id back.
struct OfflineState {
    std::set<std::string> noted;
    // Set by failing handlers and left alone by successful ones, as errno is; reading it does not
    // clear it.
    uint32_t inet_errno = 0;
    uint32_t next_socket = 1;
    uint32_t next_apctl_handler = 1;
    uint32_t next_resolver = 1;
    // Templates, connections and requests draw from this one counter, so an id of one kind does
    // not also name another.
    uint32_t next_http = 1;
    // 0 is idle, 1 follows InitStart, 2 and 3 come by stepping, and 4 follows ShutdownStart. It
    // rests at 3 until the game shuts the viewer down.
    uint32_t html_viewer_status = 0;
};

// Created at the first handler call, not at registration. Nothing locks the fields, so handlers
// must not run at the same time on several threads.
OfflineState& state() {
    static OfflineState s;
    return s;
}

uint32_t arg(const corvane::AllegrexContext& cpu, unsigned reg) { return cpu.gpr[reg]; }

// Each path through the handlers below calls this exactly once, as its last step, after any stores
// to guest memory.
void finish(corvane::AllegrexContext& cpu, uint32_t value) { kernel().finish(cpu, value); }

// Stores of these modules are made only where the guest gave an address in guest
// memory: 0 asks for none, and a stale pointer must not end the run.
void store_word(corvane::GuestMemory& memory, uint32_t address, uint32_t value) {
    // All four bytes must lie in guest memory; a word that would cross its end is skipped whole.
    if (address != 0 && memory.contains(address, 4))
        memory.store32(address, value);
}

// The text at address up to its terminator, at most maximum bytes, stopping where guest
// memory ends; empty for an address outside it.
std::string read_text(const corvane::GuestMemory& memory, uint32_t address, uint32_t maximum) {
    std::string text;
    for (uint32_t i = 0; i < maximum && memory.contains(address + i, 1); ++i) {
        const uint8_t byte = memory.load8(address + i);
        if (byte == 0)
            break;
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

// Makes a handler that gives the same result on every call, whatever its arguments, and touches
// neither guest memory nor inet_errno. The handler owns its copy of the name, since it outlives
// the registration.
corvane::HleHandler answering(std::string name, uint32_t value) {
    return [name = std::move(name), value](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        note_offline_call(name);
        finish(cpu, value);
    };
}

// Makes a handler that fails in the BSD way: the result is -1 and the reason waits in inet_errno.
// After sceNetInetConnect the game gets 0xFFFFFFFF, and sceNetInetGetErrno then gives 51.
corvane::HleHandler failing(std::string name, uint32_t error_number) {
    return [name = std::move(name), error_number](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        note_offline_call(name);
        state().inet_errno = error_number;
        finish(cpu, 0xFFFFFFFF);
    };
}

// The old counter value is the id, so the first object of any HTTP kind gets 1 and the next gets
// 2.
corvane::HleHandler new_http_id(std::string name) {
    return [name = std::move(name)](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        note_offline_call(name);
        finish(cpu, state().next_http++);
    };
}

// One step of the HTML viewer's status: 1 to 2, 2 to 3, 4 to 0; 0 and 3 stay.
void step_html_viewer() {
    // One chain of else branches on purpose: separate tests would carry 1 through 2 to 3 in a
    // single step.
    uint32_t& status = state().html_viewer_status;
    if (status == 1)
        status = 2;
    else if (status == 2)
        status = 3;
    else if (status == 4)
        status = 0;
}

// Sockets can be made, bound and configured, but whatever needs a peer fails. Socket ids are not
// looked up, so these answers are the same for an id that was never given out or is already
// closed.
void register_inet(HleRegistrar& r) {
    using corvane::reg::a0, corvane::reg::a1, corvane::reg::a2, corvane::reg::a3, corvane::reg::t0;
    const char* m = "sceNetInet";
    r.add(m, "sceNetInetInit", answering("sceNetInetInit", 0));
    r.add(m, "sceNetInetTerm", answering("sceNetInetTerm", 0));
    r.add(m, "sceNetInetSocket", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        note_offline_call("sceNetInetSocket");
        finish(cpu, state().next_socket++);
    });
    for (const char* name : {"sceNetInetBind", "sceNetInetListen", "sceNetInetClose", "sceNetInetCloseWithRST",
                             "sceNetInetSetsockopt", "sceNetInetShutdown"})
        r.add(m, name, answering(name, 0));
    r.add(m, "sceNetInetConnect", failing("sceNetInetConnect", net_unreachable));
    r.add(m, "sceNetInetSend", failing("sceNetInetSend", not_connected));
    r.add(m, "sceNetInetSendto", failing("sceNetInetSendto", net_unreachable));
    r.add(m, "sceNetInetRecv", failing("sceNetInetRecv", not_connected));
    // For receiving from anyone and for accepting, "would block" tells the game that nothing has
    // come yet, which is ordinary on a quiet network. sceNetInetRecv says "not connected" instead,
    // since no connect here succeeds.
    r.add(m, "sceNetInetRecvfrom", failing("sceNetInetRecvfrom", would_block));
    r.add(m, "sceNetInetAccept", failing("sceNetInetAccept", would_block));
    r.add(m, "sceNetInetGetpeername", failing("sceNetInetGetpeername", not_connected));
    r.add(m, "sceNetInetGetsockopt", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        note_offline_call("sceNetInetGetsockopt");
        // Whatever option is asked for, the value reads as a four-byte 0; a game that checks a
        // socket for a pending error this way finds none.
        store_word(rt.memory, arg(cpu, a3), 0);
        store_word(rt.memory, arg(cpu, t0), 4);
        finish(cpu, 0);
    });
    r.add(m, "sceNetInetGetsockname", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        note_offline_call("sceNetInetGetsockname");
        const uint32_t address = arg(cpu, a1);
        // An unbound IPv4 socket address: length 16, AF_INET, port 0, 0.0.0.0.
        if (address != 0 && rt.memory.contains(address, 16)) {
            rt.memory.store8(address, 16);
            rt.memory.store8(address + 1, 2);
            for (uint32_t i = 2; i < 16; ++i)
                rt.memory.store8(address + i, 0);
        }
        store_word(rt.memory, arg(cpu, a2), 16);
        finish(cpu, 0);
    });
    // A result of 0 reads as a select that ended with no socket ready.
    r.add(m, "sceNetInetSelect", answering("sceNetInetSelect", 0));
    r.add(m, "sceNetInetGetErrno", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        finish(cpu, state().inet_errno);
    });
    r.add(m, "sceNetInetGetPspError", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        note_offline_call("sceNetInetGetPspError");
        const uint32_t error = state().inet_errno;
        // Puts the error number into the low bits of a PSP error code: 51 is 0x33 and gives
        // 0x80410033. No error must stay 0, or it would come out as the failure code 0x80410000.
        finish(cpu, error == 0 ? 0 : (error | 0x80410000));
    });
    r.add(m, "sceNetInetGetTcpcbstat", answering("sceNetInetGetTcpcbstat", 0));
    r.add(m, "sceNetInetInetAddr", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        note_offline_call("sceNetInetInetAddr");
        // An address outside guest memory reads as empty text, which parse_inet_address turns into
        // 0xFFFFFFFF.
        finish(cpu, parse_inet_address(read_text(rt.memory, arg(cpu, a0), 64)));
    });
    r.add(m, "sceNetInetInetNtop", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        note_offline_call("sceNetInetInetNtop");
        const uint32_t source = arg(cpu, a1);
        const uint32_t destination = arg(cpu, a2);
        const uint32_t capacity = arg(cpu, a3);
        // 2 is AF_INET, the same family number that sceNetInetGetsockname stores. A result of 0 is
        // the null pointer by which inet_ntop reports failure.
        if (arg(cpu, a0) != 2 || !rt.memory.contains(source, 4)) {
            finish(cpu, 0);
            return;
        }
        const uint32_t word = rt.memory.load32(source);
        char text[20];
        // The address lies in memory in network order and the PSP is little-endian, so the first
        // octet is the lowest byte of the word: 0x0501A8C0 prints as 192.168.1.5.
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF,
                      word >> 24);
        const uint32_t length = static_cast<uint32_t>(std::string_view(text).size());
        if (length >= capacity || destination == 0 || !rt.memory.contains(destination, length + 1)) {
            finish(cpu, 0);
            return;
        }
        // Runs up to and including length, which copies the terminator.
        for (uint32_t i = 0; i <= length; ++i)
            rt.memory.store8(destination + i, static_cast<uint8_t>(text[i]));
        finish(cpu, destination);
    });
}

// Initialising and adding handlers work, while connecting and resolving fail at once. The handlers
// that a game adds only get an id: they are not stored, so none of them is called with an event.
void register_apctl_and_resolver(HleRegistrar& r) {
    using corvane::reg::a0;
    const char* m = "sceNetApctl";
    for (const char* name : {"sceNetApctlInit", "sceNetApctlTerm", "sceNetApctlDelHandler", "sceNetApctlDisconnect"})
        r.add(m, name, answering(name, 0));
    r.add(m, "sceNetApctlAddHandler", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        note_offline_call("sceNetApctlAddHandler");
        finish(cpu, state().next_apctl_handler++);
    });
    r.add(m, "sceNetApctlGetInfo", answering("sceNetApctlGetInfo", apctl_unavailable));
    r.try_add(m, "sceNetApctlConnect", answering("sceNetApctlConnect", apctl_unavailable));
    r.try_add(m, "sceNetApctlGetState", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        note_offline_call("sceNetApctlGetState");
        store_word(rt.memory, arg(cpu, a0), 0);  // disconnected
        finish(cpu, 0);
    });

    const char* resolver = "sceNetResolver";
    for (const char* name : {"sceNetResolverInit", "sceNetResolverTerm", "sceNetResolverDelete"})
        r.add(resolver, name, answering(name, 0));
    r.add(resolver, "sceNetResolverCreate", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        note_offline_call("sceNetResolverCreate");
        const uint32_t address = arg(cpu, a0);
        // store_word would not do here: its argument would advance next_resolver even when nothing
        // is stored. This way an id is used up only when the game receives it.
        if (address != 0 && rt.memory.contains(address, 4))
            rt.memory.store32(address, state().next_resolver++);
        finish(cpu, 0);
    });
    r.add(resolver, "sceNetResolverStartNtoA", answering("sceNetResolverStartNtoA", resolver_failed));
}

// Setup and settings succeed and objects get ids, so a game gets as far as sending its request and
// meets the failure there, where it has to handle one anyway.
void register_http_and_ssl(HleRegistrar& r) {
    using corvane::reg::a1, corvane::reg::a2;
    const char* m = "sceHttp";
    for (const char* name :
         {"sceHttpInit", "sceHttpEnd", "sceHttpsInit", "sceHttpsEnd", "sceHttpsLoadDefaultCert",
          "sceHttpSetMallocFunction", "sceHttpSaveSystemCookie", "sceHttpLoadSystemCookie", "sceHttpSetRecvTimeOut",
          "sceHttpSetSendTimeOut", "sceHttpSetConnectTimeOut", "sceHttpDisableCookie", "sceHttpDisableCache",
          "sceHttpDisableAuth", "sceHttpAddExtraHeader", "sceHttpSetRedirectCallback", "sceHttpAbortRequest",
          "sceHttpDeleteTemplate", "sceHttpDeleteConnection", "sceHttpDeleteRequest"})
        r.add(m, name, answering(name, 0));
    for (const char* name : {"sceHttpCreateTemplate", "sceHttpCreateConnectionWithURL", "sceHttpCreateRequestWithURL"})
        r.add(m, name, new_http_id(name));
    // These fail with the same code that sceHttpGetNetworkPspError stores, so a game that asks for
    // the reason gets a matching answer.
    for (const char* name : {"sceHttpSendRequest", "sceHttpReadData", "sceHttpGetStatusCode",
                             "sceHttpGetContentLength", "sceHttpGetAllHeader"})
        r.add(m, name, answering(name, http_failed));
    r.add(m, "sceHttpGetNetworkPspError", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        note_offline_call("sceHttpGetNetworkPspError");
        // The error goes to the address in a1; the result 0 only says that the query itself
        // worked.
        store_word(rt.memory, arg(cpu, a1), http_failed);
        finish(cpu, 0);
    });
    r.add(m, "sceHttpsGetSslError", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        note_offline_call("sceHttpsGetSslError");
        // Both words are cleared, so the failed request is put down to the network and not to SSL.
        store_word(rt.memory, arg(cpu, a1), 0);
        store_word(rt.memory, arg(cpu, a2), 0);
        finish(cpu, 0);
    });

    r.add("sceSsl", "sceSslInit", answering("sceSslInit", 0));
    r.add("sceSsl", "sceSslEnd", answering("sceSslEnd", 0));
}

void register_utility(HleRegistrar& r) {
    using corvane::reg::a0;
    const char* m = "sceUtility";
    r.add(m, "sceUtilityLoadNetModule", answering("sceUtilityLoadNetModule", 0));
    r.add(m, "sceUtilityUnloadNetModule", answering("sceUtilityUnloadNetModule", 0));
    r.add(m, "sceUtilityHtmlViewerInitStart", [](corvane::Runtime& rt, corvane::AllegrexContext& cpu) {
        note_offline_call("sceUtilityHtmlViewerInitStart");
        // A viewer that is shutting down still counts as busy: after ShutdownStart, one Update or
        // GetStatus has to bring the status from 4 to 0 before a new start is accepted.
        if (state().html_viewer_status != 0) {
            finish(cpu, dialog_busy);
            return;
        }
        const uint32_t record = arg(cpu, a0);
        // Tested before the offset is added, because 0 + 28 would pass the zero test in store_word
        // and write to guest address 28.
        if (record != 0)
            store_word(rt.memory, record + dialog_result_offset, 0);
        state().html_viewer_status = 1;
        finish(cpu, 0);
    });
    r.add(m, "sceUtilityHtmlViewerUpdate", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        step_html_viewer();
        finish(cpu, 0);
    });
    // Reports the status first and steps it afterwards, so that each state can be seen. Polled
    // alone after InitStart it gives 1, 2, 3, 3 and so on, and after ShutdownStart 4, then 0.
    // Update steps too, so a game that calls both may miss a value: 1, then Update, then 3.
    r.add(m, "sceUtilityHtmlViewerGetStatus", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        const uint32_t status = state().html_viewer_status;
        step_html_viewer();
        finish(cpu, status);
    });
    r.add(m, "sceUtilityHtmlViewerShutdownStart", [](corvane::Runtime&, corvane::AllegrexContext& cpu) {
        // Works from any active status, even before 3 is reached. An idle viewer stays at 0, since
        // 4 would make the next InitStart report busy.
        if (state().html_viewer_status != 0)
            state().html_viewer_status = 4;
        finish(cpu, 0);
    });
}

}  // namespace

// insert reports whether the name is new, so each name is printed once and its later calls cost
// only the lookup. Handlers that games call every frame therefore do not flood the console.
void note_offline_call(const std::string& name) {
    if (!state().noted.insert(name).second)
        return;
    adhoc::print_console_line("[net] " + name + " (UNVERIFIED: no game traced yet; answered as a PSP with no network)");
}

uint32_t parse_inet_address(const std::string& text) {
    unsigned parts[4];
    char trailing = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &trailing) != 4)
        return 0xFFFFFFFF;
    for (unsigned part : parts) {
        if (part > 255)
            return 0xFFFFFFFF;
    }
    return parts[0] | (parts[1] << 8) | (parts[2] << 16) | (parts[3] << 24);
}

void register_net_offline(HleRegistrar& registrar) {
    register_inet(registrar);
    register_apctl_and_resolver(registrar);
    register_http_and_ssl(registrar);
    register_utility(registrar);
}

// Registered handlers stay valid, because they look the state up on each call and hold no
// reference to it. Afterwards ids start at 1 again and every name is reported anew.
void reset_net_offline_for_tests() { state() = OfflineState{}; }

}  // namespace halvard
