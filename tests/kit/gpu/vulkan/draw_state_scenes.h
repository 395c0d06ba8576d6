#pragma once
// GE draws through the renderer's whole draw path (submit, passes, present) for the draw-state
// tests, and reading a render target back as RGBA bytes.

#include <cstdint>
#include <vector>

#include "kit/gpu/draw_call.h"
#include "kit/gpu/vulkan/vulkan_renderer.h"

namespace vulkan_test {

// A transformed strip over (x0, y0)-(x1, y1) in normalised device coordinates (y up), one colour,
// normal (0, 0, 1), into a 32-bit frame buffer at address.
halvard::gpu::DrawCall screen_quad(uint32_t address, float x0, float y0, float x1, float y1, uint32_t colour);

// The colour image of the target at address after the frame that drew it, RGBA rows; empty
// when there is no such target.
std::vector<uint8_t> read_target(halvard::gpu::VulkanRenderer& renderer, uint32_t address, uint32_t& width,
                                 uint32_t& height);

// The child's side of the stencil copy: draws the scene, prints the alpha at its sample points.
int run_stencil_copy_child(halvard::gpu::VulkanRenderer& renderer);

}  // namespace vulkan_test

namespace vulkan_test {
// The child's side of the decoding comparison: a table of raw vertex formats drawn on both
// paths, the pixels compared and the decoding check's totals printed.
int run_gpu_decode_child(halvard::gpu::VulkanRenderer& renderer);
// A through-mode sprite, a clear and a transformed draw, presented: the trace lines of the switches set.
int run_draw_traces_child(halvard::gpu::VulkanRenderer& renderer);
// Indexed draws beside their plain lists through the GE front end: the pixels compared.
int run_indexed_decode_child(halvard::gpu::VulkanRenderer& renderer);
// Prints whether the renderer decodes on the GPU.
int run_gpu_decode_switch_child(halvard::gpu::VulkanRenderer& renderer);
}  // namespace vulkan_test
