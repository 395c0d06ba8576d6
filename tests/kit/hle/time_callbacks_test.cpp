// Thread-manager time functions, callbacks and virtual timers.

#include <gtest/gtest.h>

#include "hle_fixture.h"
#include "kit/hle/hle_helpers.h"

namespace hle_test {
namespace {

// Checks the clock and timer calls by setting the kernel's virtual time directly instead of
// running threads, so the expected values are exact. 64-bit values reach or leave the guest in two
// ways, as a record in guest memory or as a register pair with the low word first, and the clock
// tests expect the same numbers from both. Callbacks and timers are created through the guest
// calls and then examined in the kernel's own tables.
constexpr uint32_t clock_record = scratch;
constexpr uint32_t seconds_word = scratch + 0x10;
constexpr uint32_t micros_word = scratch + 0x14;

class TimeFunctions : public HleTest {};

TEST_F(TimeFunctions, SystemClockConversions) {
    struct Case {
        uint64_t clock;
        bool seconds;
        bool micros;
        uint32_t want_seconds;  // 0xAAAAAAAA: untouched
        uint32_t want_micros;
    };
    // The microseconds are the remainder below one second, even when the seconds are not asked
    // for: 3500000 gives 3 and 500000. For 2^52 the quotient 4503599627 does not fit in 32 bits,
    // and its low word 208632331 is stored.
    const Case cases[] = {
        {3500000, true, true, 3, 500000},
        {3500000, false, true, 0xAAAAAAAA, 500000},
        {3500000, true, false, 3, 0xAAAAAAAA},
        {uint64_t{1} << 52, true, true, 208632331, static_cast<uint32_t>((uint64_t{1} << 52) % 1000000)},
    };
    for (const Case& c : cases) {
        for (const bool wide : {false, true}) {
            memory().store32(seconds_word, 0xAAAAAAAA);
            memory().store32(micros_word, 0xAAAAAAAA);
            const uint32_t s = c.seconds ? seconds_word : 0;
            const uint32_t m = c.micros ? micros_word : 0;
            uint32_t result;
            if (wide) {
                result = tm("sceKernelSysClock2USecWide",
                            {static_cast<uint32_t>(c.clock), static_cast<uint32_t>(c.clock >> 32), s, m});
            } else {
                halvard::store64(memory(), clock_record, c.clock);
                result = tm("sceKernelSysClock2USec", {clock_record, s, m});
            }
            EXPECT_EQ(result, 0u);
            EXPECT_EQ(memory().load32(seconds_word), c.want_seconds) << c.clock << (wide ? " wide" : "");
            EXPECT_EQ(memory().load32(micros_word), c.want_micros) << c.clock << (wide ? " wide" : "");
        }
    }
}

TEST_F(TimeFunctions, SystemTimeInEachForm) {
    k().now_us = 0x0000000100000002ull;
    // The stale value shows that the call really writes the high word to v1.
    cpu().gpr[reg::v1] = 0xDEAD;
    EXPECT_EQ(tm("sceKernelGetSystemTimeWide"), 2u);
    EXPECT_EQ(cpu().gpr[reg::v1], 1u);
    EXPECT_EQ(tm("sceKernelGetSystemTimeLow"), 2u);
    EXPECT_EQ(tm("sceKernelGetSystemTime", {clock_record}), 0u);
    EXPECT_EQ(memory().load32(clock_record), 2u);
    EXPECT_EQ(memory().load32(clock_record + 4), 1u);

    // 0xFFFFFFFF has its top bit set, so a v1 of 0 shows that the input is extended with zeros,
    // not with its sign.
    cpu().gpr[reg::v1] = 0xDEAD;
    EXPECT_EQ(tm("sceKernelUSec2SysClockWide", {0xFFFFFFFF}), 0xFFFFFFFFu);
    EXPECT_EQ(cpu().gpr[reg::v1], 0u);
}

class CallbackFunctions : public HleTest {
protected:
    uint32_t name(const std::string& text) {
        halvard::write_cstring(memory(), scratch + 0x80, text, 64);
        return scratch + 0x80;
    }
};

TEST_F(CallbackFunctions, CallbacksAndTimersShareTheUidCounter) {
    make_current_thread();
    const uint32_t first = tm("sceKernelCreateCallback", {name("one"), 0x08890100, 11});
    const uint32_t timer = tm("sceKernelCreateVTimer", {name(std::string(40, 't')), 0});
    const uint32_t second = tm("sceKernelCreateCallback", {name("two"), 0x08890200, 22});
    EXPECT_EQ(timer, first + 1);
    EXPECT_EQ(second, first + 2);

    // Refers into the table entry that is deleted further down, so its fields are read before
    // that.
    const halvard::Callback& cb = k().callbacks.at(static_cast<int32_t>(first));
    EXPECT_EQ(cb.name, "one");
    EXPECT_EQ(cb.handler, 0x08890100u);
    EXPECT_EQ(cb.common, 11u);
    EXPECT_EQ(cb.owner, k().current_thread);
    EXPECT_FALSE(cb.notified);
    const halvard::VTimer& t = k().vtimers.at(static_cast<int32_t>(timer));
    EXPECT_EQ(t.name, std::string(32, 't'));
    EXPECT_FALSE(t.active);
    EXPECT_EQ(t.handler, 0u);

    EXPECT_EQ(tm("sceKernelDeleteCallback", {first}), 0u);
    EXPECT_EQ(tm("sceKernelDeleteCallback", {first}), 0x800201A1u);
    EXPECT_EQ(k().callbacks.count(static_cast<int32_t>(second)), 1u);
}

TEST_F(CallbackFunctions, StartingAndArmingVirtualTimers) {
    const uint32_t timer = tm("sceKernelCreateVTimer", {name("vt"), 0});
    k().now_us = 700;
    EXPECT_EQ(tm("sceKernelStartVTimer", {timer}), 0u);
    k().now_us = 900;
    EXPECT_EQ(tm("sceKernelStartVTimer", {timer}), 1u);
    const halvard::VTimer& t = k().vtimers.at(static_cast<int32_t>(timer));
    EXPECT_TRUE(t.active);
    // The second start, at 900, answered 1 and left the base at the first start's 700.
    EXPECT_EQ(t.base, 700u);

    // The 64-bit schedule takes an even register pair, a2 and a3, which leaves a1 unused. The
    // 0xFFFF placed there must not appear in the schedule, which is 1 in the high word and 0 in
    // the low. Arming keeps the timer running from its old base.
    EXPECT_EQ(tm("sceKernelSetVTimerHandlerWide", {timer, 0xFFFF, 0, 1, 0x08890300, 0x44}), 0u);
    EXPECT_EQ(t.schedule, 0x0000000100000000ull);
    EXPECT_EQ(t.handler, 0x08890300u);
    EXPECT_EQ(t.common, 0x44u);
    EXPECT_TRUE(t.active);
    EXPECT_EQ(t.base, 700u);

    EXPECT_EQ(tm("sceKernelStartVTimer", {0x7777}), 0x800201BEu);
    EXPECT_EQ(tm("sceKernelSetVTimerHandlerWide", {0x7777, 0, 0, 0, 0, 0}), 0x800201BEu);
}

}  // namespace
}  // namespace hle_test
