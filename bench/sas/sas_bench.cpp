// The SAS render on one core: 32 looping VAG voices with envelopes and effect sends, one grain
// of 256 frames at a time, under each reverb type at the normal and the half rate. Prints the
// microseconds a grain takes (the fastest of ten windows) and the real-time factor; the goal
// is 50 times real time, which is at most 116 µs a grain. Asserts nothing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/support/command_line.h"
#include "kit/audio/sas_core.h"
#include "runtime/guest_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kData = 0x08800000;
constexpr size_t kGrain = 256;
constexpr double kGrainSeconds = double(kGrain) / 44100.0;
constexpr double kWindowSeconds = 0.05;
constexpr int kWindows = 10;

// 32 voices, each looping its own 64 blocks of noisy ADPCM with every filter.
void set_up(corvane::GuestMemory& memory, halvard::audio::SasCore& core, int type, bool half_rate) {
    std::mt19937 random(uint32_t(type) * 2 + (half_rate ? 1 : 0));
    core.init(kGrain, 32, 0);
    core.reverb.half_rate = half_rate;
    core.reverb.set_type(type);
    core.set_reverb_volume(0x800, 0x800);
    core.set_reverb_switches(true, true);
    for (uint32_t v = 0; v < 32; ++v) {
        const uint32_t at = kData + v * 1024;
        uint8_t* data = memory.raw_pointer(at, 1024);
        for (int b = 0; b < 64; ++b) {
            data[16 * b] = uint8_t(((b % 5) << 4) | (4 + b % 6));
            data[16 * b + 1] = b == 0 ? 4 : 0;
            for (int i = 2; i < 16; ++i)
                data[16 * b + i] = uint8_t(random());
        }
        core.set_voice(v, at, 1024, true);
        core.set_pitch(v, 0x600 + 0x80 * v);
        core.set_volume(v, 0x800, 0x700, 0x400, 0x400);
        core.set_simple_adsr(v, 0x08FF, 0x1FC0 | (v & 0xF));
        core.key_on(v);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_sas",
         "Microseconds a grain of the SAS render of 32 voices under each reverb type, and the real-time factor."});
    corvane::GuestMemory memory(0x2000000);
    std::vector<int16_t> out(2 * kGrain);
    std::printf("SAS render, 32 looping VAG voices with envelopes and effect sends, %zu-frame grains\n", kGrain);
    std::printf("%-6s %-6s %12s %12s\n", "type", "rate", "us/grain", "x realtime");
    double worst = 0;
    for (bool half : {false, true}) {
        for (int type = 1; type <= 9; ++type) {
            static halvard::audio::SasCore core;
            set_up(memory, core, type, half);
            for (int i = 0; i < 20; ++i)
                core.render(memory, out.data(), kGrain);
            // The fastest of several windows: other work on the machine only ever slows a window.
            double per_grain = 1e9;
            for (int window = 0; window < kWindows; ++window) {
                uint64_t grains = 0;
                const auto start = Clock::now();
                double elapsed = 0;
                do {
                    core.render(memory, out.data(), kGrain);
                    ++grains;
                    if ((grains & 63) == 0)
                        for (uint32_t v = 0; v < 32; ++v)
                            core.key_on(v);  // keep the envelopes moving through their phases
                    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                } while (elapsed < kWindowSeconds);
                per_grain = std::min(per_grain, elapsed / double(grains));
            }
            worst = std::max(worst, per_grain);
            std::printf("%-6d %-6s %12.1f %12.1f\n", type, half ? "half" : "normal", per_grain * 1e6,
                        kGrainSeconds / per_grain);
        }
    }
    std::printf("slowest: %.1f us a grain, %.1f x real time (goal: at least 50 x, at most 116 us)\n", worst * 1e6,
                kGrainSeconds / worst);
    return 0;
}
