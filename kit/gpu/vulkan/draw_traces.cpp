/*
 * Turns draw records into text for the sprite and 3D traces and gathers projection figures over a
 * frame. The sprite lines read the draw's own vertices through its index list, while the 3D lines
 * and Stats3d::count take vertices the caller has already expanded. The 3D vertex lines and the
 * statistics both build projection x view x world from the draw and apply it on the CPU.
 * Stats3d::count adds one draw at a time and frame_3d_line prints the sums; without a reset
 * between them, one frame's figures run on into the next.
 */
#include "kit/gpu/vulkan/draw_traces.h"

#include <algorithm>
#include <sstream>

#include "kit/gpu/matrices.h"

namespace halvard::gpu {
namespace {

// The draw must have at least one vertex: with none, size() - 1 wraps to the largest size_t and
// the clamp no longer limits anything. An index past the end gives the last vertex, so index 9 of
// 4 vertices reads vertex 3.
const Vertex& element(const DrawCall& call, uint32_t i) {
    const size_t index = call.indices.empty() ? i : call.indices[i];
    return call.vertices[std::min(index, call.vertices.size() - 1)];
}

uint32_t element_count(const DrawCall& call) {
    return static_cast<uint32_t>(call.indices.empty() ? call.vertices.size() : call.indices.size());
}

void texture_fields(std::ostream& out, const DrawCall& call) {
    const TextureState& t = call.texture;
    // std::hex stays set on the stream until std::dec, so it is switched back before the sizes are
    // printed.
    out << " tex=" << int(t.enabled) << " 0x" << std::hex << t.address << std::dec << " " << t.width << "x"
        << t.height << " fmt=" << int(t.format) << " filter=" << t.min_filter << "/" << t.mag_filter;
}

// The matrices are column-major: one row is made of elements r, r + 4, r + 8 and r + 12, and row 3
// is 3, 7, 11 and 15.
void matrix_line(std::ostream& out, const char* name, const float* m) {
    out << "  " << name << " =";
    for (int r = 0; r < 4; ++r)
        out << " [" << m[r] << " " << m[r + 4] << " " << m[r + 8] << " " << m[r + 12] << "]";
    out << "\n";
}

void world_view_projection(const DrawCall& call, float* out) {
    float view_world[16];
    multiply_matrices(view_world, call.view, call.world);
    multiply_matrices(out, call.projection, view_world);
}

}  // namespace

std::vector<std::string> sprite_trace_lines(const DrawCall& call) {
    std::vector<std::string> lines;
    if (call.vertices.empty()) return lines;
    const uint32_t count = element_count(call);
    // Anything but primitive 6 gets a single line with the bounds of its positions and texture
    // coordinates, taken over the vertices its indices reach and not over unused ones.
    if (call.primitive != 6) {
        float lx = 1e9f, ly = 1e9f, hx = -1e9f, hy = -1e9f, lu = 1e9f, lv = 1e9f, hu = -1e9f, hv = -1e9f;
        for (uint32_t i = 0; i < count; ++i) {
            const Vertex& v = element(call, i);
            lx = std::min(lx, v.x), ly = std::min(ly, v.y), hx = std::max(hx, v.x), hy = std::max(hy, v.y);
            lu = std::min(lu, v.u), lv = std::min(lv, v.v), hu = std::max(hu, v.u), hv = std::max(hv, v.v);
        }
        std::ostringstream out;
        out << "[sprite] other prim=" << int(call.primitive) << (call.through ? " through" : " transform")
            << " n=" << count << " pos=(" << lx << "," << ly << ")-(" << hx << "," << hy << ") uv=(" << lu << ","
            << lv << ")-(" << hu << "," << hv << ")";
        texture_fields(out, call);
        lines.push_back(out.str());
        return lines;
    }
    if (!call.through || count < 2) return lines;
    // Two elements in a row are the opposite corners of one sprite. An odd element at the end has
    // no partner and is left out: 5 elements give 2 lines.
    for (uint32_t i = 0; i + 1 < count; i += 2) {
        const Vertex& a = element(call, i);
        const Vertex& b = element(call, i + 1);
        std::ostringstream out;
        out << "[sprite] pos=(" << a.x << "," << a.y << ")-(" << b.x << "," << b.y << ") uv=(" << a.u << "," << a.v
            << ")-(" << b.u << "," << b.v << ")";
        texture_fields(out, call);
        // The colour comes from the second corner, b; the first corner's colour is not printed.
        out << " wrap=" << call.texture.clamp_s << "/" << call.texture.clamp_t << " blend=" << int(call.blend.enabled)
            << " color=0x" << std::hex << b.color;
        lines.push_back(out.str());
    }
    return lines;
}

std::string clear_3d_line(uint32_t n, const DrawCall& call, std::span<const GpuVertex> expanded) {
    std::ostringstream out;
    out << "[3d] clear#" << n << " flags=" << call.clear_flags << " (colour=" << (call.clear_flags & 1)
        << " alpha=" << ((call.clear_flags >> 1) & 1) << " depth=" << ((call.clear_flags >> 2) & 1)
        << ") through=" << int(call.through) << " verts=" << expanded.size() << " z=";
    if (expanded.empty()) out << "..";
    else out << expanded.front().z << ".." << expanded.back().z;
    return out.str();
}

std::string draw_3d_lines(uint32_t n, const DrawCall& call, std::span<const GpuVertex> expanded) {
    std::ostringstream out;
    const ViewportState& vp = call.viewport;
    out << "[3d] draw#" << n << " prim=" << int(call.primitive) << " vtype=0x" << std::hex << call.vertex_type
        << std::dec << " verts=" << expanded.size() << " clear=" << int(call.clear_mode) << "/" << call.clear_flags
        << " ztest=" << int(call.depth.test_enabled) << " zfunc=" << call.depth.function
        << " zwrite=" << int(call.depth.write_enabled) << " zrange=[" << call.depth.min_z << "," << call.depth.max_z
        << "]" << " cull=" << int(call.cull_enabled) << " cw=" << int(call.cull_clockwise)
        << " blend=" << int(call.blend.enabled) << " tex=" << int(call.texture.enabled) << "\n";
    out << "  viewport scale=(" << vp.scale_x << "," << vp.scale_y << "," << vp.scale_z << ") offset=(" << vp.center_x
        << "," << vp.center_y << "," << vp.center_z << ") region=(" << vp.offset_x << "," << vp.offset_y
        << ") scissor=(" << vp.scissor_x1 << "," << vp.scissor_y1 << ")-(" << vp.scissor_x2 << "," << vp.scissor_y2
        << ")\n";
    float wvp[16];
    world_view_projection(call, wvp);
    matrix_line(out, "world", call.world);
    matrix_line(out, "view ", call.view);
    matrix_line(out, "proj ", call.projection);
    matrix_line(out, "wvp  ", wvp);
    // At most three vertices are projected. The line feed goes between them only, so the text ends
    // without one.
    for (size_t i = 0; i < std::min<size_t>(3, expanded.size()); ++i) {
        const GpuVertex& v = expanded[i];
        const float x = wvp[0] * v.x + wvp[4] * v.y + wvp[8] * v.z + wvp[12];
        const float y = wvp[1] * v.x + wvp[5] * v.y + wvp[9] * v.z + wvp[13];
        const float z = wvp[2] * v.x + wvp[6] * v.y + wvp[10] * v.z + wvp[14];
        const float w = wvp[3] * v.x + wvp[7] * v.y + wvp[11] * v.z + wvp[15];
        out << "  v" << i << " obj=(" << v.x << "," << v.y << "," << v.z << ") clip=(" << x << "," << y << "," << z
            << "," << w << ")";
        if (w != 0.0f) out << " ndc=(" << x / w << "," << y / w << "," << z / w << ")";
        if (i + 1 < std::min<size_t>(3, expanded.size())) out << "\n";
    }
    // With no vertices the text still ends in the line feed of the last matrix line, which is
    // taken off here.
    std::string text = out.str();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

void Stats3d::count(const DrawCall& call, std::span<const GpuVertex> expanded) {
    ++transformed_targets[call.target_address];
    float wvp[16];
    world_view_projection(call, wvp);
    for (const GpuVertex& v : expanded) {
        const float w = wvp[3] * v.x + wvp[7] * v.y + wvp[11] * v.z + wvp[15];
        // Written as a negated test so that a NaN w is also counted as behind, along with zero and
        // negative values. Such a vertex must not reach the division or the bounds.
        if (!(w > 0.0f)) {
            ++behind_vertices;
            continue;
        }
        ++transformed_vertices;
        const float ndc[3] = {(wvp[0] * v.x + wvp[4] * v.y + wvp[8] * v.z + wvp[12]) / w,
                              (wvp[1] * v.x + wvp[5] * v.y + wvp[9] * v.z + wvp[13]) / w,
                              (wvp[2] * v.x + wvp[6] * v.y + wvp[10] * v.z + wvp[14]) / w};
        bool inside = true;
        for (int c = 0; c < 3; ++c) {
            ndc_min[c] = std::min(ndc_min[c], ndc[c]);
            ndc_max[c] = std::max(ndc_max[c], ndc[c]);
            // On screen means within -1 to 1 on z as well as on x and y. The bounds above also
            // take in vertices that fail this test.
            inside = inside && ndc[c] >= -1.0f && ndc[c] <= 1.0f;
        }
        if (inside) ++onscreen_vertices;
    }
}

std::string frame_3d_line(uint64_t frame, uint64_t through_draws, uint64_t transformed_draws, uint32_t address,
                          const Stats3d& stats) {
    std::ostringstream out;
    out << "[3d] frame " << frame << " through=" << through_draws << " transformed=" << transformed_draws
        << " showing=0x" << std::hex << address << " transformed targets:";
    // The stream enters the loop in hex from the address before it, and each turn restores hex
    // after its decimal count, so the next target is printed in hex again.
    for (const auto& [target, count] : stats.transformed_targets) out << " 0x" << target << "x" << std::dec << count << std::hex;
    out << std::dec << "\n     verts=" << stats.transformed_vertices << " onscreen=" << stats.onscreen_vertices
        << " behind=" << stats.behind_vertices << " ndc x[" << stats.ndc_min[0] << "," << stats.ndc_max[0] << "] y["
        << stats.ndc_min[1] << "," << stats.ndc_max[1] << "] z[" << stats.ndc_min[2] << "," << stats.ndc_max[2]
        << "]\n";
    return out.str();
}

}  // namespace halvard::gpu
