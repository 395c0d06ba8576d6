// sceNetAdhocctl: handlers, initialisation, pointer checks, joins with and without a
// server, and the scan and member lists from the kit's server on loopback.

#include <gmock/gmock.h>

#include <chrono>
#include <thread>

#include "adhoc_hle_fixture.h"
#include "adhoc_test_support.h"
#include "kit/adhoc/adhoc_events.h"
#include "kit/settings/settings.h"

namespace adhoc_hle_test {
namespace {

using namespace std::chrono_literals;

// Guest address given as the handler's entry. The tests only compare it with what was queued, and
// the trace check in the serverless join spells the same value out as text.
constexpr uint32_t handler_entry = 0x08900100;

// Polls about once a millisecond until the predicate holds. The deadline is looked at only after a
// failed try, so the predicate runs at least once even with a zero limit. It may have side
// effects: the scan wait below uses it to run vblanks and take events.
template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class AdhocCtl : public AdhocHleTest {
protected:
    // The settings outlive a test, and the server test turns ad hoc play on, so each test is put
    // back to offline here. The base set-up must come first because it builds the runtime and
    // resets the ad hoc state and client.
    void SetUp() override {
        AdhocHleTest::SetUp();
        halvard::settings::current().adhoc = false;
        halvard::settings::current().server.clear();
    }
    uint32_t ctl(const std::string& name, std::initializer_list<uint32_t> args = {}) {
        return call("sceNetAdhocctl", name, args);
    }
    // The handler calls queued so far, as (entry, event, error, argument) and taken out.
    std::vector<std::array<uint32_t, 4>> take_handler_calls() {
        std::vector<std::array<uint32_t, 4>> calls;
        for (const halvard::InterruptCall& c : k().pending_interrupts)
            calls.push_back({c.handler, c.args[0], c.args[1], c.args[2]});
        // Emptying the queue makes each check see only the events since the previous take. Without
        // it, an event already checked would turn up again in the next comparison.
        k().pending_interrupts.clear();
        return calls;
    }
};

TEST_F(AdhocCtl, HandlerIdsCountOnAndSurviveTermAndInit) {
    for (uint32_t expected = 1; expected <= 4; ++expected)
        EXPECT_EQ(ctl("sceNetAdhocctlAddHandler", {handler_entry + expected, 0}), expected);
    // Four handlers are registered by now, and a fifth is refused even though its entry is valid.
    EXPECT_EQ(ctl("sceNetAdhocctlAddHandler", {handler_entry, 0}), 0x80410B12u);
    // Deleting frees a place but not the id: the next successful add gets 5, not 2. The refused
    // adds in between use up no id either.
    EXPECT_EQ(ctl("sceNetAdhocctlDelHandler", {2}), 0u);
    EXPECT_EQ(ctl("sceNetAdhocctlDelHandler", {2}), 0x80410B06u);
    EXPECT_EQ(ctl("sceNetAdhocctlDelHandler", {99}), 0x80410B06u);
    EXPECT_EQ(ctl("sceNetAdhocctlAddHandler", {0, 0}), 0x80410B04u);
    EXPECT_EQ(ctl("sceNetAdhocctlAddHandler", {handler_entry, 0}), 5u);
    EXPECT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    EXPECT_EQ(ctl("sceNetAdhocctlTerm"), 0u);
    EXPECT_EQ(ctl("sceNetAdhocctlTerm"), 0u);
    EXPECT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    EXPECT_EQ(ctl("sceNetAdhocctlAddHandler", {handler_entry, 0x42}), 6u);
    // One queued call is expected, so handlers 1, 3, 4 and 5 are gone after the Term and Init
    // calls above, while the id counter went on to 6. The handler's own argument, 0x42, comes last
    // in the call.
    halvard::notify_ctl_handlers(3, 0);
    EXPECT_EQ(take_handler_calls(), (std::vector<std::array<uint32_t, 4>>{{handler_entry, 3, 0, 0x42}}));
}

TEST_F(AdhocCtl, InitTakesOnlyAWholeProductCode) {
    EXPECT_EQ(halvard::adhoc_state().product_code, "ZKXQ40271");
    // The code is read four bytes into the record. Five characters are too few for a
    // nine-character code, so Init still succeeds but the earlier code stays.
    put_text(scratch + 4, "ULUS1");
    EXPECT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, scratch}), 0u);
    EXPECT_EQ(halvard::adhoc_state().product_code, "ZKXQ40271");
    EXPECT_TRUE(halvard::adhoc_networking_on());
    // A second Init without a Term between them is refused, so every successful Init in this test
    // is paired with a Term.
    EXPECT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, scratch}), 0x80410B07u);
    EXPECT_EQ(ctl("sceNetAdhocctlTerm"), 0u);
    EXPECT_FALSE(halvard::adhoc_networking_on());
    // Twelve characters are cut to the first nine, giving ULUS12345. The fixture puts the starting
    // code back for the next test.
    put_text(scratch + 4, "ULUS12345XYZ");
    EXPECT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, scratch}), 0u);
    EXPECT_EQ(halvard::adhoc_state().product_code, "ULUS12345");
    EXPECT_EQ(ctl("sceNetAdhocctlTerm"), 0u);
    // An id record outside guest memory is skipped like none.
    for (uint32_t bad : {0x20000000u, ram_end - 4, 0xFFFFFFFCu}) {
        // The code's offset of 4 matters at the edges: ram_end - 4 has room for the first four
        // bytes but its text would start at ram_end, and 0xFFFFFFFC + 4 wraps round to 0.
        EXPECT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, bad}), 0u);
        EXPECT_EQ(ctl("sceNetAdhocctlTerm"), 0u);
    }
    // Five Inits have succeeded by now, two with readable records and three with bad ones, yet one
    // listener is registered.
    EXPECT_EQ(k().vblank_listeners.size(), 1u) << "the pump is hooked once";
}

