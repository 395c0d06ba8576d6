// Display-list execution: jumps, calls, returns, signals, finishes, ends, stall addresses,
// leaving guest memory, the command budget, and the mended list and call-stack faults.

#include <gtest/gtest.h>

#include "list_builder.h"

using namespace gpu_test;
using halvard::gpu::GeState;
namespace cmd = halvard::gpu::cmd;

namespace {

struct ListFixture : ::testing::Test, GeFixtureBase {
    std::string report() {
        testing::internal::CaptureStdout();
        GeState::report_ignored_commands();
        return testing::internal::GetCapturedStdout();
    }
};

}  // namespace

TEST_F(ListFixture, CallToSubListReturnsAndEndStopsAfterTheEnd) {
    auto l = list();
    l.cmd(cmd::base, 0x080000).cmd(cmd::call, 0x110000).cmd(0x17, 1).end();
    const uint32_t after_end = l.here();
    list(0x08110000).cmd(0x1D, 1).cmd(cmd::ret);

    bool done = false;
    EXPECT_EQ(run(l.start(), 0, done), after_end);
    EXPECT_TRUE(done);
    EXPECT_TRUE(ge.call_stack.empty());
    EXPECT_EQ(ge.cull_enabled, 1);      // ran in the sub-list
    EXPECT_EQ(ge.lighting_enabled, 1);  // ran after the return
}

TEST_F(ListFixture, FlowTargetsAndStops) {
    struct Case {
        const char* name;
        std::function<void(GeFixtureBase&, ListBuilder&)> build;
        uint32_t stall;
        uint32_t expected_stop;
        bool expected_done;
    };
    const Case cases[] = {
        {"return with an empty stack goes on",
         [](auto&, ListBuilder& l) { l.cmd(cmd::ret).end(); }, 0, kListAddress + 8, true},
        {"stall at the start returns at once",
         [](auto&, ListBuilder& l) { l.end(); }, kListAddress, kListAddress, false},
        {"stall stops before the stalled word",
         [](auto&, ListBuilder& l) { l.cmd(0x17, 1).cmd(0x17, 0).end(); }, kListAddress + 4, kListAddress + 4,
         false},
        {"base joins the jump target",
         [](auto& f, ListBuilder& l) {
             l.cmd(cmd::base, 0x080000).cmd(cmd::jump, 0x123456);
             ListBuilder(f.memory, 0x08123454).end();
         },
         0, 0x08123458, true},
        {"signal jump takes its target from the END after it",
         [](auto& f, ListBuilder& l) {
             l.cmd(cmd::signal, (cmd::signal_jump << 16) | 0x801).cmd(cmd::end, 0x0100);
             ListBuilder(f.memory, 0x08010100).end();
         },
         0, 0x08010104, true},
        {"a list running out of guest memory stops at the first address outside",
         [](auto&, ListBuilder& l) { l.cmd(cmd::base, 0x090000).cmd(cmd::jump, 0xFFFFF0); }, 0, 0x0A000000,
         false},
    };
    for (const Case& c : cases) {
        GeFixtureBase f;
        auto l = f.list();
        c.build(f, l);
        bool done = false;
        EXPECT_EQ(f.run(kListAddress, c.stall, done), c.expected_stop) << c.name;
        EXPECT_EQ(done, c.expected_done) << c.name;
    }
}

TEST_F(ListFixture, OriginCommandMakesJumpsRelativeToIt) {
    // Origin at 0x08001000, then a jump with data 0x10 and base 0 goes to 0x08001010.
    list(0x08001000).cmd(cmd::origin).cmd(cmd::jump, 0x10).cmd(0x17, 1);
    list(0x08001010).cmd(0x1D, 1).end();
    bool done = false;
    EXPECT_EQ(run(0x08001000, 0, done), 0x08001018u);
    EXPECT_TRUE(done);
    EXPECT_EQ(ge.offset, 0x08001000u);
    EXPECT_EQ(ge.cull_enabled, 1);
    EXPECT_EQ(ge.lighting_enabled, 0);
}

TEST_F(ListFixture, SignalCallAndReturnUseTheEndWordAndConsumeIt) {
    auto l = list();
    l.cmd(cmd::signal, (cmd::signal_call << 16) | 0x802).cmd(cmd::end, 0x0040);  // call 0x08020040
    l.cmd(0x17, 1).end();
    const uint32_t after = l.here();
    list(0x08020040).cmd(0x1D, 1).cmd(cmd::signal, cmd::signal_return << 16).cmd(cmd::end, 0);
    bool done = false;
    EXPECT_EQ(run(l.start(), 0, done), after);
    EXPECT_TRUE(done);
    EXPECT_EQ(ge.cull_enabled, 1);
    EXPECT_EQ(ge.lighting_enabled, 1);
    EXPECT_TRUE(ge.call_stack.empty());
    EXPECT_TRUE(signals.empty());

    // A return signal with an empty stack goes on after its END.
    GeFixtureBase f;
    auto r = f.list().cmd(cmd::signal, cmd::signal_return << 16).cmd(cmd::end, 0).cmd(0x17, 1).end();
    bool rdone = false;
    EXPECT_EQ(f.run(kListAddress, 0, rdone), r.here());
    EXPECT_EQ(f.ge.lighting_enabled, 1);
}

