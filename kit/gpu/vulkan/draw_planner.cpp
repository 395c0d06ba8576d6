#include "kit/gpu/vulkan/draw_planner.h"

#include <algorithm>
#include <cstring>

namespace halvard::gpu {
namespace {

bool direct_primitive(uint8_t primitive) { return primitive >= 3 && primitive <= 5; }

}  // namespace

bool same_planned_state(const PlannedState& a, const PlannedState& b) {
    return a.key == b.key && std::memcmp(&a.push, &b.push, sizeof(Push)) == 0 &&
           std::memcmp(&a.viewport, &b.viewport, sizeof(Viewport)) == 0 &&
           std::memcmp(&a.scissor, &b.scissor, sizeof(Scissor)) == 0 && a.blend == b.blend &&
           a.target_address == b.target_address && a.target_stride == b.target_stride &&
           a.block_offsets == b.block_offsets && a.texture_set == b.texture_set;
}

void DrawPlanner::begin_frame(const Arenas& regions, std::array<uint32_t, 3> blocks) {
    arenas = regions;
    blocks_ = blocks;
    environment_valid_ = false;
    object_valid_ = false;
    batch = Batch{};
    bound_valid_ = false;
}

bool DrawPlanner::plan(const DrawCall& call, DrawSink& sink) {
    // Raw vertex data goes through the decoding vertex program, which this planner leaves out.
    if (call.vertices.empty()) return false;
    expanded_.clear();
    const bool through = call.through != 0;
    const bool lit = call.lighting_enabled && !switches.no_lighting && !through && !call.clear_mode;
    const bool material = uses_material_color(call, switches);
    const auto vertex_count = static_cast<uint32_t>(call.vertices.size());
    const bool sprite_frame = switches.trace_sprites && frame == switches.trace_sprites_frame;

    // The vertex path.
    const bool direct = !switches.no_direct && direct_alternate_on && !through && direct_primitive(call.primitive) &&
                        !switches.trace_ge && !switches.trace_3d && !sprite_frame && vertex_count <= 65536;
    std::span<const Vertex> source(call.vertices);
    if (direct) {
        const uint32_t elements = static_cast<uint32_t>(call.indices.empty() ? vertex_count : call.indices.size());
        if (!direct_triangle_indices(call.primitive, elements, call.indices, vertex_count, indices_)) return false;
        if (indices_.empty()) return false;
        if (switches.check_direct) {
            if (!expand_primitive(call, material, expanded_) || expanded_.empty()) return false;
            ++direct_checks;
            bool differ = indices_.size() != expanded_.size();
            for (size_t i = 0; !differ && i < indices_.size(); ++i) {
                const GpuVertex made = gpu_vertex(call.vertices[indices_[i]], material, call.material_color);
                differ = std::memcmp(&made, &expanded_[i], sizeof(GpuVertex)) != 0;
            }
            if (differ && ++direct_differences <= 20) {
                sink.trace("[direct-check] draw " + std::to_string(draws_planned_) + " prim=" +
                           std::to_string(call.primitive) + " count=" +
                           std::to_string(call.indices.empty() ? vertex_count : call.indices.size()) +
                           " vertices=" + std::to_string(vertex_count) + " expanded " +
                           std::to_string(expanded_.size()) + " indices " + std::to_string(indices_.size()) +
                           " differ");
            }
            expanded_.clear();
        }
        if (!switches.check_direct && !switches.no_compact && worth_compacting(vertex_count, indices_.size())) {
            compact_vertices(call.vertices, indices_, compact_, remap_);
            source = compact_;
        }
    } else {
        if (!expand_primitive(call, material, expanded_) || expanded_.empty()) return false;
        if (through) {
            for (GpuVertex& v : expanded_) {
                v.nx = open_clamp_low;
                v.ny = open_clamp_low;
                v.nz = open_clamp_high;
                v.w = open_clamp_high;
            }
            if (!switches.no_sprite_clamp) clamp_sprites(call, expanded_);
        }
    }

    // Depth clamping, for transformed draws: an Environment block with the depth values,
    // placed again only when they change.
    bool clamps_depth = false;
    if (!through && !state_switches.no_depth_clamp) {
        if (!call.clip_enabled) {
            const std::string line =
                report_not_emulated("CLIPENABLE off on a transformed draw (drawn clipped at both depth planes)", 0);
            if (!line.empty()) sink.trace(line);
        } else if (device_depth_clamp) {
            clamps_depth = true;
            const std::array<float, 4> depth{call.viewport.scale_z, call.viewport.center_z, float(call.depth.min_z),
                                             float(call.depth.max_z)};
            if (!environment_valid_ || depth != environment_depth_) {
                const uint64_t align = uniform_alignment == 0 ? 16 : uniform_alignment;
                const uint64_t at = (arenas.vertex_offset + align - 1) / align * align;
                if (at > arenas.vertex_limit || arenas.vertex_limit - at < 512) {
                    sink.out_of_space("vertex");
                    return false;
                }
                std::array<float, 128> block{};
                std::copy(depth.begin(), depth.end(), block.begin() + 124);  // the depth member at byte 496
                sink.write_vertices(at, block.data(), sizeof block);
                arenas.vertex_offset = at + sizeof block;
                blocks_[0] = static_cast<uint32_t>(at);
                environment_depth_ = depth;
                environment_valid_ = true;
            }
        }
    }

    // The texture, before the blocks: a render target sampled as a texture places its
    // rectangle in the Object block.
    uint32_t flags = texture_flags(call, state_switches);
    uint64_t texture_set = 0;
    if (flags != 0) {
        const float* p = call.projection;
        const bool orthographic = p[3] == 0.0f && p[7] == 0.0f && p[11] == 0.0f;
        const bool detail = texture_detail && !through && (!orthographic || lit);
        const DrawTexture bound = sink.texture(call, detail);
        texture_set = bound.set;
        flags = textured_flags(call.texture, flags, bound,
                               target_size_for(nullptr, call.target_stride, extent).width);
        if (bound.placed) {
            std::array<float, 64> block{};
            std::copy(bound.uv_remap.begin(), bound.uv_remap.end(), block.begin() + 60);  // uv_remap at byte 240
            if (!object_valid_ || block != object_block_) {
                const uint64_t align = uniform_alignment == 0 ? 16 : uniform_alignment;
                const uint64_t at = (arenas.vertex_offset + align - 1) / align * align;
                if (at > arenas.vertex_limit || arenas.vertex_limit - at < sizeof block) {
                    sink.out_of_space("vertex");
                    return false;
                }
                sink.write_vertices(at, block.data(), sizeof block);
                arenas.vertex_offset = at + sizeof block;
                blocks_[1] = static_cast<uint32_t>(at);
                object_block_ = block;
                object_valid_ = true;
            }
        }
    }

    // State.
    PlannedDraw planned;
    planned.fit = orthographic_fit(call, fit_context, lit, false, switches, expanded_, source,
                                   direct ? std::span<const uint16_t>(indices_) : std::span<const uint16_t>());
    const bool merging = !switches.no_merge && merge_alternate_on;

    const Size2* known = nullptr;
    if (known_targets_) {
        for (const auto& [address, size] : *known_targets_) {
            if (address == call.target_address) {
                known = &size;
                break;
            }
        }
    }
    PlannedState& state = planned.state;
    state.target = target_size_for(known, call.target_stride, extent);
    state.target_address = call.target_address;
    state.target_stride = call.target_stride;
    state.block_offsets = blocks_;
    state.key = draw_pipeline_key(call, false, clamps_depth, state_switches);
    state.texture_flags = flags;
    state.texture_set = texture_set;
    state.push = draw_push_constants(call, planned.fit, lit, false, -1, state.texture_flags);
    state.viewport = draw_viewport(call, state.target, clamps_depth);
    state.scissor = draw_scissor(call, state.target, planned.fit);
    state.blend = blend_constants(state.key, call, 1.0f);
    planned.clear_bits = clear_load_bits(call, switches);

    // Placement and drawing.
    if (!direct) {
        const uint64_t bytes = expanded_.size() * sizeof(GpuVertex);
        if (!fits_expanded(arenas, bytes)) {
            sink.out_of_space("vertex");
            return false;
        }
        planned.vertex_offset = arenas.vertex_offset;
        planned.element_count = static_cast<uint32_t>(expanded_.size());
        planned.vertex_count = planned.element_count;
        sink.write_vertices(arenas.vertex_offset, expanded_.data(), bytes);
        arenas.vertex_offset += bytes;
        if (batch.open) sink.flush_batch(batch);
        batch.open = false;
        bound_ = state;
        bound_valid_ = true;
        sink.draw(planned);
        ++draws_planned_;
        return true;
    }

    const auto used = static_cast<uint32_t>(source.size());
    const uint64_t data_bytes = uint64_t{used} * sizeof(GpuVertex);
    const uint64_t index_bytes = indices_.size() * sizeof(uint16_t);
    const IndexedPlacement place =
        place_indexed(arenas, batch, merging, false, 0, false, data_bytes, index_bytes, switches);
    if (!place.fits) {
        sink.out_of_space(place.full);
        return false;
    }
    staging_.clear();
    staging_.reserve(used);
    for (const Vertex& v : source) staging_.push_back(gpu_vertex(v, material, call.material_color));
    sink.write_vertices(place.data_offset, staging_.data(), data_bytes);
    planned.indexed = true;
    planned.vertex_offset = place.data_offset;
    planned.vertex_count = used;
    planned.element_count = static_cast<uint32_t>(indices_.size());

    if (merging) {
        uint32_t base = 0;
        const bool joins = bound_valid_ && same_planned_state(bound_, state) &&
                           joins_batch(batch, place.data_offset, false, 0, used, base);
        if (!joins) {
            if (batch.open) sink.flush_batch(batch);
            bound_ = state;
            bound_valid_ = true;
            arenas.index_offset = (arenas.index_offset + 3) / 4 * 4;
            batch = Batch{};
            batch.open = true;
            batch.vertex_base = place.data_offset;
            batch.vertex_end = place.data_offset;
            batch.index_start = arenas.index_offset;
            base = 0;
            planned.starts_batch = true;
        }
        for (uint16_t& index : indices_) index = static_cast<uint16_t>(index + base);
        planned.merged = joins;
        planned.index_in_index_arena = true;
        planned.index_offset = arenas.index_offset;
        sink.write_indices(true, arenas.index_offset, indices_.data(), indices_.size());
        arenas.index_offset += index_bytes;
        batch.vertex_end = place.data_end;
        batch.index_count += planned.element_count;
        batch.draws += 1;
        arenas.vertex_offset = place.data_end;
    } else {
        if (batch.open) sink.flush_batch(batch);
        batch.open = false;
        bound_ = state;
        bound_valid_ = true;
        planned.index_offset = place.index_offset;
        sink.write_indices(false, place.index_offset, indices_.data(), indices_.size());
        arenas.vertex_offset = place.index_offset + index_bytes;
    }
    sink.draw(planned);
    ++draws_planned_;
    return true;
}

}  // namespace halvard::gpu