TEST_F(AdhocCtl, CallsBeforeInitAndBadPointers) {
    // A readable name makes sure that the group calls below fail for the missing Init and not for
    // their pointer.
    put_text(scratch, "GROUP");
    for (const char* name : {"sceNetAdhocctlScan", "sceNetAdhocctlDisconnect"})
        EXPECT_EQ(ctl(name), 0x80410B08u) << name;
    for (const char* name : {"sceNetAdhocctlGetScanInfo", "sceNetAdhocctlGetPeerList", "sceNetAdhocctlGetNameByAddr",
                             "sceNetAdhocctlCreate", "sceNetAdhocctlConnect", "sceNetAdhocctlJoin"})
        EXPECT_EQ(ctl(name, {scratch, scratch + 0x100}), 0x80410B08u) << name;
    // The group calls check their pointer before the initialisation.
    EXPECT_EQ(ctl("sceNetAdhocctlCreate", {0}), 0x80410B04u);
    // Eight bytes are left before the end of memory, and that is refused although a group name
    // uses at most eight characters: a pointer that merely starts inside memory is not enough.
    EXPECT_EQ(ctl("sceNetAdhocctlJoin", {ram_end - 8}), 0x80410B04u);
    ASSERT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    struct Case {
        const char* name;
        uint32_t a0, a1;
    };
    // A known length replaces the name's bytes at this address, so that the check after the loop
    // can tell whether a failing call wrote to it.
    memory().store32(scratch, 1000);
    // Some pointers start inside memory but do not fit: ram_end - 2 leaves two bytes for a
    // four-byte length, and ram_end - 3 leaves three for a six-byte MAC. A bad list pointer is
    // refused even offline, when no record would be written through it.
    for (const Case& c : {Case{"sceNetAdhocctlGetScanInfo", 0, scratch + 0x100},
                          Case{"sceNetAdhocctlGetScanInfo", 0x20000000, scratch + 0x100},
                          Case{"sceNetAdhocctlGetScanInfo", ram_end - 2, 0},
                          Case{"sceNetAdhocctlGetScanInfo", scratch, 0x20000000},
                          Case{"sceNetAdhocctlGetPeerList", 0, 0}, Case{"sceNetAdhocctlGetPeerList", 0xFFFFFFFF, 0},
                          Case{"sceNetAdhocctlGetPeerList", scratch, 0x20000000},
                          Case{"sceNetAdhocctlGetNameByAddr", 0, scratch},
                          Case{"sceNetAdhocctlGetNameByAddr", scratch, 0},
                          Case{"sceNetAdhocctlGetNameByAddr", ram_end - 3, scratch},
                          Case{"sceNetAdhocctlCreate", 0x20000000, 0}, Case{"sceNetAdhocctlConnect", 0, 0}}) {
        EXPECT_EQ(ctl(c.name, {c.a0, c.a1}), 0x80410B04u) << c.name << " " << std::hex << c.a0 << " " << c.a1;
    }
    EXPECT_EQ(memory().load32(scratch), 1000u) << "nothing stored on an error";
    // Offline there is nothing to list.
    EXPECT_EQ(ctl("sceNetAdhocctlGetScanInfo", {scratch, scratch + 0x100}), 0u);
    EXPECT_EQ(memory().load32(scratch), 0u);
    EXPECT_EQ(ctl("sceNetAdhocctlGetPeerList", {scratch, 0}), 0u);
    EXPECT_EQ(memory().load32(scratch), 0u);
}

