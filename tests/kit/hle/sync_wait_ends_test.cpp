// A delete or a cancel of a message pipe or a pool ends its waits at that moment, in the
// order the waiters came, as a semaphore's delete does: a better waiter runs before the
// deleting thread goes on, and a waiter not yet run is ready with its answer, so a release
// that comes first finds no thread waiting and takes nothing away.

#include <gtest/gtest.h>

#include "sync_fixture.h"

namespace hle_test {
namespace {

struct EndCase {
    const char* name;
    const char* then;  // the delete or cancel
    uint32_t answer;   // what every waiter ends with
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name << " " << c.then; }

class WaitEnds : public SyncTest, public testing::WithParamInterface<EndCase> {
protected:
    // The object of the case, made full or empty so that each waiter's call waits, and that call.
    uint32_t make_object(const std::string& kind) {
        if (kind == "pipe")
            return tm("sceKernelCreateMsgPipe", {text("pipe"), 2, 0, 16, 0});
        if (kind == "vpl") {
            const uint32_t vpl = tm("sceKernelCreateVpl", {text("vpl"), 2, 0, 64, 0});
            EXPECT_EQ(tm("sceKernelTryAllocateVpl", {vpl, 40, 0}), 0u);
            return vpl;
        }
        const uint32_t fpl = tm("sceKernelCreateFpl", {text("fpl"), 2, 0, 64, 1, 0});
        EXPECT_EQ(tm("sceKernelTryAllocateFpl", {fpl, 0}), 0u);
        return fpl;
    }
    Block wait_on(const std::string& kind, uint32_t object, uint32_t result) {
        if (kind == "pipe")
            return tm_block("sceKernelReceiveMsgPipe", {object, scratch + 0x600, 4, 0, result, 0});
        if (kind == "vpl")
            return tm_block("sceKernelAllocateVpl", {object, 40, result, 0});
        return tm_block("sceKernelAllocateFpl", {object, result, 0});
    }
    // The PSP's status bits of thread uid (2: ready, 4: waiting).
    Block thread_status(int32_t uid) {
        return record([this, uid] {
            const uint32_t info = scratch + 0x900;
            memory().store32(info, 104);
            tm("sceKernelReferThreadStatus", {u(uid), info});
            return "status=" + std::to_string(memory().load32(info + 40));
        });
    }
};

TEST_P(WaitEnds, AtOnceInArrivalOrderAndAReleaseFindsTheWaiterReady) {
    const EndCase c = GetParam();
    const std::string kind = c.name;
    const uint32_t object = make_object(kind);
    const uint32_t result = word(0xAA), counts = word(0xAA), more = word(0xAA);
    // b is made first, so its uid is the lower, but it comes to wait after a: the waits end
    // in arrival order, not in the order of uids. Both are of a better priority than main,
    // low of a lower one: it runs again only once main waits.
    const int32_t b = start("b", routine({tm_block("sceKernelDelayThread", {50}), wait_on(kind, object, result),
                                          note("b"), exit_thread()}),
                            16);
    const int32_t a = start("a", routine({wait_on(kind, object, result), note("a"), exit_thread()}), 16);
    ASSERT_LT(b, a);
    const int32_t low = start("low", routine({wait_on(kind, object, result), note("low"), exit_thread()}), 40);
    run_to_stop(routine({
        tm_block("sceKernelDelayThread", {100}),  // a, b and low wait
        thread_status(low),
        tm_block(c.then, {object, counts, more}), note("then"),
        thread_status(low),
        tm_block("sceKernelReleaseWaitThread", {u(low)}), note("release"),
        tm_block("sceKernelDelayThread", {100}),
        stop(),
    }));
    const std::string answer = "=" + hex(c.answer);
    const std::vector<std::string> expected = {
        "status=4", "a" + answer,       "b" + answer, "then=0x00000000",
        "status=2", "release=0x800201A6", "low" + answer,
    };
    EXPECT_EQ(events, expected);
    // A pipe waiter's byte count says nothing moved; no pool address is written.
    EXPECT_EQ(memory().load32(result), kind == "pipe" ? 0u : 0xAAu) << "nothing was moved or allocated";
    if (std::string(c.then).find("Cancel") != std::string::npos) {
        EXPECT_EQ(memory().load32(kind == "pipe" ? more : counts), 3u) << "waits cancelled";
    }
}

INSTANTIATE_TEST_SUITE_P(
    PipesAndPools, WaitEnds,
    testing::Values(EndCase{"pipe", "sceKernelDeleteMsgPipe", 0x800201B5},
                    EndCase{"pipe", "sceKernelCancelMsgPipe", 0x800201A9},
                    EndCase{"vpl", "sceKernelDeleteVpl", 0x800201B5}, EndCase{"vpl", "sceKernelCancelVpl", 0x800201A9},
                    EndCase{"fpl", "sceKernelDeleteFpl", 0x800201B5}, EndCase{"fpl", "sceKernelCancelFpl", 0x800201A9}),
    [](const testing::TestParamInfo<EndCase>& info) { return std::string(info.param.then).substr(9); });

}  // namespace
}  // namespace hle_test
