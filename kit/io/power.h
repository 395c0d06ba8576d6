#pragma once
// The clock frequencies that scePower answers: fixed until the game sets them.

#include <cstdint>

namespace halvard {

// In MHz; the PSP's defaults until a setter runs. Nothing checks what a game sets.
struct ClockFrequencies {
    uint32_t pll = 222;
    uint32_t cpu = 222;
    uint32_t bus = 111;
};

// The process's record.
ClockFrequencies& clock_frequencies();
// Tests only: back to the defaults.
void reset_clock_frequencies_for_tests();

}  // namespace halvard
