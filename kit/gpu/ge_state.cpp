/*
 * Decodes graphics commands into the state that draws are built from. handle_command keeps each
 * raw word in `regs`, offers it to the optional traces and then updates the matching fields, which
 * hold their value until a later command changes them. fill_draw_state copies those fields into a
 * DrawCall, while block_transfer assembles its request from the raw words and passes it to
 * transfer_sink. Beside the per-object state stand two process-wide tables: one counts the
 * commands nothing handles, the other remembers recent VRAM copies so that an address can be
 * traced back to its source.
 */
#include "kit/gpu/ge_state.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <utility>

#include "kit/gpu/ge_commands.h"
#include "kit/settings/env.h"

namespace halvard::gpu {

namespace {

// How often an ignored command came, and the data of its first arrival.
struct IgnoredCommand {
    uint64_t count = 0;
    uint32_t first_data = 0;
};

// Built on first use and shared by every GeState. Being an ordered map, it makes the report come
// out in command order.
std::map<uint32_t, IgnoredCommand>& ignored_commands() {
    static std::map<uint32_t, IgnoredCommand> table;
    return table;
}

bool trace_fb_textures() {
    // The variable is read once per process, which keeps the test cheap on the paths that ask
    // often.
    static const bool on = env_set("TRACE_FB_TEXTURES");
    return on;
}

// Distinct values seen per command, for the material and lighting traces.
using ValueTable = std::map<uint32_t, std::map<uint32_t, uint64_t>>;

// True the first time (command, data) is seen while the command has at most `limit` values.
bool note_distinct(ValueTable& table, uint32_t command, uint32_t data, std::size_t limit) {
    // A value past the limit is still stored and counted; only the answer turns false. With a
    // limit of 24, the 24th distinct value answers true and the 25th false, while other commands
    // keep their own allowance.
    auto& values = table[command];
    auto [it, inserted] = values.try_emplace(data, 0);
    ++it->second;
    return inserted && values.size() <= limit;
}

void trace_material(uint32_t command, uint32_t data) {
    static const bool on = env_set("TRACE_MATERIAL");
    // Tests the switch first, so a run without the trace never builds the table.
    if (!on || command < 0x53 || command > 0x5C)
        return;
    static ValueTable table;
    if (note_distinct(table, command, data, 24))
        std::printf("[material] cmd=0x%x value=0x%x\n", command, data);
}

void trace_lighting(uint32_t command, uint32_t data) {
    static const bool on = env_set("TRACE_LIGHTING");
    if (!on)
        return;
    // Covers more than the lights: the ranges also take in enable bits such as culling, texturing
    // and fog, and the texture and fog commands from 0xC8 to 0xD0.
    const bool watched = (command >= 0x18 && command <= 0x20) || (command >= 0x50 && command <= 0x52) ||
                         (command >= 0x5D && command <= 0x9A) || (command >= 0xC8 && command <= 0xD0);
    if (!watched)
        return;
    static ValueTable table;
    if (note_distinct(table, command, data, 16)) {
        // std::hex sticks to the stream, so std::dec must follow or later numbers on std::cout
        // would print in hexadecimal.
        std::cout << "[lighting] cmd=0x" << std::hex << command << " value=0x" << data << std::dec
                  << " float=" << ge_float(data) << "\n";
    }
}

// A buffer address's low half (24 bits); a high byte of 0 means VRAM.
void set_low_half(uint32_t& address, uint32_t data) {
    // Keeps the high byte set earlier. Starting from address 0, data 0x088000 gives 0x04088000;
    // with a high byte of 0x08 already there it gives 0x08088000.
    address = (address & 0xFF000000u) | (data & 0xFFFFFFu);
    if ((address >> 24) == 0)
        address |= 0x04000000u;
}

// The high byte comes from data bits 16-23.
void set_high_byte(uint32_t& address, uint32_t data) {
    // Keeps the low 24 bits, so the two halves may come in either order: a VRAM default put in by
    // set_low_half is replaced here. Data 0x080200 sets the high byte to 0x08, and its low 16 bits
    // are left for the caller, who takes the stride from them.
    address = (((data >> 16) & 0xFFu) << 24) | (address & 0xFFFFFFu);
    if ((address >> 24) == 0)
        address |= 0x04000000u;
}

// 12-value matrices fill columns 0-3 of rows 0-2; row 3 is 0, 0, 0, 1.
void upload_4x3(float* matrix, uint32_t& cursor, uint32_t data) {
    // Values past the twelfth are dropped, but the cursor still moves on, so nothing more is
    // written until a command sets it back.
    if (cursor <= 11) {
        // Three values go in, then one slot is skipped: cursor 5 lands at (5 / 3) * 4 + 5 % 3 = 6.
        // The skipped slots 3, 7 and 11 get their constants below with every value, so they hold
        // even after a partial upload.
        matrix[(cursor / 3) * 4 + cursor % 3] = ge_float(data);
        matrix[3] = 0.0f;
        matrix[7] = 0.0f;
        matrix[11] = 0.0f;
        matrix[15] = 1.0f;
    }
    ++cursor;
}

// Level 0 lives in the TextureState itself, shown by null; levels 1 to 7 are in `levels` at n - 1.
// Callers must pick the base fields on null.
TextureLevel* level_of(TextureState& texture, uint32_t n) {
    return n == 0 ? nullptr : &texture.levels[n - 1];
}

// Both addresses are stored already masked by note_vram_copy, and the length is in bytes.
struct VramCopy {
    uint32_t destination;
    uint32_t source;
    uint32_t length;
};

// Ordered from oldest to newest, which both the eviction and the lookup rely on.
std::vector<VramCopy>& vram_copies() {
    static std::vector<VramCopy> table;
    return table;
}

}  // namespace

void GeState::handle_command(const corvane::GuestMemory&, uint32_t command, uint32_t data) {
    // The masks keep the index into `regs` within 0 to 255 and the data within 24 bits. Cases
    // below count on the latter, for instance when they OR the data into a word whose high byte
    // must survive.
    command &= 0xFF;
    data &= 0xFFFFFF;
    // Stored before decoding, because block_transfer reads its parameters from here.
    regs[command] = data;
    trace_material(command, data);
    trace_lighting(command, data);

    const auto bit0 = static_cast<uint8_t>(data & 1);
    const float f = ge_float(data);

    switch (command) {
    case 0x00:
        break;
    case 0x01:
        // The base supplies bits 24-27 and the data the rest; the offset is added after that. Base
        // 0x08000000, data 0x123456 and offset 0x1000 give 0x08124456. Base and offset are applied
        // now, so changing them later does not move an address already set.
        vertex_address = ((base | data) + offset) & 0x0FFFFFFFu;
        break;
    case 0x02:
        index_address = ((base | data) + offset) & 0x0FFFFFFFu;
        break;
    // Executor commands never arrive from a list; stored only.
    case 0x04: case 0x05: case 0x06: case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C:
    case 0x0E: case 0x0F: case 0x14:
        break;
    case 0x10:
        // Data 0x080000 gives base 0x08000000.
        base = ((data >> 16) & 0xFu) << 24;
        break;
    case 0x12:
        vertex_type = data;
        break;
    case 0x13:
        // The offset has a granularity of 256 bytes: data 0x10 means 0x1000.
        offset = data << 8;
        break;
    case 0x17:
        lighting_enabled = bit0;
        break;
    case 0x18: case 0x19: case 0x1A: case 0x1B:
        lighting.lights[command - 0x18].enabled = bit0;
        // The counter rises with each such write, even if the value is the same as before, so an
        // unchanged count means that no counted command came in between.
        ++lighting_generation;
        break;
    case 0x1C:
        clip_enabled = bit0;
        break;
    case 0x1D:
        cull_enabled = bit0;
        break;
    case 0x1E:
        texture.enabled = bit0;
        break;
    case 0x1F:
        fog.enabled = bit0;
        break;
    case 0x20:
        dither.enabled = bit0;
        break;
    case 0x21:
        blend.enabled = bit0;
        break;
    case 0x22:
        alpha_test.enabled = bit0;
        break;
    case 0x23:
        depth.test_enabled = bit0;
        break;
    case 0x24:
        stencil.enabled = bit0;
        break;
    case 0x27:
        color_test.enabled = bit0;
        break;
    case 0x2A:
        bone_index = data & 0x7F;
        break;
    case 0x2B:
        // The index can start as high as 127 and runs on past the end; values beyond slot 95 are
        // dropped.
        if (bone_index <= 95)
            bones[bone_index] = f;
        ++bone_index;
        break;
    case 0x3A:
        // Sets the cursor for the values that follow, so an upload can begin in the middle of the
        // matrix. The view, projection and texture matrices work alike.
        world_index = data & 0xF;
        break;
    case 0x3B:
        upload_4x3(world, world_index, data);
        break;
    case 0x3C:
        view_index = data & 0xF;
        break;
    case 0x3D:
        upload_4x3(view, view_index, data);
        break;
    case 0x3E:
        projection_index = data & 0xF;
        break;
    case 0x3F:
        // All 16 values are sent for this matrix, so the slot is the cursor itself, with no
        // constants filled in.
        if (projection_index <= 15)
            projection[projection_index] = f;
        ++projection_index;
        break;
    case 0x40:
        texture_index = data & 0xF;
        break;
    case 0x41:
        upload_4x3(texture_matrix, texture_index, data);
        break;
    case 0x42: viewport.scale_x = f; break;
    case 0x43: viewport.scale_y = f; break;
    case 0x44: viewport.scale_z = f; break;
    case 0x45: viewport.center_x = f; break;
    case 0x46: viewport.center_y = f; break;
    case 0x47: viewport.center_z = f; break;
    case 0x48: texture.scale_u = f; break;
    case 0x49: texture.scale_v = f; break;
    case 0x4A: texture.offset_u = f; break;
    case 0x4B: texture.offset_v = f; break;
    case 0x4C:
        // Fixed point with four fraction bits: 0x7100 is 28928 / 16 = 1808.
        viewport.offset_x = static_cast<float>(data & 0xFFFF) / 16.0f;
        break;
    case 0x4D:
        viewport.offset_y = static_cast<float>(data & 0xFFFF) / 16.0f;
        break;
    case 0x51:
        lighting.reverse_normals = bit0;
        ++material_generation;
        break;
    case 0x53:
        lighting.material_update = data & 7;
        ++material_generation;
        break;
    case 0x54:
        lighting.emissive = data;
        ++material_generation;
        break;
    case 0x55:
        // Colour and alpha come in separate commands, and each must leave the other's bits alone;
        // the alpha goes to the high byte under 0x58.
        material_color = (material_color & 0xFF000000u) | data;
        ++material_generation;
        break;
    case 0x56:
        lighting.diffuse = data;
        ++material_generation;
        break;
    case 0x57:
        lighting.specular = data;
        ++material_generation;
        break;
    case 0x58:
        material_color = (material_color & 0x00FFFFFFu) | ((data & 0xFF) << 24);
        ++material_generation;
        break;
    case 0x5B:
        lighting.specular_power = f;
        ++material_generation;
        break;
    case 0x5C:
        lighting.ambient_color = data;
        ++lighting_generation;
        break;
    case 0x5D:
        lighting.ambient_alpha = data & 0xFF;
        ++lighting_generation;
        break;
    case 0x5E:
        // Counted as a material change, although the field sits in `lighting`; a reader of the two
        // counters has to know which one covers it.
        lighting.light_mode = data & 1;
        ++material_generation;
        break;
    case 0x5F: case 0x60: case 0x61: case 0x62: {
        auto& light = lighting.lights[command - 0x5F];
        light.type = data & 3;
        light.kind = (data >> 8) & 3;
        ++lighting_generation;
        break;
    }
    case 0x9B:
        cull_clockwise = bit0;
        break;
    case 0x9C:
        set_low_half(target_address, data);
        break;
    case 0x9D:
        // One word carries both the stride, in its low 16 bits, and the address's high byte:
        // 0x040200 means stride 512 and high byte 0x04.
        target_stride = data & 0xFFFF;
        set_high_byte(target_address, data);
        break;
    case 0x9E:
        set_low_half(depth_address, data);
        break;
    case 0x9F:
        depth_stride = data & 0xFFFF;
        set_high_byte(depth_address, data);
        break;
    case 0xA0: case 0xA1: case 0xA2: case 0xA3: case 0xA4: case 0xA5: case 0xA6: case 0xA7: {
        // The command number selects the level: 0xA0 is the base texture, 0xA3 is level 3 in
        // `levels[2]`.
        TextureLevel* level = level_of(texture, command - 0xA0);
        set_low_half(level ? level->address : texture.address, data);
        break;
    }
    case 0xA8: case 0xA9: case 0xAA: case 0xAB: case 0xAC: case 0xAD: case 0xAE: case 0xAF: {
        TextureLevel* level = level_of(texture, command - 0xA8);
        (level ? level->buffer_width : texture.buffer_width) = data & 0xFFFF;
        set_high_byte(level ? level->address : texture.address, data);
        break;
    }
    case 0xB0:
        set_low_half(texture.clut_address, data);
        break;
    case 0xB1:
        set_high_byte(texture.clut_address, data);
        break;
    // Nothing to decode: the words are already in `regs`, where block_transfer picks up its seven
    // when the transfer starts.
    case 0xB2: case 0xB3: case 0xB4: case 0xB5: case 0xCB: case 0xEB: case 0xEC: case 0xEE:
        break;
    case 0xB8: case 0xB9: case 0xBA: case 0xBB: case 0xBC: case 0xBD: case 0xBE: case 0xBF: {
        // Sizes arrive as powers of two, so data 0x0809 means 512 wide and 256 high. The largest
        // exponent, 15, gives 32768, which still fits 16 bits.
        const auto width = static_cast<uint16_t>(1u << (data & 0xF));
        const auto height = static_cast<uint16_t>(1u << ((data >> 8) & 0xF));
        if (TextureLevel* level = level_of(texture, command - 0xB8)) {
            level->width = width;
            level->height = height;
        } else {
            texture.width = width;
            texture.height = height;
        }
        break;
    }
    case 0xC0:
        texture_map_mode = data & 3;
        texture_map_source = (data >> 8) & 3;
        break;
    case 0xC1:
        shade_light_s = data & 3;
        shade_light_t = (data >> 8) & 3;
        break;
    case 0xC2:
        texture.swizzled = bit0;
        // The field holds the count less one, so the result is 1 to 8.
        texture.level_count = ((data >> 16) & 7) + 1;
        break;
    case 0xC3:
        texture.format = static_cast<uint8_t>(data & 0xF);
        break;
    case 0xC4: {
        // Each block is 32 bytes. Exactly 0x40 means 64 blocks, or 2048 bytes; otherwise only the
        // low six bits count, so 0x10 loads 512 bytes and 0x41 just 32. Zero blocks leave the
        // earlier sizes as they were.
        const uint32_t blocks = (data & 0x7F) == 0x40 ? 0x40 : (data & 0x3F);
        if (blocks != 0) {
            texture.clut_loaded_bytes = blocks * 32;
            // Keeps the largest load seen so far; a smaller one later does not lower it.
            if (texture.clut_loaded_bytes > texture.clut_max_bytes)
                texture.clut_max_bytes = texture.clut_loaded_bytes;
        }
        break;
    }
    case 0xC5:
        // Rebuilds the complete command word next to the decoded fields. Data 0x00FF03, for
        // example, splits into format 3, shift 0, mask 0xFF and offset 0.
        texture.clut_word = 0xC5000000u | data;
        texture.clut_format = data & 3;
        texture.clut_shift = (data >> 2) & 0x1F;
        texture.clut_mask = (data >> 8) & 0xFF;
        texture.clut_offset = (data >> 16) & 0x1F;
        break;
    case 0xC6:
        texture.min_filter = data & 7;
        texture.mag_filter = (data >> 8) & 1;
        break;
    case 0xC7:
        texture.clamp_s = data & 1;
        texture.clamp_t = (data >> 8) & 1;
        break;
    case 0xC8:
        texture.level_mode = data & 3;
        // The bias is signed: a byte of 0xF0 becomes -16.
        texture.level_bias = static_cast<int8_t>((data >> 16) & 0xFF);
        break;
    case 0xC9:
        texture.function = data & 7;
        texture.use_alpha = static_cast<uint8_t>((data >> 8) & 1);
        texture.color_doubling = static_cast<uint8_t>((data >> 16) & 1);
        break;
    case 0xCA:
        texture.env_color = data;
        break;
    case 0xCD:
        fog.end = f;
        ++lighting_generation;
        break;
    case 0xCE:
        fog.scale = f;
        ++lighting_generation;
        break;
    case 0xCF:
        fog.color = data;
        ++lighting_generation;
        break;
    case 0xD0:
        texture.lod_slope = f;
        break;
    case 0xD2:
        target_format = data & 3;
        break;
    case 0xD3:
        clear_mode = bit0;
        clear_flags = (data >> 8) & 7;
        break;
    case 0xD4:
        // Two 10-bit coordinates share the word: 0x43DDF is x 479 and y 271.
        viewport.scissor_x1 = data & 0x3FF;
        viewport.scissor_y1 = (data >> 10) & 0x3FF;
        break;
    case 0xD5:
        viewport.scissor_x2 = data & 0x3FF;
        viewport.scissor_y2 = (data >> 10) & 0x3FF;
        break;
    case 0xD6:
        depth.min_z = static_cast<uint16_t>(data & 0xFFFF);
        break;
    case 0xD7:
        depth.max_z = static_cast<uint16_t>(data & 0xFFFF);
        break;
    case 0xD8:
        color_test.function = data & 3;
        break;
    case 0xD9:
        color_test.reference = data;
        break;
    case 0xDA:
        color_test.mask = data;
        break;
    case 0xDB:
        alpha_test.function = data & 7;
        alpha_test.reference = (data >> 8) & 0xFF;
        alpha_test.mask = (data >> 16) & 0xFF;
        break;
    case 0xDC:
        stencil.function = data & 7;
        stencil.reference = (data >> 8) & 0xFF;
        stencil.mask = (data >> 16) & 0xFF;
        break;
    case 0xDD:
        stencil.fail = data & 7;
        stencil.depth_fail = (data >> 8) & 7;
        stencil.depth_pass = (data >> 16) & 7;
        break;
    case 0xDE:
        depth.function = data & 7;
        break;
    case 0xDF:
        // Three 4-bit fields: data 0x32 is source 2, destination 3 and equation 0.
        blend.source = data & 0xF;
        blend.destination = (data >> 4) & 0xF;
        blend.equation = (data >> 8) & 0xF;
        break;
    case 0xE0:
        blend.fixed_a = data;
        break;
    case 0xE1:
        blend.fixed_b = data;
        break;
    case 0xE2: case 0xE3: case 0xE4: case 0xE5:
        dither.rows[command - 0xE2] = data & 0xFFFF;
        break;
    case 0xE7:
        // The command's bit disables depth writes, so it is stored inverted.
        depth.write_enabled = (data & 1) ? 0 : 1;
        break;
    case 0xE8:
        color_mask = data;
        break;
    case 0xE9:
        alpha_mask = data & 0xFF;
        break;
    case 0xEA:
        // This command starts the copy, so its parameter words must have come earlier in the list.
        block_transfer(data);
        break;
    default:
        if (command >= 0x63 && command <= 0x9A) {
            if (command <= 0x6E) {
                // Four lights with three components each, in sequence: 0x67 is 4 past 0x63, so
                // light 1, component 1. The direction and attenuation ranges use the same sum.
                lighting.lights[(command - 0x63) / 3].position[(command - 0x63) % 3] = f;
            } else if (command <= 0x7A) {
                lighting.lights[(command - 0x6F) / 3].direction[(command - 0x6F) % 3] = f;
            } else if (command <= 0x86) {
                lighting.lights[(command - 0x7B) / 3].attenuation[(command - 0x7B) % 3] = f;
            } else if (command <= 0x8A) {
                // From here to 0x8E there is one command per light, so no division is needed.
                lighting.lights[command - 0x87].spot_exponent = f;
            } else if (command <= 0x8E) {
                lighting.lights[command - 0x8B].spot_cutoff = f;
            } else {
                auto& light = lighting.lights[(command - 0x8F) / 3];
                // Colours come as raw 24-bit words, three per light: 0x94 is 5 past 0x8F, so the
                // specular colour of light 1.
                const uint32_t which = (command - 0x8F) % 3;
                (which == 0 ? light.ambient : which == 1 ? light.diffuse : light.specular) = data;
            }
            ++lighting_generation;
        } else {
            // Reached by commands with no case and outside the light range; their data stays in
            // `regs` all the same.
            trace_unhandled(command, data);
        }
        break;
    }
}

void GeState::block_transfer(uint32_t data) {
    BlockTransfer t;
    // The low 24 bits and the high byte come from two words: 0x088000 and 0x040200 give address
    // 0x04088000 with stride 512.
    t.source_address = (regs[0xB2] & 0xFFFFFFu) | (((regs[0xB3] >> 16) & 0xFFu) << 24);
    t.source_stride = regs[0xB3] & 0xFFFF;
    t.source_x = regs[0xEB] & 0x3FF;
    t.source_y = (regs[0xEB] >> 10) & 0x3FF;
    t.dest_address = (regs[0xB4] & 0xFFFFFFu) | (((regs[0xB5] >> 16) & 0xFFu) << 24);
    t.dest_stride = regs[0xB5] & 0xFFFF;
    t.dest_x = regs[0xEC] & 0x3FF;
    t.dest_y = (regs[0xEC] >> 10) & 0x3FF;
    // Sizes are sent less one: the word 0x43DDF holds 479 and 271, so 480 by 272 pixels. Neither
    // can be 0.
    t.width = (regs[0xEE] & 0x3FF) + 1;
    t.height = ((regs[0xEE] >> 10) & 0x3FF) + 1;
    // The only part taken from the starting command itself.
    t.bytes_per_pixel = (data & 1) ? 4 : 2;
    if (trace_fb_textures()) {
        std::printf("[fbtex] block transfer 0x%x (%u,%u row %u) -> 0x%x (%u,%u row %u) %ux%u x%u bytes\n",
                    t.source_address, t.source_x, t.source_y, t.source_stride, t.dest_address, t.dest_x,
                    t.dest_y, t.dest_stride, t.width, t.height, t.bytes_per_pixel);
    }
    // Without a sink, as outside a run of GeModule, the transfer is dropped.
    if (transfer_sink)
        transfer_sink(t);
}

// Copies by value, so later commands in the list do not alter a draw already filled. A new state
// field that draws depend on must be added here too, or they will not see it.
void GeState::fill_draw_state(DrawCall& d) const {
    // Bit 23 of the vertex type, taken out so that readers need not decode it.
    d.through = static_cast<uint8_t>((vertex_type >> 23) & 1);
    d.texture = texture;
    d.target_address = target_address;
    d.target_stride = target_stride;
    d.target_format = target_format;
    d.depth_address = depth_address;
    d.depth_stride = depth_stride;
    d.blend = blend;
    d.depth = depth;
    d.alpha_test = alpha_test;
    d.viewport = viewport;
    d.cull_enabled = cull_enabled;
    d.cull_clockwise = cull_clockwise;
    d.clear_mode = clear_mode;
    d.clear_flags = clear_flags;
    d.vertex_type = vertex_type;
    d.vertex_address = vertex_address;
    d.material_color = material_color;
    d.lighting_enabled = lighting_enabled;
    // Bits 2-4 hold the vertex colour format; 0 means that the vertices bring no colour.
    d.vertex_has_color = ((vertex_type >> 2) & 7) != 0 ? 1 : 0;
    d.lighting = lighting;
    d.fog = fog;
    // Both counters travel with the draw, so two draws can be compared without going through the
    // lighting and material fields.
    d.lighting_generation = lighting_generation;
    d.material_generation = material_generation;
    // The matrices are plain arrays, which cannot be assigned, hence the element copies.
    std::copy(std::begin(world), std::end(world), d.world);
    std::copy(std::begin(view), std::end(view), d.view);
    std::copy(std::begin(projection), std::end(projection), d.projection);
    std::copy(std::begin(texture_matrix), std::end(texture_matrix), d.texture_matrix);
    d.stencil = stencil;
    d.color_mask = color_mask;
    d.alpha_mask = alpha_mask;
    d.texture_map_mode = texture_map_mode;
    d.texture_map_source = texture_map_source;
    d.shade_light_s = shade_light_s;
    d.shade_light_t = shade_light_t;
    d.color_test = color_test;
    d.dither = dither;
    d.clip_enabled = clip_enabled;
}

void GeState::trace_unhandled(uint32_t command, uint32_t data) {
    IgnoredCommand& entry = ignored_commands()[command];
    // The count is still 0 only for an entry that the lookup above just created.
    if (entry.count == 0)
        entry.first_data = data;
    ++entry.count;
    // The count was raised already, so the trace prints the first four arrivals of each command;
    // the table goes on counting.
    if (trace_fb_textures() && entry.count < 5)
        std::printf("[fbtex] unhandled GE command 0x%x data=0x%x\n", command, data);
}

void GeState::report_ignored_commands() {
    const auto& table = ignored_commands();
    // A run that ignored nothing prints nothing.
    if (table.empty())
        return;
    std::printf("GE commands ignored: %zu distinct\n", table.size());
    for (const auto& [key, entry] : table) {
        std::printf("  0x%x x%llu first=0x%x\n", key, static_cast<unsigned long long>(entry.count),
                    entry.first_data);
    }
    // Pushes the report out at once, so it is not left in the buffer if the process ends abruptly.
    std::fflush(stdout);
}

// The table outlives each GeState, so tests must empty it to start from zero.
void GeState::reset_ignored_commands_for_tests() { ignored_commands().clear(); }

bool GeState::push_return(uint32_t address, uint32_t key, uint32_t data) {
    // A full stack is left unchanged, and the command is counted as ignored under `key`. False
    // tells the caller that no return address was kept.
    if (call_stack.size() >= kCallStackLimit) {
        trace_unhandled(key, data);
        return false;
    }
    call_stack.push_back(address);
    return true;
}

void note_vram_copy(uint32_t destination, uint32_t source, uint32_t length) {
    auto& table = vram_copies();
    // Dropping the top three bits makes aliases of an address equal: 0x44100000 and 0x04100000
    // both become 0x04100000.
    const uint32_t dest = destination & 0x1FFFFFFFu;
    // A new copy to the same start replaces the old one. Copies that merely overlap both stay, and
    // the lookup order decides between them.
    std::erase_if(table, [dest](const VramCopy& entry) { return entry.destination == dest; });
    // Bounds the table at 64 entries by dropping the oldest, which is at the front.
    if (table.size() >= 64)
        table.erase(table.begin());
    table.push_back({dest, source & 0x1FFFFFFFu, length});
}

bool find_vram_copy(uint32_t address, uint32_t& source, uint32_t& destination) {
    const uint32_t masked = address & 0x1FFFFFFFu;
    const auto& table = vram_copies();
    // Goes from newest to oldest, so where ranges overlap the latest copy wins.
    for (auto it = table.rbegin(); it != table.rend(); ++it) {
        // The end is exclusive and computed in 64 bits. A copy of 0x1000 bytes to 0x04100000
        // matches 0x04100FFF but not 0x04101000, and one of length 0 matches nothing.
        if (masked >= it->destination && uint64_t{masked} < uint64_t{it->destination} + it->length) {
            // Gives the start of the source range, not the matching byte; the caller has to add
            // the address's distance from `destination`. On a miss neither output is touched.
            source = it->source;
            destination = it->destination;
            return true;
        }
    }
    return false;
}

void reset_vram_copies_for_tests() { vram_copies().clear(); }

}  // namespace halvard::gpu
