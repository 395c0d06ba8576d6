#pragma once
// The GE's pixel stage on the CPU, one plain function per stage, written from the GE's rules
// (not from the draw programs): texture texels of every format, sampling, the texture
// functions with colour doubling, the tests, the stencil operations, blending and the stored
// form of each frame-buffer format. Colours are 0..1 floats; 8-bit values are rounded.

#include <array>
#include <cstdint>
#include <vector>

namespace pixel_reference {

struct Rgba {
    float r = 0, g = 0, b = 0, a = 0;
};
using Bytes = std::array<uint8_t, 4>;

// 0xAABBGGRR and 0x00BBGGRR (alpha 1) as colours.
Rgba rgba_of(uint32_t abgr);
Rgba rgb_of(uint32_t bgr);
// Rounded to 8 bits, clamped.
Bytes bytes_of(Rgba c);

// One texel of a format (0-10) at (x, y) of a texture's bytes, 0xAABBGGRR, with the palette
// (its entries' format, shift, mask, offset) for the indexed formats. Linear layout; the
// swizzled layout is `swizzle`d first.
struct Palette {
    const uint8_t* bytes = nullptr;
    uint32_t format = 3, shift = 0, mask = 0xFF, offset = 0;
};
uint32_t texel(const uint8_t* bytes, uint32_t format, uint32_t buffer_width, uint32_t x, uint32_t y,
               const Palette& palette = {});
// Linear bytes in the GE's swizzled order (16-byte by 8-row blocks) for a row of row_bytes.
std::vector<uint8_t> swizzle(const std::vector<uint8_t>& linear, uint32_t row_bytes, uint32_t height);

// Sampling a decoded width x height texture at (u, v) in 0..1 texture space: nearest or
// bilinear, each axis repeating or clamped.
Rgba sample(const std::vector<uint32_t>& texels, uint32_t width, uint32_t height, float u, float v, bool linear,
            bool clamp_u, bool clamp_v);

// The texture function (0 modulate, 1 decal, 2 blend, 3 replace, 4 add; 5-7 as replace) of
// the fragment colour with a texel; texel_alpha: an RGBA texture. Doubling comes after.
Rgba texture_function(Rgba fragment, Rgba texel, uint32_t function, bool texel_alpha, Rgba environment);
Rgba color_doubling(Rgba c);

// Fog: the colour mixed towards the fog colour as the factor (view depth + fog end) x fog
// scale falls from 1 to 0; alpha untouched.
Rgba fog(Rgba c, Rgba fog_color, float view_depth, float end, float scale);
// A colour-test or alpha-test value as the GE compares it: 8-bit channels, masked.
uint32_t color_test_value(Rgba c, uint32_t mask);

// A dither matrix offset (-8..7) at a PSP pixel; rows as the GE's four 16-bit row registers.
int dither_offset(const uint32_t rows[4], uint32_t x, uint32_t y);

// The GE's test functions (0 never, 1 always, 2 equal, 3 not equal, 4 less, 5 less or equal,
// 6 greater, 7 greater or equal) of a value against a reference.
bool test(uint32_t function, uint32_t value, uint32_t reference);
// A stencil operation (0 keep, 1 zero, 2 replace, 3 invert, 4 increment, 5 decrement) on the
// stencil bits a frame-buffer format keeps (8 of 8888, 4 of 4444, 1 of 5551), increment and
// decrement clamped; value and reference and the result as 8-bit alphas.
uint32_t stencil_operation(uint32_t operation, uint32_t value, uint32_t reference, uint32_t format);

// The GE blend of a source over a destination colour (factors 0-10, equations 0-5), clamped.
Rgba blend(Rgba source, Rgba destination, uint32_t source_factor, uint32_t destination_factor, uint32_t equation,
           uint32_t fixed_a, uint32_t fixed_b);

// What a frame-buffer format (0 5650, 1 5551, 2 4444, 3 8888) keeps of a colour's rgb, as
// the 8-bit value the renderer's target holds (the kept bits repeated), without dithering.
Bytes stored(Rgba c, uint32_t format);
// A stencil value as the alpha a format keeps of it: 4444 its top nibble, 5551 its top bit.
uint32_t stencil_in_format(uint32_t value, uint32_t format);

}  // namespace pixel_reference
