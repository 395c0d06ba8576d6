// A long display list of many small draws, executed into a counting sink: commands per second.

#include <bit>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <cstdio>

#include "bench/support/command_line.h"
#include "kit/gpu/ge_commands.h"
#include "kit/gpu/ge_state.h"
#include "runtime/guest_memory.h"

using namespace halvard::gpu;

namespace {

constexpr uint32_t kList = 0x08100000;
// The list must end below this address. It takes 3 setup words, 20 words a draw and the final one:
// 1,200,004 words or 4,800,016 bytes, inside the 7 MiB gap above kList. Raising kDraws or adding
// commands to a draw uses up that gap.
constexpr uint32_t kVertices = 0x08800000;
constexpr uint32_t kDraws = 60000;
constexpr uint32_t kVerticesPerDraw = 4;
// 16-bit texture coordinates, colour 8888, 16-bit position: 16 bytes a vertex.
constexpr uint32_t kVertexType = 2u | (7u << 2) | (2u << 7);

// Appends command words one after another from pc; the word count becomes the numerator of the
// commands-per-second figure.
struct Writer {
    corvane::GuestMemory& memory;
    uint32_t pc;
    uint32_t words = 0;
    void put(uint32_t command, uint32_t data) {
        memory.store32(pc, command_word(command, data));
        pc += 4;
        ++words;
    }
};

uint32_t build_list(corvane::GuestMemory& memory) {
    // All draws share one unbroken run of 240,000 vertices, since the vertex address is set only
    // once, ahead of the draws.
    for (uint32_t i = 0; i < kDraws * kVerticesPerDraw; ++i) {
        const uint32_t a = kVertices + i * 16;
        memory.store16(a, static_cast<uint16_t>(i));
        memory.store16(a + 2, static_cast<uint16_t>(i * 3));
        // The largest i is 239,999, or 0x3A97F, so it stays within the low 24 bits and leaves the
        // top byte at 0xFF.
        memory.store32(a + 4, 0xFF000000u | i);
        memory.store16(a + 8, static_cast<uint16_t>(i & 0x3FF));
        memory.store16(a + 10, static_cast<uint16_t>((i * 7) & 0x3FF));
        memory.store16(a + 12, 0x8000);
    }
    Writer w{memory, kList};
    w.put(cmd::vertex_type, kVertexType);
    // A command carries 24 bits of data, so the address goes in two parts: base holds 0x080000 for
    // its top bits and the next command holds 0x800000, together 0x08800000.
    w.put(cmd::base, (kVertices >> 8) & 0x0F0000);
    w.put(cmd::vertex_address, kVertices & 0xFFFFFF);
    for (uint32_t d = 0; d < kDraws; ++d) {
        // The state changes of a typical sprite or mesh batch, then the draw.
        w.put(0xA0, (d * 0x1000) & 0xFFFFFF);
        w.put(0xA8, 0x040100);
        w.put(0xB8, 0x0808);
        w.put(0x21, d & 1);
        w.put(0xDF, 0x0032);
        w.put(0x55, d & 0xFFFFFF);
        w.put(0x3A, 0);
        // Floats travel as their top 24 bits, so 1.0f, 0x3F800000, is sent as 0x3F8000. The values
        // reach at most 60010, and whole numbers this small lose nothing in the dropped bits.
        for (int k = 0; k < 12; ++k)
            w.put(0x3B, std::bit_cast<uint32_t>(static_cast<float>(k + d)) >> 8);
        w.put(cmd::prim, (4u << 16) | kVerticesPerDraw);
    }
    // The timing loop relies on this command: if execution doesn't report done, main gives up with
    // an error.
    w.put(cmd::end, 0);
    return w.words;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_ge_lists",
         "Commands a second of a long display list of small draws into a counting sink."});
    corvane::GuestMemory memory(32 * 1024 * 1024);
    const uint32_t words = build_list(memory);

    GeState ge;
    uint64_t draws = 0;
    uint64_t vertices = 0;
    // The sink runs inside the timed span, so it only counts. Its totals cover all 20 rounds:
    // 1,200,000 draws and 4,800,000 vertices when every draw arrives.
    ge.draw_sink = [&](const DrawCall& d) {
        ++draws;
        vertices += d.vertices.size();
    };

    constexpr int kRounds = 20;
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        ge.begin_list();
        ge.execute(memory, kList, 0, done);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!done) {
            std::fprintf(stderr, "the benchmark list did not reach its END\n");
            return 1;
        }
        // The fastest round is the one least disturbed by other load on the machine.
        best = std::min(best, seconds);
    }
    std::printf("[bench] ge_lists: %u commands, %u draws of %u vertices per run, %d runs\n", words, kDraws,
                kVerticesPerDraw, kRounds);
    std::printf("[bench] ge_lists: best run %.3f ms: %.1f M commands/s, %.2f M draws/s\n", best * 1e3,
                words / best / 1e6, kDraws / best / 1e6);
    std::printf("[bench] ge_lists: %llu draws and %llu vertices reached the sink\n",
                static_cast<unsigned long long>(draws), static_cast<unsigned long long>(vertices));
    return 0;
}
