// The start of every frame's recording, window captures and the choice of GPU vertex decoding.

#include <chrono>
#include <iostream>

#include "kit/gpu/vulkan/renderer_pacing.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/renderer_switches.h"
#include "kit/host/perf.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"

namespace halvard::gpu {

void VulkanRenderer::Impl::begin_frame() {
    if (!available || frame_open) return;
    frame_slot = (frame_slot + 1) % frames_in_flight;
    ++frames_begun;
    FrameSlot& slot = frames[frame_slot];
    commands = slot.commands;
    current_fence = slot.fence;
    upload_commands = slot.upload_commands;

    const auto start = std::chrono::steady_clock::now();
    wait_fence(slot.fence, "the wait for a frame two back");
    perf::add_wait_time(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start),
                        perf::Stall::fence);
    vkResetFences(device, 1, &slot.fence);

    // Reclaiming the slot: the decode check and write-back join here.
    release_frame_uploads(frame_slot);
    collect_gpu_time(frame_slot);
    compare_gpu_decode(frame_slot);
    collect_writeback(frame_slot, false);
    ++depth_serial;
    report_pipelines(false);
    apply_texture_pack();

    // The texture-detail option may change in the menu between frames.
    if (const char* option = halvard::game().texture_detail_option) texture_detail = settings::game_option(option) == 1;
    begin_pack_frame();

    vkResetCommandBuffer(commands, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &begin);
    mark_breadcrumb(commands, "frame begins");
    if (timestamp_pool != VK_NULL_HANDLE) {
        vkCmdResetQueryPool(commands, timestamp_pool, 32 * frame_slot, 32);
        next_query = 0;
        vkCmdWriteTimestamp(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timestamp_pool, 32 * frame_slot);
        query_open = true;
    }

    // The arena slot this frame writes: the frame slot's own unless the frame is recorded for
    // interpolation, which chooses the next arena slot and waits for its readers.
    const uint32_t arena = arena_slot_for_frame(*this);
    slot.arena_slot = static_cast<int32_t>(arena);
    perf::note_frame_space(vertex_offset - 0x2000000ull * current_arena_slot,
                           index_offset - 0x400000ull * current_arena_slot);
    current_arena_slot = arena;
    vertex_offset = 0x2000000ull * arena;
    vertex_limit = vertex_offset + 0x1FFFF00;
    index_offset = 0x400000ull * arena;
    index_limit = index_offset + 0x400000;

    // Forget what was bound in the previous frame (the draw path's block caches join here).
    bound_pipeline = VK_NULL_HANDLE;
    bound_offsets_known = false;
    bound_state_valid = false;
    pass_open = false;
    frame_open = true;
}

void VulkanRenderer::begin_frame() {
    if (impl_ != nullptr) impl_->begin_frame();
}

void VulkanRenderer::capture_window(const std::string& path) {
    if (impl_ == nullptr || !impl_->available) return;
    if ((impl_->swapchain_usage & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) == 0) {
        std::cout << "[render] this swapchain cannot be read back; no window capture\n";
        return;
    }
    impl_->capture_paths.push_back(path);
}

bool VulkanRenderer::gpu_decode() const {
    if (impl_ == nullptr || !impl_->available || !impl_->storage_covers_vertices) return false;
    if (!renderer_switches().gpu_decode_wanted) return false;
    if (perf::alternate_off(perf::NewPath::direct)) return false;
    return !perf::alternate_off(perf::NewPath::gpudecode);
}

bool VulkanRenderer::check_gpu_decode() const { return impl_ != nullptr && impl_->check_gpu_decode; }

}  // namespace halvard::gpu
