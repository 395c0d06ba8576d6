/*
 * Chooses the guest's vblank period from the display's refresh rate. update_display_rate() gathers
 * the option, environment and shell values, compute_display_rate() turns them into a mode and
 * period without side effects, and the kernel is touched only when that pair changes.
 */
#include "game/display_rate.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "game/race_words.h"
#include "kit/host/media_bringup.h"
#include "kit/host/shell.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "kit/settings/settings.h"

namespace halvard::enhancements {

double margin_from(const char* text) {
    if (text == nullptr) return 0.005;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // Text without a leading number leaves end at text and gives the default, as does NaN, which
    // fails the comparisons.
    return end != text && v >= 0 && v < 0.5 ? v : 0.005;
}

DisplayRate compute_display_rate(const DisplayRateInputs& in, const corvane::GuestMemory* memory) {
    DisplayRate rate;
    if (in.option != 1) return rate;
    double hz = 0;
    if (in.override_hz > 0) hz = in.override_hz;
    else if (in.shell_hz) hz = *in.shell_hz;
    else return rate;
    // Written as a negation so that NaN is refused too.
    if (!(hz > 60.5)) return rate;
    rate.hz = std::min(hz, 240.0);
    // The margin lengthens the period: 120 Hz with 0.005 gives 119.4 Hz, or 8375 us.
    rate.period = static_cast<uint64_t>(std::llround(1000000.0 / (rate.hz * (1.0 - in.margin))));
    if (memory != nullptr && race::in_race(*memory)) {
        rate.mode = 2;
        rate.vblank = rate.period;
    } else {
        // Only the period is reported here; vblank keeps the PSP's default.
        rate.mode = 1;
    }
    return rate;
}

std::string display_rate_line(const DisplayRate& rate, double margin) {
    std::ostringstream line;
    line << "[skelda] display rate: ";
    // Must return before the division below, as the period is 0 when off.
    if (rate.mode == 0) {
        line << "off";
        return line.str();
    }
    line << std::llround(rate.hz) << " Hz display, the game at ";
    line.setf(std::ios::fixed);
    line.precision(2);
    line << 1000000.0 / static_cast<double>(rate.period) << " Hz";
    line.unsetf(std::ios::fixed);
    // Restores the default format, so the margin is not cut to two decimals.
    line.precision(6);
    if (rate.mode == 1) line << " in a race (margin " << margin << "), the PSP's 59.94 Hz outside one";
    else line << " (margin " << margin << ", " << rate.period << " us a vblank)";
    return line.str();
}

void update_display_rate(const corvane::GuestMemory* memory) {
    static const double override_hz = [] {
        const char* text = env("DISPLAY_HZ");
        return text != nullptr ? std::strtod(text, nullptr) : 0.0;
    }();
    static const double margin = margin_from(env("DISPLAY_MARGIN"));
    static std::optional<std::pair<int, uint64_t>> applied;

    DisplayRateInputs inputs;
    inputs.option = settings::game_option("display_rate");
    inputs.override_hz = override_hz;
    inputs.margin = margin;
    if (inputs.option == 1 && !(override_hz > 0))
        if (const host::Shell* shell = active_shell()) inputs.shell_hz = shell->display_refresh();
    const DisplayRate rate = compute_display_rate(inputs, memory);
    const std::pair<int, uint64_t> state{rate.mode, rate.period};
    // Empty on the first call, so the first outcome is always applied and printed.
    if (applied && *applied == state) return;
    applied = state;
    kernel().vblank_period_us = rate.vblank != 0 ? rate.vblank : kPspVblankUs;
    std::cout << display_rate_line(rate, margin) << "\n";
}

}  // namespace halvard::enhancements
