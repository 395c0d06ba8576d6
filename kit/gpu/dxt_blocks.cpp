/*
 * Decodes rows of 4x4 DXT1, DXT3 and DXT5 blocks into 32-bit texels with alpha in the top byte.
 * decode_row first offers the whole row to an AVX2 decoder, and when that declines it decodes
 * block by block in scalar code. Both paths build a small table of colours (and for DXT5 one of
 * alphas) from the block's endpoints, then look each texel up by its index bits. They use the same
 * rounding, so a change to the arithmetic of one must be made in the other too.
 */
#include "kit/gpu/dxt_blocks.h"

#include "kit/gpu/simd_target.h"
#include "kit/gpu/texture_rows.h"

namespace halvard::gpu::dxt_blocks {

namespace {

using texture_rows::expand5;
using texture_rows::expand6;
using texture_rows::load_le;
using texture_rows::rgba;

// Quotients by 3, 5 and 7 as a product and a shift, equal for every sum a block can form
// (so the wide decoder can take them in 16-bit lanes).
constexpr uint32_t div3(uint32_t x) { return (x * 21846) >> 16; }
// At the largest sum, 5 * 255 = 1275, the product is 16712700, and its top part is 255, the exact
// quotient.
constexpr uint32_t div5(uint32_t x) { return (x * 13108) >> 16; }
constexpr uint32_t div7(uint32_t x) { return (x * 9363) >> 16; }
// The bounds are the largest weighted sums of two 8-bit endpoints, so a wrong multiplier or a
// wider weight stops the build instead of shifting a colour by one.
static_assert([] {
    for (uint32_t x = 0; x <= 3 * 255; ++x)
        if (div3(x) != x / 3)
            return false;
    for (uint32_t x = 0; x <= 5 * 255; ++x)
        if (div5(x) != x / 5)
            return false;
    for (uint32_t x = 0; x <= 7 * 255; ++x)
        if (div7(x) != x / 7)
            return false;
    return true;
}());

// The four colours of a block with alpha 0; `three_colour` for DXT1 when c0 <= c1.
void block_colors(const uint8_t* block, bool dxt1, uint32_t colors[4], bool& three_colour) {
    // The colour indices fill bytes 0-3 of a block and the two endpoints bytes 4-7; in the 16-byte
    // formats the alpha data follows from byte 8.
    const uint32_t c0 = load_le<uint16_t>(block + 4);
    const uint32_t c1 = load_le<uint16_t>(block + 6);
    // Endpoints: red in bits 11-15, blue in bits 0-4.
    const uint32_t p0[3] = {expand5(c0 >> 11), expand6((c0 >> 5) & 0x3F), expand5(c0 & 0x1F)};
    const uint32_t p1[3] = {expand5(c1 >> 11), expand6((c1 >> 5) & 0x3F), expand5(c1 & 0x1F)};
    // The mode depends on the packed 16-bit values, not on the expanded colours, and equal
    // endpoints select three colours. DXT3 and DXT5 use four colours whatever the order.
    three_colour = dxt1 && c0 <= c1;
    uint32_t p2[3], p3[3];
    for (int ch = 0; ch < 3; ++ch) {
        if (three_colour) {
            p2[ch] = (p0[ch] + p1[ch]) / 2;
            p3[ch] = 0;
        } else {
            // With endpoint channels 255 and 0 this gives 170 and then 85, where the three-colour
            // branch gives 127 and 0.
            p2[ch] = div3(2 * p0[ch] + p1[ch]);
            p3[ch] = div3(p0[ch] + 2 * p1[ch]);
        }
    }
    colors[0] = rgba(p0[0], p0[1], p0[2], 0);
    colors[1] = rgba(p1[0], p1[1], p1[2], 0);
    colors[2] = rgba(p2[0], p2[1], p2[2], 0);
    colors[3] = rgba(p3[0], p3[1], p3[2], 0);
}

// The eight DXT5 alphas, already in the top byte.
void block_alphas(const uint8_t* block, uint32_t alphas[8]) {
    const uint32_t a0 = block[14];
    const uint32_t a1 = block[15];
    alphas[0] = a0 << 24;
    alphas[1] = a1 << 24;
    // The order of the endpoints picks the ramp. With a0 = 200 and a1 = 60, entry 2 is (6 * 200 +
    // 60) / 7 = 180. Swapped, entry 2 is (4 * 60 + 200) / 5 = 88, and entries 6 and 7 are the
    // constants 0 and 255. Equal endpoints take the second ramp.
    for (uint32_t i = 2; i < 8; ++i) {
        uint32_t a;
        if (a0 > a1)
            a = div7((8 - i) * a0 + (i - 1) * a1);
        else if (i <= 5)
            a = div5((6 - i) * a0 + (i - 1) * a1);
        else
            a = i == 6 ? 0 : 255;
        alphas[i] = a << 24;
    }
}

#ifdef HALVARD_AVX2

// The block's four colours in lanes 0-3 and again in 4-7, alpha 0 (DXT1: its alphas).
template <uint32_t Format>
HALVARD_AVX2 inline __m256i color_table(const uint8_t* block) {
    const int c0 = load_le<uint16_t>(block + 4);
    const int c1 = load_le<uint16_t>(block + 6);
    // Lanes 3 and 7 stay zero through all the steps below, which leaves the alpha byte of each
    // table entry clear for a later OR.
    const __m256i c = _mm256_setr_epi32(c0, c0, c0, 0, c1, c1, c1, 0);
    // Red, green, blue of each endpoint, expanded by expand5 and expand6.
    const __m256i field = _mm256_and_si256(_mm256_srlv_epi32(c, _mm256_setr_epi32(11, 5, 0, 0, 11, 5, 0, 0)),
                                           _mm256_setr_epi32(31, 63, 31, 0, 31, 63, 31, 0));
    const __m256i e = _mm256_srlv_epi32(_mm256_mullo_epi32(field, _mm256_setr_epi32(1053, 4145, 1053, 0, 1053, 4145, 1053, 0)),
                                        _mm256_setr_epi32(7, 10, 7, 0, 7, 10, 7, 0));
    const __m256i a = _mm256_permute2x128_si256(e, e, 0x00);  // p0 | p0
    const __m256i b = _mm256_permute2x128_si256(e, e, 0x11);  // p1 | p1
    const __m256i sum = _mm256_add_epi32(a, b);
    // p2 = (2 p0 + p1) / 3, p3 = (p0 + 2 p1) / 3; the sums stay below 2^16, so the product
    // and shift of div3 fit 16-bit lanes.
    const __m256i thirds = _mm256_mulhi_epu16(_mm256_add_epi32(sum, _mm256_blend_epi32(a, b, 0xF0)),
                                              _mm256_set1_epi32(21846));
    __m256i derived = thirds;
    if constexpr (Format == 8) {
        // Three-colour mode: p2 = (p0 + p1) / 2, p3 black; chosen without a branch, as random
        // blocks mix the two modes.
        const __m256i halves = _mm256_and_si256(_mm256_srli_epi32(sum, 1), _mm256_setr_epi32(-1, -1, -1, -1, 0, 0, 0, 0));
        const __m256i three = _mm256_set1_epi32(c0 <= c1 ? -1 : 0);
        derived = _mm256_blendv_epi8(thirds, halves, three);
    }
    // No channel exceeds 255, so the saturating packs only narrow the values. They work within
    // each 128-bit half, which is why the entries come out of order.
    const __m256i words16 = _mm256_packus_epi32(e, derived);               // p0 p2 | p1 p3
    const __m256i bytes = _mm256_packus_epi16(words16, words16);             // p0 p2 p0 p2 | p1 p3 p1 p3
    // Picking lanes 0, 4, 1, 5 restores the index order p0, p1, p2, p3.
    __m256i table = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
    if constexpr (Format == 8) {
        // Entry 3 is transparent black in three-colour mode, so only its alpha depends on the
        // endpoint order.
        const int last = c0 <= c1 ? 0 : static_cast<int>(0xFF000000u);
        const int opaque = static_cast<int>(0xFF000000u);
        table = _mm256_or_si256(table, _mm256_setr_epi32(opaque, opaque, opaque, last, opaque, opaque, opaque, last));
    }
    return table;
}

// The eight DXT5 alphas in the top byte of each lane.
HALVARD_AVX2 inline __m256i alpha_table(const uint8_t* block) {
    const int a0 = block[14];
    const int a1 = block[15];
    // Each lane holds a0 in its low and a1 in its high 16 bits, so one multiply-add with a pair of
    // weights forms a whole weighted sum.
    const __m256i pair = _mm256_set1_epi32(a0 | (a1 << 16));
    const bool eight = a0 > a1;
    // Weights of a0 and a1 as 16-bit pairs; lanes 0 and 1 give a0 and a1 themselves.
    const __m256i weights = eight ? _mm256_setr_epi32(7, 7 << 16, 6 | 1 << 16, 5 | 2 << 16, 4 | 3 << 16,
                                                      3 | 4 << 16, 2 | 5 << 16, 1 | 6 << 16)
                                  : _mm256_setr_epi32(5, 5 << 16, 4 | 1 << 16, 3 | 2 << 16, 2 | 3 << 16,
                                                      1 | 4 << 16, 0, 0);
    const __m256i sums = _mm256_madd_epi16(pair, weights);
    // The sums are at most 7 * 255 = 1785 and fit the low 16 bits, so the high half of the product
    // is the quotient of div7 or div5. For a0 = 200 and a1 = 60, lane 2 holds 1260 and gives 180.
    __m256i a = _mm256_mulhi_epu16(sums, _mm256_set1_epi32(eight ? 9363 : 13108));
    // In the six-alpha ramp lanes 6 and 7 have zero weights: lane 6 keeps 0, and lane 7 gets its
    // 255 here.
    if (!eight)
        a = _mm256_or_si256(a, _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 255));
    return _mm256_slli_epi32(a, 24);
}

// Format is the TextureFormat number (8, 9 or 10). As a template argument it settles the format
// tests at compile time, outside the loop over blocks.
template <uint32_t Format>
HALVARD_AVX2 void decode_row_avx2(const uint8_t* block, uint32_t count, uint32_t* out, size_t stride) {
    constexpr uint32_t block_size = Format == 8 ? 8 : 16;
    // Texel t of a block (row t / 4, column t % 4) has its colour index at bits 2t.
    const __m256i shift_low = _mm256_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14);
    // The low vector covers texels 0-7, rows 0 and 1 of the block; the high one covers texels
    // 8-15, rows 2 and 3.
    const __m256i shift_high = _mm256_setr_epi32(16, 18, 20, 22, 24, 26, 28, 30);
    const __m256i three = _mm256_set1_epi32(3);
    for (uint32_t i = 0; i < count; ++i, block += block_size, out += 4) {
        const __m256i table = color_table<Format>(block);
        const __m256i indices = _mm256_set1_epi32(static_cast<int>(load_le<uint32_t>(block)));
        __m256i low = _mm256_permutevar8x32_epi32(table, _mm256_and_si256(_mm256_srlv_epi32(indices, shift_low), three));
        __m256i high =
            _mm256_permutevar8x32_epi32(table, _mm256_and_si256(_mm256_srlv_epi32(indices, shift_high), three));
        if constexpr (Format == 9) {
            // Texel t's 4-bit alpha at bit 4t of the 64-bit alpha word, times 17.
            const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
            const __m256i nibble = _mm256_set1_epi32(0xF);
            const __m256i a_low = _mm256_and_si256(
                _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(load_le<uint32_t>(block + 8))), shifts), nibble);
            const __m256i a_high = _mm256_and_si256(
                _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(load_le<uint32_t>(block + 12))), shifts), nibble);
            // Shifting by 24 and by 28 and joining the results equals the scalar path's times 17:
            // a nibble of 0xA becomes 0xAA.
            low = _mm256_or_si256(low, _mm256_or_si256(_mm256_slli_epi32(a_low, 24), _mm256_slli_epi32(a_low, 28)));
            high = _mm256_or_si256(high, _mm256_or_si256(_mm256_slli_epi32(a_high, 24), _mm256_slli_epi32(a_high, 28)));
        } else if constexpr (Format == 10) {
            // Texel t's 3-bit alpha index at bit 3t of the 48-bit index word.
            const __m256i alphas = alpha_table(block);
            // This load also takes in a0 and a1 as bits 48-63; the two 24-bit masks below leave
            // them out. Each 24-bit half holds the indices of eight texels, two rows.
            const uint64_t bits = load_le<uint64_t>(block + 8);
            const __m256i shifts = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
            const __m256i seven = _mm256_set1_epi32(7);
            const __m256i i_low = _mm256_and_si256(
                _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(bits & 0xFFFFFF)), shifts), seven);
            const __m256i i_high = _mm256_and_si256(
                _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>((bits >> 24) & 0xFFFFFF)), shifts), seven);
            low = _mm256_or_si256(low, _mm256_permutevar8x32_epi32(alphas, i_low));
            high = _mm256_or_si256(high, _mm256_permutevar8x32_epi32(alphas, i_high));
        }
        // Each store writes exactly the four texels of one block row, so nothing beyond the
        // block's columns is touched. The unaligned form puts no 16-byte alignment demand on out
        // or stride.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(low));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + stride), _mm256_extracti128_si256(low, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * stride), _mm256_castsi256_si128(high));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * stride), _mm256_extracti128_si256(high, 1));
    }
}

