// The unit skeleton: where an activation begins, how it ends, the in-unit
// dispatch loop and its limit, and the invalid-entry report; then what the
// corpus registers and its identity.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "runtime/sha256.h"
#include "tests/corpus/fixture_units.h"

namespace {

using namespace corpus_test;

std::string invalid_entry(uint32_t pc) {
    return "Unsupported Allegrex instruction 0x00000000 at " + corvane::hex32(pc) + ": invalid internal function entry";
}

using UnitForm = FixtureTest;

TEST_F(UnitForm, ThunkRunsFromTheBlockOfThePc) {
    // Block 1 of unit 1: v0 += 1, then jr ra out of the unit.
    ctx().gpr[31] = kReturn;
    call_thunk(1, FIX_UNIT1);
    EXPECT_EQ(ctx().gpr[2], 1u);
    EXPECT_EQ(ctx().pc, kReturn);

    // Block 4096, the delay slot of the branch before it, runs on its own and
    // falls off the unit: ctx.pc is the next unit's first word.
    call_thunk(1, FIX_UNIT1 + 0x3FFC);
    EXPECT_EQ(ctx().gpr[4], 0x08B10000u);
    EXPECT_EQ(ctx().pc, FIX_UNIT2);
    EXPECT_FALSE(rt().stopped());
}

TEST_F(UnitForm, LastUnitIsPartial) {
    const uint32_t last = fx::kGeneratedUnitCount - 1;
    const uint32_t end = fx::kGeneratedCorpusEnd;
    call_thunk(last, end - 4);  // the stub's second word
    EXPECT_EQ(ctx().pc, end);
    EXPECT_FALSE(rt().stopped());
    call_thunk(last, end);
    EXPECT_EQ(rt().stop_reason(), invalid_entry(end));
}

TEST_F(UnitForm, EntriesWithoutABlockReportAnInvalidEntry) {
    // Misaligned, the next unit, a segment mirror of the unit, and an import
    // stub's own word (the registered stub stands for it).
    for (const uint32_t pc : {uint32_t{FIX_UNIT1 + 2}, uint32_t{FIX_UNIT2}, 0x80000000u | FIX_UNIT1}) {
        call_thunk(1, pc);
        EXPECT_EQ(rt().stop_reason(), invalid_entry(pc));
        EXPECT_EQ(ctx().pc, pc);
    }
    call_thunk(fx::kGeneratedUnitCount - 1, kExitStub);
    EXPECT_EQ(rt().stop_reason(), invalid_entry(kExitStub));
}

TEST_F(UnitForm, BlockNumberBeyondTheUnitReportsWithThePcAsItWas) {
    ctx().pc = 0x12345678;
    corvane::AotFastView view = rt().view;
    fx::recomp_unit_0001_entry(rt(), ctx(), 4097, view);
    EXPECT_EQ(rt().stop_reason(), invalid_entry(0x12345678));
    EXPECT_EQ(ctx().pc, 0x12345678u);
}

TEST_F(UnitForm, BlockZeroStartsWhereTheBlockNumberStarts) {
    const uint32_t pc = slot_address(SLOT_ADDIU);
    ctx().gpr[4] = 0x7FFFFFFF;
    ctx().gpr[31] = kReturn;
    const corvane::AllegrexContext before = ctx();
    corvane::AotFastView view = rt().view;

    ctx().pc = pc;
    fx::recomp_unit_0001_entry(rt(), ctx(), 0, view);
    const corvane::AllegrexContext by_pc = ctx();

    ctx() = before;
    ctx().pc = pc;
    fx::recomp_unit_0001_entry(rt(), ctx(), block_of(pc), view);
    EXPECT_EQ(std::memcmp(&by_pc, &ctx(), sizeof by_pc), 0) << context_differences(by_pc, ctx());
    EXPECT_EQ(ctx().gpr[2], 0x80000000u);
}

TEST_F(UnitForm, RegisterJumps) {
    // Out of the unit, and into the unit at a misaligned address: the
    // activation ends there and nothing is reported.
    for (const uint32_t target : {0x09000000u, uint32_t{FIX_UNIT1 + 0x42}}) {
        call_slot(SLOT_JR_A0, target);
        EXPECT_EQ(ctx().pc, target);
        EXPECT_FALSE(rt().stopped());
    }
    // A word of the unit: it runs (v0 += 1) and returns through ra.
    ctx().gpr[2] = 0;
    call_slot(SLOT_JR_A0, slot_address(SLOT_FIRST_WORD));
    EXPECT_EQ(ctx().gpr[2], 1u);
    EXPECT_EQ(ctx().pc, kReturn);
}

TEST_F(UnitForm, RedispatchLimitHandsTheTargetBack) {
    // 3000 calls of an in-unit function, each returning through jr ra: the
    // 2048th return ends the activation on its return address.
    ctx().gpr[4] = 3000;
    ctx().gpr[8] = 0;
    ctx().gpr[9] = kExitStub;
    enter(FIX_REDISPATCH_LOOP);
    EXPECT_EQ(ctx().gpr[8], 2048u);
    EXPECT_EQ(ctx().gpr[4], 3000u - 2047u);
    EXPECT_EQ(ctx().pc, FIX_REDISPATCH_RETURN);

    // The dispatch loop goes on from there, each activation with a fresh count.
    rt().run(ctx().pc, 1000);
    EXPECT_EQ(rt().stop_reason(), kExitReason);
    EXPECT_EQ(ctx().gpr[8], 3000u);
    EXPECT_EQ(ctx().gpr[4], 0u);
}

TEST_F(UnitForm, RegistrationFillsTheRuntimeTables) {
    EXPECT_EQ(rt().function_count(), fx::kGeneratedFunctionCount);
    const auto* first = rt().lookup_entry(fx::kGeneratedCorpusStart);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->function, &fx::recomp_unit_0000);
    EXPECT_EQ(first->name, "recomp_unit_recomp_unit_0000");
    const auto* stub = rt().lookup_entry(kExitStub);
    ASSERT_NE(stub, nullptr);
    EXPECT_EQ(stub->name, "LoadExecForUser::0x05572A5F");
    EXPECT_EQ(rt().lookup_function(fx::kGeneratedCorpusEnd - 4), &fx::recomp_unit_0005);
    EXPECT_EQ(rt().lookup_entry(fx::kGeneratedCorpusEnd), nullptr);

