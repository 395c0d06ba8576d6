/*
 * Computes sizes, modes and placement for presenting, from plain values with no Vulkan calls and
 * no stored state. Target sizes build on the 480 by 272 picture, in whole multiples or, for the
 * fill aspect, at the rectangle's own ratio. Swapchain choices are fitted to what the surface
 * reports, and game_blit_box places the picture inside a rectangle of the image.
 */
#include "kit/gpu/vulkan/swapchain_math.h"

#include <algorithm>
#include <cmath>

namespace halvard::gpu {

VkExtent2D wanted_target_extent(VkExtent2D game_rect, VkExtent2D target, uint32_t scale, settings::Aspect aspect) {
    const bool rect_set = game_rect.width != 0 && game_rect.height != 0;
    const double w = rect_set ? game_rect.width : target.width;
    const double h_basis = rect_set ? game_rect.height : target.height;
    if (aspect == settings::Aspect::fill) {
        // The floor of 1 avoids dividing by zero when the height is 0.
        const double r = std::clamp(w / std::max(h_basis, 1.0), 0.25, 8.0);
        double h = scale != 0 ? double(scale) * 272.0 : std::clamp(h_basis, 272.0, 1632.0);
        // Lowering the height keeps the ratio once the width would pass 8192: at ratio 8, a height
        // of 1632 drops to 1024.
        if (8192.0 / r < h) h = 8192.0 / r;
        const double width = std::clamp(std::round(r * h), 1.0, 8192.0);
        const double height = std::max(std::round(h), 1.0);
        return {static_cast<uint32_t>(width), static_cast<uint32_t>(height)};
    }
    uint32_t s = scale;
    if (s == 0) {
        const double mx = w / 480.0;
        const double my = h_basis / 272.0;
        const double m = aspect == settings::Aspect::original ? std::min(mx, my) : std::max(mx, my);
        // The 0.01 tolerance stops a slight excess from costing a whole step: a factor of 2.005
        // stays at 2 instead of rounding up to 3.
        s = static_cast<uint32_t>(std::clamp(std::ceil(m - 0.01), 1.0, 6.0));
    }
    return {480 * s, 272 * s};
}

VkPresentModeKHR wanted_present_mode(settings::PresentMode setting, std::span<const VkPresentModeKHR> offered) {
    VkPresentModeKHR mode = setting == settings::PresentMode::immediate ? VK_PRESENT_MODE_IMMEDIATE_KHR
                            : setting == settings::PresentMode::mailbox ? VK_PRESENT_MODE_MAILBOX_KHR
                                                                        : VK_PRESENT_MODE_FIFO_KHR;
    // Vulkan requires surfaces to support FIFO, so it is a valid fallback.
    if (std::find(offered.begin(), offered.end(), mode) == offered.end()) mode = VK_PRESENT_MODE_FIFO_KHR;
    return mode;
}

const char* present_mode_name(VkPresentModeKHR mode) {
    switch (mode) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return "IMMEDIATE";
    case VK_PRESENT_MODE_MAILBOX_KHR: return "MAILBOX";
    case VK_PRESENT_MODE_FIFO_KHR: return "FIFO";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return "FIFO_RELAXED";
    default: return "OTHER";
    }
}

uint32_t swapchain_image_count(VkPresentModeKHR mode, uint32_t minimum, uint32_t maximum) {
    uint32_t count = std::max(minimum, mode == VK_PRESENT_MODE_MAILBOX_KHR ? 3u : 2u);
    // The cap comes last, so MAILBOX gets two images where the maximum is 2.
    if (maximum != 0 && count > maximum) count = maximum;
    return count;
}

VkExtent2D swapchain_extent_for(const VkSurfaceCapabilitiesKHR& caps, int window_width, int window_height,
                                VkExtent2D target) {
    VkExtent2D extent = caps.currentExtent;
    if (extent.width == 0xFFFFFFFFu) {
        const auto side = [](int v, uint32_t lo, uint32_t hi) {
            // std::clamp needs a low bound no greater than the high one, and a negative size cast
            // to unsigned would turn huge.
            return std::clamp(static_cast<uint32_t>(std::max(v, 0)), lo, std::max(lo, hi));
        };
        extent.width = side(window_width, caps.minImageExtent.width, caps.maxImageExtent.width);
        extent.height = side(window_height, caps.minImageExtent.height, caps.maxImageExtent.height);
    }
    if (extent.width == 0 || extent.height == 0) extent = target;
    return extent;
}

BlitBox game_blit_box(VkRect2D rect, VkExtent2D swapchain, settings::Aspect aspect) {
    const uint32_t w = rect.extent.width;
    const uint32_t h = rect.extent.height;
    const bool partial = w < swapchain.width || h < swapchain.height;
    BlitBox box;
    box.width = w;
    box.height = h;
    if (partial || aspect == settings::Aspect::original) {
        if (aspect == settings::Aspect::original) {
            // The smaller factor fits both sides. In a 1920 by 1080 rectangle it is 1080 / 272, so
            // the box is 1906 by 1080 and starts 7 pixels in.
            const double s = std::min(h / 272.0, w / 480.0);
            box.width = std::clamp(static_cast<uint32_t>(std::lround(480 * s)), 1u, std::max(w, 1u));
            box.height = std::clamp(static_cast<uint32_t>(std::lround(272 * s)), 1u, std::max(h, 1u));
        }
        box.x = rect.offset.x + static_cast<int32_t>((w - box.width) / 2);
        box.y = rect.offset.y + static_cast<int32_t>((h - box.height) / 2);
    } else {
        box.x = rect.offset.x;
        box.y = rect.offset.y;
    }
    // The blit covers only the box, so whatever it leaves uncovered has to be cleared first.
    box.clear_first = partial || box.width < w || box.height < h;
    return box;
}

}  // namespace halvard::gpu