#endif

}  // namespace

// Writes four texels in each of four rows, with stride counted in texels, not bytes. Formats 8 and
// 9 have their own branches; any other value is decoded as DXT5, so the caller has to pass a DXT
// format.
void decode_block(const uint8_t* block, uint32_t format, uint32_t* out, size_t stride) {
    uint32_t colors[4];
    bool three_colour;
    block_colors(block, format == 8, colors, three_colour);
    const uint32_t indices = load_le<uint32_t>(block);
    if (format == 8) {
        for (int i = 0; i < 4; ++i)
            colors[i] |= 0xFF000000u;
        // This must come after the loop above, which has just made all four entries opaque.
        if (three_colour)
            colors[3] = 0;
        for (uint32_t r = 0; r < 4; ++r, out += stride) {
            // Each row takes one byte of the index word, its lowest two bits being the leftmost
            // texel. An index byte of 0xE4 picks entries 0, 1, 2, 3 from left to right.
            const uint32_t row = indices >> (8 * r);
            out[0] = colors[row & 3];
            out[1] = colors[(row >> 2) & 3];
            out[2] = colors[(row >> 4) & 3];
            out[3] = colors[(row >> 6) & 3];
        }
        return;
    }
    if (format == 9) {
        const uint64_t alpha = load_le<uint64_t>(block + 8);
        for (uint32_t r = 0; r < 4; ++r, out += stride) {
            const uint32_t row = indices >> (8 * r);
            // Bits of later rows may remain above the 16 that belong to this row; the nibble masks
            // discard them.
            const uint32_t a = static_cast<uint32_t>(alpha >> (16 * r));
            out[0] = colors[row & 3] | ((a & 0xF) * 17) << 24;
            out[1] = colors[(row >> 2) & 3] | (((a >> 4) & 0xF) * 17) << 24;
            out[2] = colors[(row >> 4) & 3] | (((a >> 8) & 0xF) * 17) << 24;
            out[3] = colors[(row >> 6) & 3] | (((a >> 12) & 0xF) * 17) << 24;
        }
        return;
    }
    uint32_t alphas[8];
    block_alphas(block, alphas);
    // The mask removes the two endpoint bytes that share this 64-bit word, leaving 16 indices of 3
    // bits.
    const uint64_t alpha_bits = load_le<uint64_t>(block + 8) & 0xFFFFFFFFFFFFull;
    for (uint32_t r = 0; r < 4; ++r, out += stride) {
        const uint32_t row = indices >> (8 * r);
        // A row uses 12 index bits, so rows start at bits 0, 12, 24 and 36, and row 1 straddles a
        // byte boundary.
        const uint32_t a = static_cast<uint32_t>(alpha_bits >> (12 * r));
        out[0] = colors[row & 3] | alphas[a & 7];
        out[1] = colors[(row >> 2) & 3] | alphas[(a >> 3) & 7];
        out[2] = colors[(row >> 4) & 3] | alphas[(a >> 6) & 7];
        out[3] = colors[(row >> 6) & 3] | alphas[(a >> 9) & 7];
    }
}

