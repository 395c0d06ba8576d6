/*
 * Sets up a runtime for each test with two system modules bound, and gives tests two ways in:
 * calling a bound handler directly by its NID, or running blocks that jump to import stubs. SetUp
 * fills the NID map that both ways use to turn names into NIDs. Stubs of system and of test
 * functions draw their addresses from one counter, so they don't collide. Blocks can leave what
 * they saw in events, and time is a member that moves when the kernel sleeps.
 */
#include "hle_fixture.h"

#include <filesystem>

#include "kit/hle/system_memory.h"
#include "kit/hle/thread_manager.h"
#include "runtime/nid_registry.h"
#include "tests/support/guest_arguments.h"
#include "tests/support/temp_folder.h"

namespace hle_test {

namespace {

std::filesystem::path data_folder() { return test_support::process_folder("hle-tests"); }

}  // namespace

void use_test_data_folder() { test_support::use_data_folder(data_folder()); }

std::string hex(uint32_t value) { return corvane::hex32(value); }

void HleTest::SetUp() {
    test_support::HostRoutines::clear();
    start_guest_runtime(data_folder(), [this] {
        // The registrar refuses names the runtime's table doesn't know, so the built-in table goes
        // in before the modules are registered below. Where a name has several NIDs, the last one
        // listed stays in the map.
        corvane::add_builtin_nid_table(runtime->nids());
        for (const corvane::NidEntry& entry : runtime->nids().all())
            nids[{entry.module, entry.name}] = entry.nid;
        halvard::reset_volatile_memory_for_tests();
    });
    k().host_clock.now = [this] { return clock_now; };
    // Sleeping moves the test's clock to the wanted time at once, and never back: a wait from 1000
    // s to 1002 s takes no real time.
    k().host_clock.sleep_until = [this](std::chrono::steady_clock::time_point t) {
        if (t > clock_now)
            clock_now = t;
    };
    registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
    halvard::register_threadman(*registrar);
    halvard::register_sysmem(*registrar);
    stop_stub = host_stub("stop", [](corvane::Runtime& rt, Context&) { rt.stop("done"); });
}

void HleTest::TearDown() {
    stop_guest_runtime();
    test_support::HostRoutines::clear();
    halvard::reset_volatile_memory_for_tests();
}

uint32_t HleTest::nid(const std::string& module, const std::string& name) const {
    const auto it = nids.find({module, name});
    EXPECT_NE(it, nids.end()) << module << "::" << name << " has no NID";
    return it == nids.end() ? 0 : it->second;
}

uint32_t HleTest::call(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args) {
    return call_bound(module, name, nid(module, name), args);
}

uint32_t HleTest::stub(const std::string& module, const std::string& name) {
    const auto key = std::make_pair(module, name);
    // One stub per function: a second request answers the first address. New ones lie 8 bytes
    // apart, 0x08880000, then 0x08880008.
    if (const auto it = stubs.find(key); it != stubs.end())
        return it->second;
    const uint32_t address = next_stub;
    next_stub += 8;
    EXPECT_TRUE(runtime->register_import_stub(address, module, nid(module, name))) << name;
    stubs[key] = address;
    return address;
}

uint32_t HleTest::host_stub(const std::string& name, corvane::HleHandler handler) {
    const uint32_t test_nid = next_test_nid++;
    runtime->register_hle("HleTest", test_nid, std::move(handler));
    const uint32_t address = next_stub;
    next_stub += 8;
    EXPECT_TRUE(runtime->register_import_stub(address, "HleTest", test_nid)) << name;
    return address;
}

uint32_t HleTest::routine(std::vector<Block> list) { return routines.add(*runtime, std::move(list)); }

void HleTest::invoke(Context& ctx, uint32_t stub, uint32_t next, std::initializer_list<uint32_t> args) {
    test_support::set_arguments(ctx, args);
    ctx.gpr[reg::ra] = next;
    ctx.pc = stub;
}

Block HleTest::tm_block(const std::string& name, std::initializer_list<uint32_t> args) {
    const uint32_t address = stub("ThreadManForUser", name);
    // The block runs after this call has returned, when the array behind args may be gone, so the
    // values are copied into a vector that the block owns.
    const std::vector<uint32_t> values(args);
    return [address, values](Context& ctx, uint32_t next) {
        test_support::set_arguments(ctx, values);
        ctx.gpr[reg::ra] = next;
        ctx.pc = address;
    };
}

Block HleTest::note(const std::string& label) {
    return [this, label](Context& ctx, uint32_t next) {
        // v0 is read when the block starts, so the note shows the answer of the call in the block
        // before.
        events.push_back(label + "=" + hex(ctx.gpr[reg::v0]));
        ctx.pc = next;
    };
}

void HleTest::make_current_thread() {
    const uint32_t entry = routine({[](Context&, uint32_t) { FAIL() << "the placeholder thread ran"; }});
    k().start_loader_thread(cpu(), entry);
}

int32_t HleTest::start(const std::string& name, uint32_t entry, uint32_t priority) {
    const int32_t uid = k().create_thread(name, entry, priority, 0x1000, 0, test_gp);
    EXPECT_GT(uid, 0);
    EXPECT_EQ(k().start_thread(cpu(), uid, 0, 0), 0);
    return uid;
}

void HleTest::run(uint32_t entry, uint64_t limit) {
    k().start_loader_thread(cpu(), entry);
    runtime->run(entry, limit);
}

}  // namespace hle_test
