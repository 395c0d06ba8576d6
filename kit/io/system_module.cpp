// The small system modules, bound after the file IO module and before the media modules.

#include "kit/io/system_module.h"

#include "kit/io/rtc.h"
#include "kit/io/system_registrars.h"

namespace halvard {

namespace {

// Power, clock, language, identity and system parameters, in their binding order.
void register_platform(HleRegistrar& r) {
    register_power(r);
    register_rtc_clock(r);
    register_rtc_calendar(r);
    register_power_locks(r);
    register_language(r);
    register_rtc_accumulative_time(r);
    register_umd_popup(r);
    register_identity(r);
    register_system_params(r);
}

}  // namespace

void register_system(HleRegistrar& r) {
    register_utils(r);
    register_process(r);
    register_interrupts(r);
    register_platform(r);
}

}  // namespace halvard
