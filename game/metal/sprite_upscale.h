#pragma once
// Sprites enlarged four times for high internal scales, and RGBA pictures written as PNG
// files (the sprite dump). Both depend only on their arguments.

#include <cstdint>
#include <string>
#include <vector>

namespace skelda::gpu {

// One output position of a 4x resampling: four source indices and their Catmull-Rom weights.
struct CubicTap {
    uint32_t index[4];
    double weight[4];
};

// The 4n taps of a source length n; the edge pixel repeats at the borders.
std::vector<CubicTap> cubic_taps(uint32_t n);

// `pixels` is width x height RGBA bytes; `out` becomes the 4x picture, every byte written.
// Premultiplied cubic resampling; sprites whose alpha is mostly all-or-nothing keep crisp edges.
void upscale_sprite(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

// True when the whole PNG file was written (an existing regular file is replaced, or with
// only_new kept; a device, FIFO, link or folder at the name is left alone; no folders are made).
bool write_png(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height,
               bool only_new = false);

}  // namespace skelda::gpu
