#pragma once
// Hand-placed draws for the renderer tests: GpuVertex records, push constants and uniform
// blocks written straight into the vertex buffer, and reading a BMP capture back.

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kit/gpu/vulkan/renderer_state.h"

namespace vulkan_test {

struct Vertex {  // the 40-byte GpuVertex layout
    float x, y, z, w;
    float u, v;
    uint8_t rgba[4];
    float nx, ny, nz;
};
static_assert(sizeof(Vertex) == 40);

struct Push {
    float transform[16];
    float viewport[3];
    uint32_t enables;
    uint32_t texture_params[4];
    float uv_transform[4];
    float view_z[4];
};
static_assert(sizeof(Push) == 128);

// Two triangles over (x0, y0)-(x1, y1) in through-mode coordinates.
std::array<Vertex, 6> quad(float x0, float y0, float x1, float y1, std::array<uint8_t, 4> rgba, float z = 0);

// Through-mode push constants over a 480 x 272 space, untextured.
Push through_push();

struct Bmp {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;  // top row first, R, G, B
    std::array<uint8_t, 3> at(uint32_t x, uint32_t y) const {
        const size_t i = (size_t{y} * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};
// A 24-bit bottom-up BMP as written by write_bmp; empty on anything else.
Bmp read_bmp(const std::string& path);

}  // namespace vulkan_test
