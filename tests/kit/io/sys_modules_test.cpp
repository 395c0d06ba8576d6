// register_system's bindings and the bodies of the utilities, standard streams, power locks,
// power and clock speeds, language, identity, system parameters and sub-interrupt handlers.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/hle/hle_helpers.h"
#include "kit/io/rtc.h"
#include "kit/io/system_module.h"
#include "sys_fixture.h"

namespace sys_test {
namespace {

// Calls the system functions by module and name on a fresh runtime and compares v0, guest memory
// and kernel state with fixed expectations. The table of bindings serves the first test, which
// compares it with the registrar in both directions; the later tests go through call() and place
// their records at scratch. Inputs that functions take from the kernel, such as the virtual clock,
// the callbacks and the vblank, are set directly through k(). State lasts within one test, so the
// order of calls inside a test matters, while output said once per process can be used up by an
// earlier test.
struct Binding {
    const char* module;
    const char* name;
    // The lookup key together with module; the name beside it serves only the failure message in
    // the test that walks this table.
    uint32_t nid;
};

// Every function register_system binds, with the NID the guest imports it by.
const Binding bindings[] = {
    {"UtilsForUser", "sceKernelDcacheWritebackAll", 0x79D1C3FA},
    {"UtilsForUser", "sceKernelDcacheWritebackInvalidateAll", 0xB435DEC5},
    {"UtilsForUser", "sceKernelDcacheInvalidateRange", 0xBFA98062},
    {"UtilsForUser", "sceKernelDcacheWritebackRange", 0x3EE30821},
    {"UtilsForUser", "sceKernelDcacheWritebackInvalidateRange", 0x34B9FA9E},
    {"UtilsForUser", "sceKernelSetGPO", 0x6AD345D7},
    {"UtilsForUser", "sceKernelIcacheInvalidateAll", 0x920F104A},
    {"UtilsForUser", "sceKernelIcacheInvalidateRange", 0xC2DF770E},
    {"UtilsForUser", "sceKernelLibcTime", 0x27CC57F0},
    {"UtilsForUser", "sceKernelLibcGettimeofday", 0x71EC4271},
    {"UtilsForUser", "sceKernelLibcClock", 0x91E4F6A7},
    {"LoadExecForUser", "sceKernelRegisterExitCallback", 0x4AC57943},
    {"LoadExecForUser", "sceKernelExitGame", 0x05572A5F},
    {"StdioForUser", "sceKernelStdin", 0x172D316E},
    {"StdioForUser", "sceKernelStdout", 0xA6BAB2E9},
    {"StdioForUser", "sceKernelStderr", 0xF78BA90A},
    {"ModuleMgrForUser", "sceKernelGetModuleId", 0xF0A26395},
    {"ModuleMgrForUser", "sceKernelGetModuleIdByAddress", 0xD8B73127},
    {"ModuleMgrForUser", "sceKernelLoadModuleByID", 0xB7F46618},
    {"ModuleMgrForUser", "sceKernelLoadModule", 0x977DE386},
    {"ModuleMgrForUser", "sceKernelStartModule", 0x50F0C1EC},
    {"ModuleMgrForUser", "sceKernelStopModule", 0xD1FF982A},
    {"ModuleMgrForUser", "sceKernelUnloadModule", 0x2E0911AA},
    {"ModuleMgrForUser", "sceKernelStopUnloadSelfModuleWithStatus", 0x8F2DF740},
    {"InterruptManager", "sceKernelRegisterSubIntrHandler", 0xCA04A2B9},
    {"InterruptManager", "sceKernelReleaseSubIntrHandler", 0xD61E6961},
    {"InterruptManager", "sceKernelEnableSubIntr", 0xFB8E22EC},
    {"scePower", "scePowerRegisterCallback", 0x04B7766E},
    {"scePower", "scePowerUnregisterCallback", 0xDFA8BAF8},
    {"scePower", "scePowerSetClockFrequency630", 0x469989AD},
    {"scePower", "scePowerSetClockFrequency", 0x737486F2},
    {"scePower", "scePower_EBD177D6", 0xEBD177D6},
    {"scePower", "scePowerGetCpuClockFrequencyInt", 0xFDB5BFE9},
    {"scePower", "scePowerGetBusClockFrequencyInt", 0xBD681969},
    {"scePower", "scePowerGetPllClockFrequencyInt", 0x34F9C463},
    {"scePower", "scePowerGetPllClockFrequencyFloat", 0xEA382A27},
    {"scePower", "scePowerCheckWlanCoexistenceClock", 0xA85880D0},
    {"sceRtc", "sceRtcGetCurrentClockLocalTime", 0xE7C27D1B},
    {"sceRtc", "sceRtcGetCurrentTick", 0x3F7AD767},
    {"sceRtc", "sceRtcGetAccumulativeTime", 0x011F03C1},
    {"sceRtc", "sceRtcGetTick", 0x6FF40ACC},
    {"sceRtc", "sceRtcSetTick", 0x7ED29E40},
    {"sceRtc", "sceRtcCompareTick", 0x9ED0AE87},
    {"sceRtc", "sceRtcGetCurrentClock", 0x4CFA57B0},
    {"sceRtc", "sceRtcGetDayOfWeek", 0x57726BC1},
    {"sceRtc", "sceRtcGetDaysInMonth", 0x05EF322C},
    {"sceRtc", "sceRtcIsLeapYear", 0x42307A17},
    {"sceRtc", "sceRtcCheckValid", 0x4B1B5E82},
    {"sceRtc", "sceRtcGetTime64_t", 0xE1C93E47},
    {"sceRtc", "sceRtcGetTickResolution", 0xC41C2853},
    {"sceRtc", "sceRtcTickAddTicks", 0x44F45E05},
    {"sceRtc", "sceRtcTickAddMicroseconds", 0x26D25A5D},
    {"sceRtc", "sceRtcTickAddSeconds", 0xF2A4AFE5},
    {"sceRtc", "sceRtcTickAddMinutes", 0xE6605BCA},
    {"sceRtc", "sceRtcTickAddHours", 0x26D7A24A},
    {"sceRtc", "sceRtcTickAddDays", 0xE51B4B7A},
    {"sceRtc", "sceRtcTickAddWeeks", 0xCF3A2CA8},
    {"sceSuspendForUser", "sceKernelPowerLock", 0xEADB1BD7},
    {"sceSuspendForUser", "sceKernelPowerUnlock", 0x3AEE7261},
    {"sceImpose", "sceImposeSetLanguageMode", 0x36AA6E91},
    {"sceImpose", "sceImposeGetLanguageMode", 0x24FD7BCF},
    {"sceImpose", "sceImposeSetUMDPopup", 0x72189C48},
    {"sceOpenPSID", "sceOpenPSIDGetOpenPSID", 0xC69BEBCE},
    {"sceUtility", "sceUtilityGetSystemParamString", 0x34B78343},
    {"sceUtility", "sceUtilityGetSystemParamInt", 0xA5DA2406},
    {"sceUtility", "sceUtilityLoadModule", 0x2A2B3DE0},
    {"sceUtility", "sceUtilityUnloadModule", 0xE49BFE92},
    {"sceUtility", "sceUtilityLoadAvModule", 0xC629AF26},
    {"sceUtility", "sceUtilityUnloadAvModule", 0xF7D8D092},
};

using SystemModules = SystemTest;

// A function newly bound by register_system needs its own row in the table, or the count at the
// end fails even though every listed row is found.
TEST_F(SystemModules, BindsEachFunctionUnderItsNidAndNothingElse) {
    for (const Binding& b : bindings)
        EXPECT_TRUE(registrar->bound(b.module, b.nid)) << b.module << "::" << b.name;
    // Catches what the loop cannot: a binding that has no row leaves each lookup true but makes
    // the registrar's count larger than the table.
    EXPECT_EQ(registrar->bound_count(), std::size(bindings));
}

// Covers functions whose v0 does not depend on earlier calls. The cases run in order on one
// runtime, so a case that changed state could affect those after it.
TEST_F(SystemModules, FixedAnswers) {
    struct Case {
        const char* module;
        const char* name;
        // At most four values, since they are copied into a four-word array without a bounds
        // check.
        std::vector<uint32_t> args;
        uint32_t result;
    };
    // sceKernelStdout stands twice to show that a repeated call gives the same descriptor, 1. The
    // module id is the same for address 0 and for 0x08804000, so the address does not select the
    // answer.
    const Case cases[] = {
        {"UtilsForUser", "sceKernelDcacheWritebackAll", {}, 0},
        {"UtilsForUser", "sceKernelDcacheWritebackInvalidateAll", {}, 0},
        {"UtilsForUser", "sceKernelDcacheInvalidateRange", {0x08900000, 64}, 0},
        {"UtilsForUser", "sceKernelDcacheWritebackRange", {0x08900000, 64}, 0},
        {"UtilsForUser", "sceKernelDcacheWritebackInvalidateRange", {0x08900000, 64}, 0},
        {"UtilsForUser", "sceKernelSetGPO", {0xFF}, 0},
        {"UtilsForUser", "sceKernelIcacheInvalidateAll", {}, 0},
        {"UtilsForUser", "sceKernelIcacheInvalidateRange", {0x08900000, 64}, 0},
        {"LoadExecForUser", "sceKernelRegisterExitCallback", {0x123}, 0},
        {"StdioForUser", "sceKernelStdin", {}, 0},
        {"StdioForUser", "sceKernelStdout", {}, 1},
        {"StdioForUser", "sceKernelStdout", {}, 1},
        {"StdioForUser", "sceKernelStderr", {}, 2},
        {"ModuleMgrForUser", "sceKernelGetModuleId", {}, 0x01000001},
        {"ModuleMgrForUser", "sceKernelGetModuleIdByAddress", {0}, 0x01000001},
        {"ModuleMgrForUser", "sceKernelGetModuleIdByAddress", {0x08804000}, 0x01000001},
        {"scePower", "scePowerUnregisterCallback", {0}, 0},
        {"scePower", "scePowerCheckWlanCoexistenceClock", {}, 0},
        {"sceSuspendForUser", "sceKernelPowerLock", {0}, 0},
        {"sceSuspendForUser", "sceKernelPowerUnlock", {0}, 0},
        {"sceImpose", "sceImposeSetLanguageMode", {5, 0}, 0},
        {"sceImpose", "sceImposeSetUMDPopup", {1}, 0},
        {"sceUtility", "sceUtilityLoadModule", {0x100}, 0},
        {"sceUtility", "sceUtilityUnloadModule", {0x100}, 0},
        {"sceUtility", "sceUtilityLoadAvModule", {0}, 0},
        {"sceUtility", "sceUtilityUnloadAvModule", {0}, 0},
    };
    for (const Case& c : cases) {
        // Starts as zeros so that arguments a case omits are passed as 0: {0x08900000, 64} goes
        // out as 0x08900000, 64, 0, 0. The four elements are then spelled out because call() takes
        // an initializer_list, which cannot be built from a vector.
        uint32_t a[4] = {};
        std::copy(c.args.begin(), c.args.end(), a);
        EXPECT_EQ(call(c.module, c.name, {a[0], a[1], a[2], a[3]}), c.result) << c.module << "::" << c.name;
    }
    // The language setter stores nothing the getter would answer.
    call("sceImpose", "sceImposeGetLanguageMode", {scratch, scratch + 4});
    // The case {5, 0} ran earlier on this same runtime, so a setter that stored its argument would
    // make this read 5.
    EXPECT_EQ(memory().load32(scratch), 1u);
}

TEST_F(SystemModules, LibcTimeFollowsTheGuestWallClock) {
    // Five seconds of virtual time, set before the wall clock is sampled so that the sample
    // belongs to the same moment as the calls that follow.
    k().now_us = 5'000'000;
    // Sampled once and compared with several calls. The check of the microseconds below is exact,
    // so it also requires that none of these calls moves the guest clock.
    const uint64_t wall = halvard::rtc::guest_wall_clock_us();
    const uint32_t seconds = static_cast<uint32_t>(wall / 1'000'000);
    // A zero pointer is accepted: the seconds come back in v0 alone. The second call passes a real
    // address and must give the same number both in v0 and in memory.
    EXPECT_EQ(call("UtilsForUser", "sceKernelLibcTime", {0}), seconds);
    memory().store32(scratch, 0);
    EXPECT_EQ(call("UtilsForUser", "sceKernelLibcTime", {scratch}), seconds);
    EXPECT_EQ(memory().load32(scratch), seconds);

    // Marks four words: two for the time at +0x10 and two for the second record at +0x18. The
    // marker is not zero, so the zeros expected in the second record must have been written.
    for (uint32_t i = 0; i < 4; ++i)
        memory().store32(scratch + 0x10 + 4 * i, 0xAAAAAAAA);
    // Both pointers may be zero together; the call still answers 0.
    EXPECT_EQ(call("UtilsForUser", "sceKernelLibcGettimeofday", {0, 0}), 0u);
    EXPECT_EQ(memory().load32(scratch + 0x10), 0xAAAAAAAAu);
    EXPECT_EQ(call("UtilsForUser", "sceKernelLibcGettimeofday", {scratch + 0x10, scratch + 0x18}), 0u);
    EXPECT_EQ(memory().load32(scratch + 0x10), seconds);
    // The second word holds only the part below one second: a wall clock of 12,250,000 us would
    // give 12 in the first word and 250,000 here.
    EXPECT_EQ(memory().load32(scratch + 0x14), wall % 1'000'000);
    EXPECT_EQ(memory().load32(scratch + 0x18), 0u);
    EXPECT_EQ(memory().load32(scratch + 0x1C), 0u);

    // The clock is the virtual time alone, wrapping at 2^32 microseconds.
    k().now_us = (uint64_t{1} << 32) + 17;
    // 2^32 + 17 does not fit in v0, and the low 32 bits leave 17. The wall clock has no part in
    // this value.
    EXPECT_EQ(call("UtilsForUser", "sceKernelLibcClock"), 17u);
}

TEST_F(SystemModules, ExitGameStopsTheRunWithoutAnAnswer) {
    // call() puts 0xDEADBEEF in v0 beforehand, so finding it again shows that the function wrote
    // no result.
    EXPECT_EQ(call("LoadExecForUser", "sceKernelExitGame"), 0xDEADBEEFu);
    EXPECT_TRUE(runtime->stopped());
    // The guest program test compares the same text, so a change of wording has to be made in both
    // places.
    EXPECT_EQ(runtime->stop_reason(), "guest called sceKernelExitGame");
}

// Begins with the speeds of a fresh kernel, 222 for the PLL and CPU and 111 for the bus, so the
// getters must be read before any setter is called.
TEST_F(SystemModules, PowerClockFrequencies) {
    EXPECT_EQ(call("scePower", "scePowerGetCpuClockFrequencyInt"), 222u);
    EXPECT_EQ(call("scePower", "scePowerGetBusClockFrequencyInt"), 111u);
    EXPECT_EQ(call("scePower", "scePowerGetPllClockFrequencyInt"), 222u);
    // The float getter delivers its number in fpr[0]; v0 is set to 0 and carries no frequency.
    EXPECT_EQ(call("scePower", "scePowerGetPllClockFrequencyFloat"), 0u);
    EXPECT_EQ(cpu().fpr[0], 222.0f);

    // The three setters write the same state and take their arguments in the order PLL, CPU, bus.
    // Three different numbers are used so that a swapped pair would show: 333, 300 and 166 must
    // each reach their own getter.
    for (const char* setter : {"scePowerSetClockFrequency", "scePowerSetClockFrequency630", "scePower_EBD177D6"}) {
        EXPECT_EQ(call("scePower", setter, {333, 300, 166}), 0u) << setter;
        EXPECT_EQ(call("scePower", "scePowerGetPllClockFrequencyInt"), 333u) << setter;
        EXPECT_EQ(call("scePower", "scePowerGetCpuClockFrequencyInt"), 300u) << setter;
        EXPECT_EQ(call("scePower", "scePowerGetBusClockFrequencyInt"), 166u) << setter;
        // Clears the speeds so that the next setter in the loop cannot pass on values left by the
        // one before. It also shows that zero is stored as given.
        call("scePower", setter, {0, 0, 0});
        EXPECT_EQ(call("scePower", "scePowerGetCpuClockFrequencyInt"), 0u) << setter;
    }
    // Nothing clamps what the game sets; the float is the unsigned value converted.
    call("scePower", "scePowerSetClockFrequency", {0xFFFFFFFF, 1, 1});
    call("scePower", "scePowerGetPllClockFrequencyFloat");
    // A conversion through a signed integer would give -1 here. The nearest float to 4294967295 is
    // 4294967296, and the literal rounds the same way, so exact equality holds.
    EXPECT_EQ(cpu().fpr[0], 4294967295.0f);
}

TEST_F(SystemModules, PowerCallbackIsNotifiedOnceAtRegistration) {
    // Placed in the kernel's map directly under uid 0x321, so the test depends on no callback
    // creation function. The values after the name are the handler address, its argument and the
    // owning thread.
    k().callbacks[0x321] = halvard::Callback{"power", 0x08900000, 0, 0};
    // The uid is the second argument; the first is 0 here and 0xFFFFFFFF further down, and both
    // calls answer 0.
    EXPECT_EQ(call("scePower", "scePowerRegisterCallback", {0, 0x321}), 0u);
    const halvard::Callback& callback = k().callbacks.at(0x321);
    // Registration itself notifies the callback, without any later power event. The argument
    // 0x00001084 is left waiting in it, as no thread has taken delivery yet.
    EXPECT_EQ(callback.notify_count, 1u);
    EXPECT_EQ(callback.notify_arg, 0x00001084u);
    EXPECT_TRUE(callback.notified);
    EXPECT_EQ(call("scePower", "scePowerRegisterCallback", {0xFFFFFFFFu, 0x999}), 0u);
    // Uses count() because operator[] would create the entry whose absence is being checked.
    EXPECT_EQ(k().callbacks.count(0x999), 0u);
}

TEST_F(SystemModules, LanguageIdentityAndSystemParameters) {
    memory().store32(scratch, 0xAAAA);
    memory().store32(scratch + 4, 0xBBBB);
    // Each of the two output pointers may be zero on its own: the other word is still written and
    // the call answers 0. The second call swaps the roles.
    EXPECT_EQ(call("sceImpose", "sceImposeGetLanguageMode", {0, scratch + 4}), 0u);
    EXPECT_EQ(memory().load32(scratch), 0xAAAAu);
    EXPECT_EQ(memory().load32(scratch + 4), 1u);
    EXPECT_EQ(call("sceImpose", "sceImposeGetLanguageMode", {scratch, 0}), 0u);
    EXPECT_EQ(memory().load32(scratch), 1u);

    EXPECT_EQ(call("sceOpenPSID", "sceOpenPSIDGetOpenPSID", {scratch + 0x10}), 0u);
    // The first 0x10 is the buffer's offset from scratch, the second the value of the first byte,
    // so the sixteen bytes run from 0x10 to 0x1F.
    for (uint32_t i = 0; i < 16; ++i)
        EXPECT_EQ(memory().load8(scratch + 0x10 + i), 0x10 + i);
    // A seventeenth byte continuing the pattern would be 0x20; reading 0 shows that the identity
    // ends after 16 bytes.
    EXPECT_EQ(memory().load8(scratch + 0x20), 0u);

    struct IntCase {
        uint32_t id, value;
    };
    // The first element names its type so that the list's element type can be deduced for the
    // others. Ids 5, 0 and 0xFFFFFFFF still answer 0 in v0 and store a 0, so a caller gets no
    // error for them.
    for (const IntCase c : {IntCase{8, 1}, {9, 1}, {2, 1}, {5, 0}, {0, 0}, {0xFFFFFFFF, 0}}) {
        // Refilled for each id, so an expected 0 must really have been stored and a 1 cannot be
        // left over from the previous id.
        memory().store32(scratch, 0x5555);
        EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamInt", {c.id, scratch}), 0u) << c.id;
        EXPECT_EQ(memory().load32(scratch), c.value) << c.id;
    }
}

TEST_F(SystemModules, NicknameParameterString) {
    const uint32_t buffer = scratch + 0x40;
    // Marks 32 bytes with 0xEE, a value that is neither a terminator nor part of the name, so that
    // any byte written shows.
    auto fill = [&] {
        for (uint32_t i = 0; i < 32; ++i)
            memory().store8(buffer + i, 0xEE);
    };
    testing::internal::CaptureStderr();
    fill();
    // Id 2 is refused for the string getter, although the integer getter accepts it, and the
    // buffer keeps its marks.
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {2, buffer, 32}), 0x80110103u);
    EXPECT_EQ(memory().load8(buffer), 0xEEu);
    // The size counts the terminator: 4 bytes hold "Hal" and a zero, and the fifth byte keeps its
    // 0xEE.
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, buffer, 4}), 0u);
    EXPECT_EQ(halvard::read_cstring(memory(), buffer, 32), "Hal");
    EXPECT_EQ(memory().load8(buffer + 4), 0xEEu);
    fill();
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, buffer, 32}), 0u);
    EXPECT_EQ(halvard::read_cstring(memory(), buffer, 32), "Halvard");
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, 0, 32}), 0x80110103u);
    fill();
    // Size 0 leaves no room even for the terminator, so it is an error and not an empty string.
    // The mark checked next shows that nothing was written.
    EXPECT_EQ(call("sceUtility", "sceUtilityGetSystemParamString", {1, buffer, 0}), 0x80110103u);
    EXPECT_EQ(memory().load8(buffer), 0xEEu);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "[utility] sceUtilityGetSystemParamString (UNVERIFIED: no game traced yet)\n";
    // The line appears at most once per process, however many calls are made here. It may
    // therefore be absent if an earlier test has already called this function.
    EXPECT_TRUE(err.empty() || err == line) << err;
}

