// The translated import stub: it hands the call to the bound HLE handler and
// returns the guest to the ra it had before the call, unless the run stopped,
// the guest thread changed, or the handler sent the thread elsewhere.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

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

TEST(ImportStubs, UnboundImportStopsTheRunOnTheStub) {
    GuestProgram program(XLAT_PROGRAM_fixtures);
    program.translate(fx::register_generated_functions);
    program.ctx().pc = kExitStub;
    program.ctx().gpr[31] = 0x08804444;
    program.rt().lookup_function(kExitStub)(program.rt(), program.ctx());
    // The function shows by name once the start-up has filled the NID registry, else by NID.
    EXPECT_EQ(program.rt().stop_reason().rfind("Missing HLE import LoadExecForUser::", 0), 0u)
        << program.rt().stop_reason();
    EXPECT_EQ(program.ctx().pc, kExitStub);
}

TEST(ImportStubs, OrdinalsAreDenseInTheOrderTheImportsAreScanned) {
    // The demo imports from several modules; its stubs are numbered 0 to N-1
    // in the order of the executable's import tables, and registered so.
    const GuestProgram program(XLAT_PROGRAM_demo);
    ASSERT_GT(program.imports().size(), 10u);
    std::ifstream file(std::string(XLAT_CORPUS_DIR_demo) + "/corpus_registration.cpp");
    std::stringstream text;
    text << file.rdbuf();
    const std::string source = text.str();
    size_t previous_stub = 0, previous_registration = 0;
    for (size_t ordinal = 0; ordinal < program.imports().size(); ++ordinal) {
        const corvane::PspImport& import = program.imports()[ordinal];
        char call[160], registration[200];
        std::snprintf(call, sizeof call, "import_call(runtime, ctx, %zuu, \"%s\", 0x%08Xu);", ordinal,
                      import.module.c_str(), import.nid);
        std::snprintf(registration, sizeof registration,
                      "register_function(runtime, 0x%08Xu, import_stub_%zu, \"%s::0x%08X\");", import.stub, ordinal,
                      import.module.c_str(), import.nid);
        const size_t stub_at = source.find(call), registration_at = source.find(registration);
        ASSERT_NE(stub_at, std::string::npos) << call;
        ASSERT_NE(registration_at, std::string::npos) << registration;
        EXPECT_GT(stub_at, previous_stub);
        EXPECT_GT(registration_at, previous_registration);
        previous_stub = stub_at;
        previous_registration = registration_at;
    }
    EXPECT_EQ(source.find("import_call(runtime, ctx, " + std::to_string(program.imports().size()) + "u,"),
              std::string::npos);
}

}  // namespace
