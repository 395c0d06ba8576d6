/*
 * Numbers the commands of the GE, the PSP's graphics processor, and converts between 32-bit
 * command words and their parts. A word keeps its command number in the top byte and 24 bits of
 * data below it; command_word packs the two. In the other direction, ge_float shifts the top byte
 * out, so it gives the same float for a whole word as for its data alone: data 0x3F8000 becomes
 * 0x3F800000, which is 1.0.
 */
#pragma once
// GE command numbers (bits 24-31 of a command word) and the forms of their data.

#include <bit>
#include <cstdint>

namespace halvard::gpu::cmd {

// With zero data this packs to the word 0, so zero-filled list memory reads as a run of these.
inline constexpr uint32_t nop = 0x00;
inline constexpr uint32_t vertex_address = 0x01;
inline constexpr uint32_t index_address = 0x02;
inline constexpr uint32_t prim = 0x04;
inline constexpr uint32_t bezier = 0x05;
inline constexpr uint32_t spline = 0x06;
inline constexpr uint32_t jump = 0x08;
inline constexpr uint32_t noop = 0x09;  // executor-only: neither stored nor counted
inline constexpr uint32_t call = 0x0A;
inline constexpr uint32_t ret = 0x0B;
inline constexpr uint32_t end = 0x0C;
inline constexpr uint32_t signal = 0x0E;
inline constexpr uint32_t finish = 0x0F;
inline constexpr uint32_t base = 0x10;
inline constexpr uint32_t vertex_type = 0x12;
inline constexpr uint32_t offset_address = 0x13;
inline constexpr uint32_t origin = 0x14;
inline constexpr uint32_t lighting_enable = 0x17;
// An index added to this number must stay below 4: 0x18 + 4 is already clip_enable.
inline constexpr uint32_t light_enable0 = 0x18;
inline constexpr uint32_t clip_enable = 0x1C;
inline constexpr uint32_t cull_enable = 0x1D;
inline constexpr uint32_t texture_enable = 0x1E;
inline constexpr uint32_t fog_enable = 0x1F;
inline constexpr uint32_t dither_enable = 0x20;
inline constexpr uint32_t blend_enable = 0x21;
inline constexpr uint32_t alpha_test_enable = 0x22;
inline constexpr uint32_t depth_test_enable = 0x23;
inline constexpr uint32_t stencil_enable = 0x24;
inline constexpr uint32_t color_test_enable = 0x27;
inline constexpr uint32_t bone_select = 0x2A;
inline constexpr uint32_t bone_data = 0x2B;
inline constexpr uint32_t morph_weight0 = 0x2C;
inline constexpr uint32_t patch_division = 0x36;
inline constexpr uint32_t patch_primitive = 0x37;
inline constexpr uint32_t patch_facing = 0x38;
inline constexpr uint32_t world_select = 0x3A;
inline constexpr uint32_t world_data = 0x3B;
inline constexpr uint32_t view_select = 0x3C;
inline constexpr uint32_t view_data = 0x3D;
inline constexpr uint32_t projection_select = 0x3E;
inline constexpr uint32_t projection_data = 0x3F;
inline constexpr uint32_t texture_matrix_select = 0x40;
inline constexpr uint32_t texture_matrix_data = 0x41;
inline constexpr uint32_t frame_buffer = 0x9C;
inline constexpr uint32_t frame_buffer_width = 0x9D;
inline constexpr uint32_t depth_buffer = 0x9E;
inline constexpr uint32_t depth_buffer_width = 0x9F;
// Eight numbers lie between this and texture_width0, and eight more before clut_address, so an
// index added to either must stay in 0-7.
inline constexpr uint32_t texture_address0 = 0xA0;
inline constexpr uint32_t texture_width0 = 0xA8;
inline constexpr uint32_t clut_address = 0xB0;
inline constexpr uint32_t clut_address_high = 0xB1;
inline constexpr uint32_t transfer_source = 0xB2;
inline constexpr uint32_t transfer_source_width = 0xB3;
inline constexpr uint32_t transfer_dest = 0xB4;
inline constexpr uint32_t transfer_dest_width = 0xB5;
inline constexpr uint32_t texture_size0 = 0xB8;
inline constexpr uint32_t clut_load = 0xC4;
inline constexpr uint32_t clut_format = 0xC5;
inline constexpr uint32_t transfer_start = 0xEA;
inline constexpr uint32_t transfer_source_position = 0xEB;
inline constexpr uint32_t transfer_dest_position = 0xEC;
// Does not follow on from transfer_dest_position: 0xED lies between them.
inline constexpr uint32_t transfer_size = 0xEE;

// Signal kinds (data bits 16-23 of a SIGNAL) that take their target from the END after them.
inline constexpr uint32_t signal_jump = 0x10;
// Kinds are a separate number space from commands: 0x10 is also base and 0x12 also vertex_type, so
// compare them only with bits 16-23 of a SIGNAL. This kind with its low 16 bits zero makes the
// word 0x0E110000.
inline constexpr uint32_t signal_call = 0x11;
inline constexpr uint32_t signal_return = 0x12;

}  // namespace halvard::gpu::cmd

namespace halvard::gpu {

// Usable in constant expressions. For example, vertex_address with data 0x08812340 gives
// 0x01812340.
constexpr uint32_t command_word(uint32_t command, uint32_t data) {
    // Without the mask, data bits 24-31 would be ORed into the command number and select another
    // command; with it they are dropped silently, so a full 32-bit address loses its top byte
    // here.
    return (command << 24) | (data & 0xFFFFFFu);
}

// A GE float: the 24-bit data as the top 24 bits of an IEEE-754 single.
inline float ge_float(uint32_t data) { return std::bit_cast<float>(data << 8); }

}  // namespace halvard::gpu
