#pragma once
// A fresh runtime and kernel per test, and small guest programs made of host blocks that
// call stand-in HLE functions through the runtime's import path.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/kernel/kernel.h"
#include "runtime/runtime.h"

namespace kernel_test {

namespace reg = corvane::reg;
using Context = corvane::AllegrexContext;

constexpr uint32_t ram_size = 0x2000000;
constexpr uint32_t image_top = 0x08900000;
constexpr uint32_t test_gp = 0x08888000;
constexpr uint32_t stub_base = 0x08880000;
constexpr uint32_t code_base = 0x08890000;

// Real time that moves only when the kernel sleeps (or a test moves it).
struct FakeClock {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    std::vector<std::chrono::steady_clock::duration> sleeps;
};

// A guest block: runs with the context; `next` is the address of the routine's next block.
using Block = std::function<void(Context& ctx, uint32_t next)>;

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    halvard::Kernel& k() { return halvard::kernel(); }
    corvane::GuestMemory& memory() { return runtime->memory; }
    Context& cpu() { return runtime->cpu(); }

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

    // Common stand-ins: "stop" stops the run with "done"; "nop" finishes with a1;
    // "delay" waits a0 µs; "start" starts thread a0.
    uint32_t stop_stub = 0, nop_stub = 0, delay_stub = 0, start_stub = 0;

    std::unique_ptr<corvane::Runtime> runtime;
    FakeClock clock;
    std::vector<std::string> events;

private:
    uint32_t next_nid = 0x1000;
    uint32_t next_code = code_base;
};

}  // namespace kernel_test
