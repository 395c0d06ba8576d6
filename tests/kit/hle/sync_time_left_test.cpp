// However a message-pipe or pool wait ends (served, deleted, cancelled, released), its
// timeout word holds the time left, as a semaphore wait's does, and 0 once it timed out.
// A pipe waiter that a delete or a cancel ends has moved nothing: its byte count is 0.

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "sync_fixture.h"

namespace hle_test {
namespace {

constexpr uint32_t timeout_us = 20000;
constexpr uint32_t untouched = 0x1337;

struct TimeLeftCase {
    const char* kind;  // "send", "receive", "vpl", "fpl"
    const char* end;   // "served", "delete", "cancel", "release", "timeout"
    uint32_t answer;   // the waiter's v0
};

void PrintTo(const TimeLeftCase& c, std::ostream* os) { *os << c.kind << " " << c.end; }

class TimeLeft : public SyncTest, public testing::WithParamInterface<TimeLeftCase> {
protected:
    // A hand-off pipe for a send, an empty pipe for a receive, a full pool otherwise; `taken`
    // gets what main holds of the pool, which a free hands to the waiter.
    uint32_t make_object(const std::string& kind, uint32_t taken) {
        if (kind == "send")
            return tm("sceKernelCreateMsgPipe", {text("pipe"), 2, 0, 0, 0});
        if (kind == "receive")
            return tm("sceKernelCreateMsgPipe", {text("pipe"), 2, 0, 16, 0});
        if (kind == "vpl") {
            const uint32_t vpl = tm("sceKernelCreateVpl", {text("vpl"), 2, 0, 64, 0});
            EXPECT_EQ(tm("sceKernelTryAllocateVpl", {vpl, 40, taken}), 0u);
            return vpl;
        }
        const uint32_t fpl = tm("sceKernelCreateFpl", {text("fpl"), 2, 0, 64, 1, 0});
        EXPECT_EQ(tm("sceKernelTryAllocateFpl", {fpl, taken}), 0u);
        return fpl;
    }
    Block wait_on(const std::string& kind, uint32_t object, uint32_t count, uint32_t timeout) {
        const uint32_t buffer = scratch + 0x600;
        if (kind == "send")
            return tm_block("sceKernelSendMsgPipe", {object, text("abcd"), 4, 0, count, timeout});
        if (kind == "receive")
            return tm_block("sceKernelReceiveMsgPipe", {object, buffer, 4, 0, count, timeout});
        if (kind == "vpl")
            return tm_block("sceKernelAllocateVpl", {object, 40, word(0), timeout});
        return tm_block("sceKernelAllocateFpl", {object, word(0), timeout});
    }
    // Main's call that serves the waiter.
    Block serve(const std::string& kind, uint32_t object, uint32_t taken) {
        if (kind == "send")
            return tm_block("sceKernelReceiveMsgPipe", {object, scratch + 0x700, 4, 0, 0, 0});
        if (kind == "receive")
            return tm_block("sceKernelSendMsgPipe", {object, text("wxyz"), 4, 0, 0, 0});
        if (kind == "vpl")
            return tm_block("sceKernelFreeVpl", {object, memory().load32(taken)});
        return tm_block("sceKernelFreeFpl", {object, memory().load32(taken)});
    }
    Block end_call(const TimeLeftCase& c, uint32_t object, uint32_t taken, int32_t waiter) {
        const std::string kind = c.kind, end = c.end;
        const bool pipe = kind == "send" || kind == "receive";
        if (end == "served")
            return serve(kind, object, taken);
        if (end == "release")
            return tm_block("sceKernelReleaseWaitThread", {u(waiter)});
        const std::string noun = pipe ? "MsgPipe" : kind == "vpl" ? "Vpl" : "Fpl";
        if (end == "delete")
            return tm_block("sceKernelDelete" + noun, {object});
        return tm_block("sceKernelCancel" + noun, {object, word(0), word(0)});
    }
};

TEST_P(TimeLeft, TheTimeoutWordHoldsWhatIsLeftHoweverTheWaitEnds) {
    const TimeLeftCase c = GetParam();
    const std::string kind = c.kind, end = c.end;
    const uint32_t taken = word(0);
    const uint32_t object = make_object(kind, taken);
    const uint32_t timeout = word(timeout_us), count = word(untouched);
    uint64_t began = 0, ended = 0;
    // The waiter is of a better priority than main: it waits first and runs as soon as its
    // wait ends.
    const int32_t waiter = start("waiter",
                                 routine({record([&] { began = k().now_us; return "waits"; }),
                                          wait_on(kind, object, count, timeout), note("waiter"), exit_thread()}),
                                 16);
    run_to_stop(routine({
        tm_block("sceKernelDelayThread", {end == "timeout" ? timeout_us + 5000 : 1000}),
        record([&] { ended = k().now_us; return "ends"; }),
        end == "timeout" ? tm_block("sceKernelGetThreadId") : end_call(c, object, taken, waiter),
        stop(),
    }));
    std::vector<std::string> expected = {"waits", "ends", "waiter=" + hex(c.answer)};
    if (end == "timeout")  // the waiter's deadline comes before main's delay ends
        std::swap(expected[1], expected[2]);
    ASSERT_EQ(events, expected);
    if (end == "timeout") {
        EXPECT_EQ(memory().load32(timeout), 0u);
    } else {
        ASSERT_EQ(ended - began, 1000u) << "the wait lasted 1000 us of virtual time";
        EXPECT_EQ(memory().load32(timeout), timeout_us - (ended - began));
    }
    if (kind == "send" || kind == "receive") {
        // What a release leaves in the count is left out here.
        std::optional<uint32_t> moved;
        if (end == "served")
            moved = 4;
        else if (end != "release")
            moved = 0;
        if (moved) {
            EXPECT_EQ(memory().load32(count), *moved) << "the waiter's byte count";
        }
    }
}

std::vector<TimeLeftCase> time_left_cases() {
    std::vector<TimeLeftCase> cases;
    for (const char* kind : {"send", "receive", "vpl", "fpl"}) {
        cases.push_back({kind, "served", 0});
        cases.push_back({kind, "delete", 0x800201B5});
        cases.push_back({kind, "cancel", 0x800201A9});
        cases.push_back({kind, "release", 0x800201AA});
        cases.push_back({kind, "timeout", 0x800201A8});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(PipesAndPools, TimeLeft, testing::ValuesIn(time_left_cases()),
                         [](const testing::TestParamInfo<TimeLeftCase>& info) {
                             return std::string(info.param.kind) + "_" + info.param.end;
                         });

}  // namespace
}  // namespace hle_test
