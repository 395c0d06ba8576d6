// A blend of 2000 draws: frames of 2000 small perspective squares, each moved a little every
// frame, are taken into the interpolation history at "120", then blends at t = 0.5 replay the
// older frame's draws moved toward the newer. Prints the CPU time to record one blend (the
// thread's own, goal: at most 2 ms) and the blend's time from submit to idle (informational
// on lavapipe). Needs a
// window: run it under xvfb-run with lavapipe where there is no display.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/command_line.h"
#include "bench/support/bench_renderer.h"
#include "kit/gpu/vulkan/renderer_pacing.h"
#include "kit/settings/settings.h"
#include "runtime/guest_memory.h"

namespace {

using namespace halvard::gpu;

constexpr int kDraws = 2000;

// One square of a 50 by 40 grid, about 150 units in front of the eye. Draw 1234 is in column 34
// and row 24, so its centre is at x = 34 * 4 - 100 = 36 and y = 24 * 3 - 60 = 12, plus the shift
// in x.
DrawCall square(int i, float shift) {
    DrawCall call;
    call.primitive = 3;
    call.target_address = 0x04000000;
    // Each index has its own vertex address, 0x80 apart, and keeps it from frame to frame.
    call.vertex_address = 0x08800000 + uint32_t(i) * 0x80;
    call.vertex_count = 6;
    call.vertex_type = 0x180;
    // Elements 0, 5, 10 and 15 are the diagonal, so all three matrices start as the identity.
    for (float* m : {call.world, call.view, call.projection})
        for (int k = 0; k < 16; ++k) m[k] = k % 5 == 0 ? 1.0f : 0.0f;
    call.world[12] = float(i % 50) * 4.0f - 100.0f + shift;
    call.world[13] = float(i / 50) * 3.0f - 60.0f;
    call.view[14] = -150.0f;
    // These four make w the distance from the eye, so element 15 must lose the identity's 1. At z
    // = -150, w is 150 and a square 2 units wide covers 2 / 150 * 240 = 3.2 pixels.
    call.projection[10] = -1.0f;
    call.projection[11] = -1.0f;
    call.projection[14] = -2.0f;
    call.projection[15] = 0.0f;
    call.viewport.scale_x = 240;
    call.viewport.scale_y = -136;
    call.viewport.center_x = 2048;
    call.viewport.center_y = 2048;
    // The offset puts the viewport's centre at 2048 - 1808 = 240 across and 136 down, the middle
    // of a 480 x 272 picture.
    call.viewport.offset_x = 2048 - 240;
    call.viewport.offset_y = 2048 - 136;
    call.viewport.scale_z = -32767.5f;
    call.viewport.center_z = 32767.5f;
    call.alpha_test.reference = uint32_t(i % 7);  // a few states, so not everything merges
    // Two triangles sharing a diagonal, six vertices without indices, which has to agree with
    // vertex_count.
    static const float corners[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
    for (const auto& c : corners) {
        Vertex v;
        v.x = c[0];
        v.y = c[1];
        // The product wraps at 32 bits and the shift clears its top byte, leaving alpha at 0xFF.
        v.color = 0xFF000000u | uint32_t(i * 2654435761u) >> 8;
        call.vertices.push_back(v);
    }
    return call;
}

}  // namespace

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_interp_replay",
         "CPU time to record one interpolated blend of 2000 draws, and the blend's time to idle. Needs a window."});
    const bench::FreshDataFolder folder("bench-interp-replay");
    halvard::settings::current().present_mode = halvard::settings::PresentMode::immediate;
    halvard::settings::current().frame_rate_auto = false;

    VulkanRenderer renderer;
    std::string error;
    if (!bench::start_renderer(renderer, "bench_interp_replay", "replay benchmark")) return 1;
    VulkanRenderer::Impl& s = *renderer.state();
    renderer.set_frame_rate(halvard::settings::FrameRate::fps120);
    PacingState& p = pacing_state(s);
    const corvane::GuestMemory memory{32 * 1024 * 1024};

    auto target = std::chrono::steady_clock::now();
    // Odd frames are shifted by 2 units and even ones by 0, so neighbouring frames always differ
    // and a blend has movement to work on.
    for (int frame = 0; frame < 6; ++frame) {
        for (int i = 0; i < kDraws; ++i) renderer.submit(square(i, float(frame % 2) * 2.0f), memory);
        renderer.present(0x04000000, target);
        // The target moves by a fixed step, not from the clock, so the frames stay evenly spaced
        // however long submitting takes.
        target += std::chrono::microseconds(16683);
    }
    // A verdict is the text of why the match was refused, and null means it was accepted. With no
    // replay records the loop below would time an empty blend.
    if (p.match.verdict != nullptr || p.older_frame.replay_records.empty()) {
        std::fprintf(stderr, "bench_interp_replay: the frames cannot be blended (%s)\n",
                     p.match.verdict != nullptr ? p.match.verdict : "nothing recorded");
        return 1;
    }
    if (!ensure_interpolation_target(s, p.blend_targets[0], error)) {
        std::fprintf(stderr, "bench_interp_replay: %s\n", error.c_str());
        return 1;
    }
    // Work left from the six frames would otherwise count toward the first blend.
    vkDeviceWaitIdle(s.device);
    // The thread's own CPU clock leaves out waiting and the work of other threads, such as a
    // software rasterizer's.
    const auto thread_ms = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
    };
    const int blends = 30;
    double record_ms = 0, gpu_ms = 0;
    for (int i = 0; i < blends; ++i) {
        double recorded = 0;
        const auto start = std::chrono::steady_clock::now();
        s.run_commands([&](VkCommandBuffer cb) {
            const double begin = thread_ms();
            replay(s, cb, 0, 0.5f);
            recorded = thread_ms() - begin;
        });
        record_ms += recorded;
        // Wall time of the whole call less the recording, which leaves mainly the submit and the
        // wait.
        gpu_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() - recorded;
    }
    std::printf("bench_interp_replay: %zu replay records of %d draws, %d blends at t = 0.5\n",
                p.older_frame.replay_records.size(), kDraws, blends);
    std::printf("  recording a blend: %.3f ms of CPU time (goal: at most 2)\n", record_ms / blends);
    std::printf("  the blend on the GPU, submit to idle: %.2f ms (informational on lavapipe)\n", gpu_ms / blends);
    renderer.shutdown();
    return 0;
}
