// CPU pictures (the game's movies) copied into the render target of their address: at the
// internal scale each guest pixel becomes a scale x scale block; a target of another
// shape receives the picture fitted and centred between opaque black bars.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "game/metal/metal_backend.h"

namespace skelda::gpu::metal_backend {

void MetalGeBackend::upload_frame(uint32_t address, const uint8_t* source, uint32_t width, uint32_t height,
                                  uint32_t stride) {
    // Declared before the checks, so the whole call is charged to the memory timer.
    TraceTime timed(*this, timer_memory);
    // The stride counts pixels, not bytes, and may not be shorter than a row.
    if (stride < width || width == 0 || height == 0 || source == nullptr || !running) return;
    upload(address, source, width, height, stride);
}

void MetalGeBackend::upload(uint32_t address, const uint8_t* source, uint32_t width, uint32_t height,
                            uint32_t stride) {
    // Drops the top three address bits, so 0x44000000 and 0x04000000 find the same target.
    const uint32_t a = address & 0x1FFFFFFF;
    Target* target = latest_target_at(a);
    if (target == nullptr) target = &target_for({a, stride, 3});
    if (width < 480 || height < 272)
        not_emulated("CPU picture not 480x272 (copied to the top left, unscaled), width", width);
    if (target->broken()) return;
    // The copy may cover only part of the texture, so a target without valid colour goes through
    // begin_pass() first.
    if (!target->color_valid) begin_pass(*target);
    const uint32_t w = std::min(width, 480u), h = std::min(height, 272u);
    // Any width other than 480 times the scale takes the fitted path; the block copy below relies
    // on this match.
    if (target->width != target->scale * 480) {
        upload_fitted(*target, source, w, h, stride);
        return;
    }
    const uint32_t s = target->scale;
    // Rows are packed without padding: at scale 2 a 480 pixel row takes 3840 bytes, and 272 guest
    // rows become 544.
    const uint64_t row_bytes = static_cast<uint64_t>(w) * s * 4;
    const Allocation area = allocate(row_bytes * h * s);
    uint8_t* out = area.buffer->contents() + area.offset;
    for (uint32_t r = 0; r < h; ++r) {
        const uint8_t* from = source + static_cast<uint64_t>(r) * stride * 4;
        uint8_t* first = out + static_cast<uint64_t>(r) * s * row_bytes;
        if (s == 1) {
            std::memcpy(first, from, static_cast<size_t>(row_bytes));
        } else {
            // One row of repeated pixels; the other s - 1 rows are copies of it.
            uint32_t row[480 * 6];
            // The row buffer has room for 480 pixels at a scale of up to 6; a larger scale would
            // need a larger buffer.
            uint32_t* out_pixel = row;
            for (uint32_t x = 0; x < w; ++x) {
                uint32_t pixel;
                // Copied bytewise because the source pointer need not be aligned for a 32-bit
                // read.
                std::memcpy(&pixel, from + x * 4, 4);
                for (uint32_t k = 0; k < s; ++k) *out_pixel++ = pixel;
            }
            std::memcpy(first, row, static_cast<size_t>(row_bytes));
        }
        for (uint32_t k = 1; k < s; ++k) std::memcpy(first + k * row_bytes, first, static_cast<size_t>(row_bytes));
    }
    // Metal allows one open encoder per command buffer, so the current one ends before the blit
    // starts.
    end_encoder();
    auto& blit = commands->blit_encoder();
    blit.copy_buffer_to_texture(area.buffer, area.offset, row_bytes, target->color, 0, 0, w * s, h * s);
    blit.end();
    uploaded(*target);
}

void MetalGeBackend::upload_fitted(Target& target, const uint8_t* source, uint32_t w, uint32_t h, uint32_t stride) {
    const uint32_t W = target.width, H = target.scale * 272;
    // Of c and d at least one fills its side, keeping 480:272. At scale 2, a 1280 wide target
    // gives c 960 and d 544, with 160 pixel bars left and right; a 720 wide one gives c 720 and d
    // 408, with 68 rows above and below.
    const uint32_t c = std::min<uint32_t>(W, static_cast<uint32_t>(std::round(H * 480.0 / 272.0)));
    const uint32_t d = std::min<uint32_t>(H, static_cast<uint32_t>(std::round(W * 272.0 / 480.0)));
    // A column left at -1 is painted black.
    std::vector<int64_t> columns(W, -1);
    for (uint32_t i = 0; i < c; ++i) {
        // Samples at pixel centres in whole numbers: with c 960, outputs 0, 1 and 2 read columns
        // 0, 0 and 1. Columns past a narrower picture keep -1.
        const uint64_t column = (960ull * i + 480) / (2ull * c);
        if (column < w) columns[((W - c) >> 1) + i] = static_cast<int64_t>(column);
    }
    const uint32_t top = (H - d) >> 1;
    const uint64_t row_bytes = static_cast<uint64_t>(W) * 4;
    const Allocation area = allocate(row_bytes * H);
    uint8_t* out = area.buffer->contents() + area.offset;
    const uint8_t black[4] = {0, 0, 0, 255};
    for (uint32_t y = 0; y < H; ++y) {
        uint8_t* row = out + y * row_bytes;
        // The largest value fails the test against h, so rows in the bars come out black.
        uint64_t source_row = ~0ull;
        if (y >= top && y < top + d) source_row = ((static_cast<uint64_t>(y - top) * 2 + 1) * 272) / (2ull * d);
        for (uint32_t x = 0; x < W; ++x) {
            // Both checks keep the read inside the clipped picture, including when it is smaller
            // than 480x272.
            if (source_row < h && columns[x] >= 0)
                std::memcpy(row + x * 4, source + (source_row * stride + static_cast<uint64_t>(columns[x])) * 4, 4);
            else
                std::memcpy(row + x * 4, black, 4);
        }
    }
    end_encoder();
    auto& blit = commands->blit_encoder();
    blit.copy_buffer_to_texture(area.buffer, area.offset, row_bytes, target.color, 0, 0, W, H);
    blit.end();
    uploaded(target);
}

// Shared ending of both upload paths, run once the blit is recorded. The raised counter gives this
// target a newer stamp than any handed out before from it.
void MetalGeBackend::uploaded(Target& target) {
    target.color_valid = true;
    drawn_this_frame = true;
    target.stamp = ++draw_counter;
    target.guest_words.clear();
    last_target = &target;
    stats.uploads += 1;
}

}  // namespace skelda::gpu::metal_backend
