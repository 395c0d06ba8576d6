// The cost of finding a draw's pipeline: nanoseconds per pipeline_for on a one-entry hit and
// on a map hit among 1000 keys (goals: at most 20 and 300 ns, one lookup per draw), and
// milliseconds per pipeline creation. Needs a window: run it under xvfb-run with lavapipe
// where there is no display.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/command_line.h"
#include "bench/support/bench_renderer.h"
#include "kit/gpu/vulkan/renderer_state.h"

namespace {

using Clock = std::chrono::steady_clock;

halvard::gpu::PipelineKey key_number(uint32_t i) {
    halvard::gpu::PipelineKey k;
    k.colour_mask = 0xF;
    k.colour_reference = i;
    k.blend_source = i % 11;
    return k;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_pipelines",
         "Nanoseconds to find a draw's pipeline and milliseconds to create one. Needs a window."});
    const bench::FreshDataFolder folder("bench-pipelines");
    setenv("SKELDA_NO_PIPELINE_CACHE", "1", 1);  // every creation is a real one

    halvard::gpu::VulkanRenderer renderer;
    if (!bench::start_renderer(renderer, "bench_pipelines", "pipeline benchmark")) return 1;
    auto& s = *renderer.state();

    // Creation: a few distinct keys made for real.
    constexpr uint32_t kCreations = 20;
    const auto made_start = Clock::now();
    for (uint32_t i = 0; i < kCreations; ++i) s.pipeline_for(key_number(i));
    const double ms_per_creation =
        std::chrono::duration<double, std::milli>(Clock::now() - made_start).count() / kCreations;

    // The map holds 1000 keys; the ones not made for real carry stand-in handles that are
    // looked up, never bound, and removed again before shutdown.
    std::vector<halvard::gpu::PipelineKey> keys;
    for (uint32_t i = 0; i < 1000; ++i) {
        keys.push_back(key_number(i));
        if (i >= kCreations) s.pipelines.emplace(keys.back(), reinterpret_cast<VkPipeline>(uintptr_t{0x1000} + i));
    }

    constexpr uint32_t kLookups = 2'000'000;
    uintptr_t sink = 0;
    auto start = Clock::now();
    for (uint32_t i = 0; i < kLookups; ++i) sink += reinterpret_cast<uintptr_t>(s.pipeline_for(keys[7]));
    const double hit_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLookups;

    start = Clock::now();
    for (uint32_t i = 0; i < kLookups; ++i) {
        sink += reinterpret_cast<uintptr_t>(s.pipeline_for(keys[(i * 7919u) % 1000]));
    }
    const double map_ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kLookups;

    for (uint32_t i = kCreations; i < 1000; ++i) s.pipelines.erase(keys[i]);
    s.last_pipeline = VK_NULL_HANDLE;
    std::printf("bench_pipelines: one-entry hit %.1f ns (goal: at most 20), map hit among 1000 keys %.1f ns "
                "(goal: at most 300), %.2f ms per creation (%s)\n",
                hit_ns, map_ns, ms_per_creation, s.device_name.c_str());
    if (sink == 1) std::printf("\n");
    renderer.shutdown();
    return 0;
}
