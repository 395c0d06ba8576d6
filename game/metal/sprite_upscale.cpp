/*
 * Enlarges a sprite in two passes, across and then down, with a table of taps built once for each
 * axis. Before filtering, the alpha channel is scanned for its highest value and for how much of
 * it is all-or-nothing. Colours are premultiplied, stay in doubles through both passes and are
 * divided by alpha again at the end, so rounding happens only when the bytes are written.
 */
#include "game/metal/sprite_upscale.h"

#include <algorithm>
#include <cmath>

namespace skelda::gpu {

std::vector<CubicTap> cubic_taps(uint32_t n) {
    std::vector<CubicTap> taps(static_cast<size_t>(n) * 4);
    const int64_t last = static_cast<int64_t>(n) - 1;
    for (size_t i = 0; i < taps.size(); ++i) {
        // Lines up pixel centres: output 0 lies at -0.375, so c is -1 and t is 0.625. Its indices
        // -2, -1, 0 and 1 are clamped to 0, 0, 0 and 1 when n is at least 2.
        const double x = (static_cast<double>(i) + 0.5) * 0.25 - 0.5;
        const double c = std::floor(x);
        const double t = x - c;
        const double t2 = t * t, t3 = t2 * t;
        CubicTap& tap = taps[i];
        // The four weights sum to 1 for any t, so flat areas keep their value; the outer two are
        // zero or negative and can overshoot.
        tap.weight[0] = t2 - 0.5 * t3 - 0.5 * t;
        tap.weight[1] = 1.5 * t3 - 2.5 * t2 + 1.0;
        tap.weight[2] = 0.5 * t + 2.0 * t2 - 1.5 * t3;
        tap.weight[3] = 0.5 * t3 - 0.5 * t2;
        for (int k = 0; k < 4; ++k)
            tap.index[k] = static_cast<uint32_t>(std::clamp(static_cast<int64_t>(c) - 1 + k, int64_t{0}, last));
    }
    return taps;
}

void upscale_sprite(const uint8_t* pixels, uint32_t width, uint32_t height, std::vector<uint8_t>& out) {
    const size_t out_width = static_cast<size_t>(width) * 4, out_height = static_cast<size_t>(height) * 4;
    // Resizing may move the storage, so pixels must not point into out. An empty sprite leaves it
    // empty.
    out.assign(out_width * out_height * 4, 0);
    if (width == 0 || height == 0) return;
    const size_t n = static_cast<size_t>(width) * height;
    uint32_t max_alpha = 0;
    for (size_t p = 0; p < n; ++p) max_alpha = std::max<uint32_t>(max_alpha, pixels[p * 4 + 3]);
    // The sprite's highest alpha counts as fully opaque: with a maximum of 128, an alpha of 64
    // becomes 0.5, and the last step scales back to 128.
    const uint32_t norm = max_alpha != 0 ? max_alpha : 255;
    size_t crisp = 0;
    for (size_t p = 0; p < n; ++p) {
        const uint32_t a = pixels[p * 4 + 3];
        // One step below the maximum still counts as opaque: with a maximum of 128, the values 0,
        // 127 and 128 are crisp.
        if (a == 0 || a + 1 >= norm) ++crisp;
    }
    const bool sharpen = static_cast<double>(crisp) >= 0.6 * static_cast<double>(n) || max_alpha == 0;

    std::vector<double> source(n * 4);
    for (size_t p = 0; p < n; ++p) {
        // A sprite with no alpha at all is filtered as if opaque so its colours survive; its alpha
        // is still written as 0.
        const double alpha = max_alpha > 0 ? pixels[p * 4 + 3] / static_cast<double>(norm) : 1.0;
        for (int ch = 0; ch < 3; ++ch) source[p * 4 + ch] = pixels[p * 4 + ch] * alpha;
        source[p * 4 + 3] = alpha;
    }
    const std::vector<CubicTap> across = cubic_taps(width), down = cubic_taps(height);
    std::vector<double> rows(static_cast<size_t>(height) * out_width * 4);
    for (size_t y = 0; y < height; ++y) {
        const double* row = source.data() + y * width * 4;
        double* dest = rows.data() + y * out_width * 4;
        for (size_t j = 0; j < out_width; ++j) {
            const CubicTap& tap = across[j];
            for (int ch = 0; ch < 4; ++ch) {
                double sum = 0.0;
                for (int k = 0; k < 4; ++k) sum += tap.weight[k] * row[tap.index[k] * 4 + ch];
                dest[j * 4 + ch] = sum;
            }
        }
    }
    for (size_t r = 0; r < out_height; ++r) {
        const CubicTap& tap = down[r];
        uint8_t* dest = out.data() + r * out_width * 4;
        for (size_t j = 0; j < out_width; ++j) {
            double value[4];
            for (int ch = 0; ch < 4; ++ch) {
                double sum = 0.0;
                for (int k = 0; k < 4; ++k) sum += tap.weight[k] * rows[(tap.index[k] * out_width + j) * 4 + ch];
                value[ch] = sum;
            }
            // Negative weights can push the sum outside 0 to 1.
            double alpha = std::clamp(value[3], 0.0, 1.0);
            double colour[3] = {0, 0, 0};
            // Nearly transparent pixels stay black instead of being divided by almost nothing.
            // This uses the alpha from before sharpening, the one the colours were multiplied
            // with.
            if (alpha > 0.001)
                for (int ch = 0; ch < 3; ++ch) colour[ch] = std::clamp(value[ch] / alpha, 0.0, 255.0);
            if (sharpen) {
                // (α − 0.28) / 0.44 written with whole numbers, so α 0.5 lands on 0.5 exactly.
                const double u = std::clamp((alpha * 25.0 - 7.0) / 11.0, 0.0, 1.0);
                // A smooth step: alpha up to 0.28 becomes 0, from 0.72 it becomes 1, and 0.39
                // gives u 0.25 and about 0.156.
                alpha = u * u * (3.0 - 2.0 * u);
            }
            for (int ch = 0; ch < 3; ++ch) dest[j * 4 + ch] = static_cast<uint8_t>(colour[ch] + 0.5);
            dest[j * 4 + 3] = max_alpha > 0 ? static_cast<uint8_t>(alpha * norm + 0.5) : 0;
        }
    }
}

}  // namespace skelda::gpu
