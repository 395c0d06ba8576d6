// The present clock in real time: a game at 60 frames a second flips on time for 5 seconds,
// 120 presents a second are asked for, and the in-between presents are taken as the kernel's
// pacing wait takes them (sleep to the next due time, take the due present). Prints p50, p99
// and the largest lateness of the presents against their due times, beside a bare
// sleep_until loop at the same due times, the two in turns of 30 frames (goal: the model's
// p99 under 1 ms).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/support/command_line.h"
#include "kit/gpu/present_pacing.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace halvard::gpu::pacing;

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

void sleep_to(int64_t us) { std::this_thread::sleep_until(Clock::time_point(std::chrono::microseconds(us))); }

void print(const char* what, std::vector<int64_t> late) {
    std::sort(late.begin(), late.end());
    if (late.empty()) return;
    const auto at = [&](double q) { return double(late[size_t(q * double(late.size() - 1))]) / 1000.0; };
    std::printf("  %-22s %5zu presents: p50 %.3f ms, p99 %.3f ms, largest %.3f ms\n", what, late.size(), at(0.5),
                at(0.99), double(late.back()) / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_present_pacing",
         "Lateness of 120 presents a second against their due times, beside a bare sleep loop."});
    set_game_frame_vblanks(1);
    std::vector<int64_t> model, bare;
    // Runs of the model and of the bare loop take turns, the bare one at the same moments as
    // the model's run before it, so that a change in the machine's load moves both alike.
    constexpr int runs = 10;
    constexpr int frames_per_run = 30;
    for (int run = 0; run < runs; ++run) {
        PresentClock clock = PresentClock::for_game();
        clock.set_presents_per_frame(presents_per_frame(120.0));
        std::vector<int64_t> dues;
        const int64_t start = now_us() + 20000;
        for (int f = 0; f < frames_per_run; ++f) {
            const int64_t target = start + int64_t(f) * clock.frame_us;
            sleep_to(target);
            clock.flip(target, now_us());
            // The kernel paces up to the next frame's target, presenting what falls due.
            const int64_t deadline = target + clock.frame_us;
            while (true) {
                const auto due = clock.next_due();
                if (!due || *due > deadline) break;
                if (*due > now_us()) sleep_to(*due);
                const int64_t at = now_us();
                const auto present = clock.take(at);
                if (!present) break;
                model.push_back(at - (present->moment + clock.delay_us()));
                dues.push_back(present->moment + clock.delay_us());
            }
        }
        if (dues.empty()) continue;
        // The same moments with nothing but sleep_until.
        const int64_t shift = now_us() + 20000 - dues.front();
        for (const int64_t due : dues) {
            sleep_to(due + shift);
            bare.push_back(now_us() - (due + shift));
        }
    }
    std::printf("bench_present_pacing: game at 60 frames a second, 120 asked for, %d runs of %d frames, "
                "each beside a bare run\n",
                runs, frames_per_run);
    print("present clock", model);
    print("bare sleep_until", bare);
    std::printf("  goal: the present clock's p99 under 1 ms\n");
    return 0;
}
