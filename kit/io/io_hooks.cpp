/*
 * Connects the kernel's hooks and the HLE file services to the load tracer, fast loading and the
 * open files.
 */
#include "kit/io/io_hooks.h"

#include "kit/hle/hle_extension.h"
#include "kit/io/fast_loading.h"
#include "kit/io/load_trace.h"
#include "kit/io/open_files.h"
#include "kit/kernel/kernel_hooks.h"

namespace halvard {

void install_io_hooks() {
    KernelHooks& kernel = kernel_hooks();
    // The lambdas here capture nothing, so the hooks hold no state of this function and nothing
    // has to outlive the call.
    kernel.run_as = [](std::string_view activity) { load_trace::run_as(activity); };
    kernel.trace_vblank = [](uint64_t virtual_us) { load_trace::tick(virtual_us); };
    kernel.fast_loading_vblank = [] { fast_loading::update(); };
    kernel.fast_loading_active = [] { return fast_loading::active(); };
    kernel.note_pacing_sleep = [](double milliseconds) { load_trace::note_pacing_sleep(milliseconds); };

    hle_extension::FileServices& files = hle_extension::file_services();
    files.read_open_file = read_open_file;
    files.set_file_filter = set_open_file_filter;
}

}  // namespace halvard