TEST_F(ListFixture, SignalsWithoutTheirEndOrOfUnknownKindAreCountedAndSkipped) {
    auto l = list();
    l.cmd(cmd::signal, (cmd::signal_call << 16) | 0x123).cmd(0x17, 1);
    l.cmd(cmd::signal, 0x130000).cmd(cmd::signal, 0xFF0001).end();
    bool done = false;
    EXPECT_EQ(run(l.start(), 0, done), l.here());
    EXPECT_TRUE(done);
    EXPECT_TRUE(ge.call_stack.empty());
    EXPECT_EQ(ge.lighting_enabled, 1);
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(report(),
              "GE commands ignored: 3 distinct\n"
              "  0xe11 x1 first=0x110123\n"
              "  0xe13 x1 first=0x130000\n"
              "  0xeff x1 first=0xff0001\n");
}

TEST_F(ListFixture, SignalsAndFinishReachTheSignalSinkWithTheNextAddress) {
    auto l = list();
    l.cmd(cmd::signal, 0x0F1234).cmd(cmd::finish, 0xFF0005).cmd(0x17, 1).end();
    bool done = false;
    run(l.start(), 0, done);
    EXPECT_TRUE(done);
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0], std::make_pair(0x1234u, kListAddress + 4));  // the kind is not passed on
    EXPECT_EQ(signals[1], std::make_pair(0x10005u, kListAddress + 8));
    EXPECT_EQ(ge.lighting_enabled, 1);  // FINISH does not end the list

    // Without a sink nothing happens and the list goes on.
    ge.signal_sink = nullptr;
    bool again = false;
    EXPECT_EQ(run(l.start(), 0, again), l.here());
}

// The END after a SIGNAL belongs to the signal: the list goes on to its FINISH + END, which
// ends it, for every signal kind that reports to the sink, with or without a sink.
TEST_F(ListFixture, SignalEndPairsGoOnToTheFinishAndItsEnd) {
    for (const uint32_t kind : {0x00u, 0x01u, 0x02u, 0x03u, 0x08u, 0x0Fu}) {
        for (const bool with_sink : {true, false}) {
            signals.clear();
            ge.lighting_enabled = 0;
            if (!with_sink)
                ge.signal_sink = nullptr;
            auto l = list();
            l.cmd(cmd::signal, (kind << 16) | 0x0011).cmd(cmd::end, 0x0000);
            l.cmd(0x17, 1).cmd(cmd::finish, 0x0022).end();
            const uint32_t after_finish_end = l.here();
            l.cmd(0x1D, 1);  // never reached
            bool done = false;
            EXPECT_EQ(run(l.start(), 0, done), after_finish_end) << kind << " sink " << with_sink;
            EXPECT_TRUE(done);
            EXPECT_EQ(ge.lighting_enabled, 1) << kind;
            if (with_sink) {
                const std::vector<std::pair<uint32_t, uint32_t>> expected = {{0x0011u, kListAddress + 4},
                                                                             {0x10022u, kListAddress + 16}};
                EXPECT_EQ(signals, expected) << kind;
            }
            ge.signal_sink = [this](uint32_t value, uint32_t next) { signals.emplace_back(value, next); };
        }
    }
    // A stall at the pair's END stops before the SIGNAL; the pair runs whole once the stall moves.
    signals.clear();
    auto l = list();
    l.cmd(cmd::signal, 0x010011).cmd(cmd::end, 0).cmd(0x17, 1).cmd(cmd::finish, 0x22).end();
    bool done = false;
    EXPECT_EQ(run(l.start(), kListAddress + 4, done), kListAddress);
    EXPECT_FALSE(done);
    EXPECT_TRUE(signals.empty());
    EXPECT_EQ(run(kListAddress, 0, done), l.here());
    EXPECT_TRUE(done);
    EXPECT_EQ(signals.size(), 2u);
}

TEST_F(ListFixture, ExecutorCommandsAreNotStoredAndNopIsNotIgnored) {
    auto l = list();
    l.cmd(cmd::noop, 0x123).cmd(cmd::finish, 7).cmd(cmd::origin, 9).cmd(0x00, 0x42).end();
    run(l);
    EXPECT_EQ(ge.regs[cmd::noop], 0u);
    EXPECT_EQ(ge.regs[cmd::finish], 0u);
    EXPECT_EQ(ge.regs[cmd::origin], 0u);
    EXPECT_EQ(ge.regs[0x00], 0x42u);
    EXPECT_EQ(report(), "");
}

