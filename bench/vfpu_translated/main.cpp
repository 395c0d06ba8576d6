// VFPU benchmark: the vfpu_transform program (matrix-vector transforms in a
// loop) run from its translated corpus and under the interpreter alone, in
// fresh runtimes; prints the best time of each, the guest instructions per
// second of the interpreted run and the ratio. Exits 1 when the two runs leave
// different guest RAM or CPU state: translated VFPU code must give the
// interpreter's bits.
//
// vfpu_translated_bench [repeats]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "bench_vfpu_transform_corpus/corpus.h"
#include "runtime/elf_image.h"
#include "runtime/error.h"
#include "runtime/interpreter.h"
#include "runtime/runtime.h"

namespace {

constexpr uint32_t kLoadBase = 0x08804000;
constexpr uint32_t kChecksum = 0x08A00000;

void stop_at_exit(corvane::CorpusRuntime& rt, corvane::AllegrexContext&) {
    static_cast<corvane::Runtime&>(rt).stop("guest exited");
}

struct GuestRun {
    double seconds = 0;
    uint64_t interpreted = 0;
    uint32_t checksum = 0;
    std::vector<uint8_t> ram;
    corvane::AllegrexContext ctx{};
};

GuestRun run_guest(const corvane::Elf32Image& image, bool translated) {
    auto runtime = std::make_unique<corvane::Runtime>(0x2000000);
    corvane::Runtime& rt = *runtime;
    image.load_and_relocate(rt.memory, kLoadBase);
    const auto info = image.find_module_info(rt.memory, kLoadBase);
    if (!info)
        throw corvane::Error("The benchmark program has no module information.");
    if (translated)
        corvane::bench_vfpu_transform::register_generated_functions(rt);
    // After the corpus: the exit stub replaces the translated one.
    for (const corvane::PspImport& import : image.scan_imports(rt.memory, *info))
        if (import.module == "LoadExecForUser")
            rt.register_function(import.stub, stop_at_exit, "sceKernelExitGame");
    rt.cpu().gpr[29] = 0x09F00000;
    corvane::reset_interpreter_stats();

    const auto start = std::chrono::steady_clock::now();
    rt.run(image.runtime_entry(kLoadBase), UINT64_MAX);
    const auto end = std::chrono::steady_clock::now();
    if (rt.stop_reason() != "guest exited")
        throw corvane::Error("The benchmark program stopped early: " + rt.stop_reason());

    GuestRun run;
    run.seconds = std::chrono::duration<double>(end - start).count();
    run.interpreted = corvane::interpreter_stats().instructions;
    run.checksum = rt.memory.load32(kChecksum);
    run.ram = rt.memory.bytes();
    run.ctx = rt.cpu();
    return run;
}

GuestRun best_of(const corvane::Elf32Image& image, bool translated, int repeats) {
    GuestRun best;
    best.seconds = 1e30;
    for (int r = 0; r < repeats; ++r) {
        GuestRun run = run_guest(image, translated);
        if (run.seconds < best.seconds)
            best = std::move(run);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
        corvane::install_interpreter_services();
        const corvane::Elf32Image image = corvane::Elf32Image::from_file(VFPU_TRANSFORM_ELF);

        const GuestRun translated = best_of(image, true, repeats * 4);
        const GuestRun interpreted = best_of(image, false, repeats);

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
