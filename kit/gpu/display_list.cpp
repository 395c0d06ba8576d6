// Display-list execution: the fetch and dispatch loop over GE command words in guest memory,
// with the flow-control commands handled here and everything else passed to the state.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kit/gpu/ge_commands.h"
#include "kit/gpu/ge_state.h"
#include "kit/settings/env.h"
#include "runtime/error.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {

namespace {

struct TraceRuns {
    bool on = false;
    uint64_t first = 0;
    uint64_t count = 0;
};

// SKELDA_TRACE_GE_LIST: "first" or "first:count", numbers in C notation.
TraceRuns read_trace_runs() {
    TraceRuns runs;
    const char* text = env("TRACE_GE_LIST");
    if (text == nullptr)
        return runs;
    char* rest = nullptr;
    runs.first = std::strtoull(text, &rest, 0);
    runs.count = 1;
    if (rest != nullptr && *rest == ':')
        runs.count = std::strtoull(rest + 1, nullptr, 0);
    runs.on = true;
    return runs;
}

bool trace_this_run(uint64_t run) {
    static const TraceRuns runs = read_trace_runs();
    return runs.on && run >= runs.first && run - runs.first < runs.count;
}

uint64_t next_run_number() {
    static uint64_t counter = 0;
    return counter++;
}

void set_identity(float* matrix) {
    for (int i = 0; i < 16; ++i)
        matrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

// The command word at `address`, when all four bytes lie in guest memory.
bool fetch(const corvane::GuestMemory& memory, uint32_t address, uint32_t& word) {
    if (const uint8_t* host = memory.raw_pointer(address, 4)) {
        std::memcpy(&word, host, 4);
        return true;
    }
    // A word across two adjacent areas (VRAM mirrors) has no single host view.
    if (!memory.contains(address, 4))
        return false;
    word = memory.load32(address);
    return true;
}

}  // namespace

uint32_t GeState::execute(const corvane::GuestMemory& memory, uint32_t start, uint32_t stall, bool& done) {
    // An ended or aborted list has nothing left: what follows its END is not GE commands.
    if (done)
        return start;

    if (world[15] == 0.0f) {
        set_identity(world);
        set_identity(view);
        set_identity(projection);
        set_identity(texture_matrix);
    }

    const uint64_t run = next_run_number();
    const bool trace = trace_this_run(run);
    if (trace)
        std::fprintf(stderr, "[ge-list] run %llu from %s\n", static_cast<unsigned long long>(run),
                     corvane::hex32(start).c_str());

    uint32_t pc = start;
    uint32_t executed = 0;
    for (;;) {
        if (stall != 0 && pc == stall)
            return pc;
        uint32_t word;
        if (!fetch(memory, pc, word))
            return pc;
        if (trace && executed < 20000)
            std::fprintf(stderr, "[ge-list] %s %s\n", corvane::hex32(pc).c_str(), corvane::hex32(word).c_str());

        const uint32_t command = word >> 24;
        const uint32_t data = word & 0xFFFFFFu;
        uint32_t next = pc + 4;

        switch (command) {
        case cmd::prim:
            draw_primitive(memory, data);
            break;
        case cmd::bezier:
        case cmd::spline:
            draw_patch(memory, command, data);
            break;
        case cmd::jump:
            next = ((base | data) + offset) & 0x0FFFFFFCu;
            break;
        case cmd::noop:
            break;
        case cmd::call:
            if (push_return(pc + 4, command, data))
                next = ((base | data) + offset) & 0x0FFFFFFCu;
            break;
        case cmd::ret:
            if (!call_stack.empty()) {
                next = call_stack.back();
                call_stack.pop_back();
            }
            break;
        case cmd::end:
            done = true;
            return pc + 4;
        case cmd::signal: {
            const uint32_t kind = (data >> 16) & 0xFF;
            // A pair whose END lies at the stall address is not written yet: it runs whole
            // when the stall moves on.
            if (kind <= cmd::signal_return && stall != 0 && pc + 4 == stall)
                return pc;
            if (kind >= cmd::signal_jump && kind <= cmd::signal_return) {
                uint32_t end_word = 0;
                if (!fetch(memory, pc + 4, end_word) || (end_word >> 24) != cmd::end) {
                    trace_unhandled(0xE00 | kind, data);
                    break;
                }
                const uint32_t target = ((data & 0xFFF) << 16) | (end_word & 0xFFFC);
                if (kind == cmd::signal_jump) {
                    next = target;
                } else if (kind == cmd::signal_call) {
                    next = push_return(pc + 8, 0xE00 | kind, data) ? target : pc + 8;
                } else if (!call_stack.empty()) {
                    next = call_stack.back();
                    call_stack.pop_back();
                } else {
                    next = pc + 8;
                }
            } else if (kind > cmd::signal_return) {
                trace_unhandled(0xE00 | kind, data);
            } else {
                if (signal_sink)
                    signal_sink(data & 0xFFFF, pc + 4);
                // A SIGNAL and the END after it are one pair that raises the interrupt: the
                // END belongs to the signal, and the list goes on to its FINISH and END.
                uint32_t end_word = 0;
                if (fetch(memory, pc + 4, end_word) && (end_word >> 24) == cmd::end)
                    next = pc + 8;
            }
            break;
        }
        case cmd::finish:
            if (signal_sink)
                signal_sink(0x10000u | (data & 0xFFFF), pc + 4);
            break;
        case cmd::origin:
            offset = pc;
            break;
        case cmd::view_select:
            view_matrix_command_address = pc;
            handle_command(memory, command, data);
            break;
        default:
            handle_command(memory, command, data);
            break;
        }

        if (++executed >= kCommandBudget)
            return next;
        pc = next;
    }
}

}  // namespace halvard::gpu
