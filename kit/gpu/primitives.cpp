// Primitive drawing: one PRIM command into one draw record, with its indices rebased to the
// lowest index so that only the referenced vertex range is decoded; a draw whose indices lie
// far apart decodes only the vertices they name.

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <vector>

#include "kit/gpu/ge_state.h"
#include "kit/gpu/named_vertices.h"
#include "kit/gpu/vertex_decoder.h"
#include "kit/settings/env.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {

namespace {

constexpr int kDecodeSplit = 1;

bool trace_lighting_draws() {
    static const bool on = env_set("TRACE_LIGHTING");
    return on;
}

// Reads `count` indices of `size` bytes into `out` (as 16 bits) and finds the smallest and
// largest whole index. False when the bytes are not all in guest memory.
bool read_indices(const corvane::GuestMemory& memory, uint32_t address, uint32_t count, uint32_t size,
                  std::vector<uint16_t>& out, uint32_t& lo, uint32_t& hi) {
    const uint64_t bytes = uint64_t{count} * size;
    if (!memory.contains(address, bytes))
        return false;
    out.resize(count);
    lo = 0xFFFFFFFFu;
    hi = 0;
    const uint8_t* host = memory.raw_pointer(address, bytes);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index;
        if (host != nullptr) {
            if (size == 1) {
                index = host[i];
            } else if (size == 2) {
                uint16_t v;
                std::memcpy(&v, host + 2 * i, 2);
                index = v;
            } else {
                std::memcpy(&index, host + 4 * i, 4);
            }
        } else {
            const uint32_t a = address + i * size;
            index = size == 1 ? memory.load8(a) : size == 2 ? memory.load16(a) : memory.load32(a);
        }
        out[i] = static_cast<uint16_t>(index);
        lo = std::min(lo, index);
        hi = std::max(hi, index);
    }
    return true;
}

// The `count` whole indices of `size` bytes at `address`, already known to lie in guest memory.
void read_whole_indices(const corvane::GuestMemory& memory, uint32_t address, uint32_t count, uint32_t size,
                        std::vector<uint32_t>& out) {
    out.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t a = address + i * size;
        out[i] = size == 1 ? memory.load8(a) : size == 2 ? memory.load16(a) : memory.load32(a);
    }
}

}  // namespace

