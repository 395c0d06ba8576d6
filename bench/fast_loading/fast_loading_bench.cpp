// Runs the kit-built loading loop interpreted through the system installation with pacing
// to real time on, and prints how much virtual time passed in how much real time while fast
// loading was active and while it was not.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/command_line.h"
#include "app/modules/system_modules.h"
#include "kit/hle/install_system.h"
#include "kit/io/fast_loading.h"
#include "kit/kernel/kernel.h"
#include "runtime/elf_image.h"
#include "runtime/interpreter.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t load_base = 0x08804000;
constexpr uint32_t ram_size = 0x2000000;

struct Bucket {
    uint64_t virtual_us = 0;
    Clock::duration real{};
    uint64_t vblanks = 0;
};

void print(const char* label, const Bucket& b) {
    const double real_ms = std::chrono::duration<double, std::milli>(b.real).count();
    const double virtual_ms = static_cast<double>(b.virtual_us) / 1000.0;
    std::printf("%-18s %8.0f ms virtual in %8.0f ms real over %5llu vblanks: %5.2fx real time\n", label, virtual_ms,
                real_ms, static_cast<unsigned long long>(b.vblanks), real_ms > 0 ? virtual_ms / real_ms : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_fast_loading",
         "Virtual time against real time inside and outside the loading stretches of a kit-built loading loop."});
    // Settings from a folder of the bench's own; pacing as with a window (no SKELDA_NO_RENDER).
    const std::filesystem::path data = std::filesystem::temp_directory_path() /
                                       ("bench-fast-loading-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data / "ms0");
    ::setenv("SKELDA_DATA_DIR", data.c_str(), 1);
    ::unsetenv("SKELDA_NO_RENDER");

    corvane::Runtime runtime(ram_size);
    corvane::add_builtin_nid_table(runtime.nids());
    const corvane::Elf32Image image = corvane::Elf32Image::from_file(SKELDA_LOADER_ELF);
    image.load_and_relocate(runtime.memory, load_base);
    corvane::install_interpreter_services();
    halvard::install_system(runtime, image, halvard::ProfilePaths{SKELDA_LOADER_DISC, data / "ms0"},
                            skelda_app::system_modules());

    halvard::Kernel& kernel = halvard::kernel();
    kernel.paced = true;
    Bucket inside;
    Bucket outside;
    Clock::time_point last_real = Clock::now();
    uint64_t last_virtual = kernel.now_us;
    // Listeners run before the vblank's fast-loading step: active() still tells the interval
    // that just ended.
    kernel.vblank_listeners.push_back([&] {
        const Clock::time_point real = Clock::now();
        Bucket& b = halvard::fast_loading::active() ? inside : outside;
        b.virtual_us += kernel.now_us - last_virtual;
        b.real += real - last_real;
        ++b.vblanks;
        last_real = real;
        last_virtual = kernel.now_us;
    });

    const Clock::time_point start = Clock::now();
    runtime.run(image.runtime_entry(load_base), 4'000'000'000ull);
    const double total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::printf("\nfast loading over the loading loop (%s)\n", runtime.stop_reason().c_str());
    print("inside stretches", inside);
    print("outside stretches", outside);
    std::printf("%-18s %8.0f ms virtual in %8.0f ms real\n", "whole run", static_cast<double>(kernel.now_us) / 1000.0,
                total_ms);
    std::filesystem::remove_all(data);
    return runtime.stop_reason() == "guest called sceKernelExitGame" ? 0 : 1;
}
