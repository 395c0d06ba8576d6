// Prints, over the host-memory layer: the CPU time of one through-mode sprite draw with the
// state of the draw before it (at most 2 us), the rate of content_key over 64 KiB of texels
// (at least 3 GB/s) and the time of upscale_sprite of a 64 x 64 sprite (at most 3 ms).

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench/support/command_line.h"
#include "game/metal/metal_backend.h"
#include "game/metal/metal_shared.h"
#include "game/metal/sprite_upscale.h"
#include "runtime/guest_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace mb = skelda::gpu::metal_backend;

// The duration is floating point, so fractions of a microsecond survive the division by the number
// of draws.
double us_since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_metal_draw",
         "The Metal draw path over host memory: a sprite draw, the texture content key and the sprite upscale."});
    corvane::GuestMemory memory{0x2000000};
    mb::MetalGeBackend backend;
    std::string error;
    // A failed stream discards what is written to it, which silences the start lines. The results
    // use printf and the errors stderr, so neither is affected.
    std::cout.setstate(std::ios::failbit);
    const bool up = backend.initialize({nullptr, 1, false}, error);
    std::cout.clear();
    if (!up) {
        std::fprintf(stderr, "the backend does not start: %s\n", error.c_str());
        return 1;
    }

    halvard::gpu::DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.vertex_has_color = 1;
    call.vertices.resize(2);
    // Two opposite corners make the sprite, here 32 x 32 pixels.
    call.vertices[0].x = 10, call.vertices[0].y = 20;
    call.vertices[1].x = 42, call.vertices[1].y = 52;
    call.target_address = 0x04000000;
    call.target_format = 3;
    backend.submit(call, memory);  // pipeline, target and pass made once
    const int draws = 2000;
    // The lowest round average is the one least disturbed by the rest of the system. The huge
    // start value makes the first round replace it.
    double best = 1e30;
    for (int round = 0; round < 20; ++round) {
        const auto started = Clock::now();
        for (int i = 0; i < draws; ++i) backend.submit(call, memory);
        best = std::min(best, us_since(started) / draws);
        // Committed after the round's time is taken, so the cost of the commit itself stays out of
        // the figure.
        backend.commit(true);
    }
    std::printf("through-mode sprite draw, unchanged state: %.3f us of CPU (target at most 2)\n", best);

    halvard::gpu::TextureState texture;
    texture.enabled = 1;
    texture.address = 0x08800000;
    texture.buffer_width = 128;
    texture.width = 128;
    texture.height = 128;
    texture.format = 3;  // 128 x 128 x 4 = 64 KiB
    for (uint32_t i = 0; i < 65536; i += 4) memory.store32(0x08800000 + i, i * 2654435761u);
    const int keys = 4000;
    // Folding each key into sink and using it in the exit code keeps the calls from being
    // optimized away. The texels don't change, so an even number of equal keys cancels to 0.
    uint64_t sink = 0;
    const auto key_start = Clock::now();
    for (int i = 0; i < keys; ++i) sink ^= mb::content_key(memory, texture, 1);
    const double key_us = us_since(key_start);
    // Bytes over seconds, in units of 1e9. The target of 3 GB/s allows about 21.8 us for each
    // 65,536-byte key.
    std::printf("content_key over 64 KiB: %.2f GB/s (target at least 3)\n",
                65536.0 * keys / (key_us * 1e-6) / 1e9);

    std::vector<uint8_t> sprite(64 * 64 * 4), out;
    // The byte pattern repeats every 256 bytes, exactly one row of 64 pixels, so all rows are
    // alike.
    for (size_t i = 0; i < sprite.size(); ++i) sprite[i] = static_cast<uint8_t>(i * 31);
    double upscale_best = 1e30;
    for (int round = 0; round < 20; ++round) {
        const auto started = Clock::now();
        // The output vector is kept between rounds, so later ones can reuse its storage.
        skelda::gpu::upscale_sprite(sprite.data(), 64, 64, out);
        upscale_best = std::min(upscale_best, us_since(started) / 1000.0);
    }
    std::printf("upscale_sprite of 64 x 64: %.3f ms (target at most 3)\n", upscale_best);

    std::cout.setstate(std::ios::failbit);
    backend.shutdown();
    std::cout.clear();
    return sink == 42 ? 2 : 0;
}
