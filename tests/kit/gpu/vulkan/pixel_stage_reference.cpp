/*
 * Recomputes each step of the pixel stage in plain arithmetic, so that a test can compare a result
 * with a value worked out independently. Colours start as packed words with red in the low byte:
 * texel() decodes one from raw texture bytes, going through the palette for indexed formats, and
 * sample() filters an array of such words into float colours. The float stages then take and
 * return Rgba, and bytes_of() or stored() turns the result back into bytes. No function keeps
 * state, so the caller chooses which stages run and in what order.
 */
#include "pixel_stage_reference.h"

#include <algorithm>
#include <cmath>

namespace pixel_reference {

namespace {

// Masks to the low byte, so callers can pass a shifted word without isolating the channel first.
float unit(uint32_t byte) { return float(byte & 0xFF) / 255.0f; }
float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }
// Built byte by byte, so the address needs no alignment and the low byte comes first on any host.
uint32_t read16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t read32(const uint8_t* p) { return read16(p) | read16(p + 2) << 16; }
// Nothing is masked here: an argument above 255 would spill into the next channel.
uint32_t pack(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }
// The division truncates, so 16 gives 4080 / 31 = 131, whereas the bit repetition in stored()
// gives 132 for the same five bits.
uint32_t five(uint32_t v) { return (v & 31) * 255 / 31; }
uint32_t six(uint32_t v) { return (v & 63) * 255 / 63; }

// Red sits in the lowest bits in all three layouts. Multiplying a nibble by 17 repeats it, so 15
// becomes 255.
uint32_t colour16(uint32_t v, uint32_t format) {
    switch (format) {
    case 0: return pack(five(v), six(v >> 5), five(v >> 11), 255);
    case 1: return pack(five(v), five(v >> 5), five(v >> 10), (v & 0x8000) != 0 ? 255 : 0);
    default: return pack((v & 15) * 17, (v >> 4 & 15) * 17, (v >> 8 & 15) * 17, (v >> 12 & 15) * 17);
    }
}

// The block holds one byte of 2-bit indices per row, then the two end colours at bytes 4 and 6;
// formats 9 and 10 add eight bytes of alpha from byte 8. c and r must be 0 to 3.
uint32_t dxt_texel(const uint8_t* block, uint32_t format, uint32_t c, uint32_t r) {
    const uint32_t c0 = read16(block + 4), c1 = read16(block + 6);
    // Red is in the top bits here, the reverse of colour16(), so the channels are picked in the
    // opposite order.
    const auto rgb = [](uint32_t v) { return std::array<uint32_t, 3>{five(v >> 11), six(v >> 5), five(v)}; };
    const auto p0 = rgb(c0), p1 = rgb(c1);
    std::array<uint32_t, 3> p[4] = {p0, p1, {}, {}};
    // The order of the end colours selects the mode, but for format 8 alone; the other formats
    // interpolate four colours whatever the order.
    const bool three = format == 8 && c0 <= c1;
    for (int k = 0; k < 3; ++k) {
        if (three) {
            p[2][k] = (p0[k] + p1[k]) / 2;
            p[3][k] = 0;
        } else {
            p[2][k] = (2 * p0[k] + p1[k]) / 3;
            p[3][k] = (p0[k] + 2 * p1[k]) / 3;
        }
    }
    const uint32_t index = block[r] >> (2 * c) & 3;
    uint32_t alpha = 255;
    if (format == 8) {
        alpha = three && index == 3 ? 0 : 255;
    } else if (format == 9) {
        // Two bytes per row, with the even column in the low nibble: column 3 of row 1 is the high
        // nibble of byte 11.
        alpha = (block[8 + 2 * r + c / 2] >> (4 * (c & 1)) & 15) * 17;
    } else {
        uint64_t bits = 0;
        // The sixteen 3-bit codes fill 48 bits and can straddle bytes, so they are joined in a
        // 64-bit value first.
        for (int k = 0; k < 6; ++k) bits |= uint64_t(block[8 + k]) << (8 * k);
        const uint32_t i = uint32_t(bits >> (3 * (4 * r + c)) & 7);
        const uint32_t a0 = block[14], a1 = block[15];
        // Codes 0 and 1 are the end values. With a0 = 210 and a1 = 0, code 2 gives (6 * 210 + 0) /
        // 7 = 180; when a0 is not the larger, codes 2 to 5 interpolate in fifths and 6 and 7 mean
        // 0 and 255.
        if (i == 0) alpha = a0;
        else if (i == 1) alpha = a1;
        else if (a0 > a1) alpha = ((8 - i) * a0 + (i - 1) * a1) / 7;
        else if (i <= 5) alpha = ((6 - i) * a0 + (i - 1) * a1) / 5;
        else alpha = i == 6 ? 0 : 255;
    }
    return pack(p[index][0], p[index][1], p[index][2], alpha);
}

}  // namespace

