// Guest CPU benchmark: runs the guest_cpu program (CRC-32 and a shell sort)
// from its entry under the interpreter fallback and the same C workload
// compiled for the host, taking turns, and prints guest instructions per second
// (the fastest, median and slowest of the runs) and the interpreter-to-native
// ratio of the median times against their goals. Exits 1 when the two disagree.
//
// The host's speed comes and goes in spells of a fraction of a second: runs in
// turns for about two seconds put both sides in the same spells, so the ratio
// measures the interpreter rather than the moment.
//
// guest_cpu_bench [program.elf] [turns]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "bench/support/command_line.h"
#include "bench/guest_cpu/workload.h"
#include "bench/support/guest_run.h"
#include "runtime/elf_image.h"
#include "runtime/interpreter.h"

namespace {

constexpr uint32_t kResults = 0x08A00000;
constexpr unsigned kSeed = 0x1234567u;
constexpr double kGoalMillionsPerSecond = 300;
constexpr double kGoalRatio = 20;

struct GuestRun {
    double seconds = 0;
    uint64_t instructions = 0;
    unsigned results[3] = {};
};

GuestRun run_guest(const corvane::Elf32Image& image) {
    const bench::GuestRun guest = bench::run_guest(image, nullptr);
    GuestRun run;
    run.seconds = guest.seconds;
    run.instructions = guest.interpreted;
    for (unsigned i = 0; i < 3; ++i) run.results[i] = guest.runtime->memory.load32(kResults + 4 * i);
    return run;
}

volatile unsigned g_seed = kSeed;

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"guest_cpu_bench [program.elf] [turns, default 60]",
         "Guest instructions a second of the guest_cpu program under the interpreter, beside the same workload "
         "compiled for the host.", 2});
    try {
        const std::string path = argc > 1 ? argv[1] : GUEST_CPU_ELF;
        const int turns = static_cast<int>(bench::count_argument(argc, argv, 2, 60));
        corvane::install_interpreter_services();
        const corvane::Elf32Image image = corvane::Elf32Image::from_file(path);

        std::vector<unsigned char> buffer(WORKLOAD_BUFFER_SIZE);
        std::vector<int> values(WORKLOAD_SORT_COUNT);
        unsigned native[3] = {};
        std::vector<double> seconds, native_times;
        GuestRun best;
        best.seconds = 1e30;
        for (int turn = 0; turn < turns; ++turn) {
            GuestRun run = run_guest(image);
            seconds.push_back(run.seconds);
            if (run.seconds < best.seconds) best = run;
            const auto start = std::chrono::steady_clock::now();
            workload_run(g_seed, buffer.data(), values.data(), native);
            const auto end = std::chrono::steady_clock::now();
            native_times.push_back(std::chrono::duration<double>(end - start).count());
        }
        std::sort(seconds.begin(), seconds.end());
        std::sort(native_times.begin(), native_times.end());
        const double median_seconds = seconds[seconds.size() / 2];
        const double native_median = native_times[native_times.size() / 2];

        const double millions = static_cast<double>(best.instructions) / 1e6;
        std::printf("[guest_cpu] interpreter: %llu guest instructions in %.2f ms: %.1f million instructions/s\n",
                    static_cast<unsigned long long>(best.instructions), best.seconds * 1e3, millions / best.seconds);
        std::printf("[guest_cpu] interpreter over %d runs: median %.1f, slowest %.1f million instructions/s "
                    "(goal %.0f at the median)\n",
                    turns, millions / median_seconds, millions / seconds.back(), kGoalMillionsPerSecond);
        std::printf("[guest_cpu] native over %d runs: fastest %.3f ms, median %.3f ms\n", turns,
                    native_times.front() * 1e3, native_median * 1e3);
        std::printf("[guest_cpu] interpreter/native time ratio of the medians: %.1f, of the fastest: %.1f "
                    "(goal at most %.0f)\n",
                    median_seconds / native_median, best.seconds / native_times.front(), kGoalRatio);
        for (unsigned i = 0; i < 3; ++i) {
            if (best.results[i] != native[i]) {
                std::printf("[guest_cpu] result %u differs: guest 0x%08X, native 0x%08X\n", i, best.results[i],
                            native[i]);
                return 1;
            }
        }
        std::printf("[guest_cpu] results agree: 0x%08X 0x%08X 0x%08X\n", native[0], native[1], native[2]);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "guest_cpu_bench: %s\n", error.what());
        return 1;
    }
}
