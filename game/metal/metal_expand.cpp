/*
 * Flattens one draw call into a vertex list. The switch on the primitive number sets the output
 * type and the order in which input positions are emitted, with each position going through the
 * index lookup and output_vertex. Sprites take their own path: through sprites become plain
 * corners, while the others are projected here, and their corners carry the index of a source
 * vertex appended behind them. The vectors are refilled on each call, so results must be used
 * before the next draw is expanded.
 */
#include "game/metal/metal_expand.h"

#include <algorithm>
#include <cmath>

namespace skelda::gpu::metal_backend {

using halvard::gpu::DrawCall;
using halvard::gpu::Matrix4;
using halvard::gpu::Vertex;

// With lighting on or vertex colours present, the vertex's own colour passes through. The source
// index stays 0 here; only projected sprite corners get another value.
GpuVertex output_vertex(const DrawCall& call, const Vertex& v) {
    GpuVertex out;
    out.position = {v.x, v.y, v.z, 1.0f};
    out.uv[0] = v.u;
    out.uv[1] = v.v;
    out.normal = {v.nx, v.ny, v.nz, 0.0f};
    out.color = (!call.lighting_enabled && !call.vertex_has_color) ? call.material_color : v.color;
    out.source = 0;
    return out;
}

namespace {

// Row r of a column-major matrix applied to (x, y, z, 1), in single precision with fused steps.
float row(const Matrix4& m, int r, const Vertex& v) {
    float sum = m[r] * v.x;
    sum = std::fma(m[4 + r], v.y, sum);
    sum = std::fma(m[8 + r], v.z, sum);
    return sum + m[12 + r];
}

}  // namespace

bool PrimitiveExpansion::expand(const DrawCall& call, const Matrix4& transform, PrimitiveType& type,
                                uint64_t& count) {
    vertices.clear();
    sprite_sources.clear();
    corner_count = 0;
    count = 0;
    const uint64_t vertex_total = call.vertices.size();
    if (vertex_total == 0) return false;
    const bool indexed = !call.indices.empty();
    const uint64_t n = indexed ? call.indices.size() : vertex_total;
    auto vertex_at = [&](uint64_t position) -> const Vertex& {
        // An index past the end reads the last vertex: with 4 vertices, index 9 reads vertex 3.
        // The early return on an empty draw keeps vertex_total - 1 from wrapping.
        uint64_t number = indexed ? call.indices[position] : position;
        return call.vertices[std::min(number, vertex_total - 1)];
    };
    auto emit = [&](uint64_t position) { vertices.push_back(output_vertex(call, vertex_at(position))); };

    switch (call.primitive) {
    case 0:
        type = PrimitiveType::point;
        for (uint64_t i = 0; i < n; ++i) emit(i);
        break;
    case 1:
        type = PrimitiveType::line;
        for (uint64_t i = 0; i + 1 < n; i += 2) {
            emit(i);
            emit(i + 1);
        }
        break;
    case 2:
        type = PrimitiveType::line_strip;
        if (n < 2) return false;
        for (uint64_t i = 0; i < n; ++i) emit(i);
        break;
    case 3:
        type = PrimitiveType::triangle;
        // Leftover positions are dropped, so 8 give 2 triangles. The bound avoids n - 2, which
        // would wrap to a huge unsigned number for n = 1.
        for (uint64_t i = 0; i + 2 < n; i += 3) {
            emit(i);
            emit(i + 1);
            emit(i + 2);
        }
        break;
    case 4:
        type = PrimitiveType::triangle;
        // Four positions give the triangles 0 1 2 and 1 3 2.
        for (uint64_t i = 0; i + 2 < n; ++i) {
            // Odd triangles swap their last two so the winding stays the strip's.
            emit(i);
            emit((i & 1) ? i + 2 : i + 1);
            emit((i & 1) ? i + 1 : i + 2);
        }
        break;
    case 5:
        type = PrimitiveType::triangle;
        for (uint64_t j = 0; j + 2 < n; ++j) {
            emit(0);
            emit(j + 1);
            emit(j + 2);
        }
        break;
    case 6: {
        type = PrimitiveType::triangle;
        for (uint64_t i = 0; i + 1 < n; i += 2) {
            const Vertex& a = vertex_at(i);
            const Vertex& b = vertex_at(i + 1);
            if (call.through) {
                // A and D start as the sprite's two given corners. B becomes (b.x, a.y) and C
                // becomes (a.x, b.y), with texture coordinates mixed the same way. C is copied
                // before A is changed, so it needs the second vertex's depth and colour set
                // separately.
                GpuVertex A = output_vertex(call, a), B = output_vertex(call, b), C = A, D = B;
                A.position[2] = B.position[2];
                A.color = B.color;
                B.position[1] = a.y;
                B.uv[1] = a.v;
                C.position[1] = b.y;
                C.position[2] = D.position[2];
                C.uv[1] = b.v;
                C.color = D.color;
                for (const GpuVertex* corner : {&A, &B, &D, &A, &D, &C}) vertices.push_back(*corner);
                continue;
            }
            const float wa = row(transform, 3, a), wb = row(transform, 3, b);
            // Written as a negated test so that a NaN w also drops the sprite. One bad corner
            // drops both triangles.
            if (!(wa > 0.0f) || !(wb > 0.0f)) continue;
            GpuVertex source = output_vertex(call, b);
            const auto s = static_cast<uint32_t>(sprite_sources.size());
            sprite_sources.push_back(source);
            const float xb = row(transform, 0, b), yb = row(transform, 1, b), zb = row(transform, 2, b);
            // The first corner is rescaled to the second's w, so all four corners can share zb and
            // wb and still land in place. With clip x = 1, wa = 2 and wb = 4, xa is 2, and 2 / 4
            // equals the original 1 / 2.
            const float xa = row(transform, 0, a) / wa * wb, ya = row(transform, 1, a) / wa * wb;
            auto corner = [&](float x, float y, float u, float v) {
                GpuVertex out;
                out.position = {x, y, zb, wb};
                out.uv[0] = u;
                out.uv[1] = v;
                out.color = source.color;
                out.source = s;
                out.normal = source.normal;
                return out;
            };
            GpuVertex p1 = corner(xa, ya, a.u, a.v), p2 = corner(xb, ya, b.u, a.v), p3 = corner(xb, yb, b.u, b.v),
                      p4 = corner(xa, yb, a.u, b.v);
            for (const GpuVertex* c : {&p1, &p2, &p3, &p1, &p3, &p4}) vertices.push_back(*c);
            corner_count += 6;
        }
        if (corner_count != 0) {
            // Source indices counted from 0 must now point behind the corners. Two sprites make 12
            // corners, so sources 0 and 1 become 12 and 13. This has to run before the append, or
            // the sources would be shifted too.
            for (GpuVertex& c : vertices) c.source += static_cast<uint32_t>(corner_count);
            vertices.insert(vertices.end(), sprite_sources.begin(), sprite_sources.end());
        }
        break;
    }
    default:
        return false;
    }
    // The appended sources are left out of the count, so they are data to look up and not vertices
    // to draw.
    count = corner_count != 0 ? corner_count : vertices.size();
    return count != 0;
}

}  // namespace skelda::gpu::metal_backend
