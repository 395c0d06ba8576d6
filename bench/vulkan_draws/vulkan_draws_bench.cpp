// 5000 GE draws a frame (indexed triangle lists of 12 vertices, four of every five mergeable
// with the one before) through the Vulkan backend into a lavapipe renderer for 300 frames,
// once into an 8888 and once into a 5650 frame buffer: draws a second of submit with the
// frame's fence wait left out (goal on 8888: at least 500,000), the share of draws merged
// (goal on 8888: 75 %), batches a frame and the frame time. Needs a window: run it under
// xvfb-run with lavapipe where there is no display.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/command_line.h"
#include "bench/support/bench_renderer.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/vulkan_ge_backend.h"
#include "kit/settings/settings.h"
#include "runtime/guest_memory.h"

namespace {

using namespace halvard::gpu;

constexpr int kDraws = 5000;
constexpr int kFrames = 300;

DrawCall draw_of(int i, uint32_t format) {
    DrawCall call;
    call.primitive = 3;
    call.target_address = 0x04000000;
    call.target_format = format;
    call.vertex_has_color = 1;
    for (float* m : {call.world, call.view, call.projection})
        for (int k = 0; k < 16; ++k) m[k] = k % 5 == 0 ? 1.0f : 0.0f;
    call.viewport.scale_x = 240;
    call.viewport.scale_y = -136;
    call.viewport.center_x = 2048;
    call.viewport.center_y = 2048;
    call.viewport.offset_x = 2048 - 240;
    call.viewport.offset_y = 2048 - 136;
    // Every fifth draw changes the state: a new batch.
    call.alpha_test.enabled = 1;
    call.alpha_test.function = 4;
    call.alpha_test.reference = static_cast<uint32_t>(i / 5 % 200);
    const float x = -1.0f + 2.0f * float(i % 97) / 97.0f;
    const float y = -1.0f + 2.0f * float(i % 89) / 89.0f;
    for (int v = 0; v < 12; ++v) {
        Vertex vertex;
        vertex.x = x + 0.02f * float(v % 3);
        vertex.y = y + 0.02f * float(v / 3);
        vertex.color = 0xFF000000u | uint32_t(i * 2654435761u) >> 8;
        call.vertices.push_back(vertex);
        call.indices.push_back(static_cast<uint16_t>(v));
    }
    return call;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_vulkan_draws",
         "Draws a second through the Vulkan backend, the share merged and the frame time. Needs a window."});
    const bench::FreshDataFolder folder("bench-vulkan-draws");
    halvard::settings::current().present_mode = halvard::settings::PresentMode::immediate;
    halvard::settings::current().internal_scale = 2;

    VulkanRenderer renderer;
    std::string error;
    if (!bench::start_renderer(renderer, "bench_vulkan_draws", "draw benchmark")) return 1;
    VulkanGeBackend backend;
    BackendConfig config;
    config.renderer = &renderer;
    if (!backend.initialize(config, error)) {
        std::fprintf(stderr, "bench_vulkan_draws: %s\n", error.c_str());
        return 1;
    }
    const corvane::GuestMemory memory{32 * 1024 * 1024};
    VulkanRenderer::Impl& s = *renderer.state();
    for (const uint32_t format : {3u, 0u}) {
        std::vector<DrawCall> draws;
        for (int i = 0; i < kDraws; ++i) draws.push_back(draw_of(i, format));

        using Clock = std::chrono::steady_clock;
        double submit_seconds = 0;
        uint64_t merged = 0;
        uint64_t batches = 0;
        const auto start = Clock::now();
        for (int frame = 0; frame < kFrames; ++frame) {
            renderer.begin_frame();  // the fence wait for the frame two back happens here, untimed
            const auto begun = Clock::now();
            for (const DrawCall& call : draws) {
                backend.submit(call, memory);
                if (s.planner.batch.draws > 1) ++merged;
                else ++batches;
            }
            submit_seconds += std::chrono::duration<double>(Clock::now() - begun).count();
            renderer.present(0x04000000);
        }
        vkDeviceWaitIdle(s.device);
        const double total = std::chrono::duration<double>(Clock::now() - start).count();
        const double submitted = double(kDraws) * kFrames;
        const bool goal = format == 3;
        std::printf("bench_vulkan_draws: %d draws a frame for %d frames into a %s frame buffer\n", kDraws, kFrames,
                    format == 3 ? "8888" : "5650");
        std::printf("  submit: %.0f draws a second, %.2f us a draw%s\n", submitted / submit_seconds,
                    submit_seconds / submitted * 1e6, goal ? " (goal: at least 500000)" : "");
        std::printf("  merged: %.1f %% of draws%s, %.0f batches a frame\n", 100.0 * double(merged) / submitted,
                    goal ? " (goal: at least 75 %)" : "", double(batches) / kFrames);
        std::printf("  frame time: %.2f ms (informational on lavapipe)\n", total / kFrames * 1000.0);
    }
    backend.shutdown();
    renderer.shutdown();
    return 0;
}
