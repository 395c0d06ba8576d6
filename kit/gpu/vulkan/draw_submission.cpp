/*
 * Gets the geometry of GE draws ready for submission. Strips, fans and lists become triangle
 * lists, either as 16-bit indices over the existing vertices or as GpuVertex copies; sprites exist
 * only as copies, six vertices each. Those copies can then be adjusted in place, for texture
 * bounds or for a target of another aspect. Placement first works out byte offsets against the
 * arenas without reserving anything, then a draw whose data starts where the open batch ends may
 * join it. Apart from the switches, some per-thread matrix products and one counter, state comes
 * in through the arguments.
 */
#include "kit/gpu/vulkan/draw_submission.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "kit/gpu/matrices.h"
#include "kit/gpu/vulkan/draw_matching.h"
#include "kit/settings/env.h"

namespace halvard::gpu {
namespace {

constexpr uint8_t prim_triangles = 3;
constexpr uint8_t prim_strip = 4;
constexpr uint8_t prim_fan = 5;
constexpr uint8_t prim_sprites = 6;

// Divides instead of masking, so the alignment need not be a power of two, but it must not be
// zero. With alignment 16, 33 gives 48 / 16 * 16 = 48 and 32 stays 32.
uint64_t align_up(uint64_t value, uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

uint32_t element_count_of(const DrawCall& call) {
    return static_cast<uint32_t>(call.indices.empty() ? call.vertices.size() : call.indices.size());
}

// Element i of a draw: its index when it has indices, clamped to the last vertex.
uint32_t element(std::span<const uint16_t> indices, uint32_t i, uint32_t vertex_count) {
    const uint32_t e = indices.empty() ? i : indices[i];
    // Needs vertex_count above zero: 0 - 1 would wrap to the largest value and the clamp would do
    // nothing. The callers return early for a draw without vertices.
    return std::min(e, vertex_count - 1);
}

// Calls emit(a, b, c) for each triangle of a list, strip or fan, over element positions.
template <typename Emit>
bool for_each_triangle(uint8_t primitive, uint32_t count, Emit emit) {
    switch (primitive) {
    case prim_triangles:
        // Adding to i instead of subtracting from count keeps the unsigned test right for counts 0
        // and 1. Leftover elements are dropped: 7 elements give two triangles.
        for (uint32_t i = 0; i + 2 < count; i += 3) emit(i, i + 1, i + 2);
        return true;
    case prim_strip:
        for (uint32_t i = 0; i + 2 < count; ++i) {
            // Each odd strip triangle would wind the other way, so its last two corners are
            // swapped. Four elements give (0,1,2) and (1,3,2), which face the same side.
            if (i % 2 == 0) emit(i, i + 1, i + 2);
            else emit(i, i + 2, i + 1);
        }
        return true;
    case prim_fan:
        for (uint32_t i = 0; i + 2 < count; ++i) emit(0, i + 1, i + 2);
        return true;
    default:
        return false;
    }
}

}  // namespace

const SubmitSwitches& SubmitSwitches::from_environment() {
    // Read once, on the first call; later changes of the environment have no effect.
    static const SubmitSwitches switches = [] {
        SubmitSwitches s;
        s.no_direct = env_set("NO_DIRECT_VERTICES");
        s.check_direct = env_set("CHECK_DIRECT_VERTICES");
        s.no_compact = env_set("NO_COMPACT_VERTICES");
        s.no_sprite_clamp = env_set("NO_SPRITE_CLAMP");
        s.no_orthographic_fit = env_set("NO_ORTHOGRAPHIC_FIT");
        s.no_merge = env_set("NO_DRAW_MERGE");
        s.no_tight_merge = env_set("NO_TIGHT_MERGE");
        s.no_clear_load = env_set("NO_CLEAR_LOAD");
        s.no_material_color = env_set("NO_MATERIAL_COLOR");
        s.no_lighting = env_set("NO_LIGHTING");
        s.trace_ge = env_set("TRACE_GE");
        s.trace_3d = env_set("TRACE_3D");
        s.trace_vertex_space = env_set("TRACE_VERTEX_SPACE");
        // The value is a decimal frame number and must be digits up to its end: "12" traces frame
        // 12, while "12x" leaves the trace off.
        if (const char* frame = env("TRACE_SPRITES"); frame && *frame) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(frame, &end, 10);
            if (*end == '\0') {
                s.trace_sprites = true;
                s.trace_sprites_frame = value;
            }
        }
        return s;
    }();
    return switches;
}

bool uses_material_color(const DrawCall& call, const SubmitSwitches& switches) {
    return !call.lighting_enabled && !call.vertex_has_color && !switches.no_material_color;
}

// The normal fields and w start with their plain meaning; clamp_sprites may later overwrite all
// four with texture bounds.
GpuVertex gpu_vertex(const Vertex& v, bool material, uint32_t material_color) {
    GpuVertex g;
    g.x = v.x;
    g.y = v.y;
    g.z = v.z;
    g.w = 1.0f;
    g.u = v.u;
    g.v = v.v;
    g.color = material ? material_color : v.color;
    g.nx = v.nx;
    g.ny = v.ny;
    g.nz = v.nz;
    return g;
}

// Returns false for sprites, whose two missing corners are not in the vertex data and so cannot be
// indexed; expand_primitive builds them. True with an empty out means there is nothing to draw.
bool direct_triangle_indices(uint8_t primitive, uint32_t element_count, std::span<const uint16_t> indices,
                             uint32_t vertex_count, std::vector<uint16_t>& out) {
    out.clear();
    if (primitive != prim_triangles && primitive != prim_strip && primitive != prim_fan) return false;
    if (vertex_count == 0) return true;
    vertex_count = std::min<uint32_t>(vertex_count, 65536);  // 16-bit indices reach no further
    // Keeps element() from reading past the index span when the given count is larger than it.
    if (!indices.empty()) element_count = std::min<uint32_t>(element_count, static_cast<uint32_t>(indices.size()));
    return for_each_triangle(primitive, element_count, [&](uint32_t a, uint32_t b, uint32_t c) {
        out.push_back(static_cast<uint16_t>(element(indices, a, vertex_count)));
        out.push_back(static_cast<uint16_t>(element(indices, b, vertex_count)));
        out.push_back(static_cast<uint16_t>(element(indices, c, vertex_count)));
    });
}

// Appends to out without clearing it, unlike direct_triangle_indices. False means an unsupported
// primitive, with nothing added.
bool expand_primitive(const DrawCall& call, bool material, std::vector<GpuVertex>& out) {
    const auto vertex_count = static_cast<uint32_t>(call.vertices.size());
    const uint32_t count = element_count_of(call);
    const std::span<const uint16_t> indices(call.indices);
    auto vertex = [&](uint32_t i) -> const Vertex& { return call.vertices[element(indices, i, vertex_count)]; };
    if (call.primitive == prim_sprites) {
        if (vertex_count == 0) return true;
        // Two vertices make one sprite; an odd last one is dropped.
        for (uint32_t i = 0; i + 1 < count; i += 2) {
            const Vertex& a = vertex(i);
            const Vertex& b = vertex(i + 1);
            // Depth, colour and normal of the whole sprite come from its second vertex; the first
            // gives just its position and texture coordinates. For a = (0,0) and b = (10,20) the
            // corners are a2 (0,0), c (10,0), bb (10,20) and d (0,20), as triangles a2-c-bb and
            // a2-bb-d.
            GpuVertex bb = gpu_vertex(b, material, call.material_color);
            GpuVertex a2 = bb;
            a2.x = a.x;
            a2.y = a.y;
            a2.u = a.u;
            a2.v = a.v;
            GpuVertex c = bb;
            c.y = a.y;
            c.v = a.v;
            GpuVertex d = bb;
            d.x = a.x;
            d.u = a.u;
            out.insert(out.end(), {a2, c, bb, a2, bb, d});
        }
        return true;
    }
    if (call.primitive != prim_triangles && call.primitive != prim_strip && call.primitive != prim_fan) return false;
    if (vertex_count == 0) return true;
    return for_each_triangle(call.primitive, count, [&](uint32_t a, uint32_t b, uint32_t c) {
        out.push_back(gpu_vertex(vertex(a), material, call.material_color));
        out.push_back(gpu_vertex(vertex(b), material, call.material_color));
        out.push_back(gpu_vertex(vertex(c), material, call.material_color));
    });
}

// Works on groups of six vertices as expand_primitive lays them out, and writes the texture range
// each upright quad may sample into fields a through-mode texture draw has spare: nx and ny the
// lowest u and v, nz and w the highest. Groups that fail a test keep their normal and w = 1.
void clamp_sprites(const DrawCall& call, std::span<GpuVertex> vertices) {
    if (!call.through || !call.texture.enabled || call.clear_mode) return;
    const uint32_t count = element_count_of(call);
    // A strip or fan of four elements expands to two triangles, so it forms one group of six like
    // a sprite.
    const bool quad = call.primitive == prim_sprites ||
                      ((call.primitive == prim_strip || call.primitive == prim_fan) && count == 4);
    if (!quad || vertices.size() < 6) return;
    for (size_t g = 0; g + 6 <= vertices.size(); g += 6) {
        const std::span<GpuVertex> group = vertices.subspan(g, 6);
        float x0 = group[0].x, x1 = group[0].x, y0 = group[0].y, y1 = group[0].y;
        for (const GpuVertex& v : group) {
            x0 = std::min(x0, v.x);
            x1 = std::max(x1, v.x);
            y0 = std::min(y0, v.y);
            y1 = std::max(y1, v.y);
        }
        // Rejects quads under one unit wide or high, which also keeps the divisions below from
        // zero. The negated form rejects a NaN extent too.
        if (!(x1 - x0 >= 1.0f) || !(y1 - y0 >= 1.0f)) continue;
        bool corners = true;
        bool have_u0 = false, have_u1 = false, have_v0 = false, have_v1 = false;
        float u_at_x0 = 0, u_at_x1 = 0, v_at_y0 = 0, v_at_y1 = 0;
        // The first vertex seen on an edge fixes that edge's coordinate and later ones must match
        // it exactly. A quad whose texture is turned by 90 degrees has u changing along y, so it
        // fails here.
        auto same = [](bool& have, float& stored, float value) {
            if (!have) {
                have = true;
                stored = value;
                return true;
            }
            return stored == value;
        };
        for (const GpuVertex& v : group) {
            // Exact comparison works because x0 to y1 are copies of the vertices' own values. A
            // rotated or slanted quad has a vertex off these extremes.
            const bool on_x = v.x == x0 || v.x == x1;
            const bool on_y = v.y == y0 || v.y == y1;
            if (!on_x || !on_y) {
                corners = false;
                break;
            }
            const bool u_ok = v.x == x0 ? same(have_u0, u_at_x0, v.u) : same(have_u1, u_at_x1, v.u);
            const bool v_ok = v.y == y0 ? same(have_v0, v_at_y0, v.v) : same(have_v1, v_at_y1, v.v);
            if (!u_ok || !v_ok) {
                corners = false;
                break;
            }
        }
        if (!corners) continue;
        // Mirrored sprites have u or v falling across the quad, so the ends are put in order
        // first.
        const float ua = std::min(u_at_x0, u_at_x1), ub = std::max(u_at_x0, u_at_x1);
        const float va = std::min(v_at_y0, v_at_y1), vb = std::max(v_at_y0, v_at_y1);
        // Coordinates are in texels here. A quad reaching outside the texture is left alone, since
        // the bounds would cut off what it samples there.
        if (!(ua >= 0.0f && ub <= call.texture.width && va >= 0.0f && vb <= call.texture.height)) continue;
        // Half the texture step of one position unit. A quad 32 wide showing u 0 to 16 has du = 16
        // * 0.5 / 32 = 0.25, so u is held to 0.25 to 15.75.
        const float du = (ub - ua) * 0.5f / (x1 - x0);
        const float dv = (vb - va) * 0.5f / (y1 - y0);
        for (GpuVertex& v : group) {
            v.nx = ua + du;
            v.ny = va + dv;
            v.nz = ub - du;
            v.w = vb - dv;
        }
    }
}

// Rewrites indices in place and numbers vertices in order of first use: 7, 3, 7 becomes 0, 1, 0
// with compact holding vertices 7 and 3. remap gives the new number of an old index, 0xFFFF
// meaning not used so far. With indices present there must be at least one vertex.
void compact_vertices(std::span<const Vertex> vertices, std::vector<uint16_t>& indices,
                      std::vector<Vertex>& compact, std::vector<uint16_t>& remap) {
    remap.assign(vertices.size(), 0xFFFF);
    compact.clear();
    for (uint16_t& index : indices) {
        // Clamps to the last vertex as element() does, so compacting does not change which vertex
        // a too-large index picks.
        if (index >= vertices.size()) index = static_cast<uint16_t>(vertices.size() - 1);
        if (remap[index] == 0xFFFF) {
            remap[index] = static_cast<uint16_t>(compact.size());
            compact.push_back(vertices[index]);
        }
        index = remap[index];
    }
}

// Shows the expanded vertices, not the GE's own: for a sprite p1 is the corner c of
// expand_primitive, sharing y with p0, and not the second vertex of the draw.
std::string ge_trace_line(const DrawCall& call, std::span<const GpuVertex> expanded) {
    if (expanded.empty()) return {};
    const GpuVertex& a = expanded[0];
    const GpuVertex& b = expanded.size() > 1 ? expanded[1] : expanded[0];
    const TextureState& t = call.texture;
    std::ostringstream line;
    // The int casts print byte-sized fields as numbers instead of characters. std::hex stays in
    // force until std::dec, so both addresses are hexadecimal and the stride is decimal again.
    line << "[ge] prim=" << int(call.primitive) << (call.through ? " through" : " transform")
         << " verts=" << expanded.size() << " p0=(" << a.x << "," << a.y << "," << a.z << ") p1=(" << b.x << ","
         << b.y << ") uv0=(" << a.u << "," << a.v << ") uv1=(" << b.u << "," << b.v << ") tex=" << int(t.enabled)
         << " fmt=" << int(t.format) << " size=" << t.width << "x" << t.height << " bufw=" << t.buffer_width
         << " swizzled=" << (t.swizzled ? 1 : 0) << std::hex << " addr=0x" << t.address << " target=0x"
         << call.target_address << std::dec << " stride=" << call.target_stride << " blend=" << int(call.blend.enabled);
    return line.str();
}

// Nonzero just for a clear by one unindexed through-mode sprite that covers the whole 480 x 272
// screen; a smaller clear must leave the pixels around it alone.
uint32_t clear_load_bits(const DrawCall& call, const SubmitSwitches& switches, bool alternate_on) {
    if (!call.clear_mode || !call.through || call.primitive != prim_sprites || call.vertices.size() != 2 ||
        !call.indices.empty() || switches.no_clear_load || !alternate_on)
        return 0;
    const ViewportState& vp = call.viewport;
    // The scissor's far edges are inclusive, so 479 and 271 are the last column and row.
    if (vp.scissor_x1 != 0 || vp.scissor_y1 != 0 || vp.scissor_x2 < 479 || vp.scissor_y2 < 271) return 0;
    const Vertex& a = call.vertices[0];
    const Vertex& b = call.vertices[1];
    if (!(std::min(a.x, b.x) <= 0.0f && std::min(a.y, b.y) <= 0.0f && std::max(a.x, b.x) >= 480.0f &&
          std::max(a.y, b.y) >= 272.0f))
        return 0;
    uint32_t bits = 0;
    // Bit 1 needs both low clear flags, bit 2 just flag 4: flags 7 give 3, flags 5 give 2 and
    // flags 1 give 0.
    if ((call.clear_flags & 3u) == 3u) bits |= 1u;
    if (call.clear_flags & 4u) bits |= 2u;
    return bits;
}

// Keeps flat 2D draws in proportion when the picture fills a target of another aspect. Through
// draws are moved here, in expanded, and return with fit.x and fit.y untouched; orthographic draws
// keep their vertices and return the factors in fit instead.
OrthographicFit orthographic_fit(const DrawCall& call, const FitContext& context, bool lit, bool raw,
                                 const SubmitSwitches& switches, std::span<GpuVertex> expanded,
                                 std::span<const Vertex> source, std::span<const uint16_t> indices) {
    OrthographicFit fit;
    if (!context.fill_aspect || call.target_address == 0 || call.clear_mode || context.samples_target) return fit;
    if (call.target_address != context.display_address && call.target_address != context.previous_display_address)
        return fit;
    if (switches.no_orthographic_fit || raw || lit) return fit;
    // With these three terms zero, clip w does not depend on the position, so there is no
    // perspective.
    const bool orthographic = call.projection[3] == 0.0f && call.projection[7] == 0.0f && call.projection[11] == 0.0f;
    if (!call.through && !orthographic) return fit;
    const float w = static_cast<float>(context.target_width) / 480.0f;
    const float h = static_cast<float>(context.target_height) / 272.0f;
    if (!(w > 0.0f) || !(h > 0.0f)) return fit;
    // The smaller scale wins and the other axis shrinks to it. A 1440 x 544 target has w = 3 and h
    // = 2, so fx = 2/3 and fy = 1.
    const float s = std::min(w, h);
    const float fx = s / w;
    const float fy = s / h;
    if (fx >= 0.999f && fy >= 0.999f) return fit;

    if (call.through) {
        float low = 0.0f, high = 0.0f;
        for (size_t i = 0; i < expanded.size(); ++i) {
            low = i == 0 ? expanded[i].x : std::min(low, expanded[i].x);
            high = i == 0 ? expanded[i].x : std::max(high, expanded[i].x);
        }
        // Draws 470 or more units wide, such as full-screen backgrounds and fades, stay stretched
        // so that they still cover the target.
        if (!(high - low < 470.0f)) return fit;
        for (GpuVertex& v : expanded) {
            // Scales about the screen centre (240, 136): with fx = 2/3, x = 0 moves to 80 and x =
            // 480 to 400.
            v.x = fx * (v.x - 240.0f) + 240.0f;
            v.y = fy * (v.y - 136.0f) + 136.0f;
        }
        fit.fitted = true;
        return fit;
    }

    // One object per stage, and one set per thread: view by world, projection by that, then the
    // viewport's matrix by that. The result m takes model positions straight to clip space.
    thread_local RememberedProduct view_world_of, pvw_of, m_of;
    const float* pvw = pvw_of.of(call.projection, view_world_of.of(call.view, call.world));
    const std::array<float, 16> clip = interpolation::viewport_into_clip(call);
    const float* m = m_of.of(clip.data(), pvw);
    bool any = false;
    float low = 0.0f, high = 0.0f;
    auto project = [&](float x, float y, float z) {
        const float cw = m[3] * x + m[7] * y + m[11] * z + m[15];
        // Such a point has no finite screen position; it is left out of the extent instead of
        // spoiling it.
        if (cw == 0.0f) return;
        const float ndc = (m[0] * x + m[4] * y + m[8] * z + m[12]) / cw;
        if (std::isnan(ndc)) return;
        low = any ? std::min(low, ndc) : ndc;
        high = any ? std::max(high, ndc) : ndc;
        any = true;
    };
    // An indexed draw is measured from its source vertices, so expanded is not needed for it.
    if (!indices.empty() && !source.empty()) {
        for (uint16_t i : indices) {
            const Vertex& v = source[std::min<size_t>(i, source.size() - 1)];
            project(v.x, v.y, v.z);
        }
    } else {
        for (const GpuVertex& v : expanded) project(v.x, v.y, v.z);
    }
    if (!any) return fit;
    // Maps -1 to 1 onto 0 to 480, so the limits below are in the same units as for through draws.
    const float left = (low + 1.0f) * 240.0f;
    const float right = (high + 1.0f) * 240.0f;
    // Unlike the through path, a wide draw is still fitted when it is textured and ends within 2
    // units of the screen's sides. A textured quad from 0 to 480 is fitted, an untextured one
    // stays stretched.
    if (right - left < 470.0f || (left >= -2.0f && right <= 482.0f && call.texture.enabled)) {
        fit.fitted = true;
        fit.x = fx;
        fit.y = fy;
    }
    return fit;
}

// Only computes offsets; the arenas are not advanced here. When fits is false, full names the
// space that ran out.
IndexedPlacement place_indexed(const Arenas& arenas, const Batch& batch, bool merging, bool raw,
                               uint32_t raw_stride, bool check_gpu_decode, uint64_t data_bytes,
                               uint64_t index_bytes, const SubmitSwitches& switches) {
    IndexedPlacement p;
    p.data_offset = align_up(arenas.vertex_offset, 16);
    // Alignment could leave a gap after the batch's last vertex, and joins_batch needs the data to
    // start exactly at vertex_end. A draw that may continue the batch therefore skips the
    // alignment.
    if (merging && batch.open && batch.raw == raw && arenas.vertex_offset == batch.vertex_end) {
        const bool refused = (raw && raw_stride != batch.stride) || (raw && check_gpu_decode) ||
                             (!raw && switches.no_tight_merge);
        if (!refused) {
            p.data_offset = arenas.vertex_offset;
            p.tight = true;
        }
    }
    p.data_end = p.data_offset + data_bytes;
    // The offset is tested first so that the unsigned subtraction cannot wrap.
    if (p.data_offset > arenas.vertex_limit || data_bytes > arenas.vertex_limit - p.data_offset) {
        p.full = "vertex";
        return p;
    }
    if (merging) {
        p.index_offset = arenas.index_offset;
        // Merged draws take indices from their own arena, which keeps vertex data contiguous. Four
        // bytes beyond the indices must be free as well.
        if (arenas.index_offset > arenas.index_limit || index_bytes + 4 > arenas.index_limit - arenas.index_offset) {
            p.full = "index";
            return p;
        }
    } else {
        // Without merging the indices follow the vertices in the vertex arena: data ending at 134
        // puts them at 136.
        p.index_offset = align_up(p.data_end, 4);
        if (p.index_offset > arenas.vertex_limit || index_bytes > arenas.vertex_limit - p.index_offset) {
            p.full = "vertex";
            return p;
        }
    }
    p.fits = true;
    return p;
}

// Bounds of the indexed vertices after division by w. Without a usable index the box stays
// inverted, x0 above x1, and so covers nothing.
ScreenBox clip_box(const float* m, std::span<const Vertex> vertices, std::span<const uint16_t> indices) {
    ScreenBox box{1e30f, 1e30f, -1e30f, -1e30f};
    for (const uint16_t i : indices) {
        if (i >= vertices.size()) continue;
        const Vertex& v = vertices[i];
        const float w = m[3] * v.x + m[7] * v.y + m[11] * v.z + m[15];
        // A vertex at or behind the eye plane makes the divided coordinates no bound at all, so
        // the whole screen is assumed.
        if (!(w > 0.0f)) return kWholeScreen;
        const float x = (m[0] * v.x + m[4] * v.y + m[8] * v.z + m[12]) / w;
        const float y = (m[1] * v.x + m[5] * v.y + m[9] * v.z + m[13]) / w;
        box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x), std::max(box.y1, y)};
    }
    return box;
}

