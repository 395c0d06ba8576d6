#pragma once
// The thread manager: every ThreadManForUser and Kernel_Library function, registered
// by thirteen inner registrars in a fixed order.

namespace halvard {

class HleRegistrar;

// Calls the inner registrars below in their order; a later one may replace an earlier binding.
void register_threadman(HleRegistrar& registrar);

// Inner registrars, in the order register_threadman calls them.
void register_threads(HleRegistrar& registrar);
void register_time(HleRegistrar& registrar);
void register_semaphores(HleRegistrar& registrar);
void register_event_flags(HleRegistrar& registrar);
void register_mutexes(HleRegistrar& registrar);
void register_lightweight_mutexes(HleRegistrar& registrar);
void register_stack_extension(HleRegistrar& registrar);
void register_mailboxes(HleRegistrar& registrar);
void register_vpls(HleRegistrar& registrar);
void register_fpls(HleRegistrar& registrar);
void register_msg_pipes(HleRegistrar& registrar);
void register_callbacks_and_timers(HleRegistrar& registrar);
void register_kernel_library(HleRegistrar& registrar);

}  // namespace halvard
