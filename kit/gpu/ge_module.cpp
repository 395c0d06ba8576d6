/*
 * Carries the game's graphics library calls from guest registers into a GeModule and the answers
 * back. Enqueuing a list and moving its stall address both end in run_list, which binds the sinks
 * of the one shared GeState and executes the list from its stored position. While it executes,
 * draws go to the backend, block transfers to on_transfer and signals to on_signal, which hands
 * the kernel an interrupt. Each table entry keeps its address, done flag and call stack, so a
 * stalled list can go on in a later call. Finished entries stay in the table until draw_sync
 * erases them.
 */
#include "kit/gpu/ge_module.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "kit/gpu/perf_hooks.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "kit/hle/system_memory.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "runtime/runtime.h"

namespace halvard::gpu {

namespace {

namespace reg = corvane::reg;

constexpr const char* kModule = "sceGe_user";
// Bit 16 of a signal value separates FINISH from SIGNAL, and the low 16 bits are the number for
// the handler: 0x10005 selects the finish handler with 5.
constexpr uint32_t kFinishBit = 0x10000;

bool depth_readback_off() {
    // Read once, on the first call; changing the variable later has no effect on a running
    // process.
    static const bool off = env_set("NO_DEPTH_READBACK");
    return off;
}

// Empties the per-run sinks however the run ends, so no sink outlives the backend it names.
struct SinkReset {
    GeState& state;
    ~SinkReset() {
        state.draw_sink = nullptr;
        state.transfer_sink = nullptr;
    }
};

// One row of a block transfer as a host view: null when any of its bytes lie outside guest
// memory (also when the address arithmetic leaves the 32-bit guest space).
uint8_t* transfer_row(corvane::GuestMemory& memory, uint32_t address, uint32_t x, uint32_t row, uint32_t stride,
                      uint32_t bytes_per_pixel, uint64_t length) {
    // The stride counts pixels, not bytes, and the sum is done in 64 bits so it cannot wrap.
    // Address 0x04000000, x 16, row 2, stride 512 and 4 bytes per pixel give (16 + 1024) * 4 =
    // 0x1040, so 0x04001040.
    const uint64_t at = uint64_t{address} + (uint64_t{x} + uint64_t{row} * stride) * bytes_per_pixel;
    // Without this test the cast below would wrap a too large address round to a low one that may
    // well be valid.
    if (at > 0xFFFFFFFFull)
        return nullptr;
    return memory.raw_pointer(static_cast<uint32_t>(at), length);
}

// Times one render phase for its scope when the counters ask for splits.
struct SplitTimer {
    perf::Split split;
    // Must stay declared before `start`, whose initializer reads it: members are initialized in
    // declaration order. The answer is kept for the whole scope, so the destructor never subtracts
    // a start that was not taken.
    bool enabled;
    uint64_t start;
    explicit SplitTimer(perf::Split which)
        : split(which), enabled(split_enabled()), start(enabled ? perf_hooks().split_ticks() : 0) {}
    ~SplitTimer() {
        if (enabled)
            perf_hooks().add_split(split, perf_hooks().split_ticks() - start);
    }
    // A copy would add the same phase a second time when it is destroyed.
    SplitTimer(const SplitTimer&) = delete;
    SplitTimer& operator=(const SplitTimer&) = delete;
};

}  // namespace

GeModule::GeModule() {
    // These look up perf_hooks() on every call instead of keeping the hooks of construction time.
    // The split crosses as a plain int, so callers must pass the value of a perf::Split.
    state.split_clock.enabled = [] { return split_enabled(); };
    state.split_clock.ticks = [] { return perf_hooks().split_ticks(); };
    state.split_clock.add = [](int split, uint64_t ticks) {
        perf_hooks().add_split(static_cast<perf::Split>(split), ticks);
    };
}

int32_t GeModule::set_callback(const corvane::GuestMemory& memory, uint32_t data) {
    GeCallback entry;
    entry.signal_handler = memory.load32(data);
    entry.signal_argument = memory.load32(data + 4);
    entry.finish_handler = memory.load32(data + 8);
    entry.finish_argument = memory.load32(data + 12);
    // The id is taken only once the data was read: a failed read hands out no id.
    const int32_t id = next_callback_id++;
    callbacks[id] = entry;
    return id;
}

// An unknown id is ignored. Lists that still name the id keep running, but from their next run on
// they raise no interrupts, since run_list looks the id up each time.
void GeModule::unset_callback(int32_t id) { callbacks.erase(id); }

uint32_t GeModule::enqueue(corvane::Runtime& runtime, uint32_t list, uint32_t stall, int32_t callback) {
    const uint32_t id = next_list_id++;
    // Both addresses lose their top four bits, so 0x48801000 is stored as 0x08801000.
    lists[id] = GeList{list & 0x0FFFFFFFu, stall & 0x0FFFFFFFu, callback, false, {}};
    if (perf_hooks().count_display_list)
        perf_hooks().count_display_list();
    // The list runs before its id is answered, so its signals can reach the kernel before the
    // guest knows the id.
    run_list(runtime, id);
    return id;
}

uint32_t GeModule::update_stall(corvane::Runtime& runtime, uint32_t id, uint32_t stall) {
    // A finished list is still found here until draw_sync erases it; after that its id counts as
    // unknown.
    const auto it = lists.find(id);
    if (it == lists.end())
        return kGeUnknownListId;
    it->second.stall = stall & 0x0FFFFFFFu;
    run_list(runtime, id);
    return 0;
}

uint32_t GeModule::list_sync(uint32_t id) const {
    const auto it = lists.find(id);
    // An erased id and a finished list both answer 0, so the erasing in draw_sync does not show
    // here.
    return it != lists.end() && !it->second.done ? 2 : 0;
}

void GeModule::draw_sync() {
    // Stalled lists must survive, because update_stall needs their entry to go on.
    std::erase_if(lists, [](const auto& item) { return item.second.done; });
}

void GeModule::run_list(corvane::Runtime& runtime, uint32_t id) {
    const auto found = lists.find(id);
    if (found == lists.end())
        return;
    const auto wall_start = std::chrono::steady_clock::now();

    GeList& list = found->second;
    // The entry as it stands now: unsetting it later does not reach a list already running.
    std::optional<GeCallback> entry;
    if (const auto it = callbacks.find(list.callback); it != callbacks.end())
        entry = it->second;
    state.signal_sink = [this, &runtime, entry](uint32_t value, uint32_t next_address) {
        on_signal(runtime, entry, value, next_address);
    };

    // Declared before the draw and transfer sinks are bound, so they are cleared on each way out,
    // also when an exception that is not caught below passes through.
    SinkReset reset{state};
    // The drawing backend is picked once for the run's draws, and is told of the new list before
    // the first of them. on_signal and on_transfer ask for the current one again.
    if (GeBackend* drawing = current_backend()) {
        drawing->begin_display_list();
        state.gpu_decode = drawing->gpu_decode();
        state.check_gpu_decode = drawing->check_gpu_decode();
        const corvane::GuestMemory& memory = runtime.memory;
        state.draw_sink = [drawing, &memory](const DrawCall& draw) { drawing->submit(draw, memory); };
    }
    state.transfer_sink = [this, &runtime](const BlockTransfer& transfer) { on_transfer(runtime, transfer); };

    {
        SplitTimer parse(perf::Split::lists);
        // The stored flag, not a fresh one: a list already done does not run again.
        bool done = list.done;
        // The list runs on its own call stack; the engine's goes back as it was afterwards.
        struct StackSwap {
            std::vector<uint32_t>& a;
            std::vector<uint32_t>& b;
            // Swapping is its own inverse, so the destructor repeats it: the list gets back the
            // return addresses it still needs, and the engine its former stack. A list stalled
            // inside a called sub-list can therefore return correctly after it resumes.
            StackSwap(std::vector<uint32_t>& x, std::vector<uint32_t>& y) : a(x), b(y) { a.swap(b); }
            ~StackSwap() { a.swap(b); }
        } own_stack(state.call_stack, list.call_stack);
        try {
            const uint32_t next = state.execute(runtime.memory, list.address, list.stall, done);
            list.address = next;
            list.done = done;
        } catch (const std::runtime_error& error) {
            // The list's position stays where it was before the run.
            log_once("ge-list-error", std::string("[ge] display list aborted: ") + error.what());
            // Being done, the aborted list answers 0 in list_sync and goes with the next
            // draw_sync. Other exception types are not caught here.
            list.done = true;
        }
    }

    if (perf_hooks().add_render_time)
        perf_hooks().add_render_time(std::chrono::steady_clock::now() - wall_start);
}

void GeModule::on_signal(corvane::Runtime& runtime, const std::optional<GeCallback>& entry, uint32_t value,
                         uint32_t next_address) {
    // Empty when the list's callback id was not in the table as the run began, as with the default
    // -1.
    if (!entry)
        return;
    const bool finish = (value & kFinishBit) != 0;
    const uint32_t handler = finish ? entry->finish_handler : entry->signal_handler;
    const uint32_t argument = finish ? entry->finish_argument : entry->signal_argument;
    if (handler == 0)
        return;
    // The depth buffer is written to guest memory before the interrupt is queued, so a signal
    // handler that reads it finds the depth drawn so far. FINISH does without this.
    if (!finish && !depth_readback_off()) {
        if (GeBackend* drawing = current_backend()) {
            char reason[24];
            // The longest text, "signal 0xFFFF", takes 14 bytes with its terminator.
            std::snprintf(reason, sizeof reason, "signal 0x%X", value & 0xFFFFu);
            drawing->write_back_depth(state.target_address, state.depth_address, state.depth_stride, runtime.memory,
                                      reason);
        }
    }
    InterruptCall call;
    call.handler = handler;
    call.args = {value & 0xFFFFu, argument, next_address, 0};
    call.argc = 4;
    kernel().queue_interrupt(std::move(call));
}

void GeModule::on_transfer(corvane::Runtime& runtime, const BlockTransfer& t) {
    corvane::GuestMemory& memory = runtime.memory;
    // The backend hears of the transfer first, while guest memory still holds the old destination
    // bytes.
    if (GeBackend* drawing = current_backend())
        drawing->block_transfer(t, memory);
    const uint64_t length = uint64_t{t.width} * t.bytes_per_pixel;
    for (uint32_t row = 0; row < t.height; ++row) {
        const uint8_t* source =
            transfer_row(memory, t.source_address, t.source_x, row + t.source_y, t.source_stride, t.bytes_per_pixel, length);
        uint8_t* dest =
            transfer_row(memory, t.dest_address, t.dest_x, row + t.dest_y, t.dest_stride, t.bytes_per_pixel, length);
        // Rows copied before the failing one stay copied.
        if (source == nullptr || dest == nullptr) {
            log_once("ge-transfer-range", "[ge] block transfer outside guest memory skipped");
            return;
        }
        // Source and destination may overlap within a row, which memcpy would not allow.
        std::memmove(dest, source, length);
    }
    if (GeBackend* drawing = current_backend())
        drawing->begin_display_list();
}

GeModule& ge_module() {
    static GeModule module;
    return module;
}

void register_ge(HleRegistrar& registrar) { register_ge(registrar, ge_module()); }

void register_ge(HleRegistrar& registrar, GeModule& module) {
    // The observer feeds the process-wide copy table in ge_state.cpp, not this module.
    set_vram_copy_observer(note_vram_copy);
    // Builds a handler that ignores its arguments and answers a fixed value.
    auto answer = [](uint32_t value) {
        return [value](corvane::Runtime&, corvane::AllegrexContext& context) { kernel().finish(context, value); };
    };
    // The handlers hold `module` by reference, so it must outlive them. A guest value of
    // 0xFFFFFFFF in a2 becomes callback -1.
    auto enqueue = [&module](corvane::Runtime& runtime, corvane::AllegrexContext& context) {
        const uint32_t id = module.enqueue(runtime, context.gpr[reg::a0], context.gpr[reg::a1],
                                           static_cast<int32_t>(context.gpr[reg::a2]));
        kernel().finish(context, id);
    };

    // The same base that buffer addresses get in ge_state.cpp when their high byte is 0; the size
    // below is 2 MiB.
    registrar.add(kModule, "sceGeEdramGetAddr", answer(0x04000000));
    registrar.add(kModule, "sceGeEdramGetSize", answer(0x00200000));
    registrar.add(kModule, "sceGeEdramSetAddrTranslation", answer(0));
    registrar.add(kModule, "sceGeSetCallback", [&module](corvane::Runtime& runtime, corvane::AllegrexContext& context) {
        const int32_t id = module.set_callback(runtime.memory, context.gpr[reg::a0]);
        kernel().finish(context, static_cast<uint32_t>(id));
    });
    registrar.add(kModule, "sceGeUnsetCallback", [&module](corvane::Runtime&, corvane::AllegrexContext& context) {
        module.unset_callback(static_cast<int32_t>(context.gpr[reg::a0]));
        kernel().finish(context, 0);
    });
    registrar.add(kModule, "sceGeListEnQueue", enqueue);
    // Head needs no handling of its own: a list runs at once, so there is no waiting line to jump.
    registrar.add(kModule, "sceGeListEnQueueHead", enqueue);
    registrar.add(kModule, "sceGeListUpdateStallAddr",
                  [&module](corvane::Runtime& runtime, corvane::AllegrexContext& context) {
                      const uint32_t result = module.update_stall(runtime, context.gpr[reg::a0], context.gpr[reg::a1]);
                      kernel().finish(context, result);
                  });
    registrar.add(kModule, "sceGeListSync", [&module](corvane::Runtime&, corvane::AllegrexContext& context) {
        kernel().finish(context, module.list_sync(context.gpr[reg::a0]));
    });
    registrar.add(kModule, "sceGeDrawSync", [&module](corvane::Runtime&, corvane::AllegrexContext& context) {
        module.draw_sync();
        kernel().finish(context, 0);
    });
    // Both leave the lists alone, since none is running between two calls.
    registrar.add(kModule, "sceGeBreak", answer(0));
    registrar.add(kModule, "sceGeContinue", answer(0));
}

}  // namespace halvard::gpu