TEST_F(AdhocCtl, NamesByAddressFindThePlayer) {
    ASSERT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    const halvard::adhoc::Mac own = halvard::adhoc_mac();
    for (uint32_t i = 0; i < 6; ++i)
        memory().store8(scratch + i, own[i]);
    // The player's own MAC is found without joining any group.
    EXPECT_EQ(ctl("sceNetAdhocctlGetNameByAddr", {scratch, scratch + 0x100}), 0u);
    EXPECT_EQ(guest_text(scratch + 0x100), halvard::adhoc_player_name());
    // Flipping the lowest bit of the last byte gives an address that nobody has. The text put in
    // the output beforehand shows that a failed lookup leaves it alone.
    memory().store8(scratch + 5, static_cast<uint8_t>(own[5] ^ 1));
    put_text(scratch + 0x100, "kept");
    EXPECT_EQ(ctl("sceNetAdhocctlGetNameByAddr", {scratch, scratch + 0x100}), 0x80410B06u);
    EXPECT_EQ(guest_text(scratch + 0x100), "kept");
}

TEST_F(AdhocCtl, AJoinWithoutAServerFailsThroughTheHandlers) {
    ASSERT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    ASSERT_EQ(ctl("sceNetAdhocctlAddHandler", {handler_entry, 0x77}), 1u);
    put_text(scratch, "ABCDEFGHIJ");
    // Tracing is switched before the capture starts and after it ends, because the switch prints a
    // line of its own. The handler and call lines checked below need it on.
    halvard::adhoc::Client::set_tracing(true);
    testing::internal::CaptureStderr();
    // The call itself answers 0. The failure arrives as event 0 with error 0x80410B05, so a game
    // that looks only at the return value would not notice it. The ten letters given are cut to
    // ABCDEFGH.
    EXPECT_EQ(ctl("sceNetAdhocctlCreate", {scratch}), 0u);
    const std::string printed = testing::internal::GetCapturedStderr();
    halvard::adhoc::Client::set_tracing(false);
    EXPECT_THAT(printed, testing::HasSubstr("[adhoc] no server is set up (menu: Network); joining fails\n"));
    EXPECT_THAT(printed, testing::HasSubstr("handler 1 at 0x08900100 gets event 0 error 0x80410B05"));
    EXPECT_THAT(printed, testing::HasSubstr("sceNetAdhocctlCreate(0x08A00000) = 0x00000000 group \"ABCDEFGH\", no server"));
    EXPECT_EQ(take_handler_calls(), (std::vector<std::array<uint32_t, 4>>{{handler_entry, 0, 0x80410B05, 0x77}}));
    // A pending dialog join is not ended by it.
    halvard::adhoc_state().netconf_joining = true;
    EXPECT_EQ(ctl("sceNetAdhocctlConnect", {scratch}), 0u);
    EXPECT_TRUE(halvard::adhoc_state().netconf_joining);
    EXPECT_EQ(ctl("sceNetAdhocctlDisconnect"), 0u);
    // Throws away whatever the failed connect and the first disconnect queued, so that the last
    // check is about the second disconnect alone.
    take_handler_calls();
    EXPECT_EQ(ctl("sceNetAdhocctlDisconnect"), 0u);
    EXPECT_TRUE(take_handler_calls().empty()) << "not in a group: no event";
}

