#include "kit/kernel/kernel.h"

#include <thread>

#include "kit/kernel/kernel_switches.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

// The kernel's host functions are plain translated functions; they reach the one kernel.
void thread_exit_entry(corvane::CorpusRuntime&, corvane::AllegrexContext& context) {
    kernel().thread_exit_stub(context);
}
void interrupt_return_entry(corvane::CorpusRuntime&, corvane::AllegrexContext& context) {
    kernel().interrupt_return_stub(context);
}
void idle_entry(corvane::CorpusRuntime&, corvane::AllegrexContext& context) {
    kernel().idle_stub(context);
}
void guest_call_return_entry(corvane::CorpusRuntime&, corvane::AllegrexContext& context) {
    kernel().guest_call_return_stub(context);
}
void starvation_entry(corvane::Runtime&, corvane::AllegrexContext& context) {
    kernel().on_starvation(context);
}
void heartbeat_entry(uint64_t, uint32_t) {
    if (kernel().heartbeat_hook)
        kernel().heartbeat_hook();
}

// Dispatches between two heartbeats: frequent enough that a guest which never flips still
// has its host events pumped every few milliseconds, rare enough to cost nothing.
constexpr uint64_t heartbeat_interval = 4096;

}  // namespace

const char* thread_status_name(ThreadStatus status) {
    switch (status) {
    case ThreadStatus::dormant: return "dormant";
    case ThreadStatus::ready: return "ready";
    case ThreadStatus::running: return "running";
    case ThreadStatus::waiting: return "waiting";
    case ThreadStatus::dead: return "dead";
    }
    return "?";
}

const char* wait_type_name(uint32_t type) {
    static const char* const names[] = {"none", "delay", "sleep", "sema", "eventflag",
                                        "mutex", "mailbox", "vblank", "thread-end", "host"};
    return type < std::size(names) ? names[type] : "?";
}

HostClock::HostClock()
    : now([] { return std::chrono::steady_clock::now(); }),
      sleep_until([](std::chrono::steady_clock::time_point t) { std::this_thread::sleep_until(t); }) {}

int64_t Kernel::host_now_ns() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(host_clock.now().time_since_epoch()).count();
}

void Kernel::install(corvane::Runtime& rt, uint32_t gp_value, uint32_t image_top) {
    runtime = &rt;
    gp = gp_value;
    thread_template = corvane::AllegrexContext{};
    thread_template.source_prefix() = 0xE4;
    thread_template.target_prefix() = 0xE4;
    thread_template.destination_prefix() = 0;
    thread_template.gpr[corvane::reg::gp] = gp_value;

    // The partition: everything from the image top (4 KiB aligned) to the end of RAM.
    free_list.clear();
    const uint64_t start = (uint64_t{image_top} + 4095) & ~uint64_t{4095};
    const uint64_t end = 0x08000000ull + rt.memory.size();
    if (start < end)
        free_list.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)});

    rt.register_function(thread_exit_address, thread_exit_entry, "halvard_thread_exit");
    rt.register_function(interrupt_return_address, interrupt_return_entry, "halvard_interrupt_return");
    rt.register_function(idle_address, idle_entry, "halvard_idle");
    rt.register_function(guest_call_return_address, guest_call_return_entry, "halvard_guest_call_return");

    // A budget of 0 leaves the runtime without starvation checks.
    corvane::set_runtime_starvation_hook(starvation_entry, kernel_switches::starvation_interval());
    corvane::set_runtime_heartbeat_hook(heartbeat_entry, heartbeat_interval);
}

Kernel& kernel() {
    static Kernel instance;
    return instance;
}

void reset_kernel_for_tests() {
    kernel() = Kernel{};
}

}  // namespace halvard