Rgba rgba_of(uint32_t v) { return {unit(v), unit(v >> 8), unit(v >> 16), unit(v >> 24)}; }
Rgba rgb_of(uint32_t v) { return {unit(v), unit(v >> 8), unit(v >> 16), 1.0f}; }

Bytes bytes_of(Rgba c) {
    // Clamping comes first, so the rounded value always fits a byte; 0.5 becomes 127.5 and rounds
    // up to 128.
    const auto b = [](float v) { return uint8_t(std::lround(clamp01(v) * 255.0f)); };
    return {b(c.r), b(c.g), b(c.b), b(c.a)};
}

uint32_t texel(const uint8_t* bytes, uint32_t format, uint32_t buffer_width, uint32_t x, uint32_t y,
               const Palette& palette) {
    if (format >= 8) {
        const uint32_t block_size = format == 8 ? 8 : 16;
        // A partial block still occupies a whole one: a width of 10 takes three blocks per row.
        const uint32_t blocks_per_row = (buffer_width + 3) / 4;
        return dxt_texel(bytes + ((y / 4) * blocks_per_row + x / 4) * block_size, format, x & 3, y & 3);
    }
    const uint32_t bits[] = {16, 16, 16, 32, 4, 8, 16, 32};
    const uint32_t row = bits[format] * buffer_width / 8;
    // Multiplying before dividing lets 4-bit texels share a byte: x = 5 lands in byte 2, and the
    // low bit of x picks the nibble below.
    const uint8_t* at = bytes + y * row + x * bits[format] / 8;
    uint32_t index = 0;
    switch (format) {
    case 0:
    case 1:
    case 2: return colour16(read16(at), format);
    case 3: return read32(at);
    case 4: index = (x & 1) != 0 ? *at >> 4 : *at & 15; break;
    case 5: index = *at; break;
    case 6: index = read16(at); break;
    default: index = read32(at); break;
    }
    // The offset counts in steps of 16 entries and is ORed in, not added. Index 0x35 with shift 4,
    // mask 0xF and offset 2 gives 3 | 32 = entry 35.
    const uint32_t entry = ((index >> (palette.shift & 31)) & palette.mask) | (palette.offset << 4);
    if (palette.format == 3) return read32(palette.bytes + 4 * entry);
    return colour16(read16(palette.bytes + 2 * entry), palette.format);
}

std::vector<uint8_t> swizzle(const std::vector<uint8_t>& linear, uint32_t row_bytes, uint32_t height) {
    std::vector<uint8_t> out(linear.size());
    const uint32_t blocks = row_bytes / 16;
    // Each 16-byte by 8-row block becomes 128 consecutive bytes. With 32-byte rows, row 2 of block
    // 1 moves from offset 80 to 160. Rows must be a multiple of 16 bytes and heights a multiple of
    // 8, since partial blocks are not copied.
    for (uint32_t band = 0; band < height / 8; ++band)
        for (uint32_t k = 0; k < blocks; ++k)
            for (uint32_t r = 0; r < 8; ++r)
                std::copy_n(linear.begin() + (8 * band + r) * row_bytes + 16 * k, 16,
                            out.begin() + (band * blocks + k) * 128 + 16 * r);
    return out;
}