// Returns true only after decoding all count blocks. A false result means that out is untouched,
// so the caller can decode the same row another way.
bool decode_row_wide(const uint8_t* blocks, uint32_t count, uint32_t format, uint32_t* out, size_t stride) {
#ifdef HALVARD_AVX2
    // The check must precede the call, since running AVX2 instructions on a processor that lacks
    // them faults.
    if (!have_avx2_fma())
        return false;
    switch (format) {
    case 8: decode_row_avx2<8>(blocks, count, out, stride); return true;
    case 9: decode_row_avx2<9>(blocks, count, out, stride); return true;
    case 10: decode_row_avx2<10>(blocks, count, out, stride); return true;
    default: return false;
    }
#else
    // The casts mark the parameters as used, which avoids warnings in builds without the AVX2
    // path.
    static_cast<void>(blocks);
    static_cast<void>(count);
    static_cast<void>(format);
    static_cast<void>(out);
    static_cast<void>(stride);
    return false;
#endif
}

// The input must hold count blocks of 8 bytes for DXT1 or 16 otherwise. The output needs 4 * count
// texels in each of four rows, and a stride below that would let rows overwrite each other. A
// count of zero writes nothing.
void decode_row(const uint8_t* blocks, uint32_t count, uint32_t format, uint32_t* out, size_t stride) {
    if (decode_row_wide(blocks, count, format, out, stride))
        return;
    const uint32_t block_size = format == 8 ? 8 : 16;
    // Widening i to size_t before multiplying keeps the offsets from wrapping at 32 bits where
    // size_t is 64 bits wide. Block 3 of a DXT5 row is read at byte 48 and written from column 12.
    for (uint32_t i = 0; i < count; ++i)
        decode_block(blocks + size_t{i} * block_size, format, out + 4 * size_t{i}, stride);
}

}  // namespace halvard::gpu::dxt_blocks
