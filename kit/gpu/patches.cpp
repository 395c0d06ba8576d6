// Bezier and spline patches, tessellated on the CPU into an ordinary draw: no backend ever
// sees a patch.

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <tuple>
#include <vector>

#include "kit/gpu/ge_commands.h"
#include "kit/gpu/ge_state.h"
#include "kit/gpu/named_vertices.h"
#include "kit/gpu/vertex_decoder.h"
#include "kit/settings/env.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {

namespace {

// The four control points (from `first`) that influence one sample, and their weights.
struct SampleWeights {
    // Number of the first of four consecutive control points along one axis; the other three
    // follow it.
    uint32_t first = 0;
    std::array<float, 4> weight{};
};

// Sample s lies on patch s / division, and neighbouring patches share a control point, hence the
// stride of 3. With division 4, sample 4 starts patch 1 at t = 0 and rests wholly on point 3.
void bezier_table(uint32_t samples, uint32_t division, uint32_t patches, std::vector<SampleWeights>& table) {
    table.resize(samples);
    for (uint32_t s = 0; s < samples; ++s) {
        // The last sample, s = patches * division, has no patch of its own; the clamp keeps it on
        // the last patch at t = 1, so its weight falls on the final control point.
        const uint32_t k = std::min(patches - 1, s / division);
        const float t = static_cast<float>(s - k * division) / static_cast<float>(division);
        const float it = 1.0f - t;
        table[s].first = 3 * k;
        table[s].weight = {it * it * it, 3.0f * t * it * it, 3.0f * t * t * it, t * t * t};
    }
}

// Knot i is i - 3; an open start clamps knots 0-2 to 0, an open end knots n+1..n+3 to n - 3.
std::vector<float> spline_knots(uint32_t n, bool open_start, bool open_end) {
    std::vector<float> knots(n + 4);
    for (uint32_t i = 0; i < n + 4; ++i)
        knots[i] = static_cast<float>(static_cast<int>(i) - 3);
    if (open_start)
        knots[0] = knots[1] = knots[2] = 0.0f;
    if (open_end)
        knots[n + 1] = knots[n + 2] = knots[n + 3] = static_cast<float>(static_cast<int>(n) - 3);
    return knots;
}

// Cubic B-spline basis of span j at t (Cox-de Boor); a term over a zero denominator counts as 0.
std::array<float, 4> spline_basis(const std::vector<float>& knots, uint32_t j, float t) {
    // Grows the basis in place from degree 0 to 3, one degree per round of m. On plain knots at t
    // = 0 in span 3 the result is 1/6, 4/6, 1/6, 0; with an open start it is 1, 0, 0, 0, so the
    // surface begins exactly at its first control point.
    std::array<float, 4> basis{1.0f, 0.0f, 0.0f, 0.0f};
    float left[4] = {};
    float right[4] = {};
    for (uint32_t m = 1; m <= 3; ++m) {
        left[m] = t - knots[j + 1 - m];
        right[m] = knots[j + m] - t;
        // Carries the part of the previous term that belongs to the next basis function, so no
        // second array is needed.
        float saved = 0.0f;
        for (uint32_t r = 0; r < m; ++r) {
            const float denominator = right[r + 1] + left[m - r];
            const float term = denominator == 0.0f ? 0.0f : basis[r] / denominator;
            basis[r] = saved + right[r + 1] * term;
            saved = left[m - r] * term;
        }
        basis[m] = saved;
    }
    return basis;
}

// Here t counts whole spans from 0, and knot 3 has the value 0, so span j begins at t = j - 3 and
// is shaped by points j - 3 to j.
void spline_table(uint32_t samples, uint32_t division, uint32_t n, const std::vector<float>& knots,
                  std::vector<SampleWeights>& table) {
    table.resize(samples);
    for (uint32_t s = 0; s < samples; ++s) {
        const float t = static_cast<float>(s) / static_cast<float>(division);
        const auto whole = static_cast<int64_t>(t);
        // The last sample has t = n - 3, which would select span n; the clamp evaluates it at the
        // far end of span n - 1 instead, so the four points stay within the n available.
        const uint32_t j = whole < 0 ? 3u : std::min<uint32_t>(n - 1, static_cast<uint32_t>(whole) + 3);
        table[s].first = j - 3;
        table[s].weight = spline_basis(knots, j, t);
    }
}

bool trace_patches() {
    // The setting is read once, on the first call; later changes to the environment have no
    // effect.
    static const bool on = env_set("TRACE_PATCHES");
    return on;
}

void trace_patch(uint32_t command, uint32_t data, const uint32_t* regs, uint32_t vertex_type, uint32_t w,
                 uint32_t h) {
    using Key = std::tuple<uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t>;
    static std::map<Key, uint64_t> seen;
    auto [it, inserted] =
        seen.try_emplace(Key{command, data, regs[0x36], regs[0x37], regs[0x38], vertex_type}, 0);
    ++it->second;
    // Prints a line only the first time a key appears, and only for the first 64 distinct keys.
    if (!inserted || seen.size() > 64)
        return;
    std::printf("[patch] %s data=0x%x div=0x%x prim=0x%x facing=0x%x vtype=0x%x -> %ux%u samples\n",
                command == cmd::spline ? "spline" : "bezier", data, regs[0x36], regs[0x37], regs[0x38],
                vertex_type, w, h);
}

// Adding one half before the truncating cast rounds to nearest; the clamp keeps the cast within a
// byte.
uint8_t channel(float sum) {
    const float v = std::clamp(sum + 0.5f, 0.0f, 255.0f);
    return static_cast<uint8_t>(v);
}

}  // namespace

