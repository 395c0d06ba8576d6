#include "kit/gpu/vulkan/stencil_alpha.h"

#include "kit/gpu/vulkan/not_emulated.h"

namespace halvard::gpu {
namespace {

constexpr uint32_t kFormat5650 = 0;
constexpr uint32_t kFormat5551 = 1;
constexpr uint32_t kFormat4444 = 2;
constexpr uint32_t kFormat8888 = 3;

void report(Reports* reports, const char* what, uint32_t value) {
    std::string line = report_not_emulated(what, value);
    if (!line.empty() && reports != nullptr) reports->push_back(std::move(line));
}

// Stencil operations that change the stored value: zero, replace, invert, increment, decrement.
bool changes(uint32_t operation) { return operation >= 1 && operation <= 5; }

bool reads_source_alpha(uint32_t code) { return code == 2 || code == 3 || code == 6 || code == 7; }

}  // namespace

uint32_t reduced_stencil_reference(uint32_t reference, uint32_t pixel_format) {
    reference &= 0xFFu;
    if (pixel_format == kFormat4444) return (reference >> 4) * 17;
    if (pixel_format == kFormat5551) return (reference & 0x80u) != 0 ? 255u : 0u;
    return reference;
}

int32_t stencil_alpha_value(const DrawCall& call, bool quiet, Reports* reports) {
    const StencilState& st = call.stencil;
    if (!st.enabled || call.target_format == kFormat5650 || (call.alpha_mask & 0xFFu) != 0) return -1;
    if (!quiet) {
        if (st.function != 1) report(reports, "stencil test function", st.function);
        if (st.depth_fail != 0 && call.depth.test_enabled && !call.through)
            report(reports, "stencil depth fail op", st.depth_fail);
    }
    switch (st.depth_pass) {
    case 2: return static_cast<int32_t>(reduced_stencil_reference(st.reference, call.target_format));
    case 1: return 0;
    case 0: return -1;
    default:
        if (!quiet) report(reports, "stencil pass op", st.depth_pass);
        return -1;
    }
}

bool alpha_follows_stencil(const DrawCall& call, bool depth_test, uint32_t depth_function) {
    const StencilState& st = call.stencil;
    const uint32_t write_mask = call.alpha_mask & 0xFFu;
    if (!st.enabled || call.target_format == kFormat5650 || write_mask == 0xFF) return true;
    if (st.function != 1 && changes(st.fail)) return false;
    if (depth_test && depth_function != 1 && changes(st.depth_fail)) return false;
    if (st.depth_pass >= 3 && st.depth_pass <= 5) return false;
    return write_mask == 0 || (!changes(st.fail) && !changes(st.depth_fail) && !changes(st.depth_pass));
}

AlphaChoice stencil_and_alpha(const DrawCall& call, const StencilContext& context, PipelineKey& key,
                              Reports* reports) {
    AlphaChoice choice;
    if (call.clear_mode) {
        if (context.stencil_buffer && (call.clear_flags & 2u) != 0 && call.target_format != kFormat5650) {
            if (call.vertices.empty()) {
                report(reports, "stencil clear of a raw draw, vertex type", call.vertex_type);
            } else {
                const uint32_t colour = context.material ? call.material_color : call.vertices.back().color;
                key.stencil_state = 0x923;  // on, always, every operation replaces
                key.stencil_values = (colour >> 24) | 0xFFu << 8 | 0xFFu << 16;
            }
        }
        return choice;
    }
    if (context.no_stencil_alpha) return choice;

    // A set bit of the write mask keeps the stored bit: a channel is written unless all its bits are kept.
    uint32_t mask = 0;
    bool partial = false;
    for (uint32_t channel = 0; channel < 3; ++channel) {
        const uint32_t byte = (call.color_mask >> (8 * channel)) & 0xFFu;
        if (byte != 0 && byte != 0xFF) partial = true;
        if (byte != 0xFF) mask |= 1u << channel;
    }
    if (partial) report(reports, "partial colour write mask", call.color_mask & 0xFFFFFFu);

    int32_t a = stencil_alpha_value(call, context.stencil_buffer, reports);
    key.colour_mask = mask | (a >= 0 ? 8u : 0u);

    const StencilState& st = call.stencil;
    if (context.stencil_buffer && st.enabled && call.target_format != kFormat5650) {
        key.stencil_state = 1 + 2 * (st.function & 7) + 16 * (st.fail & 7) + 128 * (st.depth_fail & 7) +
                            1024 * (st.depth_pass & 7);
        key.stencil_values = reduced_stencil_reference(st.reference, call.target_format) + 256 * (st.mask & 0xFFu) +
                             65536 * ((call.alpha_mask & 0xFFu) ^ 0xFFu);
    }

    const bool as_32_bit = call.target_format == kFormat8888 || context.no_dither;
    if (as_32_bit) {
        // A draw blended in the program writes its forced alpha itself.
        const bool s = key.blend_enable && key.shader_blend == 0 && (mask & 7u) != 0 && key.blend_equation != 3 &&
                       key.blend_equation != 4 &&
                       (reads_source_alpha(key.blend_source) || reads_source_alpha(key.blend_destination));
        if (s && a > 0 && context.dual_source) {
            key.alpha_output = 3;
        } else if (s && a >= 0) {
            key.alpha_output = a == 0 ? 1 : 2;
            choice.constant = static_cast<float>(a) / 255.0f;
            choice.follows = a == 0;
            a = -1;
        }
    }
    if (key.stencil_state != 0)
        choice.follows = choice.follows && alpha_follows_stencil(call, key.depth_test, key.depth_function);
    choice.forced = a;
    return choice;
}

}  // namespace halvard::gpu
