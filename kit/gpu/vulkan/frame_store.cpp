/*
 * Turns 480 x 272 pictures and depth copies into guest pixel layouts. The two entry points taking
 * guest memory check the stride, ask for one host range covering the whole buffer, and then hand
 * plain pointers to the row writers. Colour rows go through a scalar packer or a four-pixel packer
 * that must agree bit for bit, while format 3 is copied as it is. Depth is resampled to 480 x 272
 * and reduced to 16 bits one texel at a time. No state is kept between calls.
 */
#include "kit/gpu/vulkan/frame_store.h"

#include <algorithm>
#include <cstring>

#include "runtime/guest_memory.h"

namespace halvard::gpu {

uint16_t pack_pixel(uint32_t c, uint32_t format) {
    const uint32_t r = c & 0xFF;
    const uint32_t g = (c >> 8) & 0xFF;
    const uint32_t b = (c >> 16) & 0xFF;
    const uint32_t a = c >> 24;
    switch (format) {
    // Red lands in the low bits and blue in the high ones. For c = 0xFF804020, r = 0x20 gives 4, g
    // = 0x40 gives 16 << 5 and b = 0x80 gives 16 << 11, so the result is 0x8204.
    case 0: return static_cast<uint16_t>((r >> 3) | (g >> 2) << 5 | (b >> 3) << 11);
    case 1: return static_cast<uint16_t>((r >> 3) | (g >> 3) << 5 | (b >> 3) << 10 | (a >> 7) << 15);
    default: return static_cast<uint16_t>((r >> 4) | (g >> 4) << 4 | (b >> 4) << 8 | (a >> 4) << 12);
    }
}

namespace {

// Four pixels at a time, as two 64-bit words of packed fields.
template <uint32_t Format>
void pack_row_fast(uint16_t* out, const uint32_t* in) {
    // 480 is a multiple of 4, so no pixels are left over for a scalar tail.
    for (uint32_t x = 0; x < 480; x += 4) {
        uint64_t lo;
        uint64_t hi;
        std::memcpy(&lo, in + x, 8);
        std::memcpy(&hi, in + x + 2, 8);
        uint64_t packed_lo;
        uint64_t packed_hi;
        auto pack2 = [](uint64_t v) -> uint64_t {
            // Each 32-bit lane holds one pixel; every field is masked after its shift so
            // nothing crosses from one lane into the other.
            constexpr uint64_t m1 = 0x0000000100000001ull;
            constexpr uint64_t m4 = 0x0000000F0000000Full;
            constexpr uint64_t m5 = 0x0000001F0000001Full;
            constexpr uint64_t m6 = 0x0000003F0000003Full;
            uint64_t p;
            if constexpr (Format == 0) {
                // Each shift joins the move to bit 0 with the dropping of low bits: green starts
                // at bit 8 and loses 2 bits, hence 10, and blue starts at bit 16 and loses 3,
                // hence 19.
                p = ((v >> 3) & m5) | ((v >> 10) & m6) << 5 | ((v >> 19) & m5) << 11;
            } else if constexpr (Format == 1) {
                p = ((v >> 3) & m5) | ((v >> 11) & m5) << 5 | ((v >> 19) & m5) << 10 | ((v >> 31) & m1) << 15;
            } else {
                p = ((v >> 4) & m4) | ((v >> 12) & m4) << 4 | ((v >> 20) & m4) << 8 | ((v >> 28) & m4) << 12;
            }
            // Lane 0 in bits 0-15, lane 1 in bits 32-47: gather into 32 bits.
            return (p & 0xFFFF) | ((p >> 16) & 0xFFFF0000ull);
        };
        packed_lo = pack2(lo);
        packed_hi = pack2(hi);
        // Pixels x and x + 1 must come first in memory, so they take the low half of the
        // little-endian word.
        const uint64_t four = packed_lo | packed_hi << 32;
        std::memcpy(out + x, &four, 8);
    }
}

}  // namespace

void store_rows(uint8_t* out, uint32_t stride, uint32_t format, const uint32_t* pixels, bool fast) {
    const uint64_t row_bytes = uint64_t{stride} * frame_pixel_bytes(format);
    for (uint32_t i = 0; i < 272; ++i) {
        uint8_t* row = out + i * row_bytes;
        const uint32_t* in = pixels + i * 480;
        if (format == 3) {
            std::memcpy(row, in, 480 * 4);
            continue;
        }
        if (fast) {
            uint16_t line[480];
            if (format == 0) pack_row_fast<0>(line, in);
            else if (format == 1) pack_row_fast<1>(line, in);
            else pack_row_fast<2>(line, in);
            // Only 480 pixels are written, so the bytes between them and the stride keep what the
            // guest had there.
            std::memcpy(row, line, sizeof line);
        } else {
            for (uint32_t x = 0; x < 480; ++x) {
                const uint16_t v = pack_pixel(in[x], format);
                std::memcpy(row + x * 2, &v, 2);
            }
        }
    }
}

uint16_t depth_value(const uint8_t* texel, DepthCopy format) {
    switch (format) {
    case DepthCopy::d16: {
        uint16_t v;
        std::memcpy(&v, texel, 2);
        return v;
    }
    case DepthCopy::d32f: {
        float f;
        std::memcpy(&f, texel, 4);
        if (!(f > 0.0f)) f = 0.0f;  // NaN too
        if (f > 1.0f) f = 1.0f;
        // Adding 0.5 before the cast rounds to nearest: 0.5 becomes 32767.5 + 0.5 = 32768, and 1.0
        // stays at 65535.
        return static_cast<uint16_t>(f * 65535.0f + 0.5f);
    }
    default: {
        uint32_t v;
        std::memcpy(&v, texel, 4);
        // The mask drops the top byte, which is not depth. Adding half the divisor rounds to
        // nearest, so 0x800000 gives 32768; the product needs more than 32 bits.
        return static_cast<uint16_t>((uint64_t{v & 0xFFFFFF} * 65535 + 0x7FFFFF) / 0xFFFFFF);
    }
    }
}

void store_depth_rows(uint8_t* out, uint32_t stride, const uint8_t* copy, uint32_t width, uint32_t height,
                      DepthCopy format, uint32_t& lowest, uint32_t& highest) {
    // With a size of zero, sample_index would wrap to 0xFFFFFFFF and read far outside the copy.
    // The lowest and highest values stay as the caller set them.
    if (width == 0 || height == 0) return;
    const uint32_t texel = format == DepthCopy::d16 ? 2 : 4;
    for (uint32_t i = 0; i < 272; ++i) {
        // For a copy 544 rows high, row 0 samples row 1 and row 271 samples row 543.
        const uint32_t row = sample_index(i, 272, height);
        uint8_t* line = out + uint64_t{i} * stride * 2;
        for (uint32_t j = 0; j < 480; ++j) {
            const uint32_t column = sample_index(j, 480, width);
            const uint16_t v = depth_value(copy + (uint64_t{row} * width + column) * texel, format);
            std::memcpy(line + j * 2, &v, 2);
            lowest = std::min<uint32_t>(lowest, v);
            highest = std::max<uint32_t>(highest, v);
        }
    }
}

bool store_frame_into(corvane::GuestMemory& memory, uint32_t address, uint32_t stride, uint32_t format,
                      const uint32_t* pixels, bool fast) {
    if (stride < 480 || format > 3) return false;  // a row of 480 pixels would run into the next
    uint8_t* out = memory.raw_pointer(address, uint64_t{stride} * 272 * frame_pixel_bytes(format));
    if (out == nullptr) return false;
    store_rows(out, stride, format, pixels, fast);
    return true;
}

bool store_depth_into(corvane::GuestMemory& memory, uint32_t address, uint32_t stride, const uint8_t* copy,
                      uint32_t width, uint32_t height, DepthCopy format, uint32_t& lowest, uint32_t& highest) {
    if (stride < 480) return false;
    // 544 is 272 rows times 2 bytes per depth value.
    uint8_t* out = memory.raw_pointer(address, uint64_t{stride} * 544);
    if (out == nullptr) return false;
    store_depth_rows(out, stride, copy, width, height, format, lowest, highest);
    return true;
}

}  // namespace halvard::gpu
