/*
 * Turns one draw call at a time into arena writes, a translated state and a call on the sink.
 * plan() picks raw, direct indexed or expanded vertices, asks the sink for the texture, places the
 * uniform blocks, translates the state, then places the vertices and either joins the open batch
 * or flushes it. Uniform blocks and vertices come out of the same vertex arena, so their offsets
 * advance together. The offsets and block copies remembered here hold for one frame's arenas, so
 * begin_frame must run before the first plan() of a frame.
 */
#include "kit/gpu/vulkan/draw_planner.h"

#include <algorithm>
#include <cstring>
#include <sstream>

namespace halvard::gpu {
namespace {

// The GE codes for triangle lists, strips and fans, the ones that can be drawn as a 16-bit
// triangle index list over their own vertices.
bool direct_primitive(uint8_t primitive) { return primitive >= 3 && primitive <= 5; }

// Codes 4 and 5 are the destination alpha and its complement; 8 and 9 are their doubled forms.
bool reads_destination_alpha(uint32_t code) { return code == 4 || code == 5 || code == 8 || code == 9; }

// The matrix is stored by columns, so these three are the factors of x, y and z in the clip w.
// With all of them zero, w is the same for every vertex and there is no perspective.
bool orthographic(const float* projection) {
    return projection[3] == 0.0f && projection[7] == 0.0f && projection[11] == 0.0f;
}

}  // namespace

// Target size and texture_flags are not compared here: the size shows in the viewport's width and
// height, and the flags are in the push constants outside clear mode. The memcmp parts compare
// bits, so 0.0 and -0.0 count as different, which costs a merge but never joins unlike draws.
bool same_planned_state(const PlannedState& a, const PlannedState& b) {
    return a.key == b.key && std::memcmp(&a.push, &b.push, sizeof(Push)) == 0 &&
           std::memcmp(&a.viewport, &b.viewport, sizeof(Viewport)) == 0 &&
           std::memcmp(&a.scissor, &b.scissor, sizeof(Scissor)) == 0 && a.blend == b.blend &&
           a.target_address == b.target_address && a.target_stride == b.target_stride &&
           a.texture_set == b.texture_set && a.block_offsets == b.block_offsets;
}

// Drops an open batch without flushing it, so the caller must have flushed it first. Clearing the
// valid flags and the generation makes the next draw that needs a block place it anew, even with
// equal contents, because the old copy lies in the earlier arena region. environment_depth_ may
// keep its values: generation 0 already forces a new block for a clamping draw.
void DrawPlanner::begin_frame(const Arenas& regions, std::array<uint32_t, 3> blocks) {
    arenas = regions;
    blocks_ = blocks;
    light_generation_bound_ = 0;
    object_block_valid_ = false;
    raw_block_valid_ = false;
    batch = Batch{};
    bound_valid_ = false;
}

// Takes the next aligned place in the vertex arena for a uniform block. With the arena at 100 and
// an alignment of 64 the block goes to (100 + 63) / 64 * 64 = 128. On failure neither the arena
// nor offset changes, so the earlier block stays in force.
bool DrawPlanner::place_block(const void* data, uint32_t bytes, uint32_t& offset, DrawSink& sink) {
    const uint64_t align = uniform_alignment == 0 ? 16 : uniform_alignment;
    const uint64_t at = (arenas.vertex_offset + align - 1) / align * align;
    // The first test keeps the unsigned subtraction in the second from wrapping when alignment
    // alone has gone past the limit.
    if (at > arenas.vertex_limit || arenas.vertex_limit - at < bytes) {
        sink.out_of_space("vertex");
        return false;
    }
    sink.write_vertices(at, data, bytes);
    arenas.vertex_offset = at + bytes;
    offset = static_cast<uint32_t>(at);
    return true;
}

// Tells a raw draw where its decoded vertices go in the check buffer, and keeps the CPU's version
// of them for comparison. It reads indices_, so plan() must have built the draw's index list
// already.
void DrawPlanner::capture_for_check(const DrawCall& call, bool material, RawBlock& block) {
    const uint32_t vertices = call.raw_vertex_count;
    const uint32_t c = capture->count;
    // A captured vertex takes three vec4, so 65536 of them fill 0x30000 vec4, exactly the first
    // half of a slot. Draws without CPU vertices, or past that count, write to the second half and
    // are not listed for comparison.
    const bool registered = !call.vertices.empty() && uint64_t{c} + vertices <= kCheckedVertices;
    if (!registered) {
        block.extra[1] = capture_slot * kCheckSlotVec4 + kCheckSlotVec4 / 2;
        return;
    }
    // For slot 1 with 100 vertices already captured this gives 0x60000 + 300, where 0x60000 is one
    // slot's size.
    block.extra[1] = capture_slot * kCheckSlotVec4 + 3 * c;
    capture->draws.push_back({block.extra[1], c, vertices, call.vertex_type});
    for (uint32_t i = 0; i < vertices; ++i) {
        // When the CPU list is shorter than the raw vertex count, its last vertex stands for the
        // rest, so that captured vertices and output positions stay in step.
        const Vertex& v = call.vertices[std::min<size_t>(i, call.vertices.size() - 1)];
        GpuVertex g = gpu_vertex(v, material, call.material_color);
        capture->vertices.push_back(g);
    }
    capture->count = c + vertices;
    // Only the new entries start at 0; the flags of earlier draws are kept. Vertices that no index
    // reaches stay 0.
    capture->used.resize(capture->count, 0);
    for (uint16_t index : indices_) capture->used[c + index] = 1;
}

// Places the blocks this draw needs and leaves the other offsets in blocks_ as they were. Keeping
// an offset where the contents are equal matters for batching, because same_planned_state compares
// offsets and not contents. Each remembered copy is updated only after its block was placed, so a
// full arena leaves the record matching what was really written.
bool DrawPlanner::place_blocks(const DrawCall& call, bool lit, bool fogged, bool raw, bool material,
                               bool clamps_depth, uint32_t mapping, const TextureChoice& texture, DrawSink& sink) {
    // Environment: by the lighting generation, and the depth values of clamping draws.
    const bool lighting_changed = call.lighting_generation != light_generation_bound_;
    // A draw that does not clamp carries the last depth values along. If it places a block for its
    // lighting, a following clamping draw with those same values can still use that block.
    const std::array<float, 4> depth = clamps_depth ? clamp_depth_values(call) : environment_depth_;
    // Lighting, fog and mapping mode 2 need a block of the current lighting generation. A clamping
    // draw needs only the right depth values, or some block at all if the frame has none yet
    // (generation 0).
    const bool new_environment = ((lit || fogged || mapping == 2) && lighting_changed) ||
                                 (clamps_depth && (light_generation_bound_ == 0 || depth != environment_depth_));
    if (new_environment) {
        const EnvironmentBlock block = environment_block(call, depth);
        if (!place_block(&block, sizeof block, blocks_[0], sink)) return false;
        light_generation_bound_ = call.lighting_generation;
        environment_depth_ = depth;
    }

    // A draw with none of these keeps whatever object block is in force, so it can still merge
    // with its neighbours.
    if (lit || mapping != 0 || texture.placement.render_target) {
        if (lit) material_.update(call);
        const ObjectBlock block = object_block(call, lit, material_, mapping, texture.placement);
        if (!object_block_valid_ || std::memcmp(&block, &object_block_, sizeof block) != 0) {
            if (!place_block(&block, sizeof block, blocks_[1], sink)) return false;
            object_block_ = block;
            object_block_valid_ = true;
        }
    }

    if (raw) {
        RawBlock block;
        const size_t size = raw_block(call, material, 0, block);
        const bool checked = check_gpu_decode && capture != nullptr;
        if (checked) capture_for_check(call, material, block);
        // A checked draw always gets a block of its own, since extra[1] holds its output position.
        // The size is compared first because only that many bytes of the block are filled in and
        // written.
        const bool same = !checked && raw_block_valid_ && size == raw_block_size_ &&
                          std::memcmp(&block, &raw_block_, size) == 0;
        if (!same) {
            if (!place_block(&block, static_cast<uint32_t>(size), blocks_[2], sink)) return false;
            raw_block_ = block;
            raw_block_size_ = size;
            raw_block_valid_ = true;
        }
    }
    return true;
}

void DrawPlanner::trace_vertex_space(const DrawCall& call, uint64_t bytes, uint32_t vertices, size_t indices,
                                     DrawSink& sink) {
    // The switch is tested before the counter moves, so the limit of 64 lines is spent only while
    // tracing.
    if (!switches.trace_vertex_space || vertex_space_lines_ >= 64) return;
    ++vertex_space_lines_;
    std::ostringstream line;
    line << "[render] vertex space: draw of " << bytes << " bytes (" << vertices << " vertices, " << indices
         << " indices, prim " << int(call.primitive) << ", count " << call.vertex_count << ", vtype 0x" << std::hex
         << call.vertex_type << ", at 0x" << call.vertex_address << std::dec << "), frame used "
         << (arenas.vertex_offset - arena_base) << " bytes";
    sink.trace(line.str());
}

// Each step relies on earlier ones: the indices come before the blocks, which may capture by them,
// and the blocks before the state, which takes their offsets. A false return can come after blocks
// were placed; those stay valid for later draws. When the vertices do not fit, the open batch is
// left untouched.
bool DrawPlanner::plan(const DrawCall& call, DrawSink& sink) {
    const bool raw = call.raw_vertices != nullptr && call.raw_vertex_count != 0 && call.raw_vertex_stride != 0;
    if (call.vertices.empty() && !raw) return false;
    // Cleared first, so that expanded() is empty after a direct draw and does not show an earlier
    // draw's vertices.
    expanded_.clear();
    const bool through = call.through != 0;
    const bool lit = call.lighting_enabled && !switches.no_lighting && !through && !call.clear_mode;
    const bool material = uses_material_color(call, switches);
    const auto vertex_count = raw ? call.raw_vertex_count : static_cast<uint32_t>(call.vertices.size());
    const uint32_t element_count =
        static_cast<uint32_t>(call.indices.empty() ? vertex_count : call.indices.size());
    const bool sprite_frame = switches.trace_sprites && frame == switches.trace_sprites_frame;

    // The vertex path. Raw draws always take the direct index list (over at most 65536 vertices,
    // as 16-bit indices reach).
    if (raw && (!direct_primitive(call.primitive) || vertex_count > 65536)) return false;
    // The GE, 3D and sprite traces force expansion. For draws that are not raw, through mode does
    // too, as its vertices need the clamp ranges set below.
    const bool direct = raw || (!switches.no_direct && direct_alternate_on && !through &&
                                direct_primitive(call.primitive) && !switches.trace_ge && !switches.trace_3d &&
                                !sprite_frame && vertex_count <= 65536);
    std::span<const Vertex> source(call.vertices);
    if (direct) {
        if (!direct_triangle_indices(call.primitive, element_count, call.indices, vertex_count, indices_)) return false;
        if (indices_.empty()) return false;
        // The check builds the draw both ways and compares vertex by vertex, with each index
        // resolved to its GpuVertex. Every difference is counted, but only the first 20 are
        // traced. The expansion is then dropped and the draw goes on as a direct one.
        if (!raw && switches.check_direct) {
            if (!expand_primitive(call, material, expanded_) || expanded_.empty()) return false;
            ++direct_checks;
            bool differ = indices_.size() != expanded_.size();
            for (size_t i = 0; !differ && i < indices_.size(); ++i) {
                const GpuVertex made = gpu_vertex(call.vertices[indices_[i]], material, call.material_color);
                differ = std::memcmp(&made, &expanded_[i], sizeof(GpuVertex)) != 0;
            }
            if (differ && ++direct_differences <= 20) {
                sink.trace("[direct-check] draw " + std::to_string(draws_planned_) + " prim=" +
                           std::to_string(call.primitive) + " count=" + std::to_string(element_count) +
                           " vertices=" + std::to_string(vertex_count) + " expanded " +
                           std::to_string(expanded_.size()) + " indices " + std::to_string(indices_.size()) +
                           " differ");
            }
            expanded_.clear();
        }
        // After compaction indices_ refers to compact_ and no longer to call.vertices, so
        // everything below must read the vertices through source.
        if (!raw && !switches.check_direct && !switches.no_compact && worth_compacting(vertex_count, indices_.size())) {
            compact_vertices(call.vertices, indices_, compact_, remap_);
            source = compact_;
        }
    } else {
        if (!expand_primitive(call, material, expanded_) || expanded_.empty()) return false;
        if (through) {
            // Through vertices carry a clamp range in these fields, the low ends in nx and ny and
            // the high ends in nz and w. It starts fully open and stays open when no_sprite_clamp
            // skips the next step.
            for (GpuVertex& v : expanded_) {
                v.nx = open_clamp_low;
                v.ny = open_clamp_low;
                v.nz = open_clamp_high;
                v.w = open_clamp_high;
            }
            if (!switches.no_sprite_clamp) clamp_sprites(call, expanded_);
        }
    }

    // Diagnostics; the numbered [3d] lines count for the whole process.
    if (sprite_frame && !raw) {
        for (const std::string& line : sprite_trace_lines(call)) sink.trace(line);
    }
    if (switches.trace_3d && !raw) {
        static uint32_t clears = 0, draws = 0;
        if (call.clear_mode && clears < 4) sink.trace(clear_3d_line(++clears, call, expanded_));
        if (!through && draws < 12) sink.trace(draw_3d_lines(++draws, call, expanded_));
        if (!through) stats3d.count(call, expanded_);
    }

    // State: the texture, mapping, fog and depth clamping, then the uniform blocks.
    TextureChoice texture;
    if (call.texture.enabled && !call.clear_mode) {
        // Detail is left out for through draws and for unlit draws without perspective.
        const bool detail_wanted = texture_detail && !through && (!orthographic(call.projection) || lit);
        // The sink may draw the open batch here, so this has to come before batch is read for
        // placement and merging.
        texture = sink.texture(call, detail_wanted);
    }
    const uint32_t mapping = texture_mapping_mode(call, state_switches);
    const bool fogged = draw_fogged(call, state_switches);
    bool clamps_depth = false;
    if (!through && !state_switches.no_depth_clamp) {
        // Depth clamping applies only to transformed draws with clipping enabled, on a device that
        // supports it. With clipping off the draw goes on unclamped and the difference is
        // reported.
        if (!call.clip_enabled) {
            // Reported once a process: later draws need not look the report up.
            if (!clip_reported_) {
                clip_reported_ = true;
                const std::string line =
                    report_not_emulated("CLIPENABLE off on a transformed draw (drawn clipped at both depth planes)", 0);
                if (!line.empty()) sink.trace(line);
            }
        } else if (device_depth_clamp) {
            clamps_depth = true;
        }
    }
    if (!place_blocks(call, lit, fogged, raw, material, clamps_depth, mapping, texture, sink)) return false;

    PlannedDraw planned;
    planned.raw = raw;
    planned.fit = orthographic_fit(call, fit_context, lit, raw, switches, expanded_, source,
                                   direct && !raw ? std::span<const uint16_t>(indices_) : std::span<const uint16_t>());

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
    // The order from here on matters: stencil_and_alpha takes the key, and its result feeds the
    // push constants and the blend constants. The fit and the target size must be known before the
    // scissor.
    state.key = draw_pipeline_key(call, raw, clamps_depth, state_switches, alpha_alternate_on, state.target);
    Reports reports;
    StencilContext stencil{stencil_buffer, dual_source, state_switches.no_stencil_alpha, state_switches.no_dither,
                           material};
    const AlphaChoice alpha = stencil_and_alpha(call, stencil, state.key, &reports);
    for (const std::string& line : reports) sink.trace(line);
    state.texture_flags = texture_flags(call, state_switches, mapping, texture, state.target.width);
    if (texture.detail && texture.levels >= 2 && !detail_reported_) {
        detail_reported_ = true;
        sink.trace("[render] texture detail: on");
    }
    state.texture_set = texture.set;
    state.push = draw_push_constants(call, planned.fit, lit, fogged, alpha.forced, state.texture_flags);
    state.viewport = draw_viewport(call, state.target, clamps_depth);
    state.scissor = draw_scissor(call, state.target, planned.fit);
    state.blend = blend_constants(state.key, call, alpha.constant);
    planned.clear_bits = clear_load_bits(call, switches);
    planned.stencil_prelude = stencil_prelude_key(state.key, call.target_format, planned.prelude_key);
    const bool merging = !switches.no_merge && merge_alternate_on && !planned.stencil_prelude;
    // A draw that blends in its program (16-bit targets, and 32-bit ones the blend unit cannot
    // blend) reads what the draws before it wrote, behind a barrier of its own. Without
    // blending it reads nothing and merges like any draw.
    const bool programmable = state.key.sixteen_bit != 0 || state.key.shader_blend != 0;
    const bool reads_target = programmable && state.key.blend_enable != 0;
    planned.reads_target = reads_target;
    planned.alpha_follows = alpha.follows;
    // Uses the call's own factor codes, because the key may hold translated ones. Equations 3 and
    // 4 (min and max) take no factors, and a draw that writes alpha alone does not count.
    planned.reads_destination_alpha =
        state.key.blend_enable && (state.key.colour_mask & 7u) != 0 && call.blend.equation != 3 &&
        call.blend.equation != 4 &&
        (reads_destination_alpha(call.blend.source) || reads_destination_alpha(call.blend.destination));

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
        // The open batch holds earlier draws, so it has to be drawn before this one to keep the
        // order on screen.
        if (batch.open) sink.flush_batch(batch);
        batch.open = false;
        bound_ = state;
        bound_valid_ = true;
        sink.draw(planned);
        ++draws_planned_;
        return true;
    }

