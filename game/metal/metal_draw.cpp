// The draw of one GE primitive: its vertices expanded, its target found, its uniforms and
// pipeline key filled, the GE viewport, scissor and depth range folded into Metal's, 2D
// interface draws kept square on wider targets, and only what changed bound in the pass.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include "game/metal/metal_backend.h"
#include "game/metal/metal_shader_source.h"

namespace skelda::gpu::metal_backend {

using halvard::gpu::DrawCall;
using halvard::gpu::Matrix4;
using halvard::gpu::multiply_matrices;

const char* shader_source() { return shader_text.data(); }

namespace {

// The fourth component is whatever the caller hands in, not the word's top byte, so a uniform can
// carry an unrelated number there, as `fill_lighting` does with the specular power.
float4 colour_of(uint32_t word, float alpha) { return unpack_color(word, alpha); }

// Here the alpha does come from the top byte: 0x80 gives 128 / 255, about 0.502.
float4 rgba_of(uint32_t word) { return unpack_color(word, static_cast<float>(word >> 24) / 255.0f); }

// Rounded half away from zero, clamped to 0..limit.
uint32_t edge(double value, uint32_t limit) {
    const double rounded = std::round(value);
    // The clamp has to come before the cast, because converting a negative double to an unsigned
    // integer is undefined.
    return static_cast<uint32_t>(std::clamp(rounded, 0.0, static_cast<double>(limit)));
}

// Only clip-space x and w are worked out, which is all a width test needs. The matrix is
// column-major, with the translation in `m[12]` to `m[15]`; the result is not yet divided by w.
float transformed_x(const Matrix4& m, const halvard::gpu::Vertex& v, float& w) {
    const float x = std::fma(m[8], v.z, std::fma(m[4], v.y, m[0] * v.x)) + m[12];
    w = std::fma(m[11], v.z, std::fma(m[7], v.y, m[3] * v.x)) + m[15];
    return x;
}

}  // namespace

// The GE's scissor corners are inclusive, hence the + 1: 0 to 479 is 480 pixels wide. Only the far
// corner is limited to the screen; a near corner past it ends up behind the far one and gives an
// empty rectangle.
ViewportScissor scissor_of(const DrawCall& call) {
    const uint32_t x1 = call.viewport.scissor_x1, y1 = call.viewport.scissor_y1;
    const uint32_t x2 = std::min(call.viewport.scissor_x2, 479u), y2 = std::min(call.viewport.scissor_y2, 271u);
    // Tested before the subtraction below, which is unsigned and would wrap to a huge size for
    // crossed corners.
    if (x2 < x1 || y2 < y1) return {x1, y1, 0, 0};
    return {x1, y1, uint64_t{x2} - x1 + 1, uint64_t{y2} - y1 + 1};
}

// Finds how far a 2D draw must shrink on each axis so that a PSP pixel stays square. At scale 2
// and width 1280 a pixel is 2.667 wide and 2 high, so the smaller, 2, is used for both: x = 0.75,
// y = 1. The factors mean something only when the result is true.
bool MetalGeBackend::interface_fit(const Target& target, float& x, float& y) const {
    if (target.width == target.scale * 480) return false;
    const uint32_t address = target.key.address;
    // Both the current and the previous display address count, so a game alternating between two
    // frame buffers gets the same fit in each. Zero is the value both start with, so it matches
    // nothing.
    if (address == 0 || (address != display_address && address != previous_display_address)) return false;
    const float d = static_cast<float>(target.width) / 480.0f, e = static_cast<float>(target.scale);
    const float m = std::min(d, e);
    x = m / d;
    y = m / e;
    // The margin ignores widths that differ from the exact shape only by rounding.
    return std::min(x, y) < 0.999f;
}

// Tells whether a 2D draw spans practically the whole screen width, such as a background or a
// fade, which `draw` then leaves stretched over the wide target instead of shrinking it. For
// transformed draws `uniforms.screen` must already be filled by `fold_viewport`.
bool MetalGeBackend::screen_wide(const DrawCall& call, const VertexUniforms& uniforms, const Matrix4& transform) const {
    float low = 0, high = 0;
    uint64_t seen = 0;
    auto take = [&](float x) {
        low = seen == 0 ? x : std::min(low, x);
        high = seen == 0 ? x : std::max(high, x);
        ++seen;
    };
    // Applies the folded viewport, divides by w and maps -1..1 to 0..480, so a point in the middle
    // of the screen gives 240.
    auto screen_x = [&](float x, float w) { return ((x * uniforms.screen[0] + w * uniforms.screen[1]) / w + 1.0f) * 0.5f * 480.0f; };
    if (call.through) {
        for (const auto& v : call.vertices) take(v.x);
    } else if (expansion.corner_count != 0) {
        // Expanded corners already hold clip-space positions, so they are read as they are and not
        // transformed again.
        for (uint64_t i = 0; i < expansion.corner_count; ++i) {
            const float w = expansion.vertices[i].position[3];
            // Written as a negation so that NaN is caught as well as zero and negative w. Such a
            // vertex has no usable screen position, and the draw counts as wide, which means it is
            // left unfitted.
            if (!(w > 0.0f)) return true;
            take(screen_x(expansion.vertices[i].position[0], w));
        }
    } else {
        for (const auto& v : call.vertices) {
            float w = 0;
            const float x = transformed_x(transform, v, w);
            if (!(w > 0.0f)) return true;
            take(screen_x(x, w));
        }
    }
    // One vertex has no extent. The limit sits a little under 480 to accept draws with a small
    // border: 5 to 475 passes, 10 to 470 does not.
    return seen > 1 && high - low >= 470.0f;
}

// Metal's own viewport keeps covering the whole target in x and y; the GE's scale and centre
// become a factor and an offset per axis in `uniforms.screen`. With scale_x 240, center_x 2048 and
// offset_x 1808 they are 1 and 2 * 240 / 480 - 1 = 0, so clip space passes through unchanged.
void MetalGeBackend::fold_viewport(const DrawCall& call, const Matrix4& transform, bool clamp,
                                   VertexUniforms& uniforms, double viewport[6]) {
    uniforms.transform = transform;
    const auto& vp = call.viewport;
    // A zero scale would flatten the whole draw onto a line, so a plain full-screen mapping with y
    // turned over is used instead.
    if (vp.scale_x == 0.0f || vp.scale_y == 0.0f) {
        uniforms.screen = {1, 0, -1, 0};
    } else {
        uniforms.screen = {2.0f * vp.scale_x / 480.0f, 2.0f * (vp.center_x - vp.offset_x) / 480.0f - 1.0f,
                           -2.0f * vp.scale_y / 272.0f, 1.0f - 2.0f * (vp.center_y - vp.offset_y) / 272.0f};
    }
    // With clamping on, depth scale, centre and limits go to the shader, and Metal's depth range
    // stays at the 0..1 the caller put in `viewport`.
    if (clamp) {
        uniforms.mode[3] = 1;
        uniforms.depth = {vp.scale_z, vp.center_z, static_cast<float>(call.depth.min_z),
                          static_cast<float>(call.depth.max_z)};
        stats.clamped_draws += 1;
        return;
    }
    if (!call.clip_enabled && !no_depth_clamp)
        not_emulated("CLIPENABLE off on a transformed draw (drawn clipped at both depth planes)", 0);
    if (vp.scale_z != 0.0f) {
        // The range ends are where clip depths -1 and +1 land among the GE's 16-bit depths. Scale
        // -32767.5 and centre 32767.5 give near 1 and far 0, so a negative scale yields a reversed
        // range.
        const double sz = vp.scale_z, cz = vp.center_z;
        viewport[4] = std::clamp((cz - sz) / 65535.0, 0.0, 1.0);
        viewport[5] = std::clamp((cz + sz) / 65535.0, 0.0, 1.0);
    }
}

// Builds the record from zero on each call and replaces the shared one only if the bytes differ.
// Lighting uniforms are large next to the others, so consecutive draws with the same lights need
// not send them again.
void MetalGeBackend::fill_lighting(const DrawCall& call, bool lit, bool fogged, bool environment_map) {
    LightingUniforms record{};
    if (fogged) record.fog = {call.fog.end, call.fog.scale, 0, 0};
    // An environment-mapped draw fills the lights too, even with lighting off, since its mapping
    // names two of them. A draw with fog alone leaves everything but the fog at zero.
    if (lit || environment_map) {
        const auto& l = call.lighting;
        std::copy(call.world, call.world + 16, record.world.begin());
        record.ambient = colour_of(l.ambient_color, static_cast<float>(l.ambient_alpha & 0xFF) / 255.0f);
        // The specular power travels in the emissive colour's unused alpha.
        record.emissive = colour_of(l.emissive, l.specular_power);
        record.material_ambient = rgba_of(call.material_color);
        record.material_diffuse = colour_of(l.diffuse, 1.0f);
        record.material_specular = colour_of(l.specular, 1.0f);
        record.flags = {l.material_update & 7, call.vertex_has_color ? 1u : 0u, l.light_mode & 1,
                        l.reverse_normals ? 1u : 0u};
        for (int i = 0; i < 4; ++i) {
            const auto& in = l.lights[i];
            Light& out = record.lights[i];
            out.position = {in.position[0], in.position[1], in.position[2], 0};
            out.direction = {in.direction[0], in.direction[1], in.direction[2], 0};
            out.attenuation = {in.attenuation[0], in.attenuation[1], in.attenuation[2], 0};
            out.spot = {in.spot_exponent, in.spot_cutoff, 0, 0};
            out.ambient = colour_of(in.ambient, 1.0f);
            out.diffuse = colour_of(in.diffuse, 1.0f);
            out.specular = colour_of(in.specular, 1.0f);
            out.mode = {in.enabled ? 1u : 0u, in.type, in.kind, 0};
        }
    }
    // When nothing differs, `lighting_changed` is left as it is and not cleared: an earlier draw
    // may have changed the record and then returned before sending it.
    if (std::memcmp(&record, &lighting, sizeof record) != 0) {
        lighting = record;
        lighting_changed = true;
    }
}

// Rebuilds the target's alpha from its stencil buffer, which is where the GE's destination alpha
// is kept while `alpha_owes_stencil` is set. It first writes alpha 0 over the whole target, then
// adds one share for each stencil bit that is set. It needs the pass to be open, and leaves colour
// alone by writing the alpha channel only.
void MetalGeBackend::resolve_stencil_alpha(const char* reason) {
    alpha_owes_stencil = false;
    if (encoder == nullptr || pass_target == nullptr) return;
    Target& target = *pass_target;
    stats.stencil_copies += 1;
    if (trace_stencil_copy)
        std::cout << "[metal] stencil copied into the alpha of 0x" << std::hex << target.key.address << std::dec
                  << " in frame " << frames + 1 << " (" << reason << ")" << std::endl;
    const Allocation allocation = allocate(sizeof(GpuVertex) * 6);
    GpuVertex corners[6];
    const float xy[6][2] = {{0, 0}, {480, 0}, {0, 272}, {0, 272}, {480, 0}, {480, 272}};
    for (int i = 0; i < 6; ++i) corners[i].position = {xy[i][0], xy[i][1], 0, 1};
    std::memcpy(allocation.buffer->contents() + allocation.offset, corners, sizeof corners);
    encoder->set_vertex_buffer(allocation.buffer, allocation.offset, sizeof corners);
    VertexUniforms vertex{};
    // Marks the corners as through-mode, so 0..480 and 0..272 are taken as screen pixels and the
    // two triangles cover the target at whatever scale.
    vertex.mode[0] = 1;
    vertex.uv_transform = {1, 1, 0, 0};
    vertex.fit = {1, 1, 0, 0};
    encoder->set_vertex_bytes(&vertex, sizeof vertex, 1);
    // The vertex function's lighting slot is filled once in each pass, even for draws that use no
    // lights. If it is already bound, a pending change is left for `draw` to send.
    if (!bound.lighting_bound) {
        encoder->set_vertex_bytes(&lighting, sizeof lighting, 2);
        bound.lighting_bound = true;
        lighting_changed = false;
    }
    // The whole target is covered, not just the scissor of the draw that asked, because the owed
    // alpha is tracked for the target as a whole.
    encoder->set_viewport(0, 0, target.width, target.scale * 272.0, 0, 1);
    encoder->set_scissor(0, 0, target.width, target.scale * 272);
    encoder->set_cull_mode(0, false);
    // Source one and destination zero replace the old alpha; the additions below rely on starting
    // from 0.
    RenderKey clear_key;
    clear_key.source = mtl::one;
    clear_key.destination = mtl::zero;
    clear_key.write_mask = mtl::alpha;
    DepthStencilKey always;
    always.compare = mtl::compare_always;
    const uint32_t vertex_count = 6;
    // The lambda is there so that a missing pipeline can leave the drawing early and still reach
    // the reset of `bound` at the end. By then the viewport, scissor and vertex buffer have
    // already been changed.
    [&] {
        auto pipeline = render_pipeline(clear_key);
        if (pipeline == nullptr) return;
        encoder->set_pipeline(pipeline);
        encoder->set_depth_stencil(depth_state(always));
        FragmentUniforms fragment{};
        fragment.stencil = {1, 0, 0, 0};
        fragment.alpha_test = {1, 0, 255, 0};
        fragment.uv_remap = {1, 1, 0, 0};
        encoder->set_fragment_bytes(&fragment, sizeof fragment);
        encoder->draw(static_cast<uint32_t>(PrimitiveType::triangle), 0, vertex_count);
        RenderKey add_key = clear_key;
        // From here the alpha is source plus destination, so the shares of the separate bits add
        // up.
        add_key.blend = 1;
        add_key.alpha_destination = mtl::one;
        auto adding = render_pipeline(add_key);
        if (adding == nullptr) return;
        // Each kept stencil bit adds its share of the alpha: 2^bit of 8888; a bit of 4444's
        // nibble, repeated in the low nibble as the format widens it; 5551's one bit all of it.
        const uint32_t kept = kept_stencil_bits(target.key.format);
        // For 4444, bit 5 adds 0x20 | 0x02 = 0x22, and the four bits together 0x11 + 0x22 + 0x44 +
        // 0x88 = 0xFF. A stencil of 0x50 therefore becomes alpha 0x55. A format that keeps no bits
        // stays at alpha 0.
        for (uint32_t bit = 0; bit < 8; ++bit) {
            if ((kept >> bit & 1u) == 0) continue;
            uint32_t share = 1u << bit;
            if (kept == 0xF0) share |= 1u << (bit - 4);
            if (kept == 0x80) share = 0xFF;
            // Mask and reference are the same single bit, so the equality test passes exactly
            // where that bit is set, whatever the other bits hold.
            DepthStencilKey equal;
            equal.compare = mtl::compare_always;
            equal.stencil = 1;
            equal.function = 2;
            equal.compare_mask = static_cast<uint8_t>(1u << bit);
            encoder->set_pipeline(adding);
            encoder->set_depth_stencil(depth_state(equal));
            encoder->set_stencil_reference(1u << bit);
            fragment.stencil = {1, share, 0, 0};
            encoder->set_fragment_bytes(&fragment, sizeof fragment);
            encoder->draw(static_cast<uint32_t>(PrimitiveType::triangle), 0, vertex_count);
        }
    }();
    // The resolve changed the encoder's state behind the cache.
    const bool lighting_bound = bound.lighting_bound;
    // All valid flags drop to false, so the next draw sets its state anew. Only the lighting flag
    // survives, because that buffer is still in its slot and was not replaced.
    bound = EncoderState{};
    bound.lighting_bound = lighting_bound;
}

// Everything that can reject the draw comes before `begin_pass`, so a rejected draw opens no pass
// and leaves the encoder and the target's stamp alone. The texture lookup sits there too: Metal
// cannot encode a copy while a render encoder is open, and sampling a target may call for one.
void MetalGeBackend::draw(const DrawCall& call, const corvane::GuestMemory& memory) {
    if (call.vertices.empty()) return;
    // Through-mode vertices are screen pixels already: no transform to build.
    const Matrix4 transform = call.through ? Matrix4{}
                                           : multiply_matrices(call.projection,
                                                               multiply_matrices(call.view, call.world).data());
    PrimitiveType type = PrimitiveType::triangle;
    uint64_t count = 0;
    // Leaves the vertices and `corner_count` in the member `expansion`, which `screen_wide` and
    // the copy to the GPU read later in this same draw.
    if (!expansion.expand(call, transform, type, count)) return;
    const ViewportScissor scissor = scissor_of(call);
    // Checked before the target lookup, so an invisible draw neither creates a target nor pushes
    // another one out.
    if (scissor.width == 0 || scissor.height == 0) return;
    // The mask drops the address bits that only select a mirror: 0x44000000 and 0x04000000 become
    // the same key and so share one target.
    const TargetKey target_key{call.target_address & 0x1FFFFFFF, call.target_stride, call.target_format & 3};
    // The GE draws only into VRAM: a key elsewhere comes from a damaged list or recording.
    if (!target_key.in_vram()) {
        if (!outside_vram_reported)
            std::cout << "[metal] a draw into 0x" << std::hex << target_key.address << std::dec
                      << ", outside VRAM, is dropped (and every later one)\n";
        outside_vram_reported = true;
        return;
    }
    // The memory the draws read is the one write-backs fill: a target dropped for room is
    // written back into it as a flip would have.
    Target& target = target_for(target_key, const_cast<corvane::GuestMemory*>(&memory));
    if (target.broken()) return;

    // The defaults describe an opaque draw: source replaces destination, all channels are written
    // and depth always passes. `set_pipeline_key` changes them to suit the call.
    PipelineKey key;
    key.render.source = mtl::one;
    key.render.destination = mtl::zero;
    key.render.write_mask = mtl::rgb | mtl::alpha;
    key.depth.compare = mtl::compare_always;
    VertexUniforms vertex{};
    vertex.fit = {1, 1, 0, 0};
    FragmentUniforms fragment{};
    fragment.uv_remap = {1, 1, 0, 0};
    double viewport[6] = {0, 0, static_cast<double>(target.width), target.scale * 272.0, 0, 1};

    const uint32_t format = call.target_format & 3;
    // Formats 0 to 2 hold 16 bits a pixel. `no_dither` turns off this whole path, not just the
    // dither pattern.
    const bool sixteen = format < 3 && !no_dither;
    if (sixteen) {
        const bool dithers = call.dither.enabled && !call.clear_mode;
        fragment.target = {format, dithers ? 1u : 0u, 0, 0};
        fragment.dither = {call.dither.rows[0], call.dither.rows[1], call.dither.rows[2], call.dither.rows[3]};
        stats.sixteen_bit_draws += 1;
        if (dithers) stats.dithered_draws += 1;
    }
    const auto& texture = call.texture;
    // Through-mode texture coordinates are in texels, so they are divided by the size: 32 in a
    // 64-wide texture is 0.5. The size check avoids dividing by zero.
    if (call.through && texture.width != 0 && texture.height != 0)
        vertex.uv_transform = {1.0f / texture.width, 1.0f / texture.height, 0, 0};
    else
        vertex.uv_transform = {texture.scale_u, texture.scale_v, texture.offset_u, texture.offset_v};
    const bool textured = texture.enabled && !call.clear_mode;
    // Through draws count as 2D, and so do unlit ones whose projection gives every vertex the same
    // w, that is, has no perspective. This decides on sprite upscaling, texture detail and the
    // interface fit.
    const bool two_d =
        call.through || (call.projection[3] == 0.0f && call.projection[7] == 0.0f && call.projection[11] == 0.0f &&
                         !call.lighting_enabled);
    // An untextured draw still binds this, so the texture slot is never empty.
    std::shared_ptr<layer::Texture> bound_texture = placeholder;
    uint32_t sampler = 0;
    bool samples_target = false;
    if (textured) {
        uint32_t u = 0, v = 0;
        Target* found = find_framebuffer_texture(memory, texture, u, v);
        if (found != nullptr) {
            samples_target = true;
            // The draw's own target is passed along because a game may sample the very frame
            // buffer it is drawing into.
            bound_texture = sample_target(*found, target);
            // The sampler index is a set of bits: 1 linear magnification, 2 linear minification, 4
            // and 8 clamping in s and t. Clamping is forced here because the texture is only a
            // part of the target; the sampler would repeat the whole target, so the game's wrap
            // modes go to the shader in `fragment.wrap`.
            sampler = ((texture.mag_filter & 1) && !sharp_textures ? 1u : 0u) |
                      ((texture.min_filter & 1) && !sharp_textures ? 2u : 0u) | 4u | 8u;
            const float w = static_cast<float>(found->width), scale = static_cast<float>(found->scale);
            // The scale cancels out, leaving u / 480 and v / 272. A 240x136 texture at pixel (120,
            // 68) gives the remap {0.5, 0.5, 0.25, 0.25} at any internal scale.
            const float x = (w / 480.0f * static_cast<float>(u)) / w, y = (scale * static_cast<float>(v)) / (scale * 272.0f);
            fragment.uv_remap = {texture.width / 480.0f, texture.height / 272.0f, x, y};
            fragment.wrap = {1, texture.clamp_s != 0 ? 1u : 0u, texture.clamp_t != 0 ? 1u : 0u, 0};
            stats.framebuffer_textures += 1;
        } else {
            const uint32_t levels = mip_levels(memory, texture);
            const bool upscale = sprite_upscale_on && two_d && levels == 1 && upscalable(texture.format);
            bound_texture = decoded_texture(memory, texture, levels, upscale);
            // The placeholder comes back when there is no decoded texture, and then the upscaled
            // filtering does not apply. A real upscaled sprite is filtered linearly both ways,
            // even if the game or `sharp_textures` asks for nearest.
            const bool upscaled = upscale && bound_texture != placeholder;
            sampler = (((texture.mag_filter & 1) && !sharp_textures) || upscaled ? 1u : 0u) |
                      (((texture.min_filter & 1) && !sharp_textures) || upscaled ? 2u : 0u) |
                      (texture.clamp_s != 0 ? 4u : 0u) | (texture.clamp_t != 0 ? 8u : 0u);
            if (levels >= 2 && bound_texture != placeholder) {
                set_level_rule(texture, levels, fragment);
                // Bit 1 of the GE's minification filter asks for blending between levels: 2 << 4
                // selects that, 1 << 4 the nearest level.
                sampler |= (texture.min_filter & 2) ? 2u << 4 : 1u << 4;
                // At scale 4 neighbouring pixels are a quarter of a PSP pixel apart, which would
                // select finer levels than the game expects. Multiplying by the scale brings back
                // the choice made at 480x272.
                if (target.scale != 1) {
                    fragment.level[2] *= static_cast<float>(target.scale);
                    fragment.level[3] *= static_cast<float>(target.scale);
                }
                // Texture detail gives back the finer levels that the larger target can show, in
                // steps of 16 for each doubling: scale 4 gives 32. It is kept to 3D draws, and bit
                // 64 picks a separate group of samplers.
                if (texture_detail_on && !two_d) {
                    fragment.level_range[1] = 16.0f * std::log2(static_cast<float>(target.scale));
                    fragment.level_range[2] = 1;
                    sampler |= 64;
                    stats.detail_draws += 1;
                    if (!detail_announced) {
                        detail_announced = true;
                        std::cout << "[skelda] texture detail: on (game.texture_detail)" << std::endl;
                    }
                }
                stats.mipmapped_draws += 1;
            }
        }
        // The third value marks a format 0 texture read from a target: that format has no alpha,
        // while the target's texture has one. The fourth may be set to 1 further down for texture
        // map mode 1, so this assignment must come first.
        fragment.texture = {texture.function, texture.use_alpha ? 1u : 0u,
                            texture.format == 0 && samples_target ? 1u : 0u, 0};
        // Red is in the lowest byte. The fourth component is the colour-doubling switch, not an
        // alpha.
        const uint32_t env = texture.env_color;
        fragment.environment = {float(env & 0xFF) / 255.0f, float((env >> 8) & 0xFF) / 255.0f,
                                float((env >> 16) & 0xFF) / 255.0f, texture.color_doubling ? 1.0f : 0.0f};
    }

    uint32_t map_mode = 0;
    if (textured && !call.through && !no_texmap && call.texture_map_mode != 0) {
        const uint32_t mode = call.texture_map_mode;
        // In the cases that are only reported, `map_mode` stays 0, so the draw goes on with its
        // plain UVs.
        if (mode == 3) {
            not_emulated("texture map mode 3 (drawn with its UVs)", 3);
        } else if (expansion.corner_count != 0) {
            not_emulated("texture map mode on a transformed sprite (drawn with its UVs)", mode);
        } else {
            map_mode = mode;
            vertex.texture_map = {mode, call.texture_map_source, call.shade_light_s, call.shade_light_t};
            if (mode == 1) {
                std::copy(call.texture_matrix, call.texture_matrix + 16, vertex.texture_matrix.begin());
                fragment.texture[3] = 1;
            } else {
                // The third row of the view matrix is the viewing axis in world space. It is
                // brought to unit length, except when it is zero, where dividing would give NaN.
                const float vx = call.view[2], vy = call.view[6], vz = call.view[10];
                const float length = std::sqrt(vx * vx + vy * vy + vz * vz);
                vertex.viewer = length > 0 ? float4{vx / length, vy / length, vz / length, 0} : float4{vx, vy, vz, 0};
            }
            stats.texture_mapped_draws += 1;
        }
    }

    DrawStateResult state;
    // Also fills `state`, whose stencil reference, fixed blend colour and alpha flag are used
    // after the pass is open. The key must be complete before the pipeline is looked up.
    set_pipeline_key(call, sixteen, no_color_test, key, fragment, state);
    key.render.textured = textured ? 1 : 0;
    auto pipeline = render_pipeline(key.render);
    if (pipeline == nullptr) return;
    auto depth = depth_state(key.depth);
    if (state.color_test_drawn) stats.color_test_draws += 1;

    const bool lit = call.lighting_enabled && !no_lighting && !call.through && !call.clear_mode;
    const bool fogged = call.fog.enabled && !no_fog && !call.through && !call.clear_mode;
    if (lit || fogged || map_mode == 2) fill_lighting(call, lit, fogged, map_mode == 2);
    if (fogged) {
        fragment.fog = colour_of(call.fog.color, 1.0f);
        // The third row of view times world, multiplied by a model position, gives the view-space
        // depth that the fog is measured on.
        const Matrix4 view_world = multiply_matrices(call.view, call.world);
        vertex.view_z = {view_world[2], view_world[6], view_world[10], view_world[14]};
    }
    // Must come before `fold_viewport`, which sets the last element to 1 for clamped draws;
    // assigning afterwards would erase it.
    vertex.mode = {call.through ? 1u : 0u, expansion.corner_count != 0 ? 1u : 0u,
                   (fogged ? 1u : 0u) | (lit ? 2u : 0u), 0};
    const bool clamp = !call.through && call.clip_enabled && !no_depth_clamp;
    if (!call.through) fold_viewport(call, transform, clamp, vertex, viewport);
    // Culling applies only to transformed triangles. Primitive 6, the sprite, is expanded into
    // triangles whose winding says nothing about facing, so it is left out.
    const bool cull = call.cull_enabled && !no_cull && !call.through && type == PrimitiveType::triangle &&
                      call.primitive != 6 && !call.clear_mode;

    float fit_x = 1, fit_y = 1;
    bool fitted = false;
    // Draws that sample a frame buffer are not fitted, since shrinking a copy of the screen would
    // no longer line up with the original. `screen_wide` is asked last because it walks all the
    // vertices.
    if (!call.clear_mode && !samples_target && two_d && interface_fit(target, fit_x, fit_y) && !screen_wide(call, vertex, transform)) {
        fitted = true;
        vertex.fit = {fit_x, fit_y, 1, 0};
    }
    double x0 = static_cast<double>(scissor.x), x1 = static_cast<double>(scissor.x + scissor.width);
    double y0 = static_cast<double>(scissor.y), y1 = static_cast<double>(scissor.y + scissor.height);
    if (fitted) {
        // The scissor shrinks about the screen centre (240, 136) just as the vertices do. With
        // fit_x 0.75 the edges 0 and 480 move to 60 and 420.
        x0 = 240 + (x0 - 240) * fit_x, x1 = 240 + (x1 - 240) * fit_x;
        y0 = 136 + (y0 - 136) * fit_y, y1 = 136 + (y1 - 136) * fit_y;
    }
    const double across = static_cast<double>(target.width) / 480.0;
    const uint32_t height = target.scale * 272;
    // Edges are rounded, not sizes, so two scissors that touch in PSP pixels still touch in the
    // target, with no gap or overlap. The clamp keeps the rectangle inside the target, as Metal
    // requires.
    const uint32_t sx0 = edge(x0 * across, target.width), sx1 = edge(x1 * across, target.width);
    const uint32_t sy0 = edge(y0 * target.scale, height), sy1 = edge(y1 * target.scale, height);
    if (sx0 >= sx1 || sy0 >= sy1) return;

    begin_pass(target);
    // The copy is put off until a draw really reads the destination alpha, so runs of stencil
    // draws do not pay for it each time. With 16-bit targets the shader does the blending, so the
    // test looks at the fragment uniforms and not at the pipeline's blend factors.
    if (alpha_owes_stencil) {
        const bool reads = sixteen ? shader_blend_reads_destination_alpha(fragment, key.render.write_mask)
                                   : blend_reads_destination_alpha(key.render);
        if (reads) resolve_stencil_alpha("destination alpha read");
    }
    // This draw leaves stencil and alpha apart; the debt stays until `resolve_stencil_alpha`
    // settles it.
    if (!state.alpha_follows) alpha_owes_stencil = true;
    if (key.depth.stencil) stats.stencil_draws += 1;
    // Guest memory is recorded once per target and frame, at its first draw, and not again for
    // later draws of the same frame.
    if (target.guest_words.empty() || target.snapshot_frame != frames) {
        snapshot_guest_words(memory, target);
        target.snapshot_frame = frames;
    }
    // The counter only grows, so a larger stamp means a more recent draw, across all targets.
    target.stamp = ++draw_counter;

    const uint64_t bytes = expansion.vertices.size() * sizeof(GpuVertex);
    const Allocation allocation = allocate(bytes);
    // Copied at once, because `expansion` is overwritten by the next draw while the GPU reads its
    // vertices later.
    std::memcpy(allocation.buffer->contents() + allocation.offset, expansion.vertices.data(), bytes);

    // Only what changed since the pass's previous draw is set again.
    if (!bound.pipeline_valid || bound.pipeline != pipeline) {
        encoder->set_pipeline(pipeline);
        bound.pipeline = pipeline, bound.pipeline_valid = true;
    }
    if (!bound.depth_valid || bound.depth != depth) {
        encoder->set_depth_stencil(depth);
        bound.depth = depth, bound.depth_valid = true;
    }
    // Without a stencil test the reference has no effect, so it is left alone and the cache still
    // tells what the encoder holds.
    if (key.depth.stencil && (!bound.stencil_reference_valid || bound.stencil_reference != state.stencil_reference)) {
        encoder->set_stencil_reference(state.stencil_reference);
        bound.stencil_reference = state.stencil_reference, bound.stencil_reference_valid = true;
    }
    if (!bound.viewport_valid || !std::equal(viewport, viewport + 6, bound.viewport)) {
        encoder->set_viewport(viewport[0], viewport[1], viewport[2], viewport[3], viewport[4], viewport[5]);
        std::copy(viewport, viewport + 6, bound.viewport);
        bound.viewport_valid = true;
    }
    if (!bound.depth_clamp_valid || bound.depth_clamp != clamp) {
        encoder->set_depth_clamp(clamp);
        bound.depth_clamp = clamp, bound.depth_clamp_valid = true;
    }
    const uint32_t rectangle[4] = {sx0, sy0, sx1 - sx0, sy1 - sy0};
    if (!bound.scissor_valid || !std::equal(rectangle, rectangle + 4, bound.scissor)) {
        encoder->set_scissor(rectangle[0], rectangle[1], rectangle[2], rectangle[3]);
        std::copy(rectangle, rectangle + 4, bound.scissor);
        bound.scissor_valid = true;
    }
    // 2 is Metal's back-face mode, 0 is none.
    const uint32_t cull_mode = cull ? 2 : 0;
    if (!bound.cull_valid || bound.cull_mode != cull_mode || bound.cull_clockwise != call.cull_clockwise) {
        encoder->set_cull_mode(cull_mode, call.cull_clockwise == 1);
        bound.cull_mode = cull_mode, bound.cull_clockwise = call.cull_clockwise, bound.cull_valid = true;
    }
    if (key.render.blend && (!bound.blend_colour_valid || bound.blend_colour != state.fix_colour)) {
        const float4 c = colour_of(state.fix_colour, 1.0f);
        encoder->set_blend_color(c[0], c[1], c[2], 1.0f);
        bound.blend_colour = state.fix_colour, bound.blend_colour_valid = true;
    }
    // Set for each draw without a comparison, since each one has its own piece of the buffer.
    encoder->set_vertex_buffer(allocation.buffer, allocation.offset, bytes);
    bound.vertex_buffer = allocation.buffer, bound.vertex_buffer_valid = true;
    encoder->set_vertex_bytes(&vertex, sizeof vertex, 1);
    // The first draw of a pass has to send the record. After that only a draw that uses it does;
    // one that does not leaves `lighting_changed` set for the next that will.
    if (!bound.lighting_bound || ((lit || fogged || map_mode == 2) && lighting_changed)) {
        encoder->set_vertex_bytes(&lighting, sizeof lighting, 2);
        lighting_changed = false;
        bound.lighting_bound = true;
    }
    encoder->set_fragment_bytes(&fragment, sizeof fragment);
    if (!bound.texture_valid || bound.texture != bound_texture) {
        encoder->set_fragment_texture(bound_texture);
        bound.texture = bound_texture, bound.texture_valid = true;
    }
    if (!bound.sampler_valid || bound.sampler != sampler) {
        // `at` throws on an index outside the table, where `[]` would read past its end.
        encoder->set_fragment_sampler(samplers.at(sampler));
        bound.sampler = sampler, bound.sampler_valid = true;
    }
    PipelineKey prelude;
    // Some stencil states need the same geometry drawn twice, first with the prelude's own
    // pipeline and depth state. It shares the vertices, uniforms and stencil reference already
    // set.
    if (stencil_prelude(key, format, prelude)) {
        auto prelude_pipeline = render_pipeline(prelude.render);
        if (prelude_pipeline != nullptr) {
            encoder->set_pipeline(prelude_pipeline);
            encoder->set_depth_stencil(depth_state(prelude.depth));
            encoder->draw(static_cast<uint32_t>(type), 0, static_cast<uint32_t>(count));
            // The main state is put back by hand because `bound` still names it; otherwise the
            // draw below and later ones would run with the prelude's state.
            encoder->set_pipeline(pipeline);
            encoder->set_depth_stencil(depth);
        }
    }
    encoder->draw(static_cast<uint32_t>(type), 0, static_cast<uint32_t>(count));
    frame_draws += 1;
    stats.draws += 1;
    if (log_draws) log_draw(call, target, scissor, fitted);
}

// The line mostly shows what the game asked for, so a feature disabled by a debugging switch such
// as `no_fog` is still listed. The draw has already been counted when this runs, so numbers start
// at 1.
void MetalGeBackend::log_draw(const DrawCall& call, const Target& target, const ViewportScissor& scissor,
                              bool fitted) const {
    std::ostringstream line;
    line << "[metal] frame " << frames + 1 << " draw " << frame_draws << " "
         << halvard::gpu::primitive_name(call.primitive) << " x" << call.vertices.size();
    if (!call.indices.empty()) line << " indexed";
    line << (call.through ? " through" : " transformed") << " target 0x" << std::hex << target.key.address
         << std::dec << "/" << target.key.stride << "/" << target.key.format;
    // A clear ignores texture, blending and tests, so only its flags are printed.
    if (call.clear_mode) {
        line << " clear " << call.clear_flags;
    } else {
        const auto& t = call.texture;
        if (t.enabled) {
            line << " tex 0x" << std::hex << t.address << std::dec << " " << halvard::gpu::texture_format_name(t.format)
                 << " " << t.width << "x" << t.height << " tfx " << t.function << (t.use_alpha ? "/rgba" : "/rgb");
            if (t.level_count > 1)
                line << " levels " << t.level_count << " mode " << t.level_mode << " bias " << t.level_bias;
            if (!call.through && call.texture_map_mode == 1) line << " texmatrix " << call.texture_map_source;
            if (!call.through && call.texture_map_mode == 2)
                line << " envmap " << call.shade_light_s << "," << call.shade_light_t;
        }
        if (call.blend.enabled)
            line << " blend " << call.blend.source << "/" << call.blend.destination << " eq " << call.blend.equation
                 << " fix " << std::hex << call.blend.fixed_a << "/" << call.blend.fixed_b << std::dec;
        else
            line << " opaque";
        if (call.alpha_test.enabled) line << " at " << call.alpha_test.function << " ref " << call.alpha_test.reference;
        if (call.color_test.enabled)
            line << " ctest " << call.color_test.function << " ref " << std::hex << call.color_test.reference
                 << " mask " << call.color_test.mask << std::dec;
        if (call.dither.enabled && (call.target_format & 3) < 3) line << " dither";
        if (!call.through && !call.clip_enabled) line << " noclip";
        if (call.depth.test_enabled) {
            line << " z " << call.depth.function;
            if (call.depth.write_enabled) line << " w";
        }
        if (call.stencil.enabled) line << " stencil " << call.stencil.function;
        if (call.color_mask != 0) line << " cmask " << std::hex << call.color_mask << std::dec;
        if (!call.through) {
            if (call.lighting_enabled) line << " lit";
            if (call.fog.enabled) line << " fog";
            if (call.cull_enabled && call.primitive != 6) line << (call.cull_clockwise == 1 ? " cull cw" : " cull ccw");
        }
    }
    // In PSP pixels, before the interface fit and the internal scale are applied.
    line << " scissor " << scissor.x << "," << scissor.y << "+" << scissor.width << "x" << scissor.height;
    if (fitted) line << " fitted";
    std::cout << line.str() << std::endl;
}

}  // namespace skelda::gpu::metal_backend
