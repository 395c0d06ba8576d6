// One indexed PRIM through the GE front end (`GeState::draw_primitive`, 8-bit positions, decoded
// on the CPU) for draws whose indices spread over spans of every kind: each shape's median,
// least and most microseconds over 41 rounds, the shapes taking turns within a round (each
// drawn once untimed just before, so that its scratch and caches are warm), and its
// median as a ratio to the whole-span draw at the decode rule's edge (a piece of a shared
// buffer: to the same piece over a span it decodes whole). Prints its figures; asserts nothing.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "bench/support/command_line.h"
#include "kit/gpu/ge_commands.h"
#include "kit/gpu/ge_state.h"
#include "kit/gpu/named_vertices.h"
#include "runtime/guest_memory.h"

using namespace halvard::gpu;

namespace {

constexpr uint32_t kVertices = 0x08100000;
constexpr uint32_t kIndices = 0x09E00000;  // past the 10 M vertices of 3 bytes
constexpr uint32_t kPositions8 = 1u << 7;
constexpr uint32_t kIndex16 = 2u << 11;
constexpr uint32_t kIndex32 = 3u << 11;
constexpr int kRounds = 41;

struct Shape {
    const char* name;
    std::vector<uint32_t> indices;
    bool wide;          // 32-bit indices
    int reference;  // the shape its ratio is to
};

std::vector<uint32_t> spread(uint32_t count, uint32_t span, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> out(count);
    for (uint32_t& i : out)
        i = rng() % span;
    out[0] = 0;  // the span's two ends, so it is exactly `span`
    out[1] = span - 1;
    return out;
}

// Runs of `run` consecutive vertices, spaced evenly over `span`.
std::vector<uint32_t> runs(uint32_t count, uint32_t run, uint32_t span) {
    std::vector<uint32_t> out;
    const uint32_t run_count = count / run;
    const uint32_t gap = (span - run) / (run_count - 1);
    for (uint32_t r = 0; r < run_count; ++r)
        for (uint32_t k = 0; k < run; ++k)
            out.push_back(r * gap + k);
    out.back() = span - 1;
    return out;
}

// The same runs in a shuffled order, as a mesh's parts drawn out of turn.
std::vector<uint32_t> shuffled_runs(uint32_t count, uint32_t run, uint32_t span) {
    const std::vector<uint32_t> ordered = runs(count, run, span);
    std::vector<uint32_t> order(count / run);
    for (uint32_t r = 0; r < order.size(); ++r)
        order[r] = r;
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    std::vector<uint32_t> out;
    for (const uint32_t r : order)
        out.insert(out.end(), ordered.begin() + r * run, ordered.begin() + (r + 1) * run);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_indexed_draws",
         "Microseconds of one indexed draw through the GE front end for index spans of every kind."});
    corvane::GuestMemory memory(32 * 1024 * 1024);
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < 30000004; i += 4)
        memory.store32(kVertices + i, rng() & 0x3F3F3F3F);

    // The widest span of 30,000 indices that the rule decodes whole, and one vertex past it.
    uint32_t at_rule = 65536;
    while (!decode_whole_span(at_rule, 30000))
        --at_rule;
    char at_name[80], past_name[80];
    std::snprintf(at_name, sizeof at_name, "30,000 over %u (whole span, at the rule)", at_rule);
    std::snprintf(past_name, sizeof past_name, "30,000 over %u (one vertex past the rule)", at_rule + 1);
    // A piece of a shared buffer, and the same triangles over a buffer of their own vertices.
    const std::vector<uint32_t> piece = spread(900, 3000, 3);
    std::vector<uint32_t> own = piece;
    {
        std::vector<uint32_t> named = piece;
        std::sort(named.begin(), named.end());
        named.erase(std::unique(named.begin(), named.end()), named.end());
        for (uint32_t& i : own)
            i = static_cast<uint32_t>(std::lower_bound(named.begin(), named.end(), i) - named.begin());
    }

    std::vector<Shape> shapes;
    shapes.push_back({"30,000 over 10,000 (near)", spread(30000, 10000, 1), false, 1});
    shapes.push_back({at_name, spread(30000, at_rule, 2), false, 1});
    shapes.push_back({past_name, spread(30000, at_rule + 1, 2), false, 1});
    shapes.push_back({"900 over 1,864 (a piece decoded whole)", spread(900, 1864, 3), false, 3});
    shapes.push_back({"900 over 3,000 (a piece of a shared buffer)", piece, false, 3});
    shapes.push_back({"the same 900 over their own 758 vertices", own, false, 3});
    shapes.push_back({"30,000 in runs of 48 over 70,000, 32-bit", runs(30000, 48, 70000), true, 1});
    shapes.push_back({"30,000 in 70,000, shuffled runs of 48, 32-bit", shuffled_runs(30000, 48, 70000), true, 1});
    shapes.push_back({"30,000 over 10,000,000, 32-bit", spread(30000, 10000000, 4), true, 1});
    shapes.push_back({"3 over 10,000,001, 32-bit", {0, 10000000, 5}, true, 1});

    GeState ge;
    uint64_t decoded = 0;
    ge.draw_sink = [&](const DrawCall& d) { decoded = d.vertices.size(); };
    std::vector<std::vector<double>> micros(shapes.size());
    std::vector<uint64_t> vertices(shapes.size());
    for (int round = 0; round < kRounds; ++round) {
        for (size_t s = 0; s < shapes.size(); ++s) {
            const Shape& shape = shapes[s];
            const uint32_t size = shape.wide ? 4 : 2;
            for (size_t i = 0; i < shape.indices.size(); ++i) {
                const uint32_t a = kIndices + static_cast<uint32_t>(i) * size;
                if (shape.wide)
                    memory.store32(a, shape.indices[i]);
                else
                    memory.store16(a, static_cast<uint16_t>(shape.indices[i]));
            }
            ge.handle_command(memory, cmd::vertex_type, kPositions8 | (shape.wide ? kIndex32 : kIndex16));
            ge.vertex_address = kVertices;
            ge.index_address = kIndices;
            const uint32_t prim = (3u << 16) | static_cast<uint32_t>(shape.indices.size());
            ge.draw_primitive(memory, prim);  // warm
            ge.index_address = kIndices;
            decoded = 0;
            const auto start = std::chrono::steady_clock::now();
            ge.draw_primitive(memory, prim);
            micros[s].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            vertices[s] = decoded;
        }
    }
    std::vector<double> medians(shapes.size());
    for (size_t s = 0; s < shapes.size(); ++s) {
        std::sort(micros[s].begin(), micros[s].end());
        medians[s] = micros[s][micros[s].size() / 2];
    }
    std::printf("bench_indexed_draws: one indexed draw, 8-bit positions, %d rounds\n", kRounds);
    std::printf("  %-52s %9s %9s %9s %8s %9s\n", "draw: indices over a span", "min us", "median", "max", "ratio",
                "decoded");
    for (size_t s = 0; s < shapes.size(); ++s)
        std::printf("  %-52s %9.1f %9.1f %9.1f %8.2f %9llu\n", shapes[s].name, micros[s].front(), medians[s],
                    micros[s].back(), medians[s] / medians[shapes[s].reference],
                    static_cast<unsigned long long>(vertices[s]));
    return 0;
}