void GeState::draw_primitive(const corvane::GuestMemory& memory, uint32_t data) {
    const uint32_t count = data & 0xFFFF;
    if (count == 0 || vertex_address == 0)
        return;

    draw.vertices.clear();
    draw.indices.clear();
    fill_draw_state(draw);
    draw.primitive = static_cast<uint8_t>((data >> 16) & 7);
    const uint32_t index_format = (vertex_type >> 11) & 3;
    draw.index_address = index_format != 0 ? index_address : 0;
    draw.vertex_count = count;

    const bool timing = split_clock.enabled && split_clock.ticks && split_clock.add && split_clock.enabled();
    const uint64_t start_ticks = timing ? split_clock.ticks() : 0;

    const bool indexed = index_format != 0 && index_address != 0;
    const uint32_t index_size = index_format == 3 ? 4 : index_format;
    uint32_t lo = 0;
    uint64_t range = count;
    bool named = false;
    if (indexed) {
        uint32_t hi = 0;
        if (!read_indices(memory, index_address, count, index_size, draw.indices, lo, hi))
            return;
        range = uint64_t{hi} - lo + 1;
        named = !decode_whole_span(range, count);
        if (!named) {
            const auto base16 = static_cast<uint16_t>(lo);
            for (uint16_t& index : draw.indices)
                index = static_cast<uint16_t>(index - base16);
        }
    }

    uint32_t stride = decode_vertices(memory, 0, vertex_type, 0, draw.vertices, nullptr);
    if (stride == 0)
        return;
    if (named) {
        // Indices far apart: decode what they name, on the CPU, in place of the whole span.
        draw.raw_vertices = nullptr;
        draw.raw_vertex_count = 0;
        draw.raw_vertex_stride = 0;
        draw.bone_matrices = nullptr;
        read_whole_indices(memory, index_address, count, index_size, named_indices);
        const bool decoded = decode_named_vertices(memory, vertex_address, vertex_type, stride, named_indices,
                                                   bones, draw.vertices, named_scratch);
        if (timing)
            split_clock.add(kDecodeSplit, split_clock.ticks() - start_ticks);
        if (!decoded || draw.vertices.empty())
            return;
        for (uint32_t i = 0; i < count; ++i)
            draw.indices[i] = static_cast<uint16_t>(named_indices[i]);
        finish_draw(count, index_size, stride);
        give_back_outsized(named_indices);
        return;
    }
    const uint64_t first64 = uint64_t{vertex_address} + uint64_t{lo} * stride;
    const uint64_t range_bytes = range * stride;
    if (first64 > 0xFFFFFFFFu || !memory.contains(static_cast<uint32_t>(first64), range_bytes))
        return;
    const auto first = static_cast<uint32_t>(first64);
    const auto range32 = static_cast<uint32_t>(range);

    draw.raw_vertices = nullptr;
    draw.raw_vertex_count = 0;
    draw.raw_vertex_stride = 0;
    draw.bone_matrices = nullptr;

    bool decode = true;
    const bool triangles = draw.primitive >= 3 && draw.primitive <= 5;
    const bool morph = ((vertex_type >> 18) & 7) != 0;
    const bool positions = ((vertex_type >> 7) & 3) != 0;
    if (gpu_decode && triangles && !draw.through && !morph && positions && range != 0) {
        draw.raw_vertices = memory.raw_pointer(first, range_bytes);
        if (draw.raw_vertices != nullptr) {
            draw.raw_vertex_count = range32;
            draw.raw_vertex_stride = stride;
            draw.bone_matrices = bones;
            decode = check_gpu_decode;
        }
    }
    if (decode)
        stride = decode_vertices(memory, first, vertex_type, range32, draw.vertices, bones);

    if (timing)
        split_clock.add(kDecodeSplit, split_clock.ticks() - start_ticks);

    if (stride == 0 || (draw.vertices.empty() && draw.raw_vertices == nullptr))
        return;
    finish_draw(count, indexed ? index_size : 0, stride);
}

void GeState::finish_draw(uint32_t count, uint32_t index_size, uint32_t stride) {
    if (index_size != 0)
        index_address += count * index_size;
    else
        vertex_address += count * stride;

    if (trace_lighting_draws() && lighting_enabled && !draw.vertices.empty())
        trace_lit_draw();

    if (draw_sink)
        draw_sink(draw);
    give_back_outsized(draw.vertices);
}

void GeState::trace_lit_draw() const {
    static std::map<std::vector<uint32_t>, uint64_t> seen;
    std::vector<uint32_t> key;
    key.reserve(1 + 8 + 15);
    key.push_back(vertex_type);
    for (uint32_t r = 0x18; r <= 0x1F; ++r)
        key.push_back(regs[r]);
    for (uint32_t r = 0x50; r <= 0x5E; ++r)
        key.push_back(regs[r]);
    auto [it, inserted] = seen.try_emplace(std::move(key), 0);
    ++it->second;
    if (!inserted || seen.size() > 256)
        return;
    const Vertex& v0 = draw.vertices.front();
    std::cout << std::hex << "[lit-draw] vtype=0x" << vertex_type << std::dec << " verts=" << draw.vertices.size()
              << " n0=(" << v0.nx << "," << v0.ny << "," << v0.nz << ") c0=0x" << std::hex << v0.color << " regs";
    for (uint32_t r = 0x18; r <= 0x1F; ++r)
        std::cout << " " << r << ":" << regs[r];
    for (uint32_t r = 0x50; r <= 0x9A; ++r) {
        if (regs[r] != 0)
            std::cout << " " << r << ":" << regs[r];
    }
    std::cout << std::dec << "\n";
}

}  // namespace halvard::gpu
