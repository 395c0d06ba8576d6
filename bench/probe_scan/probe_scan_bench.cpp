// Prints: ms of a float scan of 32 MiB of guest RAM and of a full RAM snapshot (goals at
// most 10 ms each), and the sceGeDrawSync wrapper's microseconds beyond the body it wraps
// (goal at most 0.5).

#include <bit>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <vector>

#include "bench/support/command_line.h"
#include "game/enhancements.h"
#include "kit/hle/hle_registrar.h"
#include "kit/host/camera_probe.h"
#include "kit/kernel/kernel.h"
#include "runtime/nid_registry.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void draw_sync_body(corvane::Runtime&, corvane::AllegrexContext& ctx) { ctx.gpr[corvane::reg::v0] = 0; }

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_probe_scan",
         "Milliseconds of a float scan and a snapshot of guest RAM, and the draw-sync wrapper's cost."});
    corvane::Runtime runtime(0x2000000);
    corvane::add_builtin_nid_table(runtime.nid_registry);
    runtime.memory.store32(0x09000000, std::bit_cast<uint32_t>(2.5f));

    double scan = 1e9, snapshot = 1e9, fresh = 1e9;
    size_t found = 0;
    std::vector<uint8_t> kept;
    for (int round = 0; round < 5; ++round) {
        Clock::time_point start = Clock::now();
        found = halvard::probe::find_words(runtime.memory, std::bit_cast<uint32_t>(2.5f)).size();
        scan = std::min(scan, ms_since(start));
        start = Clock::now();
        const uint8_t* ram = runtime.memory.raw_pointer(0x08000000, runtime.memory.size());
        std::vector<uint8_t> copy(ram, ram + runtime.memory.size());
        fresh = std::min(fresh, ms_since(start));
        // A tracker's later snapshots go into the buffer its first one made.
        kept.resize(runtime.memory.size());
        start = Clock::now();
        kept.assign(ram, ram + runtime.memory.size());
        snapshot = std::min(snapshot, ms_since(start));
    }
    std::printf("float scan of 32 MiB: %.2f ms (%zu found; goal at most 10)\n", scan, found);
    std::printf("full RAM snapshot: %.2f ms into a kept buffer (goal at most 10), %.2f ms into fresh memory\n",
                snapshot, fresh);

    // The wrapper around a body that does nothing, in a race, with both pokes on.
    halvard::HleRegistrar registrar(runtime);
    registrar.bind("sceGe_user", 0xB287BD61, draw_sync_body);
    runtime.memory.store32(0x08A8C5F4, 0x08B00000);
    runtime.memory.store32(0x08A8E960, 0x08B00000);
    std::ostringstream quiet;
    std::streambuf* saved = std::cout.rdbuf(quiet.rdbuf());
    halvard::enhancements::install(registrar);
    const corvane::HleHandler wrapped = registrar.bound_function("sceGe_user", 0xB287BD61);
    corvane::AllegrexContext& ctx = runtime.cpu();
    constexpr int kCalls = 200000;
    Clock::time_point start = Clock::now();
    for (int i = 0; i < kCalls; ++i) draw_sync_body(runtime, ctx);
    const double bare = ms_since(start);
    start = Clock::now();
    for (int i = 0; i < kCalls; ++i) wrapped(runtime, ctx);
    const double with = ms_since(start);
    std::cout.rdbuf(saved);
    std::printf("draw-sync wrapper: %.3f us beyond the body (goal at most 0.5)\n", (with - bare) * 1000.0 / kCalls);
    return 0;
}
