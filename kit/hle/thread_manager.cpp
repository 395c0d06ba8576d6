/*
 * Binds the whole thread manager by handing one registrar to each inner registrar in turn; moving
 * a call can change which handler a name added twice ends up with.
 */
#include "kit/hle/thread_manager.h"

namespace halvard {

void register_threadman(HleRegistrar& registrar) {
    register_threads(registrar);
    register_time(registrar);
    register_semaphores(registrar);
    register_event_flags(registrar);
    register_mutexes(registrar);
    register_lightweight_mutexes(registrar);
    register_stack_extension(registrar);
    register_mailboxes(registrar);
    register_vpls(registrar);
    register_fpls(registrar);
    register_msg_pipes(registrar);
    register_callbacks_and_timers(registrar);
    register_kernel_library(registrar);
}

}  // namespace halvard