Rgba sample(const std::vector<uint32_t>& texels, uint32_t width, uint32_t height, float u, float v, bool linear,
            bool clamp_u, bool clamp_v) {
    const auto at = [&](int x, int y) {
        // The remainder of a negative number is negative in C++, so n is added and the remainder
        // taken again: -1 of 4 becomes 3.
        const auto wrap = [](int i, int n, bool clamp) { return clamp ? std::clamp(i, 0, n - 1) : ((i % n) + n) % n; };
        return rgba_of(texels[size_t(wrap(y, int(height), clamp_v)) * width + size_t(wrap(x, int(width), clamp_u))]);
    };
    const float x = u * float(width), y = v * float(height);
    if (!linear) return at(int(std::floor(x)), int(std::floor(y)));
    // Texel centres lie at half coordinates. On a width of 4, u = 0.5 gives fx = 1.5, an equal mix
    // of texels 1 and 2; u = 0 reaches texel -1 and so depends on the wrap mode.
    const float fx = x - 0.5f, fy = y - 0.5f;
    const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
    const float wx = fx - float(x0), wy = fy - float(y0);
    const Rgba a = at(x0, y0), b = at(x0 + 1, y0), c = at(x0, y0 + 1), d = at(x0 + 1, y0 + 1);
    const auto mix = [&](float p, float q, float r, float s) {
        return (p * (1 - wx) + q * wx) * (1 - wy) + (r * (1 - wx) + s * wx) * wy;
    };
    return {mix(a.r, b.r, c.r, d.r), mix(a.g, b.g, c.g, d.g), mix(a.b, b.b, c.b, d.b), mix(a.a, b.a, c.a, d.a)};
}

Rgba texture_function(Rgba f, Rgba t, uint32_t function, bool texel_alpha, Rgba e) {
    Rgba out = f;
    switch (function) {
    case 0:
        out = {f.r * t.r, f.g * t.g, f.b * t.b, texel_alpha ? f.a * t.a : f.a};
        break;
    case 1:
        if (texel_alpha) out = {f.r + (t.r - f.r) * t.a, f.g + (t.g - f.g) * t.a, f.b + (t.b - f.b) * t.a, f.a};
        else out = {t.r, t.g, t.b, f.a};
        break;
    case 2:
        out = {f.r * (1 - t.r) + e.r * t.r, f.g * (1 - t.g) + e.g * t.g, f.b * (1 - t.b) + e.b * t.b,
               texel_alpha ? f.a * t.a : f.a};
        break;
    case 4:
        // Sums can pass 1 and need the clamp; the other functions give products, weighted means or
        // copies of values already in 0 to 1.
        out = {clamp01(f.r + t.r), clamp01(f.g + t.g), clamp01(f.b + t.b), texel_alpha ? f.a * t.a : f.a};
        break;
    default:
        out = {t.r, t.g, t.b, texel_alpha ? t.a : f.a};
        break;
    }
    return out;
}

Rgba color_doubling(Rgba c) { return {clamp01(2 * c.r), clamp01(2 * c.g), clamp01(2 * c.b), c.a}; }

Rgba fog(Rgba c, Rgba f, float view_depth, float end, float scale) {
    // A factor of 1 keeps the colour and 0 gives pure fog: depth -10, end 30 and scale 0.025 give
    // 0.5.
    const float k = clamp01((view_depth + end) * scale);
    return {f.r + (c.r - f.r) * k, f.g + (c.g - f.g) * k, f.b + (c.b - f.b) * k, c.a};
}

uint32_t color_test_value(Rgba c, uint32_t mask) {
    const Bytes b = bytes_of(c);
    return (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16) & mask;
}

int dither_offset(const uint32_t rows[4], uint32_t x, uint32_t y) {
    // Flipping bit 3 and subtracting 8 sign-extends the nibble: 15 becomes -1, 8 becomes -8 and 7
    // stays 7.
    return int(((rows[y & 3] >> (4 * (x & 3))) & 15) ^ 8) - 8;
}

bool test(uint32_t function, uint32_t value, uint32_t reference) {
    switch (function) {
    case 0: return false;
    case 1: return true;
    case 2: return value == reference;
    case 3: return value != reference;
    case 4: return value < reference;
    case 5: return value <= reference;
    case 6: return value > reference;
    default: return value >= reference;
    }
}

