// Guest callbacks: notified by host modules, delivered to their owner thread as interrupt calls.

#include <string>

#include "kit/kernel/kernel.h"
#include "kit/kernel/kernel_switches.h"
#include "runtime/error.h"

namespace halvard {

// Notifications that arrive before delivery merge into one: args 5 then 9 leave notify_count 2 and
// notify_arg 9, so earlier args are lost. An unknown uid is ignored.
void Kernel::notify_callback(int32_t uid, uint32_t arg) {
    auto it = callbacks.find(uid);
    if (it == callbacks.end())
        return;
    Callback& callback = it->second;
    ++callback.notify_count;
    callback.notify_arg = arg;
    callback.notified = true;
    if (kernel_switches::trace_kernel())
        kernel_switches::trace_line("notify callback " + std::to_string(uid) + " " + callback.name +
                                    " arg=" + corvane::hex32(arg));
}

bool Kernel::deliver_callbacks() {
    if (current_thread == 0 || in_interrupt)
        return false;
    bool queued = false;
    for (auto& [uid, callback] : callbacks) {
        // A callback owned by another thread stays notified and keeps counting until a pass made
        // while its owner is the current thread.
        if (!callback.notified || callback.owner != current_thread || callback.handler == 0)
            continue;
        callback.notified = false;
        InterruptCall call;
        call.handler = callback.handler;
        // The values are copied into the call here, so clearing notify_count below does not change
        // what the handler receives.
        call.args = {callback.notify_count, callback.notify_arg, callback.common, 0, 0, 0, 0, 0};
        call.argc = 4;
        queue_interrupt(std::move(call));
        callback.notify_count = 0;
        queued = true;
        if (kernel_switches::trace_kernel())
            kernel_switches::trace_line("deliver callback " + std::to_string(uid) + " " + callback.name);
    }
    // True means calls were queued, not run; begin_pending_interrupt starts them.
    return queued;
}

}  // namespace halvard
