// The texture cache's costs: nanoseconds per lookup over 64 textures across 100 display
// lists, on a one-entry hit and on a map hit (goals: at most 20 and 150 ns), and
// milliseconds of the main thread per frame of 500 new 256 x 256 CLUT8 textures decoded on
// the workers and on the main thread alone (goal: the workers take at most half as long),
// with the time the GPU then needs for the frame's copies. Needs a window: run it under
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
#include "runtime/guest_memory.h"

namespace {

using Clock = std::chrono::steady_clock;
using halvard::gpu::DrawCall;

DrawCall clut8_draw(uint32_t address, uint32_t size) {
    DrawCall call;
    call.primitive = 6;
    call.through = 1;
    call.target_address = 0x04000000;
    call.target_format = 3;
    call.texture.enabled = 1;
    call.texture.address = address;
    call.texture.buffer_width = size;
    call.texture.width = static_cast<uint16_t>(size);
    call.texture.height = static_cast<uint16_t>(size);
    call.texture.format = 5;
    call.texture.clut_address = 0x09F00000;
    call.texture.clut_format = 3;
    call.texture.clut_mask = 0xFF;
    return call;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_texture_cache",
         "Nanoseconds a texture cache lookup and milliseconds a frame of 500 new textures decoded. Needs a window."});
    const bench::FreshDataFolder folder("bench-texture-cache");

    halvard::gpu::VulkanRenderer renderer;
    if (!bench::start_renderer(renderer, "bench_texture_cache", "texture cache benchmark")) return 1;
    auto& s = *renderer.state();
    corvane::GuestMemory memory{32 * 1024 * 1024};
    for (uint32_t i = 0; i < 256; ++i) memory.store32(0x09F00000 + i * 4, 0xFF000000u | i * 0x010101u);
    for (uint32_t i = 0; i < 0x1000000; i += 4) memory.store32(0x08000000 + i, i * 2654435761u);

    // Lookups: 64 small textures, each display list drawing each of them four times in a row
    // (one-entry hits) and then all of them again in turn (map hits).
    std::vector<DrawCall> draws;
    for (uint32_t i = 0; i < 64; ++i) draws.push_back(clut8_draw(0x08000000 + i * 0x400, 32));
    renderer.begin_frame();
    for (const DrawCall& d : draws) s.texture_for(memory, d, 1);
    renderer.present(0x04000000);
    double one_ns = 0;
    double map_ns = 0;
    uint64_t ones = 0;
    uint64_t maps = 0;
    uintptr_t sink = 0;
    for (int list = 0; list < 100; ++list) {
        renderer.begin_display_list();
        for (const DrawCall& d : draws) sink += reinterpret_cast<uintptr_t>(&s.texture_for(memory, d, 1));  // hashed
        auto start = Clock::now();
        for (const DrawCall& d : draws) {
            for (int k = 0; k < 64; ++k) sink += reinterpret_cast<uintptr_t>(&s.texture_for(memory, d, 1));
        }
        one_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        ones += 64 * 64;
        start = Clock::now();
        for (int round = 0; round < 16; ++round) {
            for (const DrawCall& d : draws) sink += reinterpret_cast<uintptr_t>(&s.texture_for(memory, d, 1));
        }
        map_ns += std::chrono::duration<double, std::nano>(Clock::now() - start).count();
        maps += 16 * 64;
    }

    // Misses: frames of 500 new 256 x 256 CLUT8 textures, the two modes alternating. Each
    // timed frame starts with the device idle, so the copies the previous frames left to the
    // GPU (on lavapipe a CPU thread) are not charged to it; they are timed apart. Then frames
    // back to back, two in flight, in runs of each mode: there a frame also waits for the
    // GPU's copies of the frame two back.
    struct Mode {
        double frame_ms = 0;   // the main thread: begin_frame to the end of present
        double record_ms = 0;  // of which recording the draws' lookups
        double gpu_ms = 0;     // after present, until the device is idle
    };
    using Ms = std::chrono::duration<double, std::milli>;
    auto miss_frame = [&](uint32_t frame, Mode* mode, bool idle) {
        if (idle) vkDeviceWaitIdle(s.device);
        const auto start = Clock::now();
        renderer.begin_frame();
        renderer.begin_display_list();
        for (uint32_t i = 0; i < 500; ++i) {
            // 500 lookup keys, each with new contents every frame: 500 misses (one address
            // twice in a display list would be hashed once and found the second time).
            const uint32_t address = 0x08000000 + i * 0x8000;
            memory.store32(address, frame * 1000 + i);
            s.texture_for(memory, clut8_draw(address, 256), 1);
        }
        const auto recorded = Clock::now();
        renderer.present(0x04000000);
        const auto presented = Clock::now();
        if (idle) vkDeviceWaitIdle(s.device);
        if (mode != nullptr) {
            mode->frame_ms += Ms(presented - start).count();
            mode->record_ms += Ms(recorded - start).count();
            mode->gpu_ms += Ms(Clock::now() - presented).count();
        }
    };
    Mode workers;
    Mode main_thread;
    // Two frames of each first: the cache is full and evicting from then on, as in a game.
    constexpr uint32_t kWarm = 2;
    constexpr uint32_t kFrames = 12;
    const halvard::gpu::TextureSwitches switches = s.texture_switches;
    for (uint32_t f = 0; f < kWarm + kFrames; ++f) {
        const bool timed = f >= kWarm;
        s.texture_switches.sync_decode = false;
        miss_frame(2 * f, timed ? &workers : nullptr, true);
        s.texture_switches.sync_decode = true;
        miss_frame(2 * f + 1, timed ? &main_thread : nullptr, true);
    }
    Mode workers_flowing;
    Mode main_flowing;
    constexpr uint32_t kRuns = 4;
    constexpr uint32_t kRunFrames = 5;  // the first of each run untimed
    uint32_t frame = 2 * (kWarm + kFrames);
    for (uint32_t run = 0; run < 2 * kRuns; ++run) {
        s.texture_switches.sync_decode = run % 2 == 1;
        Mode* mode = run % 2 == 1 ? &main_flowing : &workers_flowing;
        for (uint32_t f = 0; f < kRunFrames; ++f) miss_frame(frame++, f == 0 ? nullptr : mode, false);
    }
    constexpr uint32_t kFlowing = kRuns * (kRunFrames - 1);
    s.texture_switches = switches;
    const uint32_t worker_count = s.decode_pool ? s.decode_pool->worker_count() : 0;

    std::printf("bench_texture_cache: lookup over 64 textures in 100 display lists: one-entry hit %.1f ns (goal: at "
                "most 20), map hit %.1f ns (goal: at most 150)\n",
                one_ns / double(ones), map_ns / double(maps));
    std::printf("bench_texture_cache: a frame of 500 misses of 256x256 CLUT8 on the main thread: %.1f ms with %u decode "
                "workers, %.1f ms decoded on the main thread (%.2f; goal: at most 0.5); of which recording %.1f and %.1f "
                "ms; then the GPU's copies %.1f and %.1f ms (%s)\n",
                workers.frame_ms / kFrames, worker_count, main_thread.frame_ms / kFrames,
                workers.frame_ms / main_thread.frame_ms, workers.record_ms / kFrames, main_thread.record_ms / kFrames,
                workers.gpu_ms / kFrames, main_thread.gpu_ms / kFrames, s.device_name.c_str());
    std::printf("bench_texture_cache: the same frames back to back, two in flight: %.1f ms with the workers, %.1f ms "
                "decoded on the main thread (%.2f)\n",
                workers_flowing.frame_ms / kFlowing, main_flowing.frame_ms / kFlowing,
                workers_flowing.frame_ms / main_flowing.frame_ms);
    if (sink == 1) std::printf("\n");
    renderer.shutdown();
    return 0;
}
