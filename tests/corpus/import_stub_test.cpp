// The translated import stub: it hands the call to the bound HLE handler and
// returns the guest to the ra it had before the call, unless the run stopped,
// the guest thread changed, or the handler sent the thread elsewhere.

#include <gtest/gtest.h>

#include <functional>

#include "tests/corpus/fixture_units.h"

namespace {

using namespace corpus_test;

struct StubCase {
    const char* name;
    std::function<void(corvane::Runtime&, corvane::AllegrexContext&)> handler;
    uint32_t pc;  // expected afterwards
};

class ImportStubTest : public FixtureTest, public testing::WithParamInterface<StubCase> {};

TEST_P(ImportStubTest, ReturnsToTheCallerOnlyWhenNothingElseHappened) {
    rt().register_hle("LoadExecForUser", 0x05572A5F, GetParam().handler);
    const corvane::TranslatedFunction stub = rt().lookup_function(kExitStub);
    ASSERT_NE(stub, nullptr);
    ASSERT_NE(stub, &fx::recomp_unit_0005);
    ctx().pc = kExitStub;
    ctx().gpr[31] = 0x08804444;
    stub(rt(), ctx());
    EXPECT_EQ(ctx().pc, GetParam().pc);
    corvane::set_runtime_thread_identity(1, "main");
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ImportStubTest,
    testing::Values(
        StubCase{"ReturnsAtOnce", [](corvane::Runtime&, corvane::AllegrexContext& c) { c.gpr[2] = 42; }, 0x08804444},
        StubCase{"SwitchesThread",
                 [](corvane::Runtime&, corvane::AllegrexContext&) { corvane::set_runtime_thread_identity(2, "other"); },
                 kExitStub},
        StubCase{"SwitchesAwayAndBack",
                 [](corvane::Runtime&, corvane::AllegrexContext&) {
                     corvane::set_runtime_thread_identity(2, "other");
                     corvane::set_runtime_thread_identity(1, "main");
                 },
                 kExitStub},
        StubCase{"RedirectsToACallback", [](corvane::Runtime&, corvane::AllegrexContext& c) { c.pc = 0x08900000; },
                 0x08900000},
        StubCase{"StopsTheRun", [](corvane::Runtime& rt, corvane::AllegrexContext&) { rt.stop("guest exited"); },
                 kExitStub},
        // The ra read before the call wins over one the handler wrote.
        StubCase{"ChangesRa", [](corvane::Runtime&, corvane::AllegrexContext& c) { c.gpr[31] = 0x08805555; },
                 0x08804444}),
    [](const testing::TestParamInfo<StubCase>& info) { return std::string(info.param.name); });

TEST_F(FixtureTest, CallOfAnImportStubEndsTheActivationOnTheStub) {
    // The start-up code's jal sceKernelExitGame, after main has returned.
    ctx().pc = fx::kGeneratedCorpusStart + 0x10;
    fx::recomp_unit_0000(rt(), ctx());
    EXPECT_EQ(ctx().pc, kExitStub);
    EXPECT_EQ(ctx().gpr[31], fx::kGeneratedCorpusStart + 0x18);
    EXPECT_FALSE(rt().stopped());
    ctx().pc = kExitStub;
    rt().lookup_function(kExitStub)(rt(), ctx());
    EXPECT_EQ(rt().stop_reason(), kExitReason);
}

}  // namespace
