// Prints, over the host-memory layer: the time of one 480 x 272 upload into a 1920 x 1088
// target (staging and blit), of guest_pixels and store_pixels of a 960 x 544 target into a
// 5650 frame buffer, and of one allocate; each beside its target.

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "bench/support/command_line.h"
#include "game/metal/metal_backend.h"
#include "game/metal/metal_shared.h"
#include "runtime/guest_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
using skelda::gpu::metal_backend::MetalGeBackend;

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// A started backend at that internal scale; its start lines are dropped.
void start(MetalGeBackend& backend, uint32_t scale) {
    std::string error;
    std::cout.setstate(std::ios::failbit);
    const bool up = backend.initialize({nullptr, 1, false}, error);
    backend.set_internal_scale(scale);
    std::cout.clear();
    if (!up) {
        std::fprintf(stderr, "the backend does not start: %s\n", error.c_str());
        std::exit(1);
    }
}

void stop(MetalGeBackend& backend) {
    std::cout.setstate(std::ios::failbit);
    backend.shutdown();
    std::cout.clear();
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_metal_core",
         "The Metal backend over host memory: a picture upload, the 16-bit frame write-back and one allocation."});
    skelda::metal::set_drawable_size(0, 0);
    {
        MetalGeBackend backend;
        start(backend, 4);
        std::vector<uint32_t> picture(480 * 272);
        for (size_t i = 0; i < picture.size(); ++i) picture[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
        const auto* pixels = reinterpret_cast<const uint8_t*>(picture.data());
        backend.upload_frame(0x08800000, pixels, 480, 272, 480);
        backend.commit(true);
        // One upload a frame as the flips make them: each frame's commands are committed
        // without waiting, so the CPU staging of one overlaps the blit of the one before.
        const int rounds = 200;
        const auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i) {
            backend.upload_frame(0x08800000, pixels, 480, 272, 480);
            backend.commit(false);
        }
        backend.commit(true);
        for (auto& buffer : backend.in_flight) buffer->wait_until_completed();
        std::printf("upload 480x272 into 1920x1088: %.3f ms (target at most 3 ms)\n", ms_since(t0) / rounds);
        stop(backend);
    }
    {
        MetalGeBackend backend;
        start(backend, 2);
        corvane::GuestMemory memory(0x2000000);
        halvard::gpu::DrawCall call;
        call.target_address = 0x04000000;
        call.target_stride = 512;
        call.target_format = 0;
        backend.submit(call, memory);
        auto& target = backend.target_for({0x04000000, 512, 0});
        backend.commit(true);
        std::vector<uint8_t> texture(static_cast<size_t>(target.width) * target.scale * 272 * 4);
        for (size_t i = 0; i < texture.size(); ++i) texture[i] = static_cast<uint8_t>(i * 31);
        const int rounds = 500;
        const auto t0 = Clock::now();
        for (int i = 0; i < rounds; ++i)
            backend.store_pixels(memory, target, backend.guest_pixels(target, texture.data()), 0, 272);
        std::printf("guest_pixels and store_pixels of 960x544 into 5650: %.3f ms (target at most 1.5 ms)\n",
                    ms_since(t0) / rounds);
        stop(backend);
    }
    {
        MetalGeBackend backend;
        start(backend, 1);
        const int batches = 64, per_batch = 16000;
        double total_ns = 0;
        for (int b = 0; b < batches; ++b) {
            const auto t0 = Clock::now();
            for (int i = 0; i < per_batch; ++i) backend.allocate(200);
            total_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
            backend.commit(true);  // returns the chunks to the pool, outside the timing
        }
        std::printf("allocate: %.1f ns (target at most 50 ns)\n", total_ns / (batches * per_batch));
        stop(backend);
    }
    return 0;
}
