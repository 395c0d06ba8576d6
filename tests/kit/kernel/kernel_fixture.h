#pragma once
// A fresh runtime and kernel per test, and small guest programs made of host blocks that
// call stand-in HLE functions through the runtime's import path.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kit/kernel/kernel.h"
#include "runtime/runtime.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/host_routines.h"

namespace kernel_test {

namespace reg = corvane::reg;
using Context = corvane::AllegrexContext;

using test_support::image_top;
using test_support::ram_size;
using test_support::test_gp;
constexpr uint32_t stub_base = 0x08880000;
constexpr uint32_t code_base = 0x08890000;

// Real time that moves only when the kernel sleeps (or a test moves it).
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    std::vector<std::chrono::steady_clock::duration> sleeps;
};

using test_support::Block;

class KernelTest : public test_support::GuestRuntimeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // A stand-in HLE function under module "KernelTest", reached through a runtime import stub.
    uint32_t hle(const std::string& name, corvane::HleHandler handler);
    // A straight-line guest routine; block i's `next` is block i + 1. Returns its address.
    uint32_t routine(std::vector<Block> blocks);
    // Sets ra to `next` and jumps to the import stub, as an import stub call does.
    static void call(Context& ctx, uint32_t stub, uint32_t next) {
        ctx.gpr[reg::ra] = next;
        ctx.pc = stub;
    }
    // Starts "module_start" at entry and runs the dispatch loop until a stop.
    void run(uint32_t entry, uint64_t limit = 1'000'000);
    // Runs one thread that delays `us` and then stops; answers the real time the clock slept.
    int64_t delay_and_stop(uint32_t us);

    // Common stand-ins: "stop" stops the run with "done"; "nop" finishes with a1;
    // "delay" waits a0 µs; "start" starts thread a0.
    uint32_t stop_stub = 0, nop_stub = 0, delay_stub = 0, start_stub = 0;

    FakeClock clock;
    std::vector<std::string> events;

private:
    uint32_t next_nid = 0x1000;
    test_support::HostRoutines routines{code_base};
};

}  // namespace kernel_test
