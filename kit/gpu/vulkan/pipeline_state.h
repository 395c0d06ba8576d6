#pragma once
// How a PipelineKey becomes the fixed-function state and the specialisation constants
// of its graphics pipeline. Pure, so the mapping is testable without a device.

#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>

#include "kit/gpu/vulkan/pipeline_key.h"

namespace halvard::gpu {

struct PipelineState {
    VkBool32 depth_clamp = VK_FALSE;
    VkCullModeFlags cull_mode = VK_CULL_MODE_NONE;
    VkFrontFace front_face = VK_FRONT_FACE_COUNTER_CLOCKWISE;
    VkPipelineDepthStencilStateCreateInfo depth_stencil{};
    VkPipelineColorBlendAttachmentState blend{};
    // The fragment program's 17 constants, constant i at byte 4i.
    std::array<uint32_t, 17> fragment_constants{};
    uint32_t vertex_depth_clamp = 0;
    bool dual_source = false;  // alpha_output 3: the unpatched fragment program
};

VkCompareOp ge_compare_op(uint32_t function);
VkStencilOp ge_stencil_op(uint32_t operation);
VkBlendFactor ge_source_factor(uint32_t code);
VkBlendFactor ge_destination_factor(uint32_t code);

PipelineState pipeline_state(const PipelineKey& key);

}  // namespace halvard::gpu
