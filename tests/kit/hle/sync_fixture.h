#pragma once
// The thread-manager fixture with the synchronisation modules' own tables emptied
// around each test, and small blocks for multi-thread scenarios.

#include <functional>
#include <string>

#include "hle_fixture.h"

namespace hle_test {

class SyncTest : public HleTest {
protected:
    void SetUp() override;
    void TearDown() override;

    static uint32_t u(int32_t value) { return static_cast<uint32_t>(value); }
    // A guest C string or word of the test's own, each in fresh scratch memory.
    uint32_t text(const std::string& value);
    uint32_t word(uint32_t value);
    // A block that notes what the function gives.
    Block record(std::function<std::string()> what);
    Block stop() {
        return [this](Context& ctx, uint32_t next) { invoke(ctx, stop_stub, next); };
    }
    Block exit_thread() { return tm_block("sceKernelExitThread", {0}); }
    Block call_block(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args);
    // Runs main to its stop and checks that it stopped there.
    void run_to_stop(uint32_t main);

private:
    uint32_t next_scratch = scratch + 0x1000;
};

}  // namespace hle_test