    // The stub takes its unit out of the fast unit table; the others stay.
    EXPECT_EQ(rt().lookup_generated_unit(FIX_UNIT1), &fx::recomp_unit_0001);
    EXPECT_EQ(rt().lookup_generated_unit(FIX_UNIT4), &fx::recomp_unit_0004);
    EXPECT_EQ(rt().lookup_generated_unit(kExitStub), nullptr);
    EXPECT_EQ(rt().unit_blocked[fx::kGeneratedUnitCount - 1], 1);
}

// Registration touches only host slots 15 and 16: a record of its own with just
// those two sees every unit, then every word, then the stubs.
struct Registration {
    uint32_t index, start, size;
    corvane::TranslatedFunction thunk;
};
std::vector<Registration> g_units;
std::vector<std::pair<uint32_t, std::string>> g_functions;
corvane::TranslatedFunction g_first_at_breaker = nullptr;

TEST(CorpusRegistration, UsesOnlyTheTwoRegistrationSlots) {
    corvane::CorpusHostApi api{};
    api.version = corvane::kCorpusAbiVersion;
    api.register_unit = [](corvane::CorpusRuntime&, uint32_t index, uint32_t start, uint32_t size,
                           corvane::TranslatedFunction thunk, corvane::UnitEntry) {
        g_units.push_back({index, start, size, thunk});
    };
    api.register_function = [](corvane::CorpusRuntime&, uint32_t address, corvane::TranslatedFunction function,
                               const char* name) {
        g_functions.emplace_back(address, name);
        if (address == FIX_BREAKER && g_first_at_breaker == nullptr)
            g_first_at_breaker = function;
    };
    corvane::CorpusRuntime record{};
    record.api = &api;
    fx::register_generated_functions(record);

    ASSERT_EQ(g_units.size(), fx::kGeneratedUnitCount);
    for (uint32_t k = 0; k < g_units.size(); ++k) {
        EXPECT_EQ(g_units[k].index, k);
        EXPECT_EQ(g_units[k].start, kLoadBase + 0x4000 * k);
        EXPECT_EQ(g_units[k].size, 0x4000u);  // the last unit too, though it is partial
        EXPECT_EQ(g_units[k].thunk, fixture_thunk(k));
    }
    const uint32_t words = (fx::kGeneratedCorpusEnd - fx::kGeneratedCorpusStart) / 4;
    ASSERT_EQ(g_functions.size(), words + fx::kGeneratedImportStubCount);
    for (uint32_t i = 0; i < words; ++i) {
        ASSERT_EQ(g_functions[i].first, kLoadBase + 4 * i);
        char name[40];
        std::snprintf(name, sizeof name, "recomp_unit_recomp_unit_%04u", i / 4096);
        ASSERT_EQ(g_functions[i].second, name);
    }
    EXPECT_EQ(g_functions.back(), std::make_pair(kExitStub, std::string("LoadExecForUser::0x05572A5F")));
    EXPECT_EQ(g_first_at_breaker, &fx::recomp_unit_0003);
}

TEST(CorpusIdentity, IsTheDigestOfTheExecutable) {
    const std::string digest = fx::generated_corpus_source_sha256();
    EXPECT_EQ(digest, corvane::sha256_file(XLAT_PROGRAM_fixtures));
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_TRUE(std::all_of(digest.begin(), digest.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
}

}  // namespace