TEST_F(SystemModules, SubInterruptHandlers) {
    const uint32_t vblank = 30;
    // Enabling and releasing both need an existing registration; without one each answers
    // 0x800200D2.
    EXPECT_EQ(call("InterruptManager", "sceKernelEnableSubIntr", {vblank, 2}), 0x800200D2u);
    EXPECT_EQ(call("InterruptManager", "sceKernelReleaseSubIntrHandler", {vblank, 2}), 0x800200D2u);
    EXPECT_EQ(call("InterruptManager", "sceKernelRegisterSubIntrHandler", {vblank, 2, 0x08900000, 0x11}), 0u);
    k().on_vblank();
    EXPECT_TRUE(k().pending_interrupts.empty()) << "a handler runs only once enabled";

    EXPECT_EQ(call("InterruptManager", "sceKernelEnableSubIntr", {vblank, 2}), 0u);
    // Registered again: one entry with the later handler and argument, still enabled.
    EXPECT_EQ(call("InterruptManager", "sceKernelRegisterSubIntrHandler", {vblank, 2, 0x08900100, 0x22}), 0u);
    // Handlers are keyed by interrupt and sub-number, so registering 30 and 2 again replaces the
    // entry. A second entry would run the handler twice at each vblank.
    ASSERT_EQ(k().interrupt_handlers.at(30).size(), 1u);
    k().on_vblank();
    ASSERT_EQ(k().pending_interrupts.size(), 1u);
    // A reference into the queue, valid only until the clear() below.
    const halvard::InterruptCall& queued = k().pending_interrupts.front();
    EXPECT_EQ(queued.handler, 0x08900100u);
    EXPECT_EQ(queued.argc, 4u);
    // The handler gets its sub-number first, 2, then the argument from its latest registration,
    // 0x22. The rest of the four arguments that are checked is 0.
    EXPECT_EQ(queued.args[0], 2u);
    EXPECT_EQ(queued.args[1], 0x22u);
    EXPECT_EQ(queued.args[2], 0u);
    k().pending_interrupts.clear();

    // Another interrupt's handlers are kept but never called at a vblank.
    EXPECT_EQ(call("InterruptManager", "sceKernelRegisterSubIntrHandler", {19, 0, 0x08900200, 0}), 0u);
    EXPECT_EQ(call("InterruptManager", "sceKernelEnableSubIntr", {19, 0}), 0u);
    // With the vblank handler released, the only enabled handler left belongs to interrupt 19, so
    // an empty queue after the next vblank shows that 19 is not run by it.
    EXPECT_EQ(call("InterruptManager", "sceKernelReleaseSubIntrHandler", {vblank, 2}), 0u);
    k().on_vblank();
    EXPECT_TRUE(k().pending_interrupts.empty());
    // The first release removed the entry, so a second one gets the same error as a handler that
    // was never registered.
    EXPECT_EQ(call("InterruptManager", "sceKernelReleaseSubIntrHandler", {vblank, 2}), 0x800200D2u);
}

}  // namespace
}  // namespace sys_test
