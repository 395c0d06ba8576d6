// The network connection dialog: its statuses, its result word and the join it starts.

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "adhoc_hle_fixture.h"
#include "adhoc_test_support.h"
#include "kit/settings/settings.h"

namespace adhoc_hle_test {
namespace {

using namespace std::chrono_literals;

// Drives the dialog as a game would: a request record and its parameter block are written into
// emulated memory, InitStart is called on the record, and GetStatus is polled. A run goes through
// the statuses 1, 2, 3 and, after ShutdownStart, 4 and 0, and the word at record + 28 tells how it
// ended. The tests cover runs that end without a join, a join through a local server, and a
// shutdown while the join is still pending. Polling moves the status on, so the number and order
// of polls matter.
constexpr uint32_t record = scratch;
constexpr uint32_t params = scratch + 0x100;

// Starts each test with ad hoc off and no server, so a test that wants a join must set both after
// SetUp and before InitStart.
class Netconf : public AdhocHleTest {
protected:
    void SetUp() override {
        AdhocHleTest::SetUp();
        halvard::settings::current().adhoc = false;
        halvard::settings::current().server.clear();
    }
    uint32_t util(const std::string& name, std::initializer_list<uint32_t> args = {}) {
        return call("sceUtility", name, args);
    }
    // Clears 64 bytes of the record before filling it, so nothing from an earlier case remains.
    // The parameter block is written even when adhoc_params points elsewhere.
    void make_record(uint32_t action, uint32_t adhoc_params, const std::string& group = "", uint32_t timeout = 0) {
        for (uint32_t i = 0; i < 64; i += 4)
            memory().store32(record + i, 0);
        // A marker that is none of the results tested here, so a result word nobody wrote can be
        // told from a written one.
        memory().store32(record + 28, 0x55);
        memory().store32(record + 48, action);
        memory().store32(record + 52, adhoc_params);
        for (uint32_t i = 0; i < 12; ++i)
            memory().store8(params + i, i < group.size() ? static_cast<uint8_t>(group[i]) : 0);
        // Must follow the name loop, which writes 12 bytes: the timeout takes over bytes 8 to 11,
        // so the name keeps eight characters and has no terminating zero when it fills them.
        memory().store32(params + 8, timeout);
    }
    std::vector<uint32_t> statuses(int count) {
        std::vector<uint32_t> seen;
        for (int i = 0; i < count; ++i)
            seen.push_back(util("sceUtilityNetconfGetStatus"));
        return seen;
    }
};

TEST_F(Netconf, StatusesAndResultsWithoutAJoin) {
    struct Case {
        uint32_t action, params;
        uint32_t result;
    };
    // The join error is expected only for action 2 with a readable parameter block. Action 1, a
    // null block and a block at 0x20000000 give 1 instead.
    for (const Case& c : {Case{2, params, 0x80410B05}, Case{2, 0, 1}, Case{1, params, 1}, Case{2, 0x20000000, 1}}) {
        make_record(c.action, c.params, "GROUP");
        testing::internal::CaptureStderr();
        EXPECT_EQ(util("sceUtilityNetconfInitStart", {record}), 0u);
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed.find("no session to join and no server is set up") != std::string::npos,
                  c.result == 0x80410B05)
            << printed;
        // A second start while the dialog is up is refused and must not disturb the first run,
        // whose statuses still begin at 1 below.
        EXPECT_EQ(util("sceUtilityNetconfInitStart", {record}), 0x80110001u);
        EXPECT_EQ(statuses(4), (std::vector<uint32_t>{1, 2, 3, 3})) << c.action;
        EXPECT_EQ(memory().load32(record + 28), c.result) << c.action << " " << std::hex << c.params;
        EXPECT_EQ(util("sceUtilityNetconfShutdownStart"), 0u);
        // Status 4 shows for one poll and then falls to 0, which lets the next case start a dialog
        // again.
        EXPECT_EQ(statuses(3), (std::vector<uint32_t>{4, 0, 0}));
    }
    EXPECT_EQ(util("sceUtilityNetconfShutdownStart"), 0x80110001u);
    EXPECT_EQ(util("sceUtilityNetconfUpdate", {0}), 0u);
    // The last address leaves 40 bytes of RAM, too few for a record whose action word lies at
    // offset 48.
    for (uint32_t bad : {0u, 0x20000000u, ram_end - 40})
        EXPECT_EQ(util("sceUtilityNetconfInitStart", {bad}), 0x80410711u);
    EXPECT_EQ(util("sceUtilityNetconfGetStatus"), 0u);
}

TEST_F(Netconf, TheConnectActionJoinsTheGroupThroughTheServer) {
    adhoc_test::TestServer server;
    ASSERT_NE(server.port, 0);
    halvard::settings::current().adhoc = true;
    halvard::settings::current().server = "127.0.0.1:" + std::to_string(server.port);
    // Ten letters into an eight-byte field: the timeout of 30 overwrites "IJ", leaving "ABCDEFGH".
    make_record(2, params, "ABCDEFGHIJ", 30);
    halvard::adhoc::Client::set_tracing(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(util("sceUtilityNetconfInitStart", {record}), 0u);
    const std::string printed = testing::internal::GetCapturedStderr();
    halvard::adhoc::Client::set_tracing(false);
    EXPECT_THAT(printed, testing::HasSubstr("action 2 group \"ABCDEFGH\" timeout 30"));
    EXPECT_EQ(util("sceUtilityNetconfGetStatus"), 1u);
    // Visible while the join is pending, and on the poll that sees it end; then quit with
    // success.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (halvard::adhoc_state().netconf_joining && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(util("sceUtilityNetconfGetStatus"), 2u);
        std::this_thread::sleep_for(1ms);
    }
    // A join that outlasts the five seconds fails here, before the group is dereferenced.
    ASSERT_FALSE(halvard::adhoc_state().netconf_joining);
    EXPECT_EQ(halvard::adhoc::Client::get().group()->name, "ABCDEFGH");
    // The join may have ended after the loop's last poll: the poll that sees the end still shows 2.
    uint32_t status = util("sceUtilityNetconfGetStatus");
    if (status == 2) status = util("sceUtilityNetconfGetStatus");
    EXPECT_EQ(status, 3u);
    EXPECT_EQ(util("sceUtilityNetconfGetStatus"), 3u);
    EXPECT_EQ(memory().load32(record + 28), 0u);
    EXPECT_EQ(util("sceUtilityNetconfShutdownStart"), 0u);
    EXPECT_EQ(statuses(2), (std::vector<uint32_t>{4, 0}));
}

TEST_F(Netconf, ShutdownDuringAPendingJoinLeavesTheGroup) {
    // A server that never answers keeps the join pending.
    halvard::settings::current().adhoc = true;
    halvard::settings::current().server = "127.0.0.1:1";
    make_record(2, params, "GROUP");
    EXPECT_EQ(util("sceUtilityNetconfInitStart", {record}), 0u);
    // Without a join the third poll gave 3; here it stays at 2 because the join has not ended.
    EXPECT_EQ(statuses(3), (std::vector<uint32_t>{1, 2, 2}));
    EXPECT_TRUE(halvard::adhoc_state().netconf_joining);
    EXPECT_EQ(util("sceUtilityNetconfShutdownStart"), 0u);
    // The dialog's flag drops within the shutdown call itself, while the client's view follows
    // later.
    EXPECT_FALSE(halvard::adhoc_state().netconf_joining);
    // The client's diagnostics are a snapshot its thread takes every 250 ms: wait, bounded, for
    // one taken after the leave.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (halvard::adhoc::Client::get().diagnostics().joining.has_value() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(halvard::adhoc::Client::get().diagnostics().joining.has_value());
    EXPECT_EQ(statuses(2), (std::vector<uint32_t>{4, 0}));
    // The marker is still there: a dialog shut down before its join ends writes no result.
    EXPECT_EQ(memory().load32(record + 28), 0x55u);
}

}  // namespace
}  // namespace adhoc_hle_test