// Reads the control-point grid, decodes its points, then blends 4 by 4 of them for every sample
// with the weight tables of the two axes, and sends the grid as an ordinary indexed draw. The
// early returns come before the vertex and index addresses move, so a rejected patch leaves them
// as they were.
void GeState::draw_patch(const corvane::GuestMemory& memory, uint32_t command, uint32_t data) {
    const bool spline = command == cmd::spline;
    const uint32_t ucount = data & 0xFF;
    const uint32_t vcount = (data >> 8) & 0xFF;
    if (ucount < 4 || vcount < 4 || vertex_address == 0)
        return;
    // Bezier patches share their edge points, so each axis needs 3k + 1 of them: 7 points make 2
    // patches. A spline has a span for each point beyond the third, so 7 points make 4.
    if (!spline && ((ucount - 1) % 3 != 0 || (vcount - 1) % 3 != 0))
        return;
    const uint32_t upatches = spline ? ucount - 3 : (ucount - 1) / 3;
    const uint32_t vpatches = spline ? vcount - 3 : (vcount - 1) / 3;

    // Every sample must fit a 16-bit index.
    uint32_t udiv = std::max<uint32_t>(1, regs[cmd::patch_division] & 0xFF);
    uint32_t vdiv = std::max<uint32_t>(1, (regs[cmd::patch_division] >> 8) & 0xFF);
    uint32_t w = udiv * upatches + 1;
    uint32_t h = vdiv * vpatches + 1;
    // Lowers the finer division first, u on a tie, until the grid fits. One patch at 255 by 255
    // gives 256 * 256 = 65536 samples, one too many; udiv drops to 254 and 255 * 256 = 65280
    // passes. The product is taken in 64 bits.
    while ((udiv >= 2 || vdiv >= 2) && uint64_t{w} * h >= 65536) {
        if (udiv >= vdiv)
            --udiv;
        else
            --vdiv;
        w = udiv * upatches + 1;
        h = vdiv * vpatches + 1;
    }

    if (trace_patches())
        trace_patch(command, data, regs, vertex_type, w, h);

    // Control-point numbers, row-major.
    const uint32_t points = ucount * vcount;
    const uint32_t index_format = (vertex_type >> 11) & 3;
    const bool indexed = index_format != 0 && index_address != 0;
    // Formats 1, 2 and 3 mean indices of 1, 2 and 4 bytes.
    const uint32_t index_size = index_format == 3 ? 4 : index_format;
    patch_numbers.resize(points);
    uint32_t lo = 0xFFFFFFFFu;
    uint32_t hi = 0;
    // The whole index list is checked once here, before the loop loads from it.
    if (indexed && !memory.contains(index_address, uint64_t{points} * index_size))
        return;
    for (uint32_t n = 0; n < points; ++n) {
        uint32_t number = n;
        if (indexed) {
            const uint32_t a = index_address + n * index_size;
            number = index_size == 1 ? memory.load8(a) : index_size == 2 ? memory.load16(a) : memory.load32(a);
        }
        patch_numbers[n] = number;
        lo = std::min(lo, number);
        hi = std::max(hi, number);
    }

    // Decodes zero vertices, just to learn the size of one; the range checks and the address step
    // below depend on it.
    const uint32_t size = decode_vertices(memory, 0, vertex_type, 0, patch_points, nullptr);
    if (size == 0)
        return;
    // Computed in 64 bits because 32-bit indices from 0 to 0xFFFFFFFF would make the count wrap to
    // 0.
    const uint64_t range = uint64_t{hi} - lo + 1;
    if (decode_whole_span(range, points)) {
        const uint64_t first = uint64_t{vertex_address} + uint64_t{lo} * size;
        if (first > 0xFFFFFFFFu || !memory.contains(static_cast<uint32_t>(first), range * size))
            return;
        const uint32_t decoded = decode_vertices(memory, static_cast<uint32_t>(first), vertex_type,
                                                 static_cast<uint32_t>(range), patch_points, bones);
        if (decoded == 0 || patch_points.size() < range)
            return;
    } else {
        // Control points far apart: only those named are decoded, and numbered by their place.
        if (!decode_named_vertices(memory, vertex_address, vertex_type, size, patch_numbers, bones, patch_points,
                                   named_scratch))
            return;
        lo = 0;
    }

    // Steps past the data just consumed, so that a following patch can continue from there. Only
    // one address moves: the index address for an indexed patch, the vertex address otherwise.
    if (indexed)
        index_address += points * index_size;
    else
        vertex_address += points * size;

    std::vector<SampleWeights> u_table;
    std::vector<SampleWeights> v_table;
    if (spline) {
        // Bits 16 and 17 open the start and end of the u axis, bits 18 and 19 those of v.
        spline_table(w, udiv, ucount, spline_knots(ucount, (data >> 16) & 1, (data >> 17) & 1), u_table);
        spline_table(h, vdiv, vcount, spline_knots(vcount, (data >> 18) & 1, (data >> 19) & 1), v_table);
    } else {
        bezier_table(w, udiv, upatches, u_table);
        bezier_table(h, vdiv, vpatches, v_table);
    }

    draw.vertices.clear();
    draw.indices.clear();
    // Fills in the general state first; the assignments below then replace the fields that differ
    // for a patch.
    fill_draw_state(draw);
    const uint32_t patch_prim = regs[cmd::patch_primitive] & 3;
    // Patch primitive 1 becomes lines (1), 2 becomes points (0), and 0 and 3 become triangles (3).
    draw.primitive = patch_prim == 1 ? 1 : patch_prim == 2 ? 0 : 3;
    draw.index_address = index_format != 0 ? index_address : 0;
    draw.vertex_count = points;
    // The samples exist only as decoded vertices, so the draw carries no raw guest vertices, and
    // no bone matrices either, since the decoders above were already given the bones.
    draw.raw_vertices = nullptr;
    draw.raw_vertex_count = 0;
    draw.raw_vertex_stride = 0;
    draw.bone_matrices = nullptr;

    const bool has_texcoords = (vertex_type & 3) != 0;
    // Equals w - 1, so texture coordinates generated for a patch without its own run from 0 to 1
    // over the whole surface, not once per patch.
    const auto u_span = static_cast<float>(udiv * upatches);
    const auto v_span = static_cast<float>(vdiv * vpatches);
    draw.vertices.reserve(size_t{w} * h);
    for (uint32_t y = 0; y < h; ++y) {
        const SampleWeights& sv = v_table[y];
        for (uint32_t x = 0; x < w; ++x) {
            const SampleWeights& su = u_table[x];
            float sum[9] = {};
            float color[4] = {};
            for (uint32_t i = 0; i < 4; ++i) {
                for (uint32_t j = 0; j < 4; ++j) {
                    const uint32_t number = patch_numbers[(sv.first + i) * ucount + su.first + j];
                    // Numbers count from the lowest one used, so lo rebases them into the decoded
                    // array.
                    const Vertex& p = patch_points[number - lo];
                    const float weight = sv.weight[i] * su.weight[j];
                    // The order here must match the order in which sum is read back below. Normals
                    // are blended like the rest and not brought back to unit length.
                    const float values[9] = {p.x, p.y, p.z, p.w, p.nx, p.ny, p.nz, p.u, p.v};
                    for (int c = 0; c < 9; ++c)
                        sum[c] += weight * values[c];
                    // Colours are blended one byte at a time, so that no channel carries into its
                    // neighbour.
                    for (int c = 0; c < 4; ++c)
                        color[c] += weight * static_cast<float>((p.color >> (8 * c)) & 0xFF);
                }
            }
            Vertex out;
            out.x = sum[0];
            out.y = sum[1];
            out.z = sum[2];
            out.w = sum[3];
            out.nx = sum[4];
            out.ny = sum[5];
            out.nz = sum[6];
            out.u = has_texcoords ? sum[7] : static_cast<float>(x) / u_span;
            out.v = has_texcoords ? sum[8] : static_cast<float>(y) / v_span;
            out.color = uint32_t{channel(color[0])} | (uint32_t{channel(color[1])} << 8) |
                        (uint32_t{channel(color[2])} << 16) | (uint32_t{channel(color[3])} << 24);
            draw.vertices.push_back(out);
        }
    }

    const bool reversed = (regs[cmd::patch_facing] & 1) != 0;
    // A third index of 0xFFFFFFFF marks a line, which stores only two. The narrowing casts lose
    // nothing because the grid was held below 65536 samples.
    auto push = [this](uint32_t a, uint32_t b, uint32_t c) {
        draw.indices.push_back(static_cast<uint16_t>(a));
        draw.indices.push_back(static_cast<uint16_t>(b));
        if (c != 0xFFFFFFFFu)
            draw.indices.push_back(static_cast<uint16_t>(c));
    };
    if (draw.primitive == 3 && w >= 2 && h >= 2) {
        for (uint32_t y = 1; y < h; ++y) {
            for (uint32_t x = 0; x + 1 < w; ++x) {
                const uint32_t a = (y - 1) * w + x;
                const uint32_t b = y * w + x;
                // Both branches split the cell into two triangles but wind them in opposite
                // directions. With w = 3 the first cell gives 0,1,3 and 1,4,3, or reversed 0,3,1
                // and 3,4,1.
                if (reversed) {
                    push(a, b, a + 1);
                    push(b, b + 1, a + 1);
                } else {
                    push(a, a + 1, b);
                    push(a + 1, b + 1, b);
                }
            }
        }
    } else if (draw.primitive == 1) {
        // Lines follow the rows first and then the columns, so each grid edge is drawn once.
        // Points take neither branch and leave the index list empty.
        if (w >= 2) {
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x + 1 < w; ++x)
                    push(y * w + x, y * w + x + 1, 0xFFFFFFFFu);
        }
        if (h >= 2) {
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t y = 0; y + 1 < h; ++y)
                    push(y * w + x, (y + 1) * w + x, 0xFFFFFFFFu);
        }
    }

    if (draw_sink)
        draw_sink(draw);
    // Must come after the sink has returned, since the sink is handed these vertices.
    give_back_outsized(draw.vertices);
    give_back_outsized(patch_points);
}

}  // namespace halvard::gpu
