// The cost of storing a written-back frame into guest memory, paid at every flip:
// microseconds per 480 x 272 store in each pixel format, four pixels at a time and one by
// one (goals: at most 150 us for the 16-bit formats, and at least twice the scalar speed).

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/support/command_line.h"
#include "kit/gpu/vulkan/frame_store.h"

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_writeback",
         "Microseconds to store a written-back 480 x 272 frame in each pixel format."});
    using Clock = std::chrono::steady_clock;
    std::vector<uint32_t> pixels(480 * 272);
    std::mt19937 random(1);
    for (uint32_t& p : pixels) p = random();
    std::vector<uint8_t> frame(512 * 272 * 4);
    const char* names[4] = {"5650", "5551", "4444", "8888"};
    constexpr int kRounds = 400;
    uint32_t sink = 0;
    for (uint32_t format = 0; format < 4; ++format) {
        double us[2];
        for (int fast = 1; fast >= 0; --fast) {
            const auto start = Clock::now();
            for (int i = 0; i < kRounds; ++i) {
                pixels[i] ^= 1;  // a different picture each round
                halvard::gpu::store_rows(frame.data(), 512, format, pixels.data(), fast != 0);
                sink += frame[i];
            }
            us[fast] = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kRounds;
        }
        std::printf("bench_writeback: store_frame %s: fast %.1f us, scalar %.1f us (%.2fx)%s\n", names[format], us[1],
                    us[0], us[0] / us[1], format < 3 ? " (goal: fast at most 150 us, at least 2x)" : "");
    }
    if (sink == 1) std::printf("\n");
    return 0;
}
