/*
 * Starts a guest runtime for each test, registers the system functions on it, and lets tests call
 * them by module and name through a NID map filled during start-up.
 */
#include "sys_fixture.h"

#include "kit/io/power.h"
#include "kit/io/system_module.h"
#include "runtime/nid_registry.h"
#include "tests/support/temp_folder.h"

namespace sys_test {

std::string test_folder() { return test_support::process_folder("io-tests").string(); }

void use_test_data_folder() { test_support::use_data_folder(test_folder() + "/data"); }

void SystemTest::SetUp() {
    start_guest_runtime(test_folder() + "/data", [this] {
        // Must come before the copy below, or call would find none of the built-in names.
        corvane::add_builtin_nid_table(runtime->nids());
        nids.clear();
        for (const corvane::NidEntry& entry : runtime->nids().all())
            nids[{entry.module, entry.name}] = entry.nid;
        halvard::reset_clock_frequencies_for_tests();
    });
    registrar = std::make_unique<halvard::HleRegistrar>(*runtime);
    halvard::register_system(*registrar);
}

void SystemTest::TearDown() {
    stop_guest_runtime();
    // Reset here as well as in SetUp, so frequencies a test changed do not reach later tests.
    halvard::reset_clock_frequencies_for_tests();
}

uint32_t SystemTest::call(const std::string& module, const std::string& name, std::initializer_list<uint32_t> args) {
    const auto it = nids.find({module, name});
    EXPECT_NE(it, nids.end()) << module << "::" << name << " has no NID";
    // EXPECT_NE records the failure but does not return, so this keeps end() from being
    // dereferenced.
    if (it == nids.end())
        return 0xDEADBEEF;
    return call_bound(module, name, it->second, args);
}

uint64_t SystemTest::wide_result() const {
    // Widened before the shift; v1 = 1 and v0 = 2 give 0x100000002.
    return (uint64_t{runtime->cpu().gpr[reg::v1]} << 32) | runtime->cpu().gpr[reg::v0];
}

uint64_t SystemTest::load64(uint32_t address) const {
    return uint64_t{runtime->memory.load32(address)} | (uint64_t{runtime->memory.load32(address + 4)} << 32);
}

// Low word first, matching load64: 0x1122334455667788 puts 0x55667788 at address and 0x11223344 at
// address + 4.
void SystemTest::store64(uint32_t address, uint64_t value) {
    runtime->memory.store32(address, static_cast<uint32_t>(value));
    runtime->memory.store32(address + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace sys_test
