// The timer pass: due vblanks, wait deadlines and host conditions, virtual timers.

#include "kit/kernel/kernel.h"
#include "kit/kernel/kernel_hooks.h"

namespace halvard {

namespace {

constexpr int32_t vblank_interrupt = 30;

}  // namespace

void Kernel::process_timers() {
    // A clock that jumped far processes every vblank it passed, one after another.
    while (now_us >= next_vblank_us) {
        last_vblank_us = next_vblank_us;
        next_vblank_us += vblank_period_us;
        if (current_thread == 0)
            ++idle_vblanks;
        on_vblank();
    }
    process_waits();
    fire_virtual_timers();
}

void Kernel::process_waits() {
    // Walk by uid so that polls may create, end or delete threads on the way.
    std::optional<int32_t> previous;
    for (;;) {
        auto it = previous ? threads.upper_bound(*previous) : threads.begin();
        if (it == threads.end())
            break;
        const int32_t uid = it->first;
        previous = uid;
        Thread& thread = *it->second;
        if (thread.status != ThreadStatus::waiting)
            continue;
        const bool due = thread.wait.deadline && *thread.wait.deadline <= now_us;
        if (thread.wait.type != WaitType::host) {
            if (due)
                finish_wait_timeout(thread);
            continue;
        }
        poll_host_wait(uid, due);
    }
}

void Kernel::on_vblank() {
    // Listeners may append listeners; each runs from a copy so the vector may grow.
    for (size_t i = 0; i < vblank_listeners.size(); ++i) {
        std::function<void()> listener = vblank_listeners[i];
        if (listener)
            listener();
    }
    if (kernel_hooks().trace_vblank)
        kernel_hooks().trace_vblank(now_us);
    if (kernel_hooks().fast_loading_vblank)
        kernel_hooks().fast_loading_vblank();
    ++vblank_count;

    for (auto& [uid, thread] : threads) {
        if (thread->status != ThreadStatus::waiting || thread->wait.type != WaitType::vblank)
            continue;
        if (thread->wait.object < 2)
            end_wait(*thread, std::nullopt);
        else
            --thread->wait.object;
    }

    auto handlers = interrupt_handlers.find(vblank_interrupt);
    if (handlers == interrupt_handlers.end())
        return;
    for (const auto& [sub, handler] : handlers->second) {
        if (!handler.enabled || handler.handler == 0)
            continue;
        InterruptCall call;
        call.handler = handler.handler;
        call.args = {static_cast<uint32_t>(sub), handler.argument, 0, 0, 0, 0, 0, 0};
        call.argc = 4;
        queue_interrupt(std::move(call));
    }
}

}  // namespace halvard
