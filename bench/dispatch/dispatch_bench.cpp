// Dispatches per second of the lean dispatch loop (through the unit table, the
// per-word table and with the kernel's starvation budget) and of chained calls,
// over stand-in functions that only move the guest PC on. Beside the lean loop over
// the unit table, in the same run, a bare loop makes the same indirect calls through
// a table of the same thunks, and the ratio of the two (median of 5 rounds) is printed.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/support/command_line.h"
#include "runtime/runtime.h"

using namespace corvane;

namespace {

constexpr uint32_t kBase = 0x08804000;
constexpr uint32_t kWords = 0x40000;  // 1 MiB of guest code
constexpr uint32_t kEnd = kBase + kWords * 4;

uint64_t g_calls = 0;

void step(CorpusRuntime&, AllegrexContext& ctx) {
    ++g_calls;
    ctx.pc = ctx.pc + 4 == kEnd ? kBase : ctx.pc + 4;
}

void unit_entry(CorpusRuntime& rt, AllegrexContext& ctx, uint16_t, AotFastView&) { step(rt, ctx); }

// Chains to the next word until the runtime refuses, as translated calls do.
void chain_step(CorpusRuntime& rt, AllegrexContext& ctx) {
    ++g_calls;
    ctx.pc = ctx.pc + 4 == kEnd ? kBase : ctx.pc + 4;
    rt.api->chained_call(rt, ctx, nullptr);
}

void starvation(Runtime&, AllegrexContext&) {}

constexpr uint32_t kUnits = kWords * 4 / 0x4000;
std::array<TranslatedFunction, kUnits> g_bare_table{};
uint32_t g_bare_base = 0;

// The least a dispatch loop can do: find the unit's thunk for the PC and call it.
[[gnu::noinline]] void bare_loop(CorpusRuntime& rt, AllegrexContext& ctx, uint64_t dispatches) {
    for (uint64_t i = 0; i < dispatches; ++i) {
        const uint32_t off = (ctx.pc & GuestMemory::kAddressMask) - g_bare_base;
        g_bare_table[off >> 14](rt, ctx);
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(const char* what, uint64_t dispatches, uint64_t calls, double seconds) {
    std::printf("[bench] %-34s %11llu dispatches %11llu calls in %.3f s: %7.1f M dispatches/s, %7.1f M calls/s\n",
                what, static_cast<unsigned long long>(dispatches), static_cast<unsigned long long>(calls),
                seconds, dispatches / seconds / 1e6, calls / seconds / 1e6);
}

double run_case(const char* what, Runtime& runtime, uint64_t dispatches) {
    g_calls = 0;
    const auto start = std::chrono::steady_clock::now();
    runtime.run(kBase, dispatches);
    const double seconds = seconds_since(start);
    if (runtime.stop_reason().rfind("Dispatch limit reached at ", 0) != 0)
        std::printf("[bench] unexpected stop: %s\n", runtime.stop_reason().c_str());
    report(what, dispatches, g_calls, seconds);
    return seconds;
}

double run_bare(Runtime& runtime, uint64_t dispatches) {
    g_calls = 0;
    runtime.cpu_context.pc = kBase;
    const auto start = std::chrono::steady_clock::now();
    bare_loop(runtime, runtime.cpu_context, dispatches);
    const double seconds = seconds_since(start);
    report("bare loop, same indirect calls", dispatches, g_calls, seconds);
    return seconds;
}

double median(std::array<double, 5> values) {
    std::sort(values.begin(), values.end());
    return values[2];
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_dispatch [dispatches, default 100000000]",
         "Dispatches a second of the runtime's dispatch loop and of chained calls over stand-in functions.", 1});
    const uint64_t dispatches = bench::count_argument(argc, argv, 1, 100'000'000ull);
    set_runtime_thread_identity(1, "bench");

    {
        Runtime runtime(0x2000000);
        for (uint32_t unit = 0; unit < kUnits; ++unit) {
            runtime.register_generated_unit(unit, kBase + unit * 0x4000, 0x4000, step, unit_entry);
            g_bare_table[unit] = step;
        }
        g_bare_base = kBase & GuestMemory::kAddressMask;
        // Rounds alternate so that a busy machine slows all three alike.
        std::array<double, 5> bare{}, lean{}, budgeted{};
        for (int round = 0; round < 5; ++round) {
            bare[round] = run_bare(runtime, dispatches);
            lean[round] = run_case("lean loop, unit table", runtime, dispatches);
            set_runtime_starvation_hook(starvation, 20000);
            budgeted[round] = run_case("lean loop, unit table, budget 20000", runtime, dispatches);
            set_runtime_starvation_hook(nullptr, 0);
        }
        std::printf("[bench] median of 5: bare %.3f s, lean %.3f s, lean with budget %.3f s\n",
                    median(bare), median(lean), median(budgeted));
        std::printf("[bench] lean loop / bare loop: %.2fx; with budget 20000: %.2fx\n",
                    median(lean) / median(bare), median(budgeted) / median(bare));
    }
    {
        Runtime runtime(0x2000000);
        for (uint32_t i = 0; i < kWords; ++i)
            runtime.register_function(kBase + 4 * i, step, "recomp_unit_step");
        run_case("lean loop, per-word table", runtime, dispatches);
    }
    {
        Runtime runtime(0x2000000);
        for (uint32_t i = 0; i < kWords; ++i)
            runtime.register_function(kBase + 4 * i, chain_step, "recomp_unit_chain");
        // Each dispatch makes chain_depth_limit chained calls before the loop takes over again.
        run_case("chained calls (depth limit each)", runtime, dispatches / 49);
        set_runtime_starvation_hook(starvation, 20000);
        run_case("chained calls, budget 20000", runtime, dispatches / 49);
        set_runtime_starvation_hook(nullptr, 0);
    }
    return 0;
}
