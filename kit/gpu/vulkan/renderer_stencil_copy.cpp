// The PSP's stencil lives in the frame buffer's alpha: when a pass's draws left stencil that
// their alpha does not follow, the real stencil is copied into the target's alpha, one bit a
// quad, before the pass ends or a blend reads the destination alpha. Also the barrier that
// lets a 16-bit draw read what the draws before it wrote.

#include <cstring>
#include <iostream>

#include "kit/gpu/vulkan/draw_state_translation.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/stencil_alpha.h"
#include "kit/host/perf.h"
#include "kit/settings/env.h"

namespace halvard::gpu {
namespace {

bool trace_stencil_copy() {
    static const bool on = env_set("TRACE_STENCIL_COPY");
    return on;
}

}  // namespace

void VulkanRenderer::Impl::resolve_stencil_alpha(const char* reason) {
    stencil_alpha_pending = false;
    if (!pass_open) return;
    if (trace_stencil_copy()) {
        std::cout << "[render] stencil copied into the alpha of 0x" << std::hex << pass_address << std::dec
                  << " in frame " << frames_presented << " (" << reason << ")" << std::endl;
    }
    flush_batch();

    // The six vertices go into the arena's reserved last 256 bytes: always the same bytes, so a
    // second copy in the frame rewrites them harmlessly.
    const VkDeviceSize at = vertex_limit;
    GpuVertex quad[6];
    const float corners[6][2] = {{0, 0}, {480, 0}, {0, 272}, {0, 272}, {480, 0}, {480, 272}};
    for (int i = 0; i < 6; ++i) {
        quad[i] = GpuVertex{};
        quad[i].x = corners[i][0];
        quad[i].y = corners[i][1];
        quad[i].w = 1.0f;
    }
    std::memcpy(static_cast<uint8_t*>(vertex_buffer.mapped) + at, quad, sizeof quad);

    uint32_t width = target_extent.width, height = target_extent.height;
    uint32_t pixel_format = 3;
    if (const auto found = targets.find(pass_address); found != targets.end()) {
        width = found->second.width;
        height = found->second.height;
        pixel_format = found->second.pixel_format;
    }
    DrawState state;
    state.texture_set = white_texture.set;
    state.offsets = bound_state_valid ? bound_state.offsets : block_offsets;
    state.viewport = {0, 0, float(width), float(height), 0, 1};
    state.scissor = {{0, 0}, {width, height}};
    state.blend_constants = {0, 0, 0, 0};
    Push push;
    push.viewport[0] = 480.0f;
    push.viewport[1] = 272.0f;
    push.viewport[2] = 1.0f;
    push.texture_params[2] = alpha_test_word({});
    push.uv_transform[0] = 1.0f;
    push.uv_transform[1] = 1.0f;

    auto draw = [&](const PipelineKey& key, uint32_t enables) {
        state.pipeline = pipeline_for(key);
        if (state.pipeline == VK_NULL_HANDLE) return false;
        push.enables = enables;
        std::memcpy(state.push.data(), &push, sizeof push);
        bind_draw_state(state);
        vkCmdBindVertexBuffers(commands, 0, 1, &vertex_buffer.buffer, &at);
        vkCmdDraw(commands, 6, 1, 0, 0);
        perf::count_recorded_draws(1);
        return true;
    };
    // Alpha cleared first, then each kept stencil bit k adds its share of the alpha where the
    // stencil has it: 2^k / 255 of 8888; a bit of 4444's nibble, repeated in the low nibble, as
    // the format widens it; 5551's one bit all of it. The scratch bits below are left out.
    PipelineKey clear;
    clear.colour_mask = 8;
    if (!draw(clear, 4)) return;
    const uint32_t kept = kept_stencil_bits(pixel_format);
    for (uint32_t k = 0; k < 8; ++k) {
        if ((kept >> k & 1u) == 0) continue;
        uint32_t share = 1u << k;
        if (kept == 0xF0u) share |= 1u << (k - 4);
        if (kept == 0x80u) share = 0xFF;
        PipelineKey add;
        add.blend_enable = 1;
        add.blend_source = blend_one;
        add.blend_destination = blend_one;
        add.alpha_output = 4;
        add.colour_mask = 8;
        add.stencil_state = 5;
        add.stencil_values = 0x0101u << k;
        if (!draw(add, 4 + 8 * share)) return;
    }
}

void VulkanRenderer::Impl::target_self_barrier() {
    VkMemoryBarrier memory{VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    memory.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    memory.dstAccessMask = VK_ACCESS_INPUT_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    const VkPipelineStageFlags stages =
        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    vkCmdPipelineBarrier(commands, stages, stages, VK_DEPENDENCY_BY_REGION_BIT, 1, &memory, 0, nullptr, 0, nullptr);
}

}  // namespace halvard::gpu