// base is what must be added to the draw's indices so that they count from the batch's first
// vertex; it is 0 on refusal.
bool joins_batch(const Batch& batch, uint64_t data_offset, bool raw, uint32_t raw_stride, uint32_t vertex_count,
                 uint32_t& base) {
    base = 0;
    if (!batch.open || data_offset != batch.vertex_end || raw != batch.raw) return false;
    if (raw && raw_stride != batch.stride) return false;
    const uint64_t stride = raw ? raw_stride : sizeof(GpuVertex);
    // Raw data 200 bytes past vertex_base with stride 20 starts at vertex 10. A zero stride gives
    // 0 instead of dividing by it.
    const uint64_t first = stride == 0 ? 0 : (data_offset - batch.vertex_base) / stride;
    // Keeps the highest vertex number at 65535, the reach of a 16-bit index.
    if (first + vertex_count > 65536) return false;
    base = static_cast<uint32_t>(first);
    return true;
}

std::string OutOfSpace::report(const char* what) {
    ++count_;
    // Gives text on the 1st, 601st, 1201st failure and so on, and an empty string between, so a
    // scene that overflows constantly does not flood the log.
    if ((count_ - 1) % 600 != 0) return {};
    return std::string("[render] a frame ran out of ") + what + " space; the draws past it are not drawn (" +
           std::to_string(count_) + " so far)";
}

OutOfSpace& out_of_space() {
    static OutOfSpace counter;
    return counter;
}

}  // namespace halvard::gpu
