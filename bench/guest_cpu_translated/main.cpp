// Guest CPU benchmark, translated against interpreted and native: runs the
// guest_cpu program (CRC-32 and a shell sort) from its entry with its
// translated corpus registered, then under the interpreter alone, and the same
// C workload compiled for the host; prints the three best times and the
// ratios. Translated, interpreted and native runs take turns, the same number
// of each, so that a change in the machine's load between them moves all alike. Then the region loop (one
// function reading and writing a 16 KiB area) over guest RAM, the scratchpad
// and VRAM, translated, in turns, each against RAM. Exits 1 when any result
// disagrees with the native one, or a region's checksum with RAM's or the
// interpreter's.
//
// guest_cpu_translated_bench [repeats]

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
#include "bench_guest_cpu_corpus/corpus.h"
#include "bench_guest_regions_corpus/corpus.h"
#include "runtime/elf_image.h"
#include "runtime/interpreter.h"

namespace {

constexpr uint32_t kResults = 0x08A00000;
constexpr unsigned kSeed = 0x1234567u;

struct GuestRun {
    double seconds = 0;
    unsigned results[3] = {};
    uint64_t interpreted = 0;
};

GuestRun run_guest(const corvane::Elf32Image& image, bool translated) {
    const bench::GuestRun guest =
        bench::run_guest(image, translated ? corvane::bench_guest_cpu::register_generated_functions : nullptr);
    GuestRun run;
    run.seconds = guest.seconds;
    run.interpreted = guest.interpreted;
    for (unsigned i = 0; i < 3; ++i)
        run.results[i] = guest.runtime->memory.load32(kResults + 4 * i);
    return run;
}

volatile unsigned g_seed = kSeed;

// The region loop's area: 0 guest RAM, 1 the scratchpad, 2 VRAM.
constexpr uint32_t kRegionSelector = 0x08A00010;
constexpr const char* kRegionNames[3] = {"RAM", "scratchpad", "VRAM"};

GuestRun run_region(const corvane::Elf32Image& image, uint32_t region, bool translated) {
    const bench::GuestRun guest =
        bench::run_guest(image, translated ? corvane::bench_guest_regions::register_generated_functions : nullptr,
                         [region](corvane::Runtime& rt) { rt.memory.store32(kRegionSelector, region); });
    GuestRun run;
    run.seconds = guest.seconds;
    run.interpreted = guest.interpreted;
    run.results[0] = guest.runtime->memory.load32(kResults);
    return run;
}

// Best translated times of the three areas, run in turns; 1 when a checksum differs.
int region_figures(int repeats) {
    const corvane::Elf32Image image = corvane::Elf32Image::from_file(GUEST_REGIONS_ELF);
    GuestRun best[3];
    for (GuestRun& run : best) run.seconds = 1e30;
    for (int r = 0; r < repeats * 4; ++r)
        for (uint32_t region = 0; region < 3; ++region) {
            const GuestRun run = run_region(image, region, true);
            if (run.seconds < best[region].seconds)
                best[region] = run;
        }
    const unsigned expected = run_region(image, 0, false).results[0];
    int status = 0;
    for (uint32_t region = 0; region < 3; ++region) {
        std::printf("[guest_cpu_translated] region loop over %s: %.3f ms translated (%.2fx RAM, %llu instructions "
                    "interpreted)\n",
                    kRegionNames[region], best[region].seconds * 1e3, best[region].seconds / best[0].seconds,
                    static_cast<unsigned long long>(best[region].interpreted));
        if (best[region].results[0] != expected) {
            std::printf("[guest_cpu_translated] region loop over %s: checksum 0x%08X, interpreted 0x%08X\n",
                        kRegionNames[region], best[region].results[0], expected);
            status = 1;
        }
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"guest_cpu_translated_bench [repeats, default 5]",
         "The guest_cpu program translated, interpreted and native, and the region loop over RAM, the scratchpad and"
         " VRAM.", 1});
    try {
        const int repeats = static_cast<int>(bench::count_argument(argc, argv, 1, 5));
        corvane::install_interpreter_services();
        const corvane::Elf32Image image = corvane::Elf32Image::from_file(GUEST_CPU_ELF);

        std::vector<unsigned char> buffer(WORKLOAD_BUFFER_SIZE);
        std::vector<int> values(WORKLOAD_SORT_COUNT);
        unsigned native[3] = {};
        double native_seconds = 1e30;
        GuestRun translated, interpreted;
        translated.seconds = interpreted.seconds = 1e30;
        for (int r = 0; r < repeats * 4; ++r) {
            for (const bool side : {true, false}) {
                const GuestRun run = run_guest(image, side);
                GuestRun& best = side ? translated : interpreted;
                if (run.seconds < best.seconds)
                    best = run;
            }
            const auto start = std::chrono::steady_clock::now();
            workload_run(g_seed, buffer.data(), values.data(), native);
            const auto end = std::chrono::steady_clock::now();
            native_seconds = std::min(native_seconds, std::chrono::duration<double>(end - start).count());
        }

        std::printf("[guest_cpu_translated] translated: %.3f ms (%llu instructions interpreted)\n",
                    translated.seconds * 1e3, static_cast<unsigned long long>(translated.interpreted));
        std::printf("[guest_cpu_translated] interpreted: %.3f ms\n", interpreted.seconds * 1e3);
        std::printf("[guest_cpu_translated] native: %.3f ms\n", native_seconds * 1e3);
        std::printf("[guest_cpu_translated] translated/native %.2f, interpreted/native %.1f, "
                    "interpreted/translated %.1f\n",
                    translated.seconds / native_seconds, interpreted.seconds / native_seconds,
                    interpreted.seconds / translated.seconds);
        int status = 0;
        for (const GuestRun* run : {&translated, &interpreted}) {
            for (unsigned i = 0; i < 3; ++i) {
                if (run->results[i] != native[i]) {
                    std::printf("[guest_cpu_translated] %s result %u differs: guest 0x%08X, native 0x%08X\n",
                                run == &translated ? "translated" : "interpreted", i, run->results[i], native[i]);
                    status = 1;
                }
            }
        }
        if (status == 0)
            std::printf("[guest_cpu_translated] results agree: 0x%08X 0x%08X 0x%08X\n", native[0], native[1],
                        native[2]);
        return region_figures(repeats) | status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "guest_cpu_translated_bench: %s\n", error.what());
        return 1;
    }
}
