#pragma once
// The sizes and modes the window asks of the swapchain and the render targets, and where
// the game picture goes in the window. Pure functions of the renderer's settings.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>

#include "kit/settings/settings.h"

namespace halvard::gpu {

// The render-target size for a game rectangle (used when both sides are set, else `target`).
VkExtent2D wanted_target_extent(VkExtent2D game_rect, VkExtent2D target, uint32_t internal_scale,
                                settings::Aspect aspect);
// IMMEDIATE, MAILBOX or FIFO for the setting; FIFO when the surface lacks the mode.
VkPresentModeKHR wanted_present_mode(settings::PresentMode setting, std::span<const VkPresentModeKHR> offered);
const char* present_mode_name(VkPresentModeKHR mode);
// Three images for MAILBOX, two otherwise, within the surface's limits (maximum 0: none).
uint32_t swapchain_image_count(VkPresentModeKHR mode, uint32_t surface_minimum, uint32_t surface_maximum);
// The swapchain's extent: the surface's current one, or the window's when the surface leaves
// it to the window (width 0xFFFFFFFF); a zero side falls back to the target size.
VkExtent2D swapchain_extent_for(const VkSurfaceCapabilitiesKHR& caps, int window_width, int window_height,
                                VkExtent2D target);

struct BlitBox {
    int32_t x = 0, y = 0;
    uint32_t width = 0, height = 0;
    bool clear_first = false;  // black bars around the picture
};
// The box inside the swapchain image that the game picture is blitted into.
BlitBox game_blit_box(VkRect2D game_rect, VkExtent2D swapchain, settings::Aspect aspect);

}  // namespace halvard::gpu
