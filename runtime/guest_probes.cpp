/*
 * Prints diagnostic lines about guest registers and memory when execution reaches fixed guest
 * addresses, with the probes chosen by environment switches. before_call runs the enabled probes
 * in a fixed order and answers true once one of them has stopped the runtime. after_call watches
 * one word of a configured manager and compares it with the value from its own last read, so it
 * relies on state kept in the object between calls. The file object probe instead keeps its last
 * seen state in one static record shared by the whole process, which has its own reset. Pointers
 * taken from the guest are tested with holds before they are followed.
 */
#include "runtime/guest_probes.h"

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <utility>

#include "runtime/corpus_runtime.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"
#include "runtime/runtime.h"
#include "runtime/runtime_env.h"

namespace corvane {

namespace {

// These addresses fit one layout of guest code and data. kHeapManager and kHeapGlobal are data
// addresses that get loaded; the others are compared with pc.
constexpr uint32_t kHeapCallback = 0x089345B0;
constexpr uint32_t kHeapManager = 0x08BC6500;
constexpr uint32_t kHeapGlobal = 0x08BADEF8;
constexpr uint32_t kWorldStreamCallback = 0x089563C0;
constexpr uint32_t kOpenFile = 0x08938F04;
constexpr uint32_t kSeekFileA0 = 0x08938F7C;
constexpr uint32_t kSeekFileA1 = 0x089394A4;

// A failed test makes a probe leave fields out, end its walk or return, so a stray guest pointer
// does not reach the loads behind it.
bool holds(const GuestMemory& memory, uint32_t address, uint64_t length) {
    return memory.contains(address, length);
}

void put_registers(std::ostream& out, const AllegrexContext& ctx,
                   std::initializer_list<std::pair<const char*, unsigned>> registers) {
    for (const auto& [label, index] : registers)
        out << ' ' << label << '=' << hex32(ctx.gpr[index]);
}

// The guest C string at address between double quotes; a read that fails ends
// the field after the opening quote.
void put_guest_string(std::ostream& out, const GuestMemory& memory, uint32_t address, uint64_t limit) {
    out << '"';
    try {
        // The string is read whole before any of it is printed, so a failed read leaves no partial
        // text. Only Error is caught here.
        out << memory.read_c_string(address, limit) << '"';
    } catch (const Error&) {
    }
}

// The caller must already have checked 0x34 bytes at request: the last word read starts at 0x30.
void put_request(std::ostream& out, const GuestMemory& memory, uint32_t request) {
    out << " source=" << hex32(memory.load32(request + 0x10)) << " offset=" << memory.load32(request + 0x14)
        << " remaining=" << memory.load32(request + 0x18) << " progressed=" << memory.load32(request + 0x1C)
        << " callback=" << hex32(memory.load32(request + 0x30));
}

}  // namespace

GuestProbeSwitches GuestProbeSwitches::from_environment() {
    GuestProbeSwitches s;
    s.heap = env_present("CORVANE_HEAP_DIAG");
    s.request_alloc = env_present("CORVANE_REQUEST_ALLOC_DIAG");
    s.world_stream = env_present("CORVANE_WORLD_STREAM_DIAG");
    s.world_stream_stop_at_callback = env_present("CORVANE_WORLD_STREAM_STOP_AT_CALLBACK");
    s.file_object = env_present("CORVANE_FILE_OBJECT_DIAG");
    s.file_object_stop_on_null = env_present("CORVANE_FILE_OBJECT_STOP_ON_NULL");
    if (const char* manager = std::getenv("CORVANE_WORLD_STREAM_MANAGER")) {
        const std::optional<uint64_t> parsed = parse_unsigned(manager);
        // Text that does not parse, or a number above 32 bits, leaves the field at its default.
        // Without the range test 0x100000000 would be cut to 0, which the probes take as no
        // manager.
        if (parsed && *parsed <= 0xFFFFFFFFull)
            s.world_stream_manager = static_cast<uint32_t>(*parsed);
    }
    return s;
}

// Built on the first call and shared by all GuestProbes objects, so a new object still compares
// against what an earlier one saw.
FileObjectProbeMemory& file_object_probe_memory() {
    static FileObjectProbeMemory memory;
    return memory;
}

void reset_file_object_probe_memory() { file_object_probe_memory() = FileObjectProbeMemory{}; }

// The stream is held by reference and must outlive this object.
GuestProbes::GuestProbes(const GuestProbeSwitches& switches, std::ostream& out)
    : switches_(switches), out_(out) {}

// True means runtime.stop was called. The two probes that cannot stop come first, and a stop in
// the world stream probe skips the file object probe. One pc may serve several probes: 0x08956258
// can give both a [reqalloc] and a [worlddiag] line.
bool GuestProbes::before_call(Runtime& runtime, const AllegrexContext& ctx, uint32_t pc, int32_t uid) {
    if (switches_.heap && pc == kHeapCallback)
        heap_probe(runtime.memory);
    if (switches_.request_alloc)
        request_alloc_probe(runtime.memory, ctx, pc, uid);
    if (switches_.world_stream && world_stream_probe(runtime, ctx, pc, uid))
        return true;
    if (switches_.file_object && file_object_probe(runtime, ctx, pc, uid))
        return true;
    return false;
}

// The heap's fixed rows lie inside the 32 MiB guest RAM and are read unguarded.
void GuestProbes::heap_probe(const GuestMemory& memory) {
    out_ << "[heapdiag] callback entered manager=" << hex32(kHeapManager)
         << " global=" << hex32(memory.load32(kHeapGlobal)) << "\n";
    // Twenty rows of 16 bytes, so the last one starts at 0x08BC6500 + 0x130 = 0x08BC6630.
    for (uint32_t k = 0; k < 20; ++k) {
        const uint32_t row = kHeapManager + 16 * k;
        out_ << "[heapdiag] " << hex32(row);
        for (uint32_t w = 0; w < 4; ++w)
            out_ << ' ' << hex32(memory.load32(row + 4 * w));
        out_ << "\n";
    }
    // The list head is the third word of the first row. The walk ends at a zero link, at an
    // unmapped block or after 64 blocks, so a list that loops back on itself still ends.
    uint32_t block = memory.load32(kHeapManager + 8);
    for (unsigned index = 0; block != 0 && index < 64; ++index) {
        // Sixteen bytes cover the size at 0, the previous link at 8 and the next link at 12.
        if (!holds(memory, block, 16)) {
            out_ << "[heapdiag-free] invalid=" << hex32(block) << "\n";
            return;
        }
        const uint32_t size = memory.load32(block);
        out_ << "[heapdiag-free] index=" << index << " block=" << hex32(block) << " size=" << hex32(size)
             << " prev=" << hex32(memory.load32(block + 8)) << " next=" << hex32(memory.load32(block + 12))
             << " end=" << hex32(block + size) << "\n";
        block = memory.load32(block + 12);
    }
}

void GuestProbes::request_alloc_probe(const GuestMemory& memory, const AllegrexContext& ctx, uint32_t pc,
                                      int32_t uid) {
    const uint32_t* r = ctx.gpr;
    // Worked out for every pc, though only two cases below use it; an unmapped slot gives 0, which
    // drops the manager fields.
    const uint32_t gp_slot = r[reg::gp] + 0x1714;
    const uint32_t gp_manager = holds(memory, gp_slot, 4) ? memory.load32(gp_slot) : 0;
    uint32_t manager = 0;
    uint32_t request = 0;
    // Which register holds the manager or the request depends on the pc. Whatever a case leaves at
    // 0 is not printed, and a pc outside the table prints nothing.
    switch (pc) {
    case 0x089390AC: manager = gp_manager; break;
    case 0x08939114: manager = gp_manager; request = r[reg::v0]; break;
    case 0x08939590: manager = r[reg::a0]; break;
    case 0x089395D4:
    case 0x0893961C: manager = r[reg::s0]; break;
    case 0x089396D8: manager = r[reg::s0]; request = r[reg::s2]; break;
    case 0x089397CC: manager = r[reg::a0]; request = r[reg::a1]; break;
    case 0x08956258: request = r[reg::v0]; break;
    default: return;
    }
    out_ << "[reqalloc] pc=" << hex32(pc) << " uid=" << uid << " gen=" << g_runtime_thread_switch_generation_fast;
    put_registers(out_, ctx,
                  {{"v0", reg::v0}, {"a0", reg::a0}, {"a1", reg::a1}, {"a2", reg::a2}, {"a3", reg::a3},
                   {"t0", reg::t0}, {"t1", reg::t1}, {"s0", reg::s0}, {"s1", reg::s1}, {"s2", reg::s2},
                   {"sp", reg::sp}, {"ra", reg::ra}});
    if (manager != 0 && holds(memory, manager + 0x1B00, 4))
        out_ << " manager=" << hex32(manager) << " free_head=" << hex32(memory.load32(manager + 0x1AF4))
             << " active_head=" << hex32(memory.load32(manager + 0x1AFC));
    if (request != 0 && holds(memory, request, 0x34)) {
        out_ << " req=" << hex32(request) << " prev=" << hex32(memory.load32(request))
             << " next=" << hex32(memory.load32(request + 4)) << " size=" << memory.load32(request + 8);
        put_request(out_, memory, request);
    }
    out_ << "\n";
}

bool GuestProbes::world_stream_probe(Runtime& runtime, const AllegrexContext& ctx, uint32_t pc, int32_t uid) {
    const GuestMemory& memory = runtime.memory;
    const uint32_t* r = ctx.gpr;
    uint32_t manager = 0;
    // Four of these pcs find the manager in a register, the other four use the configured address.
    // If that is 0, the line is still printed but without the manager fields.
    switch (pc) {
    case kWorldStreamCallback: manager = r[reg::a0]; break;
    case 0x08955E7C:
    case 0x08956258: manager = r[reg::s1]; break;
    case 0x08956408: manager = r[reg::s0]; break;
    case 0x08953990:
    case 0x08955134:
    case 0x089569C0:
    case 0x089569E0: manager = switches_.world_stream_manager; break;
    default: return false;
    }
    out_ << "[worlddiag] pc=" << hex32(pc) << " uid=" << uid << " a0=" << hex32(r[reg::a0])
         << " a1=" << hex32(r[reg::a1]) << " ra=" << hex32(r[reg::ra]);
    // The last word read is at 0x40C, hence 0x410 bytes. The labels f596 and f600 are decimal
    // offsets: 0x254 is 596 and 0x258 is 600.
    if (pc == kWorldStreamCallback && holds(memory, r[reg::a0], 0x410)) {
        const uint32_t c = r[reg::a0];
        out_ << " req=" << hex32(r[reg::a1]) << " f596=" << hex32(memory.load32(c + 0x254))
             << " f600=" << hex32(memory.load32(c + 0x258)) << " event=" << memory.load32(c + 0x268)
             << " active=" << hex32(memory.load32(c + 0x274)) << " mode=" << memory.load32(c + 0x27C)
             << " work=" << hex32(memory.load32(c + 0x280)) << " limit=" << memory.load32(c + 0x288)
             << " stack=" << memory.load32(c + 0x40C);
    }
    // The same word is printed as active_before here and as active_after by after_call, though
    // after_call reads it only from the configured manager.
    if (manager != 0 && holds(memory, manager + 0x274, 4))
        out_ << " manager=" << hex32(manager) << " active_before=" << hex32(memory.load32(manager + 0x274))
             << " pending_v0=" << hex32(r[reg::v0]);
    out_ << "\n";
    // Tested after the line is written, so the state at the stop is in the output. The stop switch
    // has no effect unless world_stream is on too, since before_call skips this probe otherwise.
    if (switches_.world_stream_stop_at_callback && pc == kWorldStreamCallback) {
        runtime.stop("World-stream diagnostic stop at callback " + hex32(kWorldStreamCallback));
        return true;
    }
    return false;
}

void GuestProbes::after_call(const GuestMemory& memory, const AllegrexContext& ctx, uint32_t pc,
                             int32_t uid_before) {
    const uint32_t manager = switches_.world_stream_manager;
    if (!switches_.world_stream || manager == 0 || !holds(memory, manager + 0x274, 4))
        return;
    const uint32_t active = memory.load32(manager + 0x274);
    // Read now, after the call, so a change of thread during the call shows as uid_before
    // differing from uid_after.
    const int32_t uid_after = g_runtime_thread_uid;
    // The first successful read only sets the starting value, as there is nothing to compare it
    // with. Later a change from 0 to a request address prints one transition line with that
    // request's fields.
    if (active_read_ && active != last_active_) {
        out_ << "[worlddiag-transition] dispatch_pc=" << hex32(pc) << " uid_before=" << uid_before
             << " uid_after=" << uid_after << " manager=" << hex32(manager) << " active=" << hex32(last_active_)
             << "->" << hex32(active) << " next_pc=" << hex32(ctx.pc);
        if (active != 0 && holds(memory, active, 0x34))
            put_request(out_, memory, active);
        out_ << "\n";
    }
    // The early return above skips this, so after a spell with the manager unmapped the next read
    // is compared with the last value that could be read.
    active_read_ = true;
    last_active_ = active;
    // At these four pcs a line is printed even when the word did not change.
    if (pc == 0x08955E7C || pc == 0x08956258 || pc == kWorldStreamCallback || pc == 0x08956408)
        out_ << "[worlddiag-after] dispatch_pc=" << hex32(pc) << " uid_before=" << uid_before
             << " uid_after=" << uid_after << " manager=" << hex32(manager) << " active_after=" << hex32(active)
             << " next_pc=" << hex32(ctx.pc) << "\n";
}

bool GuestProbes::file_object_probe(Runtime& runtime, const AllegrexContext& ctx, uint32_t pc, int32_t uid) {
    const GuestMemory& memory = runtime.memory;
    const uint32_t* r = ctx.gpr;
    bool null_file_object = false;
    uint32_t manager = 0;
    bool manager_pc = false;
    switch (pc) {
    case kOpenFile: break;
    case kSeekFileA0:
        // Only a seek with a zero register is reported; the two seek entries differ in whether a0
        // or a1 is tested.
        if (r[reg::a0] != 0)
            return false;
        null_file_object = true;
        break;
    case kSeekFileA1:
        if (r[reg::a1] != 0)
            return false;
        null_file_object = true;
        break;
    case 0x08955DCC:
    case 0x08955DFC:
    case 0x08955E58:
    case 0x08955E7C: {
        manager_pc = true;
        manager = pc == 0x08955DCC ? r[reg::a0] : r[reg::s1];
        // The words printed below end at 0x288 + 4 = 0x28C.
        if (manager == 0 || !holds(memory, manager, 0x28C))
            return false;
        FileObjectProbeMemory& last = file_object_probe_memory();
        const FileObjectProbeMemory now{manager, memory.load32(manager + 0x270), memory.load32(manager + 0x274),
                                        memory.load32(manager + 0x27C)};
        // last is a reference to the shared record, so the comparison must come before the
        // assignment. All four pcs share that one record: an unchanged state is printed once,
        // while two managers taking turns print each time.
        const bool changed = now.manager != last.manager || now.file_object != last.file_object ||
                             now.active_request != last.active_request || now.mode != last.mode;
        last = now;
        if (!changed)
            return false;
        break;
    }
    default: return false;
    }

    out_ << "[fileobj] pc=" << hex32(pc) << " uid=" << uid << " name=" << runtime_thread_name();
    put_registers(out_, ctx,
                  {{"v0", reg::v0}, {"a0", reg::a0}, {"a1", reg::a1}, {"a2", reg::a2}, {"a3", reg::a3},
                   {"s0", reg::s0}, {"s1", reg::s1}, {"sp", reg::sp}, {"ra", reg::ra}});
    // Only the first byte is tested here. If a later one cannot be read, put_guest_string leaves
    // the quote open and the line goes on.
    if (pc == kOpenFile && holds(memory, r[reg::a0], 1)) {
        out_ << " path=";
        put_guest_string(out_, memory, r[reg::a0], 512);
    }
    if (manager_pc) {
        const uint32_t m = manager;
        out_ << " manager=" << hex32(m) << " f596=" << hex32(memory.load32(m + 0x254))
             << " f600=" << hex32(memory.load32(m + 0x258)) << " event=" << memory.load32(m + 0x268)
             << " fileobj=" << hex32(memory.load32(m + 0x270)) << " active=" << hex32(memory.load32(m + 0x274))
             << " mode=" << memory.load32(m + 0x27C) << " work=" << hex32(memory.load32(m + 0x280))
             << " offset=" << memory.load32(m + 0x284) << " length=" << memory.load32(m + 0x288);
    }
    out_ << "\n";
    // The flag is set only by the two seek cases, so opening a file or a manager change never
    // stops the run.
    if (switches_.file_object_stop_on_null && null_file_object) {
        runtime.stop("File-object diagnostic stop before null seek at " + hex32(pc));
        return true;
    }
    return false;
}

}  // namespace corvane