TEST_F(ListFixture, FirstRunTurnsZeroMatricesIntoIdentitiesAndNotesTheViewSelect) {
    auto l = list().cmd(0x3E, 0).fcmd(0x3F, 3.0f).cmd(cmd::view_select, 0).end();
    run(l);
    for (int i = 0; i < 16; ++i) {
        const float identity = (i % 5 == 0) ? 1.0f : 0.0f;
        EXPECT_EQ(ge.world[i], identity);
        EXPECT_EQ(ge.view[i], identity);
        EXPECT_EQ(ge.texture_matrix[i], identity);
    }
    EXPECT_EQ(ge.projection[0], 3.0f);
    EXPECT_EQ(ge.view_matrix_command_address, kListAddress + 8);

    // A set-up world matrix is left alone by later runs.
    ge.world[0] = 5.0f;
    run(l);
    EXPECT_EQ(ge.world[0], 5.0f);
}

TEST_F(ListFixture, CommandBudgetStopsALongListWithItsPositionKept) {
    // 2,000,000 NOPs: the call returns the address of the 2,000,001st.
    const uint32_t count = GeState::kCommandBudget;
    for (uint32_t i = 0; i < count; ++i)
        memory.store32(kListAddress + 4 * i, halvard::gpu::command_word(cmd::noop, 0));
    memory.store32(kListAddress + 4 * count, halvard::gpu::command_word(cmd::end, 0));
    bool done = false;
    const uint32_t stop = run(kListAddress, 0, done);
    EXPECT_EQ(stop, kListAddress + 4 * count);
    EXPECT_FALSE(done);
    EXPECT_EQ(run(stop, 0, done), stop + 4);  // the resume runs the END
    EXPECT_TRUE(done);
}

TEST_F(ListFixture, AnEndedListDoesNotRunAgain) {
    // Whatever follows an END is not GE commands; a done list must not execute it.
    auto l = list().end().cmd(0x17, 1).cmd(cmd::finish, 1).end();
    bool done = false;
    const uint32_t stop = run(l.start(), 0, done);
    EXPECT_EQ(stop, kListAddress + 4);
    ASSERT_TRUE(done);
    EXPECT_EQ(run(stop, 0, done), stop);
    EXPECT_TRUE(done);
    EXPECT_EQ(ge.lighting_enabled, 0);
    EXPECT_TRUE(signals.empty());
}

TEST_F(ListFixture, CallStackDepthIsCappedAndOverflowCounted) {
    // A list that calls itself forever: each call past the cap is skipped and counted.
    auto l = list().cmd(cmd::base, 0x080000).cmd(cmd::call, kListAddress & 0xFFFFFF).end();
    bool done = false;
    EXPECT_EQ(run(l.start(), 0, done), l.here());
    EXPECT_TRUE(done);
    EXPECT_EQ(ge.call_stack.size(), GeState::kCallStackLimit);
    EXPECT_EQ(report(),
              "GE commands ignored: 1 distinct\n"
              "  0xa x1 first=0x100000\n");

    // The call signal has the same cap; its END is still consumed.
    GeState::reset_ignored_commands_for_tests();
    auto s = list(0x08200000).cmd(cmd::signal, (cmd::signal_call << 16) | 0x820).cmd(cmd::end, 0).cmd(0x17, 1).end();
    bool sdone = false;
    EXPECT_EQ(run(s.start(), 0, sdone), s.here());
    EXPECT_EQ(ge.call_stack.size(), GeState::kCallStackLimit);
    EXPECT_EQ(ge.lighting_enabled, 1);
    EXPECT_EQ(report(),
              "GE commands ignored: 1 distinct\n"
              "  0xe11 x1 first=0x110820\n");
}

TEST_F(ListFixture, StartingAListClearsReturnAddressesLeftByAnEarlierOne) {
    // The first list ends inside a call and leaves its return address behind.
    auto first = list().cmd(cmd::base, 0x080000).cmd(cmd::call, 0x110000);
    list(0x08110000).end();
    run(first);
    ASSERT_EQ(ge.call_stack.size(), 1u);

    auto second = list(0x08120000).cmd(cmd::ret).cmd(0x17, 1).end();
    ge.begin_list();
    EXPECT_TRUE(ge.call_stack.empty());
    bool done = false;
    EXPECT_EQ(run(second.start(), 0, done), second.here());
    EXPECT_EQ(ge.lighting_enabled, 1);  // the RET went on with the next word
}
