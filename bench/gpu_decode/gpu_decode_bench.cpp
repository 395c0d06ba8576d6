// 2000 skinned draws of 50 vertices a frame, from a display list through the GE front end into
// the Vulkan backend of a lavapipe renderer, with the vertices decoded and skinned on the CPU and
// then left raw for the decoding program: CPU milliseconds a frame of each (the frame's fence
// wait left out; goal: GPU decoding at most 0.6 times the CPU's), the two taking turns frame
// by frame. Needs a window: run it under xvfb-run with lavapipe where there is no display.

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/command_line.h"
#include "bench/support/bench_renderer.h"
#include "kit/gpu/ge_commands.h"
#include "kit/gpu/ge_state.h"
#include "kit/gpu/vertex_decoder.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/vulkan_ge_backend.h"
#include "kit/settings/settings.h"
#include "runtime/guest_memory.h"

using namespace halvard::gpu;

namespace {

constexpr uint32_t kList = 0x08100000;
constexpr uint32_t kVertices = 0x08800000;
constexpr uint32_t kDraws = 2000;
constexpr uint32_t kVerticesPerDraw = 50;
constexpr int kFrames = 60;
// Four 8-bit weights, colour 8888, 8-bit normal, 16-bit position: 4 + 4 + 3 (+1) + 6 = 20 bytes.
constexpr uint32_t kVertexType = (1u << 9) | (3u << 14) | (7u << 2) | (1u << 5) | (2u << 7);

struct Writer {
    corvane::GuestMemory& memory;
    uint32_t pc;
    void put(uint32_t command, uint32_t data) {
        memory.store32(pc, command_word(command, data));
        pc += 4;
    }
    void put_float(uint32_t command, float value) { put(command, std::bit_cast<uint32_t>(value) >> 8); }
};

void build_list(corvane::GuestMemory& memory, uint32_t stride) {
    for (uint32_t i = 0; i < kVerticesPerDraw * 16; ++i) {
        const uint32_t a = kVertices + i * stride;
        for (uint32_t w = 0; w < 4; ++w) memory.store8(a + w, static_cast<uint8_t>(w == i % 4 ? 96 : 32 / 3));
        memory.store32(a + 4, 0xFF000000u | (i * 2654435761u >> 8));
        memory.store8(a + 8, 0);
        memory.store8(a + 9, 0);
        memory.store8(a + 10, 127);
        memory.store16(a + 12, static_cast<uint16_t>((i % 50) * 600));
        memory.store16(a + 14, static_cast<uint16_t>((i % 7) * 3000));
        memory.store16(a + 16, 0);
    }
    Writer w{memory, kList};
    for (uint32_t m : {0x3Au, 0x3Cu, 0x3Eu}) {  // world, view, projection: identity
        w.put(m, 0);
        const int count = m == 0x3E ? 16 : 12;
        for (int k = 0; k < count; ++k) {
            const bool one = m == 0x3E ? k % 5 == 0 : (k == 0 || k == 4 || k == 8);
            w.put_float(m + 1, one ? 1.0f : 0.0f);
        }
    }
    w.put(0x42, std::bit_cast<uint32_t>(240.0f) >> 8);   // viewport scale and centre
    w.put(0x43, std::bit_cast<uint32_t>(-136.0f) >> 8);
    w.put(0x45, std::bit_cast<uint32_t>(2048.0f) >> 8);
    w.put(0x46, std::bit_cast<uint32_t>(2048.0f) >> 8);
    w.put(0x4C, (2048 - 240) << 4);
    w.put(0x4D, (2048 - 136) << 4);
    w.put(cmd::vertex_type, kVertexType);
    for (uint32_t d = 0; d < kDraws; ++d) {
        // A skinned mesh part: its bones, then the draw.
        w.put(0x2A, 0);
        for (int b = 0; b < 4; ++b)
            for (int k = 0; k < 12; ++k)
                w.put_float(0x2B, (k == 0 || k == 4 || k == 8) ? 1.0f - 0.01f * float((d + b) % 7) : (k == 9 ? 0.001f * float(d % 100) : 0.0f));
        const uint32_t vertices = kVertices + (d % 16) * kVerticesPerDraw * stride;
        w.put(cmd::base, (vertices >> 8) & 0x0F0000);
        w.put(cmd::vertex_address, vertices & 0xFFFFFF);
        w.put(cmd::prim, (4u << 16) | kVerticesPerDraw);
    }
    w.put(cmd::end, 0);
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_gpu_decode",
         "CPU milliseconds a frame of 2000 skinned draws, decoded on the CPU and by the decoding program. Needs a "
         "window."});
    const bench::FreshDataFolder folder("bench-gpu-decode");
    halvard::settings::current().present_mode = halvard::settings::PresentMode::immediate;
    halvard::settings::current().internal_scale = 2;

    VulkanRenderer renderer;
    std::string error;
    if (!bench::start_renderer(renderer, "bench_gpu_decode", "decoding benchmark")) return 1;
    VulkanGeBackend backend;
    BackendConfig config;
    config.renderer = &renderer;
    if (!backend.initialize(config, error)) {
        std::fprintf(stderr, "bench_gpu_decode: %s\n", error.c_str());
        return 1;
    }
    corvane::GuestMemory memory(32 * 1024 * 1024);
    const uint32_t stride = vertex_format(kVertexType).size;
    build_list(memory, stride);
    if (!renderer.state()->storage_covers_vertices) std::printf("bench_gpu_decode: the device cannot decode on the GPU\n");

    GeState ge;
    uint64_t raw_draws = 0, drawn = 0;
    ge.draw_sink = [&](const DrawCall& d) {
        raw_draws += d.raw_vertices != nullptr ? 1 : 0;
        ++drawn;
        backend.submit(d, memory);
    };
    // CPU and GPU decoding take turns frame by frame, the same number of each, so that a change
    // in the machine's load moves both alike; the first five of each warm up.
    double seconds[2] = {0, 0};
    for (int frame = 0; frame < 2 * (kFrames + 5); ++frame) {
        const bool on = frame % 2 == 1;
        ge.gpu_decode = on;
        ge.check_gpu_decode = false;
        renderer.begin_frame();  // the fence wait happens here, untimed
        bool done = false;
        const auto start = std::chrono::steady_clock::now();
        ge.begin_list();
        ge.execute(memory, kList, 0, done);
        if (frame >= 10)
            seconds[on ? 1 : 0] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!done) {
            std::fprintf(stderr, "bench_gpu_decode: the list did not reach its END\n");
            return 1;
        }
        renderer.present(0x04000000);
    }
    const double ms[2] = {seconds[0] / kFrames * 1000.0, seconds[1] / kFrames * 1000.0};
    vkDeviceWaitIdle(renderer.state()->device);
    std::printf("bench_gpu_decode: %u skinned draws of %u vertices a frame, %d frames each way\n", kDraws,
                kVerticesPerDraw, kFrames);
    std::printf("  CPU decoding: %.2f ms a frame\n", ms[0]);
    std::printf("  GPU decoding: %.2f ms a frame, %.2f times the CPU's (goal: at most 0.6)\n", ms[1], ms[1] / ms[0]);
    std::printf("  draws left raw: %llu of %llu\n", static_cast<unsigned long long>(raw_draws),
                static_cast<unsigned long long>(drawn));
    backend.shutdown();
    renderer.shutdown();
    return 0;
}
