// Virtual timers: counters over virtual time whose handlers run as interrupt calls.

#include "kit/kernel/kernel.h"
#include "runtime/runtime.h"

namespace halvard {

uint64_t Kernel::vtimer_value(const VTimer& timer) const {
    return timer.accumulated + (timer.active ? now_us - timer.base : 0);
}

void Kernel::fire_virtual_timers() {
    for (auto& [uid, timer] : vtimers) {
        if (!timer.active || timer.handler == 0)
            continue;
        const uint64_t value = vtimer_value(timer);
        if (value < timer.schedule)
            continue;
        const uint64_t schedule = timer.schedule;
        const int32_t timer_uid = uid;
        InterruptCall call;
        call.handler = timer.handler;
        call.args = {static_cast<uint32_t>(uid), vtimer_schedule_address, vtimer_value_address, timer.common,
                     0, 0, 0, 0};
        call.argc = 4;
        // Each call writes its own clocks when it starts: two timers firing in one pass
        // must not read each other's values.
        call.on_start = [this, schedule, value] {
            corvane::GuestMemory& memory = runtime->memory;
            memory.store32(vtimer_schedule_address, static_cast<uint32_t>(schedule));
            memory.store32(vtimer_schedule_address + 4, static_cast<uint32_t>(schedule >> 32));
            memory.store32(vtimer_value_address, static_cast<uint32_t>(value));
            memory.store32(vtimer_value_address + 4, static_cast<uint32_t>(value >> 32));
        };
        call.completion = [this, timer_uid, schedule](uint32_t result) {
            auto it = vtimers.find(timer_uid);
            if (it == vtimers.end())
                return;  // deleted meanwhile
            if (result != 0)
                it->second.schedule = schedule + result;
            else
                it->second.handler = 0;
        };
        queue_interrupt(std::move(call));
        // It cannot fire again before its handler has answered.
        timer.schedule = vtimer_no_schedule;
    }
}

}  // namespace halvard
