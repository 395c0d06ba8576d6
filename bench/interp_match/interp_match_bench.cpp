// One match of two frames of 2000 eligible draws, a tenth of them with a repeated key, the
// camera turned a little between them: microseconds a match (goal: at most 200, paid once a
// game frame).

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/support/command_line.h"
#include "kit/gpu/vulkan/draw_matching.h"

namespace {

using namespace halvard::gpu::interpolation;

std::vector<DrawSummary> frame(float turn) {
    std::vector<DrawSummary> out(2000);
    const float c = std::cos(turn), s = std::sin(turn);
    for (size_t i = 0; i < out.size(); ++i) {
        DrawSummary& d = out[i];
        // Every tenth draw repeats the key of the one before.
        d.vertex_address = 0x08800000 + uint32_t(i % 10 == 9 ? i - 1 : i) * 0x40;
        d.vertex_count = 36;
        d.primitive = 3;
        d.target_address = 0x04000000;
        d.projected = d.transformed = 1;
        d.world = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, float(i % 50) * 4.0f, float(i / 50) * 4.0f, -200.0f, 1};
        d.view = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, -50.0f, 1};
        d.eye_origin = Matcher::eye_translation_of(d);
        d.key_hash = Matcher::hash_of(d);
        d.summarized = 1;
    }
    mark_eligible(out, 0x04000000, false);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_interp_match",
         "Microseconds to match two frames of 2000 draws for frame interpolation."});
    const std::vector<DrawSummary> older = frame(0.0f), newer = frame(0.02f);
    Matcher matcher;
    CutThresholds limits;
    const int rounds = 2000;
    uint32_t matched = 0;
    for (int i = 0; i < 50; ++i) matched += matcher.match(older, newer, limits).matched;  // warm
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) matched += matcher.match(older, newer, limits).matched;
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    std::printf("bench_interp_match: 2000 eligible draws, 10 %% repeated keys: %.1f us a match (goal: at most 200), "
                "%u matched\n",
                us, matcher.result().matched);
    return matched == 0 ? 1 : 0;
}
