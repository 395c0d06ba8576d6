#pragma once
// Display-rate pacing: during a race the guest's vblank follows a display faster than
// 60 Hz, a margin slower than the display so the sound stays continuous; outside a race
// the PSP's 16683 us.

#include <cstdint>
#include <optional>
#include <string>

namespace corvane {
class GuestMemory;
}

namespace halvard::enhancements {

inline constexpr uint64_t kPspVblankUs = 16683;

struct DisplayRateInputs {
    uint32_t option = 0;                 // game.display_rate
    double override_hz = 0;              // SKELDA_DISPLAY_HZ, <= 0 when not given
    std::optional<double> shell_hz;      // the window shell's refresh rate, none without a shell
    double margin = 0.005;
};

struct DisplayRate {
    int mode = 0;          // 0 off, 1 display above 60.5 Hz outside a race, 2 in a race
    uint64_t period = 0;   // the race's vblank period in us, 0 when off
    uint64_t vblank = kPspVblankUs;  // what the kernel is given
    double hz = 0;         // the display rate, clamped to 240
};

// SKELDA_DISPLAY_MARGIN's rule: a number v with 0 <= v < 0.5, else 0.005.
double margin_from(const char* text);
// One step's outcome; `memory` null: no race is known.
DisplayRate compute_display_rate(const DisplayRateInputs& inputs, const corvane::GuestMemory* memory);
// "[skelda] display rate: ..." for that outcome.
std::string display_rate_line(const DisplayRate& rate, double margin);

// The step: reads the option, SKELDA_DISPLAY_HZ, SKELDA_DISPLAY_MARGIN and the shell; when
// (mode, period) changed since the last step, sets the kernel's vblank period and prints.
void update_display_rate(const corvane::GuestMemory* memory);

}  // namespace halvard::enhancements