    const auto used = raw ? vertex_count : static_cast<uint32_t>(source.size());
    const uint32_t stride = raw ? call.raw_vertex_stride : 0;
    // Widened before multiplying, so a large stride times the vertex count cannot wrap in 32 bits.
    const uint64_t data_bytes = raw ? uint64_t{stride} * vertex_count : uint64_t{used} * sizeof(GpuVertex);
    const uint64_t index_bytes = indices_.size() * sizeof(uint16_t);
    const IndexedPlacement place =
        place_indexed(arenas, batch, merging, raw, stride, check_gpu_decode, data_bytes, index_bytes, switches);
    if (!place.fits) {
        if (std::strcmp(place.full, "vertex") == 0) trace_vertex_space(call, data_bytes, used, indices_.size(), sink);
        sink.out_of_space(place.full);
        return false;
    }
    if (raw) {
        sink.write_vertices(place.data_offset, call.raw_vertices, data_bytes);
    } else {
        staging_.clear();
        staging_.reserve(used);
        for (const Vertex& v : source) staging_.push_back(gpu_vertex(v, material, call.material_color));
        sink.write_vertices(place.data_offset, staging_.data(), data_bytes);
    }
    planned.indexed = true;
    planned.vertex_offset = place.data_offset;
    planned.first_instance = raw ? static_cast<uint32_t>(place.data_offset) : 0;
    planned.vertex_count = used;
    planned.element_count = static_cast<uint32_t>(indices_.size());

