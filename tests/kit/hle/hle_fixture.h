#pragma once
// A fresh runtime, kernel and registrar per test with the thread-manager and
// system-memory modules bound, direct calls of bound HLE functions, and small
// guest programs made of host blocks that call them through import stubs.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/hle/hle_registrar.h"
#include "kit/kernel/kernel.h"
#include "runtime/runtime.h"
#include "tests/support/guest_runtime_test.h"
#include "tests/support/host_routines.h"
#include "tests/support/scoped_env.h"

namespace hle_test {

namespace reg = corvane::reg;
using Context = corvane::AllegrexContext;

using test_support::image_top;
using test_support::ram_size;
using test_support::test_gp;
constexpr uint32_t stub_base = 0x08880000;
constexpr uint32_t code_base = 0x08890000;
constexpr uint32_t scratch = 0x08A00000;  // free guest memory for a test's records and strings

using test_support::Block;
using test_support::clear_runtime_hooks;
using test_support::ScopedEnv;

class HleTest : public test_support::GuestRuntimeTest {
protected:
    void SetUp() override;
    void TearDown() override;

    uint32_t nid(const std::string& module, const std::string& name) const;
    // Calls the function bound for module::name on the CPU context with arguments in
    // a0-a3 then t0-t3, and answers v0.
    uint32_t call(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args = {});
    uint32_t tm(const std::string& name, std::initializer_list<uint32_t> args = {}) {
        return call("ThreadManForUser", name, args);
    }
    // The import stub of module::name, made on first use.
    uint32_t stub(const std::string& module, const std::string& name);
    // A stand-in HLE function of the test's own module, reached through an import stub.
    uint32_t host_stub(const std::string& name, corvane::HleHandler handler);
    // A straight-line guest routine; block i's `next` is block i + 1. Returns its address.
    uint32_t routine(std::vector<Block> blocks);
    // In a block: the arguments, ra = next and a jump to the stub, as a guest call does.
    static void invoke(Context& ctx, uint32_t stub, uint32_t next, std::initializer_list<uint32_t> args = {});
    // A block that calls ThreadManForUser::name with the arguments.
    Block tm_block(const std::string& name, std::initializer_list<uint32_t> args = {});
    // A block that notes "<label>=<v0>" in events.
    Block note(const std::string& label);
    // Makes "module_start" current at a routine that never runs (for direct calls that need a thread).
    void make_current_thread();
    // Creates and starts a thread at entry with the given priority.
    int32_t start(const std::string& name, uint32_t entry, uint32_t priority);
    // Starts "module_start" at entry and runs the dispatch loop until a stop.
    void run(uint32_t entry, uint64_t limit = 1'000'000);

    std::unique_ptr<halvard::HleRegistrar> registrar;
    std::chrono::steady_clock::time_point clock_now{std::chrono::seconds(1000)};
    std::vector<std::string> events;
    uint32_t stop_stub = 0;  // stops the run with "done"

private:
    std::map<std::pair<std::string, std::string>, uint32_t> stubs;
    std::map<std::pair<std::string, std::string>, uint32_t> nids;
    uint32_t next_stub = stub_base;
    uint32_t next_test_nid = 0x1000;
    test_support::HostRoutines routines{code_base};
};

std::string hex(uint32_t value);
// Points SKELDA_DATA_DIR at a folder of the test process (pacing reads the settings).
void use_test_data_folder();

}  // namespace hle_test
