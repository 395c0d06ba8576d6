// The texts the Metal backend prints about itself: the internal scale at start and at
// every change. The periodic report and the frame trace come with the draw path.

#include <cstdio>
#include <string>

#include "game/metal/metal_backend.h"

namespace skelda::gpu::metal_backend {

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

void MetalGeBackend::report() {}

}  // namespace skelda::gpu::metal_backend
