#pragma once
// The translated fixture program (tests/guest/xlat_fixtures) with its units
// entered directly, and spies on the slow memory operations and the host API
// that translated code calls.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corpus_fixtures/corpus.h"
#include "tests/corpus/corpus_harness.h"
#include "tests/guest/xlat_fixtures/fixtures.h"

namespace corpus_test {

namespace fx = corvane::corpus_fixtures;

// Where fixture functions return: outside every unit, so jr ra ends the activation.
inline constexpr uint32_t kReturn = 0x08000000;
inline constexpr uint32_t kExitStub = 0x08818000;  // sceKernelExitGame's stub, in the last unit

inline uint32_t slot_address(unsigned slot) { return FIX_UNIT1 + FIX_SLOT_BYTES * slot; }
inline uint32_t unit_of(uint32_t address) { return (address - kLoadBase) / 0x4000; }
inline uint16_t block_of(uint32_t address) { return static_cast<uint16_t>((address - kLoadBase) % 0x4000 / 4 + 1); }

inline corvane::UnitEntry fixture_entry(uint32_t unit) {
    static const corvane::UnitEntry entries[] = {fx::recomp_unit_0000_entry, fx::recomp_unit_0001_entry,
                                                 fx::recomp_unit_0002_entry, fx::recomp_unit_0003_entry,
                                                 fx::recomp_unit_0004_entry, fx::recomp_unit_0005_entry};
    return entries[unit];
}
inline corvane::TranslatedFunction fixture_thunk(uint32_t unit) {
    static const corvane::TranslatedFunction thunks[] = {fx::recomp_unit_0000, fx::recomp_unit_0001,
                                                         fx::recomp_unit_0002, fx::recomp_unit_0003,
                                                         fx::recomp_unit_0004, fx::recomp_unit_0005};
    return thunks[unit];
}

// Calls of the slow memory operations: "load32 0x09FFFFFD" and so on.
inline std::vector<std::string>& slow_calls() {
    static std::vector<std::string> calls;
    return calls;
}
inline void note_slow(const char* op, uint32_t address) { slow_calls().push_back(std::string(op) + " " + corvane::hex32(address)); }
inline const corvane::GuestMemory::AotSlowPaths kSpySlowPaths{
    [](corvane::GuestMemory& m, uint32_t a) { note_slow("load8", a); return corvane::GuestMemory::kAotSlowPaths.load8(m, a); },
    [](corvane::GuestMemory& m, uint32_t a) { note_slow("load16", a); return corvane::GuestMemory::kAotSlowPaths.load16(m, a); },
    [](corvane::GuestMemory& m, uint32_t a) { note_slow("load32", a); return corvane::GuestMemory::kAotSlowPaths.load32(m, a); },
    [](corvane::GuestMemory& m, uint32_t a, uint8_t v) { note_slow("store8", a); corvane::GuestMemory::kAotSlowPaths.store8(m, a, v); },
    [](corvane::GuestMemory& m, uint32_t a, uint16_t v) { note_slow("store16", a); corvane::GuestMemory::kAotSlowPaths.store16(m, a, v); },
    [](corvane::GuestMemory& m, uint32_t a, uint32_t v) { note_slow("store32", a); corvane::GuestMemory::kAotSlowPaths.store32(m, a, v); },
};

// The fixture program, translated and registered, in a fresh runtime.
class FixtureTest : public testing::Test {
protected:
    FixtureTest() : program(XLAT_PROGRAM_fixtures) {
        program.translate(fx::register_generated_functions);
        program.bind_imports();
        slow_calls().clear();
    }

    corvane::Runtime& rt() { return program.rt(); }
    corvane::AllegrexContext& ctx() { return program.ctx(); }

    // The runtime's view with the slow operations spied on.
    corvane::AotFastView spy_view() {
        corvane::AotFastView view = rt().view;
        view.slow_paths = &kSpySlowPaths;
        return view;
    }
    // Enters the unit holding address at that word's block, as a direct call
    // does, with ra on kReturn.
    void enter(uint32_t address, corvane::AotFastView view) {
        ctx().gpr[31] = kReturn;
        fixture_entry(unit_of(address))(rt(), ctx(), block_of(address), view);
    }
    void enter(uint32_t address) { enter(address, rt().view); }
    void call_slot(unsigned slot, uint32_t a0, uint32_t a1 = 0, uint32_t a2 = 0) {
        ctx().gpr[4] = a0;
        ctx().gpr[5] = a1;
        ctx().gpr[6] = a2;
        enter(slot_address(slot));
    }
    // Runs the unit's thunk for pc, as the dispatch loop does.
    void call_thunk(uint32_t unit, uint32_t pc) {
        ctx().pc = pc;
        fixture_thunk(unit)(rt(), ctx());
    }

    GuestProgram program;
};

}  // namespace corpus_test
