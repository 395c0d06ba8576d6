/*
 * Works out window sizes, picture fits and the moment of a resize; only settle_target_size keeps
 * anything between calls, in the ResizeWait its caller holds.
 */
#include "kit/gpu/vulkan/window_settings.h"

#include <algorithm>

namespace halvard::gpu {

WindowSize window_size_for_scale(uint32_t scale) {
    const uint32_t n = std::clamp(scale, 1u, 4u);
    return {480 * n, 272 * n};
}

uint32_t stored_internal_scale(uint32_t scale) { return std::min(scale, 8u); }

bool interface_fit_of(uint32_t width, uint32_t height, float& sx, float& sy) {
    sx = 1;
    sy = 1;
    if (width == 0 || height == 0) return false;
    const float ax = float(width) / 480.0f;
    const float ay = float(height) / 272.0f;
    // A 960x272 target gives ax 2 and ay 1, so m is 1: the picture takes 0.5 of the width and all
    // of the height.
    const float m = std::min(ax, ay);
    sx = m / ax;
    sy = m / ay;
    return std::min(sx, sy) < 0.999f;
}

bool settle_target_size(ResizeWait& wait, uint32_t wanted_width, uint32_t wanted_height, uint32_t current_width,
                        uint32_t current_height, bool frame_held) {
    if (wanted_width == current_width && wanted_height == current_height) {
        wait.checks = 0;
        wait.resize_now = false;
        return false;
    }
    if (!wait.resize_now) {
        if (frame_held) return false;
        // Another wanted size starts the count again at 1, so a window edge being dragged does not
        // resize at each step; the twelfth counted check resizes.
        if (wanted_width != wait.pending_width || wanted_height != wait.pending_height) {
            wait.pending_width = wanted_width;
            wait.pending_height = wanted_height;
            wait.checks = 1;
            return false;
        }
        if (++wait.checks < kSettledChecks) return false;
    }
    wait.checks = 0;
    wait.resize_now = false;
    return true;
}

}  // namespace halvard::gpu
