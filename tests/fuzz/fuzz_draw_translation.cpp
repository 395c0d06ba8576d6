// deps: halvard_vulkan
// A GE draw built from arbitrary bytes (any primitive, up to 65535 vertices, indices, NaN and
// infinite positions, zero viewport scales, inverted scissors, any state word, stencil functions
// and operations 0-7, masks, dither rows, fixed colours, light and material blocks, raw vertex
// data of any type and stride with bones, ending at the end of its buffer) through the CPU side
// of Vulkan draw submission into a recording sink: no index reaches the vertex count, nothing is
// written past an arena limit, the scissor stays inside the target, no uniform block is larger
// than its binding and the decoding check's capture stays within its 65536 vertices.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "kit/gpu/vertex_decoder.h"
#include "kit/gpu/vulkan/draw_planner.h"
#include "fuzz_reader.h"

namespace {

using namespace halvard::gpu;

using fuzz::Reader;

// Turns the input into planner settings and up to eight draw calls, and plans them into a sink
// that checks what it is handed instead of drawing. CheckingSink compares writes, flushes and
// draws with the arena limits, and keeps the last indices written because draw() receives only
// counts. Planner, capture and sink last for the whole input, so arena offsets and an open batch
// carry over from one draw to the next. Indices merged into a batch are checked after plan()
// returns, when the batch's vertex range is known.
struct CheckingSink : DrawSink {
    Arenas limits;
    uint64_t vertex_base = 0;
    uint64_t index_base = 0;
    std::vector<uint16_t> last_indices;
    void write_vertices(uint64_t offset, const void* data, size_t bytes) override {
        if (offset < vertex_base || offset + bytes > limits.vertex_limit) std::abort();
        volatile uint8_t sum = 0;  // the source must be readable over the whole length
        // Touches one byte in 97 to stay fast, and the line below adds the last one, which the
        // steps can miss: for 100 bytes these are 0, 97 and 99. volatile keeps the reads from
        // being optimised away.
        for (size_t i = 0; i < bytes; i += 97) sum = sum + static_cast<const uint8_t*>(data)[i];
        if (bytes != 0) sum = sum + static_cast<const uint8_t*>(data)[bytes - 1];
    }
    void write_indices(bool index_arena, uint64_t offset, const uint16_t* data, size_t count) override {
        const uint64_t end = offset + count * 2;
        // Indices may go to either arena, and the flag decides which base and limit apply.
        if (index_arena ? (offset < index_base || end > limits.index_limit)
                        : (offset < vertex_base || end > limits.vertex_limit))
            std::abort();
        last_indices.assign(data, data + count);
    }
    void flush_batch(const Batch& batch) override {
        // index_start is in bytes while index_count counts 2-byte indices: a start of 64 and 3
        // indices end at 70.
        if (batch.index_start + uint64_t{batch.index_count} * 2 > limits.index_limit) std::abort();
    }
    void draw(const PlannedDraw& d) override {
        const Scissor& s = d.state.scissor;
        // The signs are tested first because a negative value cast to 64 bits could wrap back into
        // range: x = -1 with width 1 would add up to 0.
        if (s.x < 0 || s.y < 0 || uint64_t(s.x) + s.width > d.state.target.width ||
            uint64_t(s.y) + s.height > d.state.target.height)
            std::abort();
        if (d.indexed) {
            if (d.merged) return;  // rebased into the batch: checked against the batch below
            for (uint16_t i : last_indices)
                if (i >= d.vertex_count) std::abort();
        }
    }
    // Not a failure here: the arenas can be as small as 0 bytes, so running out is expected.
    void out_of_space(const char*) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in{data, size};
    DrawPlanner planner;
    const uint32_t arena_bytes = in.take<uint16_t>() * 64u;
    // Both arenas start above zero, so that a write below its arena's base can be told from a
    // valid one. The vertex arena has up to 4194240 bytes, the index arena up to 65535.
    const Arenas regions{256, 256 + uint64_t{arena_bytes}, 64, 64 + uint64_t{in.take<uint16_t>()}};
    planner.begin_frame(regions);
    const uint8_t options = in.take<uint8_t>();
    planner.switches.no_merge = options & 1;
    planner.switches.no_compact = options & 2;
    planner.switches.no_direct = options & 4;
    planner.fit_context.fill_aspect = options & 8;
    // 0 to 4096 on each side, so an empty target is tried as well.
    planner.extent = {uint32_t(in.take<uint16_t>() % 4097), uint32_t(in.take<uint16_t>() % 4097)};
    planner.fit_context.target_width = planner.extent.width;
    planner.fit_context.target_height = planner.extent.height;
    planner.stencil_buffer = options & 16;
    planner.dual_source = options & 32;
    planner.device_depth_clamp = options & 64;
    DecodeCapture capture;
    planner.check_gpu_decode = options & 128;
    planner.capture = &capture;
    // A power of two from 1 to 256.
    planner.uniform_alignment = 1u << (in.take<uint8_t>() % 9);
    // Static because 1 MiB is much for a stack. Nothing here writes to it, so raw vertices read as
    // zeros.
    static uint8_t raw_bytes[1 << 20];
    static float bones[96];
    CheckingSink sink;
    sink.limits = regions;
    sink.vertex_base = regions.vertex_offset;
    sink.index_base = regions.index_offset;

