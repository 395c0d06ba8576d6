/*
 * Makes the CPU-side decisions around a present. Draws report their view matrices through
 * note_camera_view, and camera_from_views then reads yaw, pitch and eye position out of the one
 * with the highest count. The other two functions stand alone: one parses the show-target text
 * strictly, the other writes the scaled overlay into a capture held in memory.
 */
#include "kit/gpu/vulkan/present_choices.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "kit/host/perf.h"

namespace halvard::gpu {

// Both view and the stored matrix are 16 floats. New matrices go to the back, so the list keeps
// the order of first use, which settles ties later.
void note_camera_view(std::vector<CameraView>& views, const float* view, uint32_t count) {
    for (CameraView& v : views) {
        if (std::equal(v.matrix, v.matrix + 16, view)) {
            v.count += count;
            return;
        }
    }
    CameraView added;
    std::copy(view, view + 16, added.matrix);
    added.count = count;
    views.push_back(added);
}

VulkanRenderer::Camera camera_from_views(const std::vector<CameraView>& views, float last_yaw) {
    VulkanRenderer::Camera camera;
    if (views.empty()) return camera;
    const CameraView* best = &views.front();
    // Strictly greater, so of two equally busy views the earlier one wins.
    for (const CameraView& v : views)
        if (v.count > best->count) best = &v;
    const float* m = best->matrix;
    constexpr float degrees = 57.29578f;
    camera.valid = 1;
    camera.yaw = std::atan2(m[2], m[10]) * degrees;
    // Rounding can push the element just past 1, where asin would return NaN.
    camera.pitch = std::asin(std::clamp(m[6], -1.0f, 1.0f)) * degrees;
    float turn = camera.yaw - last_yaw;
    // Bounded: a NaN or infinite yaw would never come into range.
    for (int i = 0; i < 64 && turn > 180.0f; ++i) turn -= 360.0f;
    for (int i = 0; i < 64 && turn < -180.0f; ++i) turn += 360.0f;
    camera.yaw_change = turn;
    // The eye is the translation (elements 12 to 14) taken back through the transposed rotation,
    // which holds while the upper 3x3 part is a pure rotation. With no rotation and a translation
    // of (0, 0, -5) the eye is (0, 0, 5).
    camera.eye[0] = -(m[0] * m[12] + m[1] * m[13] + m[2] * m[14]);
    camera.eye[1] = -(m[4] * m[12] + m[5] * m[13] + m[6] * m[14]);
    camera.eye[2] = -(m[8] * m[12] + m[9] * m[13] + m[10] * m[14]);
    std::copy(m, m + 16, camera.matrix);
    return camera;
}

std::optional<uint32_t> parse_show_target(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 0);
    // strtoull wraps negative numbers instead of refusing them: "-18446744073709551615" would come
    // back as 1. Text with no digits stops at its first character and fails the end check.
    if (errno != 0 || *end != '\0' || text[0] == '-' || value == 0 || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<uint32_t>(value);
}

bool stamp_overlay(std::span<uint8_t> rgba, uint32_t width, uint32_t height, std::span<const uint32_t> overlay) {
    const uint32_t s = perf::overlay_scale(height);
    // At s = 2 the capture must be at least 400 x 152, and the picture starts at (8, 8). The
    // caller provides rgba with width x height x 4 bytes.
    if (s == 0 || 200 * s > width || 76 * s > height) return false;
    if (overlay.size() < size_t{perf::kOverlayWidth} * perf::kOverlayHeight) return false;
    for (uint32_t y = 0; y < perf::kOverlayHeight * s; ++y) {
        for (uint32_t x = 0; x < perf::kOverlayWidth * s; ++x) {
            const uint32_t word = overlay[size_t{y / s} * perf::kOverlayWidth + x / s];
            uint8_t* out = rgba.data() + (size_t{4 * s + y} * width + 4 * s + x) * 4;
            std::memcpy(out, &word, 4);
        }
    }
    return true;
}

}  // namespace halvard::gpu
