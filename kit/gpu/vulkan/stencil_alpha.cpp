/*
 * Turns a draw's stencil settings into pipeline key fields and a decision about the alpha to
 * write. stencil_and_alpha drives it: it asks stencil_alpha_value for a constant alpha, packs the
 * state for a stencil buffer if there is one, and lets alpha_follows_stencil judge whether the two
 * agree. stencil_prelude_key expects a key packed this way and unpacks the same bit layout. The
 * key's blend and depth fields are read here, so they must be set first.
 */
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

// 5650 gets 0xFF like 8888, so stencil_and_alpha rules that format out before it asks for stencil
// values.
uint32_t kept_stencil_bits(uint32_t pixel_format) {
    if (pixel_format == kFormat4444) return 0xF0u;
    if (pixel_format == kFormat5551) return 0x80u;
    return 0xFFu;
}

// Packs the reference in bits 0 to 7, the compare mask in 8 to 15 and the write mask in 16 to 23.
// For 4444 with reference 0x5A, mask 0x03 and alpha mask 0, these are 0x5F, 0x30 and 0xF0, giving
// 0xF0305F.
uint32_t buffer_stencil_values(const DrawCall& call) {
    const uint32_t kept = kept_stencil_bits(call.target_format);
    const uint32_t scratch = ~kept & 0xFFu;
    const uint32_t mask = call.stencil.mask & 0xFFu;
    // The reference's scratch bits are ones: a prelude's replace fills the scratch with them.
    const uint32_t reference = (call.stencil.reference & kept) | scratch;
    // A mask bit of either nibble of 4444 masks that bit of the 4-bit stencil, as the reference
    // and stencil compared in 8 bits repeat their nibble; any bit of 5551's masks its one bit.
    uint32_t compare = mask;
    if (call.target_format == kFormat4444) compare = ((mask >> 4 | mask) & 0x0Fu) << 4;
    if (call.target_format == kFormat5551) compare = mask != 0 ? 0x80u : 0u;
    const uint32_t write = ~call.alpha_mask & kept;
    return reference | compare << 8 | write << 16;
}

bool stencil_prelude_key(const PipelineKey& key, uint32_t pixel_format, PipelineKey& prelude) {
    const uint32_t kept = kept_stencil_bits(pixel_format);
    if ((key.stencil_state & 1u) == 0 || kept == 0xFFu) return false;
    uint32_t ops = 0;
    bool steps = false;
    for (uint32_t place = 0; place < 3; ++place) {
        // The three operations sit in 3-bit fields from bit 4 up: stencil fail, depth fail, depth
        // pass.
        const uint32_t op = (key.stencil_state >> (4 + 3 * place)) & 7u;
        // Increment carries out of scratch bits all set, decrement borrows from scratch bits all clear.
        const uint32_t fill = op == 4 ? 2u : op == 5 ? 1u : 0u;
        steps = steps || fill != 0;
        ops |= fill << (4 + 3 * place);
    }
    if (!steps) return false;
    prelude = key;
    prelude.colour_mask = 0;
    prelude.depth_write = 0;
    // The low four bits carry the enable flag and test function, so the prelude tests as the draw
    // does. With 4444, a stored 3 becomes 0x3F before an increment, which then carries to 0x40.
    prelude.stencil_state = (key.stencil_state & 0xFu) | ops;
    // Only scratch bits are writable here, so the kept bits reach the real draw unchanged.
    prelude.stencil_values = (key.stencil_values & 0xFFFFu) | (~kept & 0xFFu) << 16;
    return true;
}

uint32_t reduced_stencil_reference(uint32_t reference, uint32_t pixel_format) {
    reference &= 0xFFu;
    // Multiplying by 17 repeats the nibble: 0xA7 gives 10 * 17 = 0xAA.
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
    // Invert, increment and decrement depend on the stored value, which no single constant can
    // express.
    default:
        if (!quiet) report(reports, "stencil pass op", st.depth_pass);
        return -1;
    }
}

bool alpha_follows_stencil(const DrawCall& call, bool depth_test, uint32_t depth_function) {
    const StencilState& st = call.stencil;
    const uint32_t write_mask = call.alpha_mask & 0xFFu;
    if (!st.enabled || call.target_format == kFormat5650 || write_mask == 0xFF) return true;
    // Function 1 passes every fragment, so the fail operation can't run; the depth test below is
    // treated the same way.
    if (st.function != 1 && changes(st.fail)) return false;
    if (depth_test && depth_function != 1 && changes(st.depth_fail)) return false;
    if (st.depth_pass >= 3 && st.depth_pass <= 5) return false;
    // With a partly set mask the draw writes no alpha at all, so the two agree only if no
    // operation changes the stencil.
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
        // A partly masked channel is written whole: 0x0F is reported and still sets its bit.
        if (byte != 0xFF) mask |= 1u << channel;
    }
    if (partial) report(reports, "partial colour write mask", call.color_mask & 0xFFFFFFu);

    // A stencil buffer carries out the tests and operations itself, so their reports are silenced.
    int32_t a = stencil_alpha_value(call, context.stencil_buffer, reports);
    key.colour_mask = mask | (a >= 0 ? 8u : 0u);

    const StencilState& st = call.stencil;
    if (context.stencil_buffer && st.enabled && call.target_format != kFormat5650) {
        key.stencil_state = 1 + 2 * (st.function & 7) + 16 * (st.fail & 7) + 128 * (st.depth_fail & 7) +
                            1024 * (st.depth_pass & 7);
        key.stencil_values = buffer_stencil_values(call);
    }

    const bool as_32_bit = call.target_format == kFormat8888 || context.no_dither;
    // Where the blend reads source alpha, one output can't supply both the blend factor and the
    // alpha to store.
    if (as_32_bit) {
        // A draw blended in the program writes its forced alpha itself.
        const bool s = key.blend_enable && key.shader_blend == 0 && (mask & 7u) != 0 && key.blend_equation != 3 &&
                       key.blend_equation != 4 &&
                       (reads_source_alpha(key.blend_source) || reads_source_alpha(key.blend_destination));
        if (s && a > 0 && context.dual_source) {
            key.alpha_output = 3;
        } else if (s && a >= 0) {
            key.alpha_output = a == 0 ? 1 : 2;
            // The constant takes over from the forced value, so a is reset to -1 below. For 0x80
            // it is 128/255, about 0.502, and follows turns false; only a zero alpha keeps it
            // true.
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