    uint32_t batch_vertices = 0;
    for (int draws = 0; draws < 8 && !in.done(); ++draws) {
        DrawCall call;
        call.primitive = in.take<uint8_t>() % 8;
        call.through = in.take<uint8_t>() & 1;
        call.clear_mode = in.take<uint8_t>() & 1;
        call.clear_flags = in.take<uint8_t>();
        call.texture.enabled = in.take<uint8_t>() & 1;
        call.texture.width = in.take<uint16_t>();
        call.texture.height = in.take<uint16_t>();
        call.target_stride = in.take<uint16_t>();
        call.target_address = in.take<uint32_t>();
        // Makes the displayed address equal to this draw's target, which two independent 32-bit
        // values would hardly ever be.
        planner.fit_context.display_address = call.target_address;
        call.blend.enabled = in.take<uint8_t>() & 1;
        call.blend.source = in.take<uint8_t>() % 11;
        call.blend.destination = in.take<uint8_t>() % 11;
        call.blend.fixed_a = in.take<uint32_t>();
        call.blend.fixed_b = in.take<uint32_t>();
        call.color_mask = in.take<uint32_t>();
        call.alpha_mask = in.take<uint8_t>();
        call.target_format = in.take<uint8_t>() % 4;
        call.stencil.enabled = in.take<uint8_t>() & 1;
        call.stencil.function = in.take<uint8_t>() % 8;
        call.stencil.fail = in.take<uint8_t>() % 8;
        call.stencil.depth_fail = in.take<uint8_t>() % 8;
        call.stencil.depth_pass = in.take<uint8_t>() % 8;
        call.stencil.reference = in.take<uint8_t>();
        call.stencil.mask = in.take<uint8_t>();
        call.depth.test_enabled = in.take<uint8_t>() & 1;
        call.depth.function = in.take<uint8_t>() % 8;
        call.dither.enabled = in.take<uint8_t>() & 1;
        for (uint32_t& row : call.dither.rows) row = in.take<uint16_t>();
        call.blend.equation = in.take<uint8_t>() % 8;
        call.lighting_enabled = in.take<uint8_t>() & 1;
        call.lighting_generation = in.take<uint8_t>();
        call.material_generation = in.take<uint8_t>();
        call.lighting.material_update = in.take<uint8_t>();
        call.lighting.lights[in.take<uint8_t>() % 4].enabled = 1;
        call.fog.enabled = in.take<uint8_t>() & 1;
        call.fog.end = in.take<float>();
        call.texture_map_mode = in.take<uint8_t>() % 4;
        call.texture.level_mode = in.take<uint8_t>() % 4;
        call.texture.level_bias = in.take<int16_t>();
        call.texture.lod_slope = in.take<float>();
        call.clip_enabled = in.take<uint8_t>() & 1;
        call.vertex_has_color = in.take<uint8_t>() & 1;
        const uint8_t raw_mode = in.take<uint8_t>();
        call.vertex_type = in.take<uint32_t>();
        call.viewport.scale_x = in.take<float>();
        call.viewport.scale_y = in.take<float>();
        call.viewport.scale_z = in.take<float>();
        call.viewport.center_z = in.take<float>();
        call.viewport.scissor_x1 = in.take<uint16_t>();
        call.viewport.scissor_y1 = in.take<uint16_t>();
        call.viewport.scissor_x2 = in.take<uint16_t>();
        call.viewport.scissor_y2 = in.take<uint16_t>();
        // Indices 0, 5, 10 and 15 are the diagonal, so all three matrices start as the identity;
        // afterwards one element of the projection becomes any float.
        for (float* m : {call.world, call.view, call.projection})
            for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
        // The right side of an assignment is evaluated first, so the float is taken from the input
        // before the element index.
        call.projection[in.take<uint8_t>() % 16] = in.take<float>();
        const uint32_t vertex_count = in.take<uint16_t>();
        const uint32_t index_count = in.take<uint16_t>() % 4096;
        const uint8_t pattern = in.take<uint8_t>();
        call.vertices.resize(vertex_count);
        for (uint32_t i = 0; i < vertex_count; ++i) {
            Vertex& v = call.vertices[i];
            // Only the first 64 vertices cost input, so a short input can still make a draw of
            // 65535. The others follow the pattern: with pattern 3, vertex 300 gets x = 900 and y
            // = 28.
            if (i < 64) {
                v.x = in.take<float>();
                v.y = in.take<float>();
                v.u = in.take<float>();
                v.v = in.take<float>();
            } else {
                v.x = float(i * pattern);
                v.y = float(i % 272);
            }
        }
        // Later indices are cut to 16 bits and may lie past vertex_count: with pattern 200, index
        // 4000 is 800000 and becomes 13568. The planner has to cope with those.
        for (uint32_t i = 0; i < index_count; ++i) call.indices.push_back(i < 64 ? in.take<uint16_t>() : uint16_t(i * pattern));
        if (raw_mode & 1) {
            // Raw data of the type's own stride (or any, for types the decoder refuses), ending at
            // the end of the buffer as a range ending at the end of RAM does.
            uint32_t stride = vertex_format(call.vertex_type).size;
            if (stride == 0 || (raw_mode & 2)) stride = in.take<uint16_t>();
            // Bit 4 gives the raw data as many vertices as the decoded list; otherwise the two
            // counts are independent, with 1 to 65536 raw ones.
            uint32_t count = (raw_mode & 4) ? vertex_count : in.take<uint16_t>() + 1u;
            // Keeps stride * count within the buffer, or the start pointer below would fall in
            // front of it: a stride of 36 allows 29127 vertices. A stride of 0 takes no room and
            // must not be divided by.
            if (stride != 0) count = std::min<uint32_t>(count, sizeof raw_bytes / stride);
            call.raw_vertex_stride = stride;
            call.raw_vertex_count = count;
            call.raw_vertices = raw_bytes + sizeof raw_bytes - uint64_t{stride} * count;
            call.bone_matrices = (raw_mode & 8) ? bones : nullptr;
            // Leaves the raw bytes as the draw's only vertex data.
            if (raw_mode & 16) call.vertices.clear();
        }
        // A draw the planner turns down skips the checks below, and the next one goes on with the
        // same planner.
        if (!planner.plan(call, sink)) continue;
        if (capture.count > kCheckedVertices || capture.used.size() != capture.count ||
            capture.vertices.size() != capture.count)
            std::abort();
        // A batch of decoded vertices takes 40 bytes for each, a raw batch its own stride. A range
        // of 400 decoded bytes thus holds 10 vertices and allows indices 0 to 9.
        const uint64_t batch_stride = planner.batch.raw ? planner.batch.stride : 40;
        batch_vertices = planner.batch.open && batch_stride != 0
                             ? uint32_t((planner.batch.vertex_end - planner.batch.vertex_base) / batch_stride)
                             : 0;
        // A 16-bit index reaches no further than 65536 vertices.
        if (batch_vertices > 65536) std::abort();
        // Covers the merged draws that draw() lets through: their indices count from the batch's
        // first vertex, so they are held against the whole batch and not against the draw's own
        // count.
        if (planner.batch.open)
            for (uint16_t i : sink.last_indices)
                if (i >= batch_vertices) std::abort();
    }
    // An offset equal to its limit means a full arena and is allowed.
    if (planner.arenas.vertex_offset > regions.vertex_limit || planner.arenas.index_offset > regions.index_limit)
        std::abort();
    return 0;
}
