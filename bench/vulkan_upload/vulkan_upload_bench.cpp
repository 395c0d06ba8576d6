// Shows a 480 x 272 picture of CPU pixels (rows 512 pixels apart, as a frame buffer's) in a
// 960 x 544 render target, a frame at a time: the time of the upload call itself (the row
// copy into the staging and its recorded copy and blit), goal at most 500 us, and of whole
// frames with the GPU's part. Needs a window: run it under xvfb-run with lavapipe where there
// is no display. The settings come from a fresh data folder.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/command_line.h"
#include "bench/support/bench_renderer.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/settings/settings.h"

int main(int argc, char** argv) {
    bench::take_command_line(
        argc, argv,
        {"bench_vulkan_upload",
         "Microseconds to show a 480 x 272 picture of CPU pixels, and whole frames. Needs a window."});
    const bench::FreshDataFolder folder("bench-vulkan-upload");
    halvard::settings::current().present_mode = halvard::settings::PresentMode::immediate;
    halvard::settings::current().internal_scale = 2;

    halvard::gpu::VulkanRenderer renderer;
    if (!bench::start_renderer(renderer, "bench_vulkan_upload", "upload benchmark")) return 1;
    auto& s = *renderer.state();
    std::vector<uint8_t> pixels(512 * 272 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);

    using Clock = std::chrono::steady_clock;
    std::vector<double> calls;
    const auto frame = [&](bool measure) {
        renderer.begin_frame();
        const auto start = Clock::now();
        renderer.upload_frame(0x08800000, pixels.data(), 480, 272, 512);
        if (measure) calls.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        s.submit_and_present(s.commands, s.current_fence, VK_NULL_HANDLE, s.target_extent, true, true);
    };
    for (int i = 0; i < 30; ++i) frame(false);  // warm up: the upload image is made once
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(3)) frame(true);
    vkDeviceWaitIdle(s.device);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(calls.begin(), calls.end());
    double total = 0;
    for (double c : calls) total += c;
    const auto& t = s.targets.at(0x08800000);
    std::printf("bench_vulkan_upload: 480 x 272 into %u x %u, %zu frames: upload_frame %.1f us a call on average, "
                "median %.1f, 99th percentile %.1f (goal: at most 500); whole frames %.0f a second\n",
                t.width, t.height, calls.size(), total / double(calls.size()), calls[calls.size() / 2],
                calls[calls.size() * 99 / 100], double(calls.size()) / seconds);
    renderer.shutdown();
    return 0;
}