TEST_F(AdhocCtl, GroupsAndMembersFromTheServer) {
    adhoc_test::TestServer server;
    ASSERT_NE(server.port, 0);
    const std::string address = "127.0.0.1:" + std::to_string(server.port);
    halvard::settings::current().adhoc = true;
    halvard::settings::current().server = address;
    ASSERT_EQ(ctl("sceNetAdhocctlInit", {0x2000, 0x30, 0}), 0u);
    ASSERT_EQ(ctl("sceNetAdhocctlAddHandler", {handler_entry, 9}), 1u);
    // Three other players, each hosting a group of its own; bob joins ours later.
    std::vector<std::unique_ptr<halvard::adhoc::Client>> others;
    // CHARLIE8 fills all eight bytes of a name, while the other two need padding.
    const char* groups[] = {"ALPHA", "BRAVO", "CHARLIE8"};
    for (uint8_t i = 0; i < 3; ++i) {
        halvard::adhoc::Identity identity{address, "host" + std::to_string(i), {0x02, 0, 0, 0, 1, i},
                                          halvard::adhoc_state().product_code};
        others.push_back(std::make_unique<halvard::adhoc::Client>());
        others.back()->start(identity);
        others.back()->join(groups[i]);
    }
    // The scan must not start before all three hosts are in their groups, or it could find fewer
    // than the three that the sizes below count on.
    ASSERT_TRUE(eventually([&] {
        for (auto& other : others)
            if (!other->in_group())
                return false;
        return true;
    }));
    EXPECT_EQ(ctl("sceNetAdhocctlScan"), 0u);
    ASSERT_TRUE(eventually([&] {
        // Events reach the handlers through the vblank pump, so the wait has to run it itself.
        // Taking the calls on each round also leaves the queue empty for the exact comparisons
        // later.
        k().on_vblank();
        for (const auto& call : take_handler_calls())
            if (call[1] == 3)
                return true;
        return false;
    }));
    // Three groups in room for two.
    const uint32_t length = scratch;
    const uint32_t list = scratch + 0x100;
    // A null list asks only for the size needed: three records of 28 bytes, 84 in all.
    EXPECT_EQ(ctl("sceNetAdhocctlGetScanInfo", {length, 0}), 0u);
    EXPECT_EQ(memory().load32(length), 3u * 28);
    // One byte short of a record holds none, so the length comes back as 0 and the call still
    // succeeds.
    memory().store32(length, 27);
    EXPECT_EQ(ctl("sceNetAdhocctlGetScanInfo", {length, list}), 0u);
    EXPECT_EQ(memory().load32(length), 0u);
    // Only whole records are written: 83 bytes hold two of 28, so the length becomes 56. The first
    // record starts with the guest address of the second, and the last one's link is 0.
    memory().store32(length, 56 + 27);
    EXPECT_EQ(ctl("sceNetAdhocctlGetScanInfo", {length, list}), 0u);
    EXPECT_EQ(memory().load32(length), 56u);
    EXPECT_EQ(memory().load32(list), list + 28);
    EXPECT_EQ(memory().load32(list + 28), 0u);
    EXPECT_EQ(memory().load32(list + 4), 1u);
    EXPECT_EQ(memory().load32(list + 24), 1u);
    // Which two groups are listed, and in what order, is left open. The name starts at offset 8,
    // and the bytes after a short one must be zero up to offset 16.
    const std::string first = guest_text(list + 8);
    EXPECT_TRUE(first == "ALPHA" || first == "BRAVO" || first == "CHARLIE8") << first;
    for (uint32_t i = static_cast<uint32_t>(first.size()); i < 8; ++i)
        EXPECT_EQ(memory().load8(list + 8 + i), 0u) << "zero-filled name";

    // Our group: a ten-byte name joins its first eight.
    put_text(scratch + 0x800, "OURGROUPXY");
    EXPECT_EQ(ctl("sceNetAdhocctlConnect", {scratch + 0x800}), 0u);
    halvard::adhoc::Client bob;
    bob.start({address, "bob", {0x02, 0, 0, 0, 0, 0x0b}, halvard::adhoc_state().product_code});
    bob.join("OURGROUP");
    // Both sides are waited for, since bob being in the group does not yet mean that our client
    // has heard of him. No vblank runs here, so the connected event stays undelivered until the
    // peer list call.
    ASSERT_TRUE(eventually([&] { return bob.in_group() && halvard::adhoc::Client::get().peers().size() == 1; }));
    // A fixed clock makes the time in the peer record exact: it is expected at offset 144, with 0
    // in the word after it.
    k().now_us = 7'654'321;
    memory().store32(length, 1000);
    EXPECT_EQ(ctl("sceNetAdhocctlGetPeerList", {length, list}), 0u);  // also delivers the connected event
    EXPECT_EQ(memory().load32(length), 152u);
    EXPECT_EQ(memory().load32(list), 0u);
    EXPECT_EQ(guest_text(list + 4), "bob");
    // The MAC follows the name field at offset 132, so its sixth byte, 0x0b for bob, is at 137.
    EXPECT_EQ(memory().load8(list + 137), 0x0b);
    EXPECT_EQ(memory().load32(list + 144), 7'654'321u);
    EXPECT_EQ(memory().load32(list + 148), 0u);
    EXPECT_EQ(take_handler_calls(), (std::vector<std::array<uint32_t, 4>>{{handler_entry, 1, 0, 9}}));
    // Spells out bob's MAC, 02:00:00:00:00:0b, which is now looked up among the group's members.
    for (uint32_t i = 0; i < 6; ++i)
        memory().store8(scratch + 0x900 + i, i == 5 ? 0x0b : (i == 0 ? 2 : 0));
    EXPECT_EQ(ctl("sceNetAdhocctlGetNameByAddr", {scratch + 0x900, scratch + 0xA00}), 0u);
    EXPECT_EQ(guest_text(scratch + 0xA00), "bob");
    EXPECT_TRUE(halvard::adhoc_session_active());

    // Leaving a group queues event 2 during the call itself, with no vblank needed.
    EXPECT_EQ(ctl("sceNetAdhocctlDisconnect"), 0u);
    EXPECT_EQ(take_handler_calls(), (std::vector<std::array<uint32_t, 4>>{{handler_entry, 2, 0, 9}}));
    EXPECT_EQ(ctl("sceNetAdhocctlTerm"), 0u);
    // The other clients are shut down while the server still exists: it was declared first, so it
    // is destroyed last.
    for (auto& other : others)
        other->shutdown();
    bob.shutdown();
}

}  // namespace
}  // namespace adhoc_hle_test