uint32_t stencil_operation(uint32_t operation, uint32_t value, uint32_t reference, uint32_t format) {
    const uint32_t bits = format == 3 ? 8 : format == 2 ? 4 : 1;
    const uint32_t top = (1u << bits) - 1;
    // Works on the kept top bits, so an increment is one step of the format: 0x70 in 4444 is 7,
    // becomes 8 and returns as 136.
    const uint32_t v = (value & 0xFF) >> (8 - bits), r = (reference & 0xFF) >> (8 - bits);
    uint32_t out = v;
    switch (operation) {
    case 1: out = 0; break;
    case 2: out = r; break;
    case 3: out = ~v & top; break;
    case 4: out = std::min(v + 1, top); break;
    case 5: out = v == 0 ? 0 : v - 1; break;
    default: break;
    }
    // top is 1, 15 or 255, each a divisor of 255, so the widening is exact.
    return out * 255 / top;
}

Rgba blend(Rgba s, Rgba d, uint32_t source_factor, uint32_t destination_factor, uint32_t equation, uint32_t fixed_a,
           uint32_t fixed_b) {
    const auto factor = [&](uint32_t code, bool source) -> std::array<float, 3> {
        // Codes 0 and 1 mean the colour of the opposite side, so the same code reads differently
        // for source and destination.
        const Rgba other = source ? d : s;
        const auto all = [](float v) { return std::array<float, 3>{v, v, v}; };
        switch (code) {
        case 0: return {other.r, other.g, other.b};
        case 1: return {1 - other.r, 1 - other.g, 1 - other.b};
        case 2: return all(s.a);
        case 3: return all(1 - s.a);
        case 4: return all(d.a);
        case 5: return all(1 - d.a);
        // Doubled factors are left unclamped: they can reach 2, and their complements can go down
        // to -1. The final result alone is clamped.
        case 6: return all(2 * s.a);
        case 7: return all(1 - 2 * s.a);
        case 8: return all(2 * d.a);
        case 9: return all(1 - 2 * d.a);
        default: {
            const Rgba fixed = rgb_of(source ? fixed_a : fixed_b);
            return {fixed.r, fixed.g, fixed.b};
        }
        }
    };
    const float sc[3] = {s.r, s.g, s.b}, dc[3] = {d.r, d.g, d.b};
    const auto fs = factor(source_factor, true), fd = factor(destination_factor, false);
    float out[3];
    for (int k = 0; k < 3; ++k) {
        const float a = sc[k] * fs[k], b = dc[k] * fd[k];
        // Equations 3 to 5 compare the unscaled colours and ignore both factors.
        switch (equation) {
        case 1: out[k] = a - b; break;
        case 2: out[k] = b - a; break;
        case 3: out[k] = std::min(sc[k], dc[k]); break;
        case 4: out[k] = std::max(sc[k], dc[k]); break;
        case 5: out[k] = std::fabs(sc[k] - dc[k]); break;
        default: out[k] = a + b; break;
        }
    }
    return {clamp01(out[0]), clamp01(out[1]), clamp01(out[2]), s.a};
}

Bytes stored(Rgba c, uint32_t format) {
    Bytes b = bytes_of(c);
    const auto keep = [](uint8_t v, int bits) {
        const uint32_t kept = uint32_t(v) >> (8 - bits);
        // The top kept bits refill the dropped low ones: 200 in five bits is 25, stored as 200 | 6
        // = 206.
        return uint8_t(bits == 4 ? kept * 17 : (kept << (8 - bits)) | (kept >> (2 * bits - 8)));
    };
    if (format == 0) b = {keep(b[0], 5), keep(b[1], 6), keep(b[2], 5), b[3]};
    if (format == 1) b = {keep(b[0], 5), keep(b[1], 5), keep(b[2], 5), b[3]};
    if (format == 2) b = {keep(b[0], 4), keep(b[1], 4), keep(b[2], 4), b[3]};
    return b;
}

uint32_t stencil_in_format(uint32_t value, uint32_t format) {
    if (format == 2) return (value >> 4) * 17;
    if (format == 1) return (value & 0x80) != 0 ? 255 : 0;
    return value;
}

}  // namespace pixel_reference
