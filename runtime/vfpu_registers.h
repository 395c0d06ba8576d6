#pragma once
// VFPU register addressing: how a 7-bit register number names a single value,
// a 2-, 3- or 4-lane vector (a column or a row) or an n x n matrix of the 128
// registers, which are eight 4 x 4 matrices stored column after column.
// Shared by the interpreter and translated code; corpus libraries built apart
// call these by name, so their signatures are part of the corpus interface.

#include <bit>
#include <cstdint>

#include "runtime/allegrex_context.h"

namespace corvane {

// The constants a source prefix lane can take, indexed by swizzle + 4 x abs.
inline constexpr uint32_t kVfpuPrefixConstants[8] = {
    0x00000000,  // 0
    0x3F800000,  // 1
    0x40000000,  // 2
    0x3F000000,  // 1/2
    0x40400000,  // 3
    0x3EAAAAAB,  // 1/3
    0x3E800000,  // 1/4
    0x3E2AAAAB,  // 1/6
};

// vcst's table, indexed by bits 16 to 20 of the word; entries 20 to 31 are 0.
inline constexpr uint32_t kVfpuConstants[32] = {
    0x00000000, 0x7F7FFFFF, 0x3FB504F3, 0x3F3504F3, 0x3F906EBA, 0x3F22F983, 0x3EA2F983, 0x3F490FDB,
    0x3FC90FDB, 0x40490FDB, 0x402DF854, 0x3FB8AA3B, 0x3EDE5BD9, 0x3F317218, 0x40135D8E, 0x40C90FDB,
    0x3F060A92, 0x3E9A209B, 0x40549A78, 0x3F5DB3D7, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0,
};

inline constexpr uint32_t kVfpuIdentityPrefix = 0xE4;

// The operand size (1 to 4) of a VFPU instruction word: bit 7 and bit 15.
inline constexpr unsigned vfpu_operand_size(uint32_t word) {
    return (((word >> 7) & 1) | ((word >> 14) & 2)) + 1;
}

// Element index of the single register r.
inline constexpr unsigned vfpu_single_index(uint32_t r) {
    return ((r & 0x1F) << 2) | ((r >> 5) & 3);
}

// Element index of lane i of the n-lane vector r (n = 1 is the single register).
// Lanes wrap round the matrix.
inline constexpr unsigned vfpu_lane_index(uint32_t r, unsigned n, unsigned lane) {
    if (n <= 1) return vfpu_single_index(r);
    const unsigned matrix = (r >> 2) & 7;
    const unsigned start = n == 3 ? (r >> 6) & 1 : ((r >> 6) & 1) * 2;
    const unsigned along = (start + lane) & 3;
    if (r & 0x20) return matrix * 16 + along * 4 + (r & 3);  // a row: lanes run across columns
    return matrix * 16 + (r & 3) * 4 + along;                // a column: lanes run down rows
}

// Element index of lane j of vector i of the n x n matrix r.
inline constexpr unsigned vfpu_matrix_index(uint32_t r, unsigned n, unsigned vector, unsigned lane) {
    if (n <= 1) return vfpu_single_index(r);
    const unsigned matrix = (r >> 2) & 7;
    const unsigned start = n == 3 ? (r >> 6) & 1 : ((r >> 6) & 1) * 2;
    const unsigned line = ((r & 3) + vector) & 3;
    const unsigned along = (start + lane) & 3;
    if (r & 0x20) return matrix * 16 + along * 4 + line;  // vector i is a row
    return matrix * 16 + line * 4 + along;                // vector i is a column
}

inline uint32_t vfpu_bits(float value) { return std::bit_cast<uint32_t>(value); }
inline float vfpu_float(uint32_t bits) { return std::bit_cast<float>(bits); }

// The register file as raw patterns: moves copy bits and never convert.
inline uint32_t vfpu_reg_bits(const AllegrexContext& ctx, unsigned index) {
    return std::bit_cast<uint32_t>(ctx.vfpu[index & 127]);
}
inline void set_vfpu_reg_bits(AllegrexContext& ctx, unsigned index, uint32_t bits) {
    ctx.vfpu[index & 127] = std::bit_cast<float>(bits);
}

// Copies n lanes of vector r into out (n = 0 reads nothing); no prefix.
void read_vfpu_vector(const AllegrexContext& ctx, float out[4], uint32_t r, unsigned n);
// Stores n lanes of vector r; no prefix, nothing reset (lv.q uses it).
void write_vfpu_vector(AllegrexContext& ctx, const float lanes[4], uint32_t r, unsigned n);
// The n x n matrix r: row i of the array holds vector i. No prefixes; lanes and
// vectors at and beyond n are the caller's.
void read_vfpu_matrix(const AllegrexContext& ctx, float out[4][4], uint32_t r, unsigned n);
void write_vfpu_matrix(AllegrexContext& ctx, const float in[4][4], uint32_t r, unsigned n);

}  // namespace corvane
