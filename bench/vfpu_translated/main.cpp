// VFPU benchmark: the vfpu_transform program (matrix-vector transforms in a
// loop) run from its translated corpus and under the interpreter alone, in
// fresh runtimes, the two taking turns the same number of times so that a
// change in the machine's load moves both alike; prints the best time of each, the guest instructions per
// second of the interpreted run and the ratio. Exits 1 when the two runs leave
// different guest RAM or CPU state: translated VFPU code must give the
// interpreter's bits.
//
// vfpu_translated_bench [repeats]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bench/support/command_line.h"
#include "bench/support/guest_run.h"
#include "bench_vfpu_transform_corpus/corpus.h"
#include "runtime/elf_image.h"
#include "runtime/error.h"
#include "runtime/interpreter.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kChecksum = 0x08A00000;

struct GuestRun {
    double seconds = 0;
    uint64_t interpreted = 0;
    uint32_t checksum = 0;
    std::vector<uint8_t> ram;
    corvane::AllegrexContext ctx{};
};

GuestRun run_guest(const corvane::Elf32Image& image, bool translated) {
    const bench::GuestRun guest =
        bench::run_guest(image, translated ? corvane::bench_vfpu_transform::register_generated_functions : nullptr);
    corvane::Runtime& rt = *guest.runtime;
    GuestRun run;
    run.seconds = guest.seconds;
    run.interpreted = guest.interpreted;
    run.checksum = rt.memory.load32(kChecksum);
    run.ram.assign(rt.memory.bytes().begin(), rt.memory.bytes().end());
    run.ctx = rt.cpu();
    return run;
}


}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"vfpu_translated_bench [repeats, default 5]",
         "Matrix-vector transforms in a loop, translated against interpreted, with the ratio.", 1});
    try {
        const int repeats = static_cast<int>(bench::count_argument(argc, argv, 1, 5));
        corvane::install_interpreter_services();
        const corvane::Elf32Image image = corvane::Elf32Image::from_file(VFPU_TRANSFORM_ELF);

        GuestRun translated, interpreted;
        translated.seconds = interpreted.seconds = 1e30;
        for (int r = 0; r < repeats * 4; ++r) {
            for (const bool side : {true, false}) {
                GuestRun run = run_guest(image, side);
                GuestRun& best = side ? translated : interpreted;
                if (run.seconds < best.seconds)
                    best = std::move(run);
            }
        }

        std::printf("[vfpu_translated] translated: %.3f ms (%llu instructions interpreted)\n",
                    translated.seconds * 1e3, static_cast<unsigned long long>(translated.interpreted));
        std::printf("[vfpu_translated] interpreted: %.3f ms (%llu instructions, %.1f million a second)\n",
                    interpreted.seconds * 1e3, static_cast<unsigned long long>(interpreted.interpreted),
                    static_cast<double>(interpreted.interpreted) / interpreted.seconds / 1e6);
        std::printf("[vfpu_translated] interpreted/translated %.1f\n", interpreted.seconds / translated.seconds);
        std::printf("[vfpu_translated] checksum %s\n", corvane::hex32(translated.checksum).c_str());
        if (translated.ram != interpreted.ram ||
            std::memcmp(&translated.ctx, &interpreted.ctx, sizeof translated.ctx) != 0) {
            std::printf("[vfpu_translated] the translated run left other bits than the interpreted run (checksum %s)\n",
                        corvane::hex32(interpreted.checksum).c_str());
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vfpu_translated_bench: %s\n", e.what());
        return 1;
    }
}
