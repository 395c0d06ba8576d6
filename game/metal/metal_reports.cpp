// The texts the Metal backend prints about itself: the internal scale at start and at
// every change, the report every 600 flips and the lines about guest writes at shutdown.

#include <cstdio>
#include <iostream>
#include <utility>
#include <string>

#include "game/metal/metal_backend.h"

namespace skelda::gpu::metal_backend {

// A scale of 2 with a width of 960 gives "internal scale 2: targets 960x544, effects 480x272". A
// width of 1176 puts " at 2.162:1" after the target size, since 1176 / 544 is 2.1618.
std::string MetalGeBackend::scale_report(bool now) const {
    const uint32_t s = extent.scale, w = extent.width, h = 272 * s;
    std::string text = "internal scale ";
    if (now) text += "now ";
    text += std::to_string(s) + ": targets " + std::to_string(w) + "x" + std::to_string(h);
    if (w != 480 * s) {
        char ratio[48];
        std::snprintf(ratio, sizeof ratio, " at %.3f:1", static_cast<double>(w) / h);
        text += ratio;
    }
    return text + ", effects 480x272";
}

// Totals such as the decoded textures run on from report to report, while the draws in brackets
// and the rate cover the time since the last one: 600 flips in 10 seconds print as 60 fps.
void MetalGeBackend::report() {
    const auto time = clock_now();
    const double seconds = std::chrono::duration<double>(time - report_time).count();
    const uint64_t flips = frames - report_frames;
    // Two reports at the same clock reading would divide by zero, so the rate is then 0.
    const double fps = seconds > 0 ? static_cast<double>(flips) / seconds : 0.0;
    const size_t cached = textures.size();
    std::cout << "[metal] frame " << frames << ", " << stats.draws << " draws (" << stats.draws - report_draws
              << " in the last " << flips << " frames, " << fps << " fps), " << targets.size() << " targets, "
              << cached << " textures cached, " << stats.textures_decoded << " decoded, " << stats.textures_upscaled
              << " upscaled (" << stats.upscale_ms << " ms), " << stats.mipmapped_draws << " mipmapped draws ("
              << stats.detail_draws << " enhanced)" << std::endl;
    // The next window starts here, after the printing, because the text above still subtracts the
    // old draw count.
    report_time = time;
    report_frames = frames;
    report_draws = stats.draws;
}

void MetalGeBackend::report_guest_writes() const {
    std::cout << "[metal] stencil: " << stats.stencil_draws << " draws, " << stats.stencil_copies
              << " copies into the alpha; guest memory written/asked:";
    // Pointers into the statistics, in the order printed; nothing is copied.
    const std::pair<const char*, const GuestWrites*> writes[] = {{"transfers", &stats.transfers},
                                                                  {"read-backs", &stats.read_backs},
                                                                  {"frames", &stats.frame_writes},
                                                                  {"depths", &stats.depth_writes}};
    // These follow on the stencil line, which was left without a line end; the next statement's
    // leading newline closes it.
    for (const auto& [label, w] : writes)
        std::cout << " " << label << " " << w->written << "/" << w->asked << " (" << w->wait_ms << " ms waited)";
    std::cout << "\n[metal] colour test: " << stats.color_test_draws << " draws; 16-bit targets: "
              << stats.sixteen_bit_draws << " draws (" << stats.dithered_draws << " dithered); depth clamp: "
              << stats.clamped_draws << " draws" << std::endl;
}

}  // namespace skelda::gpu::metal_backend
