#pragma once
// The window settings' own arithmetic: window sizes for a scale, the fit of a picture in a
// fill target, and when a changed wanted target size is acted on. Pure functions.

#include <cstdint>

namespace halvard::gpu {

inline constexpr uint32_t kSettledChecks = 12;

// The window size for a window scale: 0 counts as 1, anything above 4 as 4.
struct WindowSize {
    uint32_t width = 480;
    uint32_t height = 272;
};
WindowSize window_size_for_scale(uint32_t scale);

// The internal-resolution multiple as stored: at most 8 (0 follows the window).
uint32_t stored_internal_scale(uint32_t scale);

// How a 480:272 picture fits a target of this size: the factors of its width and height;
// true when the target's shape differs (the smaller factor below 0.999).
bool interface_fit_of(uint32_t width, uint32_t height, float& sx, float& sy);

// The waiting of size changes: a wanted size must hold for twelve checks in a row before the
// targets follow it, unless a setting asked for the change (resize_now); a held picture
// blocks the waiting kind.
struct ResizeWait {
    uint32_t pending_width = 0;
    uint32_t pending_height = 0;
    uint32_t checks = 0;
    bool resize_now = false;
};
// One check of the wanted size against the current one; true when the targets are to be
// resized to it now.
bool settle_target_size(ResizeWait& wait, uint32_t wanted_width, uint32_t wanted_height, uint32_t current_width,
                        uint32_t current_height, bool frame_held);

}  // namespace halvard::gpu