    if (merging) {
        uint32_t base = 0;
        // Draws that read their target share a batch only where no two of them can touch the
        // same pixel: within one draw command nothing orders a read after a write.
        ScreenBox box;
        const bool boxed = reads_target || (batch.open && batch.reads_target);
        // The box is worked out only when this draw or the open batch reads the target. A raw draw
        // counts as covering the whole screen, as no box is computed from its undecoded vertices.
        if (boxed) box = raw ? kWholeScreen : clip_box(state.push.transform, source, indices_);
        // A draw blended by the fixed unit passes here, as does a programmable one when neither
        // side reads the target. Otherwise the batch must be a reading one and the boxes must be
        // apart.
        bool may_join = !programmable || (!reads_target && !batch.reads_target);
        if (programmable && !may_join) may_join = batch.reads_target && !boxes_overlap(box, batch.box);
        const bool joins = may_join && bound_valid_ && same_planned_state(bound_, state) && !check_gpu_decode &&
                           joins_batch(batch, place.data_offset, raw, stride, used, base);
        if (!joins) {
            if (batch.open) sink.flush_batch(batch);
            bound_ = state;
            bound_valid_ = true;
            // Rounded up to four bytes, so an arena at 10 starts the batch at 12. This is done
            // only for a new batch: inside one the indices must follow each other without a gap,
            // as the batch is a single run from index_start.
            arenas.index_offset = (arenas.index_offset + 3) / 4 * 4;
            batch = Batch{};
            batch.open = true;
            batch.vertex_base = place.data_offset;
            batch.vertex_end = place.data_offset;
            batch.index_start = arenas.index_offset;
            batch.raw = raw;
            batch.stride = stride;
            batch.reads_target = reads_target;
            batch.box = box;
            base = 0;
            planned.starts_batch = true;
        } else if (boxed) {
            // The batch's box grows with each joined draw, so the next one is tested against all
            // of them.
            batch.box = box_union(batch.box, box);
        }
        // Moves the indices from the draw's own vertices to the batch's: with a base of 40, index
        // 2 becomes 42. The sum must stay within 65535, because the cast keeps 16 bits.
        for (uint16_t& index : indices_) index = static_cast<uint16_t>(index + base);
        planned.merged = joins;
        planned.index_in_index_arena = true;
        planned.index_offset = arenas.index_offset;
        sink.write_indices(true, arenas.index_offset, indices_.data(), indices_.size());
        arenas.index_offset += index_bytes;
        batch.vertex_end = place.data_end;
        batch.index_count += planned.element_count;
        batch.draws += 1;
        // The vertex arena moves only past the vertices, since the indices went to the index
        // arena. That lets the next draw's vertices follow directly and join the batch.
        arenas.vertex_offset = place.data_end;
    } else {
        if (batch.open) sink.flush_batch(batch);
        batch.open = false;
        bound_ = state;
        bound_valid_ = true;
        planned.index_offset = place.index_offset;
        sink.write_indices(false, place.index_offset, indices_.data(), indices_.size());
        // Here the indices lie behind the vertices in the vertex arena, so it has to move past
        // both.
        arenas.vertex_offset = place.index_offset + index_bytes;
    }
    sink.draw(planned);
    ++draws_planned_;
    return true;
}

}  // namespace halvard::gpu
