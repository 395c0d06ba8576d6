// Presents a second of a cleared 960 x 544 render target with the IMMEDIATE present mode:
// in-between frames at 120 Hz need at least 200. Needs a window: run it under xvfb-run with
// lavapipe where there is no display. The settings come from a fresh data folder.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/bench_renderer.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/settings/settings.h"

int main() {
    bench::use_fresh_data_folder("bench-vulkan-present");
    halvard::settings::current().present_mode = halvard::settings::PresentMode::immediate;
    halvard::settings::current().internal_scale = 2;

    halvard::gpu::VulkanRenderer renderer;
    if (!bench::start_renderer(renderer, "bench_vulkan_present", "present benchmark")) return 1;
    auto& s = *renderer.state();
    const auto present_one = [&] {
        renderer.begin_frame();
        auto* target = s.begin_pass(0x04000000, 512, 3);
        const VkClearAttachment clear{VK_IMAGE_ASPECT_COLOR_BIT, 0, {{{0.2f, 0.3f, 0.4f, 1.0f}}}};
        const VkClearRect rect{{{0, 0}, {target->width, target->height}}, 0, 1};
        vkCmdClearAttachments(s.commands, 1, &clear, 1, &rect);
        s.end_pass();
        s.submit_and_present(s.commands, s.current_fence, target->color_image, {target->width, target->height}, true,
                             true);
    };
    for (int i = 0; i < 30; ++i) present_one();  // warm up
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    uint32_t presents = 0;
    while (Clock::now() - start < std::chrono::seconds(3)) {
        present_one();
        ++presents;
    }
    vkDeviceWaitIdle(s.device);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("bench_vulkan_present: %u x %u target, %s, %.0f presents a second (goal: at least 200)\n",
                s.target_extent.width, s.target_extent.height,
                s.present_mode == VK_PRESENT_MODE_IMMEDIATE_KHR ? "IMMEDIATE" : "FIFO (no IMMEDIATE on this surface)",
                presents / seconds);
    renderer.shutdown();
    return 0;
}
