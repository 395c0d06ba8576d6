// The sceNet and sceWlanDrv functions, the trace line and the two questions asked of the
// ad hoc HLE. The process runs with SKELDA_ADHOC_MAC=12:34:56:78:9a:bc.

#include <gmock/gmock.h>

#include <chrono>

#include "adhoc_hle_fixture.h"
#include "kit/adhoc/adhoc_identity.h"
#include "kit/adhoc/client.h"
#include "kit/settings/settings.h"

namespace adhoc_hle_test {
namespace {

// Calls the sceNet, sceWlanDrv and sceNetAdhocDiscover functions by library and function name,
// then checks return codes, guest memory and what reached standard error. The last two tests skip
// the guest calls and work on the state behind them: the flags in adhoc_state(), the settings and
// the Client. These are reached through global functions, not through the fixture, so tests that
// change flags or settings for ad hoc play set them back by hand before they end.
class AdhocNet : public AdhocHleTest {
protected:
    // Tracing is a static switch that no fixture object takes with it, so left on it would add
    // lines to the standard error of later tests in the same process.
    void TearDown() override {
        halvard::adhoc::Client::set_tracing(false);
        AdhocHleTest::TearDown();
    }
};

TEST_F(AdhocNet, TheMacGoesIntoGuestBuffersAndItsTextIntoTheTrace) {
    k().current_thread = k().create_thread("user_main", 0x08900000, 0x20, 0x1000, 0, test_support::test_gp);
    // The host clock stands still: a slow run charges the busy thread no game time, so the
    // trace's time is the one set here.
    const auto still = std::chrono::steady_clock::now();
    k().host_clock.now = [still] { return still; };
    // The trace divides down to whole milliseconds: 523,999 us prints as t=523ms, where rounding
    // would give 524.
    k().now_us = 523'999;
    // Both traced calls below print this value as ra=, so it has to be in the register before the
    // first one.
    cpu().gpr[corvane::reg::ra] = 0x08A31148;
    halvard::adhoc::Client::set_tracing(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("sceNet", "sceNetGetLocalEtherAddr", {0x08804000}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[adhoc] sceNetGetLocalEtherAddr(0x08804000) = 0x00000000 12:34:56:78:9a:bc ra=0x08A31148 "
              "thread=user_main t=523ms\n");
    const uint8_t expected[6] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc};
    for (uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(memory().load8(0x08804000 + i), expected[i]);
    // The odd offset tries a different alignment: six bytes fill scratch + 1 to scratch + 6, so
    // the last one, 0xbc, lands at scratch + 6.
    EXPECT_EQ(call("sceWlanDrv", "sceWlanGetEtherAddr", {scratch + 1}), 0u);
    EXPECT_EQ(memory().load8(scratch + 6), 0xbc);
    // Zero, outside guest memory or running off its end: skipped, still 0.
    memory().store8(ram_end - 5, 0x77);
    // From ram_end - 5 only five of the six bytes fit. The 0x77 stored there must survive, which
    // shows that the range is checked as a whole and no partial address is written.
    for (uint32_t bad : {0u, 0x20000000u, ram_end - 5}) {
        EXPECT_EQ(call("sceNet", "sceNetGetLocalEtherAddr", {bad}), 0u);
        EXPECT_EQ(call("sceWlanDrv", "sceWlanGetEtherAddr", {bad}), 0u);
    }
    EXPECT_EQ(memory().load8(ram_end - 5), 0x77u);
    // Without a current thread the line names the interrupt.
    k().current_thread = 0;
    halvard::adhoc::Client::set_tracing(true);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("sceNet", "sceNetInit", {1, 2, 3, 4, 5}), 0u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("[adhoc] sceNetInit(0x00000001, 0x00000002, 0x00000003, 0x00000004, 0x00000005) = "
                                   "0x00000000 ra=0x08A31148 thread=interrupt t=523ms\n"));
}

// The MAC query is included because its traced line carries extra text, which must also stay
// silent when tracing is off.
TEST_F(AdhocNet, UntracedCallsPrintNothingAndStillAnswer) {
    halvard::adhoc::Client::set_tracing(false);
    testing::internal::CaptureStderr();
    EXPECT_EQ(call("sceNet", "sceNetInit", {0x20000, 0x20, 0x1000, 0x20, 0x1000}), 0u);
    EXPECT_EQ(call("sceNet", "sceNetTerm"), 0u);
    EXPECT_EQ(call("sceNet", "sceNetFreeThreadinfo", {1}), 0u);
    EXPECT_EQ(call("sceNet", "sceNetGetLocalEtherAddr", {scratch}), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The answer follows the setting at the time of the call: 0 becomes 1 with no init call in
// between.
TEST_F(AdhocNet, TheSwitchFollowsAdhocPlay) {
    halvard::settings::current().adhoc = false;
    EXPECT_EQ(call("sceWlanDrv", "sceWlanGetSwitchState"), 0u);
    halvard::settings::current().adhoc = true;
    EXPECT_EQ(call("sceWlanDrv", "sceWlanGetSwitchState"), 1u);
    halvard::settings::current().adhoc = false;
}

TEST_F(AdhocNet, EtherNtostrFormatsLowerCaseOrAnswersThePointerCode) {
    const uint8_t mac[6] = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    for (uint32_t i = 0; i < 6; ++i)
        memory().store8(scratch + i, mac[i]);
    const uint32_t text = scratch + 0x40;
    // The text needs 18 bytes, 17 characters and the terminator at text + 17. The filler makes an
    // overrun visible: text + 18 must still hold 'x'.
    for (uint32_t i = 0; i < 24; ++i)
        memory().store8(text + i, 'x');
    EXPECT_EQ(call("sceNet", "sceNetEtherNtostr", {scratch, text}), 0u);
    EXPECT_EQ(guest_text(text), "00:1b:2c:3d:4e:5f");
    EXPECT_EQ(memory().load8(text + 18), 'x');
    memory().store8(ram_end - 17, 0x77);
    struct Case {
        uint32_t mac, buffer;
    };
    // In order: no source, no buffer, a source outside guest memory, a buffer one byte short of
    // 18, and a source one byte short of six.
    for (const Case& c : {Case{0, text}, Case{scratch, 0}, Case{0x20000000, text}, Case{scratch, ram_end - 17},
                          Case{ram_end - 5, text}}) {
        // Marked afresh each round, so a call that wrote part of the text before failing would be
        // noticed.
        memory().store8(text, 'y');
        EXPECT_EQ(call("sceNet", "sceNetEtherNtostr", {c.mac, c.buffer}), 0x80410711u) << std::hex << c.mac;
        EXPECT_EQ(memory().load8(text), 'y');
    }
    EXPECT_EQ(memory().load8(ram_end - 17), 0x77u);
}

// The status goes from 0 to 2 on InitStart, is not moved on by Update, and returns to 0 after Stop
// or Term. InitStart succeeds even with a zero pointer.
TEST_F(AdhocNet, DiscoverAnswersByItsFlagAlone) {
    EXPECT_EQ(call("sceNetAdhocDiscover", "sceNetAdhocDiscoverRequestSuspend"), 0u);
    const auto status = [&] { return call("sceNetAdhocDiscover", "sceNetAdhocDiscoverGetStatus"); };
    EXPECT_EQ(status(), 0u);
    EXPECT_EQ(call("sceNetAdhocDiscover", "sceNetAdhocDiscoverInitStart", {scratch}), 0u);
    EXPECT_EQ(call("sceNetAdhocDiscover", "sceNetAdhocDiscoverUpdate"), 0u);
    EXPECT_EQ(status(), 2u);
    EXPECT_EQ(call("sceNetAdhocDiscover", "sceNetAdhocDiscoverStop"), 0u);
    EXPECT_EQ(status(), 0u);
    EXPECT_EQ(call("sceNetAdhocDiscover", "sceNetAdhocDiscoverInitStart", {0}), 0u);
    EXPECT_EQ(call("sceNetAdhocDiscover", "sceNetAdhocDiscoverTerm"), 0u);
    EXPECT_EQ(status(), 0u);
}

// The flags are raised one at a time, so each is shown to be enough without the other.
TEST_F(AdhocNet, NetworkingIsOnWithEitherInitAndNoSessionWithoutAClient) {
    halvard::AdhocState& state = halvard::adhoc_state();
    EXPECT_FALSE(halvard::adhoc_networking_on());
    state.adhoc_initialized = true;
    EXPECT_TRUE(halvard::adhoc_networking_on());
    state.adhoc_initialized = false;
    state.ctl_initialized = true;
    EXPECT_TRUE(halvard::adhoc_networking_on());
    state.ctl_initialized = false;
    EXPECT_FALSE(halvard::adhoc_session_active());
}

TEST_F(AdhocNet, SettingsReachTheClientOnlyAfterControlInit) {
    halvard::settings::Settings& current = halvard::settings::current();
    current.adhoc = true;
    current.server = "127.0.0.1:1";
    halvard::adhoc_state().ctl_initialized = false;
    // Both argument values are tried, since neither may get past the missing control init.
    halvard::adhoc_apply_settings(false);
    halvard::adhoc_apply_settings(true);
    EXPECT_EQ(halvard::adhoc::Client::get().server_state(), 0);
    halvard::adhoc_state().ctl_initialized = true;
    halvard::adhoc_apply_settings(false);
    // Any state but 0 will do, as this test starts no server at that address.
    EXPECT_NE(halvard::adhoc::Client::get().server_state(), 0);
    // Ad hoc play switched off: the client restarts offline.
    current.adhoc = false;
    // ctl_initialized must still be true here: with it false the call would not reach the client,
    // as shown above, so the flag is cleared only afterwards.
    halvard::adhoc_apply_settings(false);
    EXPECT_EQ(halvard::adhoc::Client::get().server_state(), 0);
    halvard::adhoc_state().ctl_initialized = false;
    current.server.clear();
}

}  // namespace
}  // namespace adhoc_hle_test
