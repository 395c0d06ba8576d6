#pragma once
// What the GE backends hand to the window shell at a flip. The backend
// interface and its registry join this header with the backends.

#include <cstdint>

namespace halvard::gpu {

// The picture a backend returns for the frame buffer the game flips to.
struct PresentImage {
    enum Kind : uint8_t { nothing = 0, cpu_pixels = 1, vulkan_target = 2, metal_texture = 3 };
    uint8_t kind = nothing;
    uint32_t width = 0;
    uint32_t height = 0;
    const uint8_t* pixels = nullptr;  // cpu_pixels: width x height RGBA bytes, owned by the backend
    uint64_t texture = 0;             // metal_texture: the texture object
};

}  // namespace halvard::gpu
