// deps: halvard_adhoc halvard_hle halvard_kernel
// The ad hoc and offline network HLE under fuzzed calls: the input's first 256 bytes lie in
// guest memory, the rest decodes into calls of every bound function with argument words
// (each one raw or a pointer into those bytes), and into server messages fed to the
// client with no socket (peers, scan results, group confirmations, in any number). No
// call blocks: the no-wait flag of every call that can is set. Nothing may crash, no
// runtime error may escape, and every answer must be one the modules give.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/adhoc_module.h"
#include "kit/adhoc/client.h"
#include "kit/adhoc/net_offline.h"
#include "kit/adhoc/wire.h"
#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "runtime/error.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"

#include "fuzz_scratch.h"

namespace {

namespace fs = std::filesystem;
namespace wire = halvard::adhoc::wire;

constexpr uint32_t area = 0x08A00000;  // where the input's first bytes lie in guest memory
constexpr size_t area_size = 256;
constexpr size_t record_size = 2 + 8 * 4;

struct Function {
    std::string name;
    corvane::HleHandler handler;
    int no_wait_argument = -1;  // the flag that keeps the call from waiting
};

struct World {
    fs::path root;
    std::unique_ptr<corvane::Runtime> runtime;
    std::unique_ptr<halvard::HleRegistrar> registrar;
    std::vector<Function> functions;
    std::string product_code;
};

World& world() {
    static World* w = [] {
        auto* made = new World;
        made->root = fuzz::scratch_folder("adhoc_hle");
        // A forced MAC is never written to the settings; no server means no network.
        ::setenv("SKELDA_DATA_DIR", made->root.c_str(), 1);
        ::setenv("SKELDA_ADHOC_MAC", "12:34:56:78:9a:bc", 1);
        for (const char* name : {"SKELDA_ADHOC", "SKELDA_ADHOC_SERVER", "SKELDA_TRACE_ADHOC"})
            ::unsetenv(name);
        halvard::reset_kernel_for_tests();
        made->runtime = std::make_unique<corvane::Runtime>(0x2000000);
        corvane::add_builtin_nid_table(made->runtime->nids());
        made->registrar = std::make_unique<halvard::HleRegistrar>(*made->runtime);
        halvard::register_adhoc(*made->registrar);
        halvard::register_net_offline(*made->registrar);
        const std::map<std::string, int> no_wait = {{"sceNetAdhocPdpRecv", 6},  {"sceNetAdhocPtpConnect", 2},
                                                    {"sceNetAdhocPtpAccept", 4}, {"sceNetAdhocPtpSend", 4},
                                                    {"sceNetAdhocPtpRecv", 4},   {"sceNetAdhocPtpFlush", 2}};
        for (const corvane::NidEntry& entry : made->runtime->nids().all()) {
            if (const corvane::HleHandler* handler = made->runtime->find_hle(entry.module, entry.nid)) {
                const auto flag = no_wait.find(entry.name);
                made->functions.push_back({entry.name, *handler, flag == no_wait.end() ? -1 : flag->second});
            }
        }
        made->product_code = halvard::adhoc_state().product_code;
        return made;
    }();
    return *w;
}

uint32_t word_at(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

halvard::adhoc::Mac mac_of(uint32_t low, uint32_t high) {
    return {static_cast<uint8_t>(low), static_cast<uint8_t>(low >> 8), static_cast<uint8_t>(low >> 16),
            static_cast<uint8_t>(low >> 24), static_cast<uint8_t>(high), static_cast<uint8_t>(high >> 8)};
}

// A name of exactly 128 bytes from the area, with no zero unless the input has one.
std::string raw_name(const corvane::GuestMemory& memory, uint32_t offset) {
    std::string name(wire::kNameWidth, 'n');
    for (size_t i = 0; i < name.size(); ++i)
        name[i] = static_cast<char>(memory.load8(area + static_cast<uint32_t>((offset + i) % area_size)));
    return name;
}

// Server messages from one record: one of each kind, or many peers or scan results.
void feed(World& w, const uint32_t* args) {
    halvard::adhoc::Client& client = halvard::adhoc::Client::get();
    const corvane::GuestMemory& memory = w.runtime->memory;
    std::string bytes;
    switch (args[0] % 6) {
    case 0: {
        const uint32_t count = 1 + args[1] % 300;
        for (uint32_t i = 0; i < count; ++i) {
            bytes.push_back(static_cast<char>(2));  // a peer joined
            bytes += raw_name(memory, args[3] + i);
            bytes.append(reinterpret_cast<const char*>(mac_of(args[2] + i, args[4]).data()), 6);
            wire::append_u32(bytes, args[5] + i);
        }
        break;
    }
    case 1:
        bytes = wire::peer_left(args[1]);
        break;
    case 2: {
        const uint32_t count = 1 + args[1] % 1100;
        for (uint32_t i = 0; i < count; ++i)
            bytes += wire::group_found(raw_name(memory, args[3] + i).substr(0, wire::kGroupWidth),
                                       mac_of(args[2] + i, args[4]));
        if (args[5] & 1)
            bytes += wire::scan_done();
        break;
    }
    case 3:
        bytes = wire::scan_done();
        break;
    case 4:
        bytes = wire::group_bssid(mac_of(args[1], args[2]));
        break;
    default:
        // Raw bytes, whatever they hold.
        for (uint32_t i = 0; i < 8 + args[1] % 200; ++i)
            bytes.push_back(static_cast<char>(memory.load8(area + (args[2] + i) % area_size)));
        break;
    }
    client.feed_control(bytes);
}

// The answers the modules give besides small numbers (ids, counts, states, lengths).
bool known_answer(const std::string& name, uint32_t result, const uint32_t* args) {
    static const std::set<uint32_t> codes = {
        0x800201A8, 0x80110001, 0x80400706, 0x8040070E, 0x80410408, 0x80410701, 0x80410702, 0x80410704,
        0x80410705, 0x80410709, 0x8041070A, 0x8041070B, 0x8041070C, 0x80410711, 0x80410712, 0x80410713,
        0x80410715, 0x80410718, 0x80410A04, 0x80410B04, 0x80410B06, 0x80410B07, 0x80410B08, 0x80410B12,
        0x80431100, 0xFFFFFFFF};
    if (result < 0x10000 || codes.count(result) != 0)
        return true;
    for (int i = 0; i < 8; ++i) {
        if (result == args[i])  // a buffer handed back
            return true;
    }
    if (name == "sceNetInetInetAddr")
        return true;
    return name == "sceNetInetGetPspError" && (result & 0xFFFF0000) == 0x80410000;
}

void reset(World& w) {
    halvard::adhoc::Client& client = halvard::adhoc::Client::get();
    for (const auto& [id, socket] : halvard::adhoc_state().pdp_sockets)
        client.pdp_close(id);
    for (const auto& [id, socket] : halvard::adhoc_state().ptp_sockets)
        client.ptp_close(id);
    client.stop();
    client.take_events();
    halvard::reset_kernel_for_tests();
    halvard::adhoc_state() = halvard::AdhocState{};
    halvard::adhoc_state().product_code = w.product_code;
    halvard::reset_net_offline_for_tests();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    if (w.functions.size() < 100)
        std::abort();
    reset(w);
    corvane::GuestMemory& memory = w.runtime->memory;
    std::vector<uint8_t> bytes(area_size, 0);
    std::copy(data, data + std::min(size, area_size), bytes.begin());
    memory.copy_in(area, bytes);
    corvane::AllegrexContext& cpu = w.runtime->cpu();
    for (size_t at = area_size; at + record_size <= size; at += record_size) {
        const uint8_t selector = data[at];
        const uint8_t pointers = data[at + 1];
        uint32_t args[8];
        for (int i = 0; i < 8; ++i) {
            const uint32_t word = word_at(data + at + 2 + 4 * i);
            args[i] = (pointers >> i) & 1 ? area + word % area_size : word;
        }
        if (selector == 0xFF) {
            feed(w, args);
            continue;
        }
        const Function& function = w.functions[selector % w.functions.size()];
        if (function.no_wait_argument >= 0 && args[function.no_wait_argument] == 0)
            args[function.no_wait_argument] = 1;
        for (int i = 0; i < 8; ++i)
            cpu.gpr[i < 4 ? corvane::reg::a0 + i : corvane::reg::t0 + (i - 4)] = args[i];
        cpu.gpr[corvane::reg::v0] = 0xDEADBEEF;
        try {
            const corvane::HleHandler handler = function.handler;  // a call may bind functions
            handler(*w.runtime, cpu);
        } catch (...) {
            std::abort();
        }
        if (!known_answer(function.name, cpu.gpr[corvane::reg::v0], args))
            std::abort();
    }
    return 0;
}
