#pragma once
// What a present decides on the CPU: the camera estimate from the frame's busiest view
// matrix, the target address the show-target switch names, and the performance overlay
// stamped into a frame capture.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "kit/gpu/vulkan/vulkan_renderer.h"

namespace halvard::gpu {

// One view matrix the frame's draws used, with the elements drawn with it.
struct CameraView {
    float matrix[16] = {};
    uint32_t count = 0;
};

// Adds count to the record of this view matrix (compared as floats), or appends one.
void note_camera_view(std::vector<CameraView>& views, const float* view, uint32_t count);

// Yaw, pitch, the turn since last_yaw (into -180..180) and the eye of the busiest view.
VulkanRenderer::Camera camera_from_views(const std::vector<CameraView>& views, float last_yaw);

// SKELDA_SHOW_TARGET's text: an unsigned number, "0x" hexadecimal or a leading "0" octal;
// nothing for 0 or anything else.
std::optional<uint32_t> parse_show_target(const char* text);

// The overlay picture (RGBA words) over an RGBA capture at (4s, 4s), each pixel an s x s
// block with s = overlay scale of the height, when 200s x 76s fits; false when it does not.
bool stamp_overlay(std::span<uint8_t> rgba, uint32_t width, uint32_t height, std::span<const uint32_t> overlay);

}  // namespace halvard::gpu
