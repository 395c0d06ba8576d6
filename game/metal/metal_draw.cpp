// The draw of one GE primitive. Until the full draw path is written this finds the
// draw's target, opens its pass, takes the frame's guest snapshot, stamps the target and
// records the draw without state: what the targets and uploads rely on.

#include "game/metal/metal_backend.h"

namespace skelda::gpu::metal_backend {

const char* shader_source() {
    return R"(#include <metal_stdlib>
using namespace metal;

constant bool kTextured [[function_constant(0)]];
constant bool kAlphaTest [[function_constant(1)]];
constant bool kColorTest [[function_constant(2)]];

struct VertexOut { float4 position [[position]]; float2 uv; float4 color; };

vertex VertexOut ge_vertex(uint id [[vertex_id]]) { VertexOut out; out.position = float4(0, 0, 0, 1); out.uv = 0; out.color = 1; return out; }
fragment float4 ge_fragment(VertexOut in [[stage_in]]) { return in.color; }
fragment float4 ge_fragment_16(VertexOut in [[stage_in]]) { return in.color; }
fragment float4 ge_fragment_dual(VertexOut in [[stage_in]]) { return in.color; }
)";
}

void MetalGeBackend::draw(const halvard::gpu::DrawCall& call, const corvane::GuestMemory& memory) {
    Target& target = target_for({call.target_address & 0x1FFFFFFF, call.target_stride, call.target_format & 3});
    if (target.broken()) return;
    begin_pass(target);
    if (target.guest_words.empty() || target.snapshot_frame != frames) {
        snapshot_guest_words(memory, target);
        target.snapshot_frame = frames;
    }
    target.stamp = ++draw_counter;
    stats.draws += 1;
    frame_draws += 1;
    encoder->draw(call.primitive, 0, static_cast<uint32_t>(call.vertices.size()));
}

}  // namespace skelda::gpu::metal_backend
