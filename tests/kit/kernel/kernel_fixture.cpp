/*
 * Ties a fresh kernel to a fake clock and gives tests guest-callable stubs to build small programs
 * from. SetUp starts the runtime before it hooks the kernel's clock and registers the stubs, since
 * hle needs the runtime. A test chains blocks with routine, then run starts the loader thread and
 * dispatches until a stop. TearDown stops the runtime before it clears the host routines.
 */
#include "kernel_fixture.h"

#include "tests/support/temp_folder.h"

namespace kernel_test {

void KernelTest::SetUp() {
    test_support::HostRoutines::clear();
    // Pacing reads the settings; keep them away from the user's own folder.
    start_guest_runtime(test_support::process_folder("kernel-tests"));
    k().host_clock.now = [this] { return clock.now; };
    k().host_clock.sleep_until = [this](std::chrono::steady_clock::time_point t) {
        // Logged before the clock moves, so a time already past is kept as a negative sleep and
        // the clock stays put.
        clock.sleeps.push_back(t - clock.now);
        if (t > clock.now)
            clock.now = t;
    };

    stop_stub = hle("stop", [](corvane::Runtime& rt, Context&) { rt.stop("done"); });
    nop_stub = hle("nop", [](corvane::Runtime&, Context& ctx) { halvard::kernel().finish(ctx, ctx.gpr[reg::a1]); });
    delay_stub = hle("delay", [](corvane::Runtime&, Context& ctx) {
        halvard::kernel().delay_current(ctx, ctx.gpr[reg::a0], 0);
    });
    start_stub = hle("start", [](corvane::Runtime&, Context& ctx) {
        halvard::kernel().finish(ctx, static_cast<uint32_t>(halvard::kernel().start_thread(
                                          ctx, static_cast<int32_t>(ctx.gpr[reg::a0]), 0, 0)));
    });
}

int64_t KernelTest::delay_and_stop(uint32_t us) {
    const auto start = clock.now;
    const uint32_t main = routine({
        [&](Context& ctx, uint32_t next) {
            ctx.gpr[reg::a0] = us;
            call(ctx, delay_stub, next);
        },
        [&](Context& ctx, uint32_t next) { call(ctx, stop_stub, next); },
    });
    run(main);
    return std::chrono::duration_cast<std::chrono::microseconds>(clock.now - start).count();
}

void KernelTest::TearDown() {
    stop_guest_runtime();
    test_support::HostRoutines::clear();
}

uint32_t KernelTest::hle(const std::string& name, corvane::HleHandler handler) {
    const uint32_t nid = next_nid++;
    // Stubs sit 8 bytes apart: nid 0x1001 lands at 0x08880008. next_nid runs on when a test calls
    // SetUp again, so addresses are not reused.
    const uint32_t stub = stub_base + (nid - 0x1000) * 8;
    runtime->register_hle("KernelTest", nid, std::move(handler));
    EXPECT_TRUE(runtime->register_import_stub(stub, "KernelTest", nid)) << name;
    return stub;
}

uint32_t KernelTest::routine(std::vector<Block> list) { return routines.add(*runtime, std::move(list)); }

void KernelTest::run(uint32_t entry, uint64_t limit) {
    k().start_loader_thread(cpu(), entry);
    runtime->run(entry, limit);
}

}  // namespace kernel_test
