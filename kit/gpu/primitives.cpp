// Primitive drawing: one PRIM command into one draw record. An indexed draw whose span (its
// highest index less its lowest, plus one) is at most 65,536 vertices and at most twice its
// index count plus 64 decodes that span whole, its indices rebased to the lowest; any other
// gathers only the vertices its indices name (named_vertices.h). Either way the raw-vertex
// path hands the same kind of bytes to a backend that decodes on the GPU, copied when they
// have no one host view.

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <span>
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

// Reads `count` indices of type T from the host view `host` (or, without one, through guest
// loads) into `out` as 16 bits, and finds the smallest and largest whole index. 32-bit indices
// are kept whole in `whole` too, in the same pass, for a span wider than 16 bits can number.
template <typename T>
void read_indices_of(const corvane::GuestMemory& memory, const uint8_t* host, uint32_t address, uint32_t count,
                     uint16_t* out, uint32_t* whole, uint32_t& lo, uint32_t& hi) {
    uint32_t low = 0xFFFFFFFFu;
    uint32_t high = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index;
        if (host != nullptr) {
            T v;
            std::memcpy(&v, host + sizeof(T) * i, sizeof(T));
            index = v;
        } else {
            const uint32_t a = address + i * static_cast<uint32_t>(sizeof(T));
            index = sizeof(T) == 1 ? memory.load8(a) : sizeof(T) == 2 ? memory.load16(a) : memory.load32(a);
        }
        out[i] = static_cast<uint16_t>(index);
        if constexpr (sizeof(T) == 4)
            whole[i] = index;
        low = std::min(low, index);
        high = std::max(high, index);
    }
    lo = low;
    hi = high;
}

// False when the `count` indices of `size` bytes are not all in guest memory.
bool read_indices(const corvane::GuestMemory& memory, uint32_t address, uint32_t count, uint32_t size,
                  std::vector<uint16_t>& out, std::vector<uint32_t>& whole, uint32_t& lo, uint32_t& hi) {
    const uint64_t bytes = uint64_t{count} * size;
    if (!memory.contains(address, bytes))
        return false;
    out.resize(count);
    const uint8_t* host = memory.raw_pointer(address, bytes);
    if (size == 1) {
        read_indices_of<uint8_t>(memory, host, address, count, out.data(), nullptr, lo, hi);
    } else if (size == 2) {
        read_indices_of<uint16_t>(memory, host, address, count, out.data(), nullptr, lo, hi);
    } else {
        whole.resize(count);
        read_indices_of<uint32_t>(memory, host, address, count, out.data(), whole.data(), lo, hi);
    }
    return true;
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
        if (!read_indices(memory, index_address, count, index_size, draw.indices, named_indices, lo, hi))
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
    draw.raw_vertices = nullptr;
    draw.raw_vertex_count = 0;
    draw.raw_vertex_stride = 0;
    draw.bone_matrices = nullptr;
    const bool triangles = draw.primitive >= 3 && draw.primitive <= 5;
    const bool morph = ((vertex_type >> 18) & 7) != 0;
    const bool positions = ((vertex_type >> 7) & 3) != 0;
    const bool raw_path = gpu_decode && triangles && !draw.through && !morph && positions;
    if (named) {
        // The indices name a small part of their span: gather the vertices they name, in
        // ascending order, and number the indices by their place among them.
        const uint32_t gathered =
            range <= kMaxDrawVertices
                ? gather_named_vertices(memory, vertex_address, stride, lo, range, draw.indices.data(),
                                        draw.indices.data(), count, named_scratch)
                : gather_named_vertices(memory, vertex_address, stride, lo, range, named_indices.data(),
                                        draw.indices.data(), count, named_scratch);
        bool decoded = gathered != 0;
        if (decoded && raw_path) {
            // The decoding program reads the gathered bytes as it reads a whole span's.
            draw.raw_vertices = named_scratch.bytes.data();
            draw.raw_vertex_count = gathered;
            draw.raw_vertex_stride = stride;
            draw.bone_matrices = bones;
        }
        if (decoded && (!raw_path || check_gpu_decode))
            decoded = decode_vertex_bytes(named_scratch.bytes.data(), vertex_type, gathered, draw.vertices, bones) != 0;
        if (timing)
            split_clock.add(kDecodeSplit, split_clock.ticks() - start_ticks);
        if (decoded)
            finish_draw(count, index_size, stride);
        give_back_outsized(named_indices);
        give_back_named_scratch(named_scratch);
        // The sink has taken the gathered bytes; the record keeps no pointer into the scratch.
        draw.raw_vertices = nullptr;
        return;
    }
    const uint64_t first64 = uint64_t{vertex_address} + uint64_t{lo} * stride;
    const uint64_t range_bytes = range * stride;
    if (first64 > 0xFFFFFFFFu || !memory.contains(static_cast<uint32_t>(first64), range_bytes))
        return;
    const auto first = static_cast<uint32_t>(first64);
    const auto range32 = static_cast<uint32_t>(range);

    bool decode = true;
    bool copied = false;
    if (raw_path && range != 0) {
        draw.raw_vertices = memory.raw_pointer(first, range_bytes);
        if (draw.raw_vertices == nullptr) {
            // A span across the end of a VRAM mirror has no one host view: its bytes are
            // copied, so that the decoding program draws it as it draws any other span.
            named_scratch.bytes.resize(range_bytes);
            memory.copy_out(first, std::span<uint8_t>(named_scratch.bytes.data(), range_bytes));
            draw.raw_vertices = named_scratch.bytes.data();
            copied = true;
        }
        draw.raw_vertex_count = range32;
        draw.raw_vertex_stride = stride;
        draw.bone_matrices = bones;
        decode = check_gpu_decode;
    }
    if (decode)
        stride = decode_vertices(memory, first, vertex_type, range32, draw.vertices, bones);

    if (timing)
        split_clock.add(kDecodeSplit, split_clock.ticks() - start_ticks);

    if (stride != 0 && (!draw.vertices.empty() || draw.raw_vertices != nullptr))
        finish_draw(count, indexed ? index_size : 0, stride);
    if (copied) {
        // The sink has taken the copied bytes; the record keeps no pointer into the scratch.
        draw.raw_vertices = nullptr;
        give_back_named_scratch(named_scratch);
    }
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
