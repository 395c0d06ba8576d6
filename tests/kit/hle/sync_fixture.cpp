/*
 * Empties the synchronisation tables around each test and builds the blocks its scenarios are made
 * of. Strings and words are laid out in scratch memory from one rising offset, so no two share
 * bytes. The block builders do their work later, when the guest thread reaches them.
 */
#include "sync_fixture.h"

#include "kit/hle/hle_helpers.h"
#include "kit/hle/msg_pipes.h"
#include "kit/hle/mutexes.h"
#include "kit/hle/pools.h"

namespace hle_test {

namespace {

void reset_tables() {
    halvard::reset_msg_pipes_for_tests();
    halvard::reset_pools_for_tests();
    halvard::reset_lightweight_mutexes_for_tests();
}

}  // namespace

void SyncTest::SetUp() {
    HleTest::SetUp();
    reset_tables();
}

void SyncTest::TearDown() {
    reset_tables();
    HleTest::TearDown();
}

// The advance leaves room for the NUL and keeps 16-byte steps: 15 characters take 16 bytes, 16
// characters take 32.
uint32_t SyncTest::text(const std::string& value) {
    const uint32_t address = next_scratch;
    halvard::write_cstring(memory(), address, value, static_cast<uint32_t>(value.size() + 1));
    next_scratch += (static_cast<uint32_t>(value.size()) + 16) & ~15u;
    return address;
}

uint32_t SyncTest::word(uint32_t value) {
    const uint32_t address = next_scratch;
    memory().store32(address, value);
    next_scratch += 16;
    return address;
}

Block SyncTest::record(std::function<std::string()> what) {
    return [this, what](Context& ctx, uint32_t next) {
        events.push_back(what());
        ctx.pc = next;
    };
}

// The arguments are copied into a vector because the block runs long after the initializer list's
// storage is gone. The first four go to a0 to a3 and the fifth onwards to t0 and up.
Block SyncTest::call_block(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args) {
    const uint32_t address = stub(module, name);
    const std::vector<uint32_t> values(args);
    return [address, values](Context& ctx, uint32_t next) {
        for (unsigned i = 0; i < values.size(); ++i)
            ctx.gpr[i < 4 ? reg::a0 + i : reg::t0 + (i - 4)] = values[i];
        ctx.gpr[reg::ra] = next;
        ctx.pc = address;
    };
}

void SyncTest::run_to_stop(uint32_t main) {
    run(main);
    EXPECT_EQ(runtime->stop_reason(), "done");
}

}  // namespace hle_test
