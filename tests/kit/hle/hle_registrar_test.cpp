// The registrar's name-to-NID binding and the shared HLE helpers.

#include <gtest/gtest.h>

#include <cstdio>

#include "hle_fixture.h"
#include "kit/hle/hle_helpers.h"
#include "kit/hle/hle_registrar.h"
#include "runtime/error.h"

namespace hle_test {
namespace {

using halvard::HleRegistrar;

corvane::HleHandler answer(uint32_t value) {
    return [value](corvane::Runtime&, Context& ctx) { ctx.gpr[reg::v0] = value; };
}

// Needs no fixture: the handler runs on the runtime's own CPU context. v0 keeps its value between
// calls, and 0xDEADBEEF marks an unbound NID.
uint32_t run_bound(corvane::Runtime& rt, const std::string& module, uint32_t nid) {
    const corvane::HleHandler* handler = rt.find_hle(module, nid);
    if (handler == nullptr)
        return 0xDEADBEEF;
    (*handler)(rt, rt.cpu());
    return rt.cpu().gpr[reg::v0];
}

TEST(HleRegistrar, AddBindsTheHighestNidOfAName) {
    corvane::Runtime rt(ram_size);
    // The higher NID is added first, so the test would fail if the last added entry won.
    rt.nids().add("Test", 0x20, "f");
    rt.nids().add("Test", 0x10, "f");
    HleRegistrar registrar(rt);
    registrar.add("Test", "f", answer(1));
    EXPECT_TRUE(registrar.bound("Test", 0x20));
    EXPECT_FALSE(registrar.bound("Test", 0x10));
    EXPECT_EQ(run_bound(rt, "Test", 0x20), 1u);
    EXPECT_EQ(rt.find_hle("Test", 0x10), nullptr);
    EXPECT_EQ(registrar.bound_count(), 1u);
}

TEST(HleRegistrar, UnknownNamesAreRefused) {
    corvane::Runtime rt(ram_size);
    HleRegistrar registrar(rt);
    // An unknown name is an answer of false from try_add but an exception from add. Neither leaves
    // a binding behind, and bound_function answers an empty function for a NID without one.
    EXPECT_FALSE(registrar.try_add("IoFileMgrForUser", "sceIoNothing", answer(1)));
    try {
        registrar.add("IoFileMgrForUser", "sceIoNothing", answer(1));
        FAIL() << "add accepted an unknown name";
    } catch (const corvane::Error& error) {
        EXPECT_STREQ(error.what(),
                     "Unknown HLE function IoFileMgrForUser::sceIoNothing (missing from configs/nids.csv)");
    }
    EXPECT_EQ(registrar.bound_count(), 0u);
    EXPECT_FALSE(registrar.bound_function("IoFileMgrForUser", 0x1234));
}

TEST(HleRegistrar, TheLaterBindingWinsInRegistrarAndRuntime) {
    corvane::Runtime rt(ram_size);
    rt.nids().add("Test", 0x30, "g");
    HleRegistrar registrar(rt);
    registrar.add("Test", "g", answer(1));
    // Binds by NID over what add bound by name. The entry is replaced, not doubled, so the count
    // stays at 1.
    registrar.bind("Test", 0x30, answer(2));
    EXPECT_EQ(run_bound(rt, "Test", 0x30), 2u);
    const corvane::HleHandler later = registrar.bound_function("Test", 0x30);
    ASSERT_TRUE(later);
    // v0 still holds 2 from the call above; without the reset the check would pass even if later
    // did nothing.
    rt.cpu().gpr[reg::v0] = 0;
    later(rt, rt.cpu());
    EXPECT_EQ(rt.cpu().gpr[reg::v0], 2u);
    EXPECT_EQ(registrar.bound_count(), 1u);
}

TEST(HleHelpers, WriteCstringHonoursTheCapacity) {
    corvane::GuestMemory memory(ram_size);
    struct Case {
        uint32_t address;
        uint32_t capacity;
        std::string expected;  // the first 6 bytes afterwards, '#' for untouched
    };
    // The capacity includes the closing zero: 4 leaves room for "hel" and 1 for the zero alone. A
    // capacity of 0 and a null address write nothing. The lengths of 6 are given because a string
    // made from the literal alone would end at its first zero.
    const Case cases[] = {
        {scratch, 10, std::string("hello\0", 6)},
        {scratch, 4, std::string("hel\0##", 6)},
        {scratch, 1, std::string("\0#####", 6)},
        {scratch, 0, "######"},
        {0, 10, "######"},
    };
    for (const Case& c : cases) {
        // Refilled at scratch for each case, also when the case's address is 0, so that no bytes
        // of the case before are compared.
        for (uint32_t i = 0; i < 6; ++i)
            memory.store8(scratch + i, '#');
        halvard::write_cstring(memory, c.address, "hello", c.capacity);
        std::string bytes;
        for (uint32_t i = 0; i < 6; ++i)
            bytes.push_back(static_cast<char>(memory.load8(scratch + i)));
        EXPECT_EQ(bytes, c.expected) << "capacity " << c.capacity << " address " << hex(c.address);
    }
}

TEST(HleHelpers, ReadCstringAndStore64) {
    corvane::GuestMemory memory(ram_size);
    halvard::write_cstring(memory, scratch, "abcdef", 100);
    EXPECT_EQ(halvard::read_cstring(memory, scratch, 100), "abcdef");
    // Here the capacity counts characters read, with no room kept for a zero. A null address gives
    // an empty string, while the low address outside guest memory throws.
    EXPECT_EQ(halvard::read_cstring(memory, scratch, 3), "abc");
    EXPECT_EQ(halvard::read_cstring(memory, 0, 100), "");
    EXPECT_THROW(halvard::read_cstring(memory, 0x00000100, 4), corvane::Error);

    halvard::store64(memory, scratch, 0x1122334455667788ull);
    // The low half goes to the lower address.
    EXPECT_EQ(memory.load32(scratch), 0x55667788u);
    EXPECT_EQ(memory.load32(scratch + 4), 0x11223344u);
    EXPECT_EQ(halvard::memory_stick_directory("/games/skelda"), std::filesystem::path("/games/skelda/ms0"));
}

TEST(HleHelpers, LogOncePrintsEachKeyOnce) {
    testing::internal::CaptureStderr();
    // The key decides, not the text: "second a" is new, but its key has already printed.
    halvard::log_once("registrar-test-a", "first a");
    halvard::log_once("registrar-test-b", "first b");
    halvard::log_once("registrar-test-a", "second a");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "first a\nfirst b\n");
}

// Run once per environment by CTest: HLE_TEST_EXPECT_SYNC_LINES is how many of
// five log_sync calls print under the SKELDA_TRACE_SYNC_LIMIT of that run.
TEST(LogSyncEnv, BudgetFollowsTheLimit) {
    const char* expected = std::getenv("HLE_TEST_EXPECT_SYNC_LINES");
    if (expected == nullptr)
        GTEST_SKIP() << "runs in its own process with HLE_TEST_EXPECT_SYNC_LINES";
    halvard::reset_kernel_for_tests();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i)
        halvard::log_sync("line " + std::to_string(i));
    const std::string out = testing::internal::GetCapturedStderr();
    std::string want;
    for (int i = 0; i < std::atoi(expected); ++i)
        want += "[sync] interrupt line " + std::to_string(i) + "\n";
    EXPECT_EQ(out, want);
    EXPECT_TRUE(halvard::trace_sync());
}

}  // namespace
}  // namespace hle_test
