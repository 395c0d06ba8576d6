// Pictures back into guest memory at the PSP's size: the frame shown at each flip (copied in
// its own frame's commands and stored a flip later), a frame buffer a block transfer is about
// to read (at once), and the depth buffer the GE front end asks for (a frame late or at once).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "kit/gpu/vulkan/device_choice.h"
#include "kit/gpu/vulkan/frame_store.h"
#include "kit/gpu/vulkan/render_pass_layout.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/host/perf.h"
#include "kit/settings/env.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {
namespace {

struct WritebackSwitches {
    bool no_fb_textures = false;
    bool no_cached_readback = false;
    bool no_fast_store = false;
    bool no_buffer_reuse = false;
    bool sync_readback = false;
    bool trace_fb_textures = false;
    bool trace_depth = false;
};

// The environment is read once, at the first call, so changing a variable later in the run has no
// effect.
const WritebackSwitches& switches() {
    static const WritebackSwitches s = [] {
        WritebackSwitches w;
        w.no_fb_textures = env_set("NO_FB_TEXTURES");
        w.no_cached_readback = env_set("NO_CACHED_READBACK");
        w.no_fast_store = env_set("NO_FAST_STORE");
        w.no_buffer_reuse = env_set("NO_BUFFER_REUSE");
        w.sync_readback = env_set("SYNC_READBACK");
        w.trace_fb_textures = env_set("TRACE_FB_TEXTURES");
        w.trace_depth = env_set("TRACE_DEPTH_READBACK");
        return w;
    }();
    return s;
}

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

// Bits 24 to 28 decide, so 0x04000000 and its mirror 0x44000000 both count as video memory.
bool in_vram(uint32_t address) { return ((address >> 24) & 0x1F) == 4; }

// Bytes per texel of a depth copy, 0 for a format that is not written back.
uint32_t depth_texel_bytes(VkFormat format) {
    switch (format) {
    case VK_FORMAT_D16_UNORM: return 2;
    // record_depth_copy copies the depth aspect alone, so the stencil formats also arrive as
    // 4-byte texels: 24-bit depth in the low bits, or a plain float.
    case VK_FORMAT_X8_D24_UNORM_PACK32:
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT: return 4;
    default: return 0;
    }
}

DepthCopy depth_copy_kind(uint32_t format) {
    switch (static_cast<VkFormat>(format)) {
    case VK_FORMAT_D16_UNORM: return DepthCopy::d16;
    case VK_FORMAT_D32_SFLOAT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT: return DepthCopy::d32f;
    default: return DepthCopy::d24;
    }
}

double milliseconds(std::chrono::nanoseconds t) { return double(t.count()) / 1000000.0; }

}  // namespace

// Memory that is not coherent may leave stale data in the host's caches, so this has to run after
// the fence wait and before the mapped pointer is read.
void VulkanRenderer::Impl::invalidate_mapped(VkDeviceMemory memory, bool coherent) const {
    if (coherent || memory == VK_NULL_HANDLE) return;
    VkMappedMemoryRange range{VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = memory;
    range.size = VK_WHOLE_SIZE;
    vkInvalidateMappedMemoryRanges(device, 1, &range);
}

// Replaces the slot's staging buffer with one of the given size. The old buffer is destroyed first
// and the slot's pending picture is dropped with it, so this must not run while a copy into that
// buffer is still wanted. On failure the slot may hold a buffer without memory; record_writeback
// cleans that up with destroy_writeback.
bool VulkanRenderer::Impl::create_writeback(FrameSlot& slot, uint64_t size, std::string& error) {
    destroy_writeback(slot);
    Staging& st = slot.writeback;
    VkMemoryRequirements needs;
    if (!create_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, st.buffer, needs, error)) return false;
    const HostMemoryType type = host_memory_type(memory_properties, needs.memoryTypeBits, true);
    writeback_cached = type.cached && !switches().no_cached_readback;
    // The uncached path asks for coherent memory explicitly, so it counts as coherent whatever the
    // first lookup reported, and convert_copy then skips the invalidation.
    writeback_coherent = type.coherent || !writeback_cached;
    uint32_t index = type.index;
    if (!writeback_cached) {
        index = memory_type(needs.memoryTypeBits,
                            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    }
    // Buffers are made again for each slot and each growth; the static flag keeps this to one line
    // per run.
    static bool reported = false;
    if (!reported) {
        reported = true;
        std::cout << "[render] frame write-back in memory type " << index
                  << (writeback_cached ? " (host cached" : " (host uncached")
                  << (writeback_coherent ? ", coherent)" : ", not coherent)") << '\n';
    }
    if (!bind_mapped_memory(st.buffer, needs.size, index, st.memory, st.mapped, error)) return false;
    st.size = size;
    return true;
}

void VulkanRenderer::Impl::destroy_writeback(FrameSlot& slot) {
    Staging& st = slot.writeback;
    free_mapped(st.buffer, st.memory, st.mapped);
    // Resetting the whole struct sets the handles and the size back to their defaults, so the next
    // size check creates a new buffer instead of using freed memory.
    st = Staging{};
    slot.writeback_pending = false;
}

void VulkanRenderer::Impl::destroy_writeback() {
    for (FrameSlot& slot : frames) destroy_writeback(slot);
    // A picture already collected is dropped too, so nothing from before the teardown is stored at
    // the next flip.
    collected_ready = false;
}

// The depth counterpart of create_writeback, used both for the shared synchronous buffer and for
// the one in each frame slot. It does not clean up after a failure: the caller in write_back_depth
// calls destroy_depth_readback.
bool VulkanRenderer::Impl::create_depth_readback(Staging& st, uint64_t size, std::string& error) {
    destroy_depth_readback(st);
    VkMemoryRequirements needs;
    if (!create_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, st.buffer, needs, error)) return false;
    const HostMemoryType type = host_memory_type(memory_properties, needs.memoryTypeBits, true);
    if (!type.found) {
        error = "no host-visible memory type";
        return false;
    }
    depth_staging_coherent = type.coherent;
    if (!bind_mapped_memory(st.buffer, needs.size, type.index, st.memory, st.mapped, error)) return false;
    st.size = size;
    return true;
}

void VulkanRenderer::Impl::destroy_depth_readback(Staging& st) {
    free_mapped(st.buffer, st.memory, st.mapped);
    st = Staging{};
}

void VulkanRenderer::Impl::destroy_depth_readback() {
    destroy_depth_readback(depth_staging);
    for (FrameSlot& slot : frames) {
        destroy_depth_readback(slot.depth_staging);
        // The flag has to go with the buffer, or write_back_depth would later read a copy through
        // a null mapping.
        slot.depth_recorded = false;
    }
}

// Records a copy of the target's colour image into the current slot's staging buffer; nothing
// reaches guest memory until the fence has signalled and convert_copy and store_frame have run. It
// returns silently when the address has no usable target, so a caller that needs the copy must
// check writeback_pending and the recorded address. It needs an open command buffer and no open
// render pass, since image copies are not allowed inside one.
void VulkanRenderer::Impl::record_writeback(uint32_t address) {
    if (!in_vram(address)) return;
    auto found = targets.find(address);
    if (found == targets.end()) return;
    Target& t = found->second;
    if (!t.layouts_ready || t.guest_words.empty() || t.stride < 480) return;
    FrameSlot& slot = frames[frame_slot];
    // 272 rows of 4 bytes per pixel make 1088 bytes per column of width. A target 960 wide needs
    // 1044480 bytes, whatever its height.
    const uint64_t needed = uint64_t{t.width} * 1088;
    if (slot.writeback.buffer == VK_NULL_HANDLE || slot.writeback.size < needed) {
        std::string error;
        if (!create_writeback(slot, needed, error)) {
            std::cout << "[render] cannot write frames back to guest memory: " << error << '\n';
            destroy_writeback(slot);
            return;
        }
    }
    // The image has to leave the attachment layout for the copy and return to it afterwards,
    // because later passes expect it there.
    barrier(commands, t.color_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
    std::vector<VkBufferImageCopy> regions;
    if (t.height == 272) {
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {t.width, 272, 1};
        regions.push_back(copy);
    } else {
        // For other heights only the 272 sampled rows are copied, one region each, so the buffer
        // already has the guest's row count. Columns stay at full width and are reduced on the
        // host in convert_copy. At height 544, region 0 reads row 1 and region 1 reads row 3.
        regions.resize(272);
        for (uint32_t i = 0; i < 272; ++i) {
            VkBufferImageCopy& copy = regions[i];
            copy = VkBufferImageCopy{};
            copy.bufferOffset = VkDeviceSize{i} * t.width * 4;
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageOffset = {0, int32_t(sample_index(i, 272, t.height)), 0};
            copy.imageExtent = {t.width, 1, 1};
        }
    }
    vkCmdCopyImageToBuffer(commands, t.color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, slot.writeback.buffer,
                           uint32_t(regions.size()), regions.data());
    perf::count_target_copy();
    if (writeback_cached) {
        VkBufferMemoryBarrier b{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
        b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        b.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        b.buffer = slot.writeback.buffer;
        b.size = VK_WHOLE_SIZE;
        vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                             &b, 0, nullptr);
    }
    barrier(commands, t.color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
            VK_IMAGE_ASPECT_COLOR_BIT);
    slot.writeback_width = t.width;
    // Address, stride and format are kept with the copy because it is stored later, when the
    // target may have changed.
    slot.writeback_frame = {address, t.stride, t.pixel_format};
    slot.writeback_pending = true;
}

// Turns a finished staging copy into 480 x 272 pixels in `out`. The copy must be complete on the
// GPU, so callers wait for the fence first. Rows were already picked in record_writeback, which
// leaves only the columns to sample here.
void VulkanRenderer::Impl::convert_copy(const FrameSlot& slot, std::vector<uint32_t>& out) {
    invalidate_mapped(slot.writeback.memory, writeback_coherent);
    out.resize(480 * 272);
    const auto* copy = static_cast<const uint32_t*>(slot.writeback.mapped);
    const uint32_t w = slot.writeback_width;
    if (w == 480) {
        std::copy(copy, copy + 480 * 272, out.begin());
        return;
    }
    uint32_t columns[480];
    // The column choice is the same for all rows, so the divisions are done once. For a width of
    // 960, columns 0, 1 and 2 read 1, 3 and 5.
    for (uint32_t j = 0; j < 480; ++j) columns[j] = sample_index(j, 480, w);
    for (uint32_t i = 0; i < 272; ++i) {
        const uint32_t* row = copy + size_t{i} * w;
        uint32_t* dst = out.data() + size_t{i} * 480;
        for (uint32_t j = 0; j < 480; ++j) dst[j] = row[columns[j]];
    }
}

// Moves a slot's pending picture into collected_pixels, where write_back_frame finds it. There is
// room for one picture, so a newer one replaces a picture not yet stored. Without `wait`, the
// caller must already know that the slot's fence has signalled.
void VulkanRenderer::Impl::collect_writeback(uint32_t index, bool wait) {
    FrameSlot& slot = frames[index];
    if (!slot.writeback_pending) return;
    if (wait) {
        const auto start = std::chrono::steady_clock::now();
        wait_fence(slot.fence, "the write-back of a frame");
        perf::add_wait_time(since(start), perf::Stall::fence);
    }
    const auto start = std::chrono::steady_clock::now();
    convert_copy(slot, collected_pixels);
    collected_frame = slot.writeback_frame;
    collected_ready = true;
    // Cleared so that the same copy is not collected again.
    slot.writeback_pending = false;
    perf::note_stall(perf::Stall::copy, since(start));
}

// Stores the picture of the frame before the current one. Being a frame late gives the GPU time to
// finish, so the fence wait is usually shorter than for a picture just submitted.
void VulkanRenderer::Impl::write_back_frame(corvane::GuestMemory& memory) {
    if (!available) return;
    if (frames_in_flight > 1) {
        // Adding the count before subtracting 1 keeps the unsigned value from wrapping: with 2
        // frames in flight and slot 0, the result is slot 1.
        const uint32_t previous = (frame_slot + frames_in_flight - 1) % frames_in_flight;
        if (previous != frame_slot) collect_writeback(previous, true);
    }
    // The picture may also have been collected earlier, by drain_recording, so this is checked
    // separately from the step above.
    if (collected_ready) {
        collected_ready = false;
        const perf::SplitTimer timer(perf::Split::writeback);
        const auto start = std::chrono::steady_clock::now();
        store_frame(memory, collected_frame, collected_pixels.data());
        perf::note_stall(perf::Stall::store, since(start));
    }
}

// Writes the pixels to guest memory and then refreshes the target's word snapshot.
// find_target_texture compares such words with guest memory; without the refresh, this store would
// look like the guest drawing over the buffer and the target would no longer be recognised.
void VulkanRenderer::Impl::store_frame(corvane::GuestMemory& memory, const WritebackFrame& frame,
                                       const uint32_t* pixels) {
    const bool fast = !switches().no_fast_store && !perf::alternate_off(perf::NewPath::store);
    if (!store_frame_into(memory, frame.address, frame.stride, frame.pixel_format, pixels, fast)) return;
    if (auto found = targets.find(frame.address); found != targets.end()) {
        snapshot_guest_words(memory, frame.address, found->second);
    }
}

void VulkanRenderer::Impl::end_open_pass() {
    // end_pass draws the open batch and copies a pending stencil into alpha first.
    end_pass();
}

// Brings guest memory up to date for a block transfer that reads from a rendered buffer. It finds
// the target containing the address, records a copy, drains the GPU and stores the result before
// returning, so the caller can read the bytes at once. The cost is a full wait in the middle of a
// frame.
void VulkanRenderer::Impl::read_back_framebuffer(uint32_t address, corvane::GuestMemory& memory) {
    if (!available || switches().no_fb_textures) return;
    Target* target = nullptr;
    uint32_t target_address = 0;
    for (auto& [at, t] : targets) {
        if (!t.layouts_ready || t.guest_words.empty()) continue;
        const uint64_t offset = uint64_t((address & 0x1FFFFFFF) - (at & 0x1FFFFFFF)) & 0xFFFFFFFFull;
        // The address may lie anywhere inside the buffer, not only at its start. The top three
        // bits are ignored, so a mirrored address such as 0x44000000 finds a target kept at
        // 0x04000000.
        if ((address & 0x1FFFFFFF) >= (at & 0x1FFFFFFF) &&
            offset < uint64_t{t.stride} * 272 * frame_pixel_bytes(t.pixel_format)) {
            target = &t;
            target_address = at;
            break;
        }
    }
    if (target == nullptr) return;
    // The copy needs a command buffer that is being recorded, and one may not have been started
    // yet at this point.
    if (!frame_open) begin_frame();
    end_open_pass();
    record_writeback(target_address);
    FrameSlot& slot = frames[frame_slot];
    // record_writeback reports nothing, so this is how a skipped copy shows. The address check
    // keeps a pending picture of another target from being taken for this one.
    if (!slot.writeback_pending || slot.writeback_frame.address != target_address) return;
    drain_recording("a framebuffer read back", "frame goes on after a read-back", true);
    // The picture is stored right here, so it must not be collected again at a later flip.
    slot.writeback_pending = false;
    auto start = std::chrono::steady_clock::now();
    std::vector<uint32_t> fresh;
    const bool reuse = !switches().no_buffer_reuse && !perf::alternate_off(perf::NewPath::reuse);
    // Keeping the vector between calls saves allocating 480 * 272 pixels, about 510 KiB, for each
    // read-back.
    std::vector<uint32_t>& pixels = reuse ? readback_pixels : fresh;
    convert_copy(slot, pixels);
    perf::note_stall(perf::Stall::copy, since(start));
    start = std::chrono::steady_clock::now();
    store_frame(memory, slot.writeback_frame, pixels.data());
    perf::note_stall(perf::Stall::store, since(start));
    // Draining may have collected an older picture of the same target. Storing it at the next flip
    // would overwrite the newer pixels just written.
    if (collected_frame.address == target_address) collected_ready = false;
    if (switches().trace_fb_textures) {
        std::printf("[fbtex] frame %llu read framebuffer 0x%x back for a block transfer\n",
                    static_cast<unsigned long long>(frames_presented), target_address);
        std::fflush(stdout);
    }
}

// Submits what the frame has recorded so far, waits for it, and reopens the same command buffer so
// the frame can go on. Afterwards everything recorded earlier has finished on the GPU, which is
// why staging buffers can be read and the arenas rewound. No render pass may be open on entry.
// Returns only the time spent on this frame's own fence.
std::chrono::nanoseconds VulkanRenderer::Impl::drain_recording(const char* reason, const char* label,
                                                               bool collect_others) {
    if (query_open && timestamp_pool != VK_NULL_HANDLE) {
        // Queries come in pairs, start and end, with 32 per frame slot. The open pair is closed
        // here because its commands are about to be submitted.
        vkCmdWriteTimestamp(commands, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, timestamp_pool,
                            32 * frame_slot + next_query + 1);
        next_query += 2;
        query_open = false;
    }
    vkEndCommandBuffer(commands);
    VkCommandBuffer batch[2];
    const uint32_t count = frame_batch(commands, batch);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = count;
    submit.pCommandBuffers = batch;
    queue_submit(submit, current_fence, reason);
    // Pictures pending in the other slots are collected while this submission is still running, so
    // that time overlaps with the wait below.
    if (collect_others) {
        for (uint32_t i = 0; i < frames_in_flight; ++i) {
            if (i != frame_slot) collect_writeback(i, true);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    wait_fence(current_fence, reason);
    const std::chrono::nanoseconds waited = since(start);
    perf::add_wait_time(waited, perf::Stall::readback);
    // The fence must be unsignalled before it can be used again for the rest of the frame.
    vkResetFences(device, 1, &current_fence);
    // Uploads may be released only now, since the GPU could read them until the fence signalled.
    release_frame_uploads(frame_slot);

    vkResetCommandBuffer(commands, 0);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(commands, &begin);
    mark_breadcrumb(commands, label);
    // A new pair starts only at 30 or below, so that its end query at next_query + 1 stays within
    // the slot's 32.
    if (timestamp_pool != VK_NULL_HANDLE && !query_open && next_query <= 30) {
        vkCmdWriteTimestamp(commands, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, timestamp_pool, 32 * frame_slot + next_query);
        query_open = true;
    }
    // The frame's draws already drawn: its arena slot starts again.
    const uint32_t s = current_arena_slot;
    perf::note_frame_space(vertex_offset - 0x2000000ull * s, index_offset - 0x400000ull * s);
    // Each arena slot owns a fixed span, and rewinding is possible because the submitted draws no
    // longer read it. For slot 1, vertices run from 0x2000000 to a limit of 0x3FFFF00 and indices
    // from 0x400000 to 0x800000.
    vertex_offset = 0x2000000ull * s;
    vertex_limit = vertex_offset + 0x2000000ull - 256;
    index_offset = 0x400000ull * s;
    index_limit = index_offset + 0x400000;
    planner_frame = frames_begun - 1;  // the planner starts its arenas and blocks again
    // A command buffer that has been reset has no pipeline or other state bound. Keeping the
    // remembered values would make later draws skip binds they need.
    bound_pipeline = VK_NULL_HANDLE;
    bound_offsets_known = false;
    bound_state_valid = false;
    pass_open = false;
    return waited;
}

// Records the whole depth image at its own size into `buffer`, which must hold width x height
// texels. Scaling to 480 x 272 happens on the host in store_depth_rows. The layout changes use the
// aspect of the full format, while the copy itself takes depth only.
void VulkanRenderer::Impl::record_depth_copy(Target& t, VkBuffer buffer) {
    const VkImageAspectFlags aspect = depth_aspect(depth_format);
    barrier(commands, t.depth_image, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, aspect);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
    copy.imageExtent = {t.width, t.height, 1};
    vkCmdCopyImageToBuffer(commands, t.depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
    // Makes the transfer's writes visible to the host, which a fence wait alone does not do.
    VkBufferMemoryBarrier b{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.buffer = buffer;
    b.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1, &b,
                         0, nullptr);
    barrier(commands, t.depth_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, aspect);
    perf::count_target_copy();
}

// Stores the depth of the target at frame_address into the guest's depth buffer, by one of two
// routes. The synchronous one copies, drains and stores this frame's depth. The other stores the
// newest copy recorded under an earlier serial and records a new one for later. True means that
// guest depth was written, so the first call on the late route returns false.
bool VulkanRenderer::Impl::write_back_depth(uint32_t frame_address, uint32_t depth_address, uint32_t depth_stride,
                                            corvane::GuestMemory& memory, const char* reason) {
    if (!available) return false;
    auto found = targets.find(frame_address);
    if (found == targets.end() || !found->second.layouts_ready || depth_stride < 480) return false;
    Target& t = found->second;
    // Folds the address into 2 MiB of video memory, aligned to 16 bytes: 0x44088000 becomes
    // 0x04088000.
    const uint32_t d = (depth_address & 0x1FFFF0) | 0x04000000;
    // Checked before any commands are recorded, so an unusable address does not cost a pass break
    // or a GPU wait.
    if (memory.raw_pointer(d, uint64_t{depth_stride} * 544) == nullptr) return false;
    const uint32_t texel = depth_texel_bytes(depth_format);
    if (texel == 0) return false;
    const auto started = std::chrono::steady_clock::now();

    if (!frame_open) begin_frame();
    end_open_pass();
    // The late route reads the copy in a later call, when size, format or address may differ, so
    // the description travels with the copy.
    const DepthRecorded request{frame_address, d, depth_stride, t.width, t.height, uint32_t(depth_format), texel};
    const uint64_t size = uint64_t{texel} * t.width * t.height;
    FrameSlot& current = frames[frame_slot];
    // A copy already recorded under this serial may still be waiting in the slot's buffer. Growing
    // the buffer would destroy it while recorded commands refer to it, so a larger request takes
    // the synchronous route with its own buffer.
    const bool synchronous = switches().sync_readback ||
                             (current.depth_recorded && current.depth_serial == depth_serial &&
                              current.depth_staging.size < size);
    bool stored = false;
    bool earlier = false;
    DepthRecorded written = request;
    std::chrono::nanoseconds gpu_wait{0};
    // Starting at opposite ends lets the first stored value set both.
    uint32_t lowest = 0xFFFF;
    uint32_t highest = 0;
    auto store = [&](const uint8_t* copy, const DepthRecorded& r) {
        store_depth_into(memory, r.depth_address, r.depth_stride, copy, r.width, r.height, depth_copy_kind(r.format),
                         lowest, highest);
    };
    if (synchronous) {
        if (depth_staging.size < size) {
            std::string error;
            if (!create_depth_readback(depth_staging, size, error)) {
                static bool said = false;
                if (!said) {
                    said = true;
                    std::cout << "[render] cannot write depth back to guest memory: " << error << '\n';
                }
                destroy_depth_readback(depth_staging);
                return false;
            }
        }
        record_depth_copy(t, depth_staging.buffer);
        // Pictures pending in other slots are left alone here, since only this frame's depth is
        // needed.
        gpu_wait = drain_recording("a depth write-back", "frame goes on after a depth write-back", false);
        invalidate_mapped(depth_staging.memory, depth_staging_coherent);
        const auto start = std::chrono::steady_clock::now();
        store(static_cast<const uint8_t*>(depth_staging.mapped), request);
        perf::note_stall(perf::Stall::readback, since(start));
        stored = true;
    } else {
        // Looks for the newest copy with a different serial; those with the current serial belong
        // to this round and wait for the next.
        int best = -1;
        for (uint32_t i = 0; i < frames_in_flight; ++i) {
            const FrameSlot& slot = frames[i];
            if (!slot.depth_recorded || slot.depth_serial == depth_serial) continue;
            if (best < 0 || slot.depth_serial > frames[uint32_t(best)].depth_serial) best = int(i);
        }
        if (best >= 0) {
            FrameSlot& slot = frames[uint32_t(best)];
            // The wait is skipped for a copy held in the current slot, whose commands are still
            // being recorded.
            if (uint32_t(best) != frame_slot) {
                const auto start = std::chrono::steady_clock::now();
                wait_fence(slot.fence, "the depth write-back of the frame before");
                gpu_wait = since(start);
                perf::add_wait_time(gpu_wait, perf::Stall::fence);
            }
            invalidate_mapped(slot.depth_staging.memory, depth_staging_coherent);
            const auto start = std::chrono::steady_clock::now();
            // The copy's own description is used, not `request`, because its size and destination
            // may differ.
            store(static_cast<const uint8_t*>(slot.depth_staging.mapped), slot.depth_copy);
            perf::note_stall(perf::Stall::store, since(start));
            written = slot.depth_copy;
            stored = true;
            earlier = true;
        }
        // Older copies are dropped once the newest has been stored, so a later call cannot put
        // outdated depth over it.
        for (uint32_t i = 0; i < frames_in_flight; ++i) {
            if (frames[i].depth_serial != depth_serial) frames[i].depth_recorded = false;
        }
        // Growing is possible here because a copy from an earlier serial in this buffer has just
        // been stored or dropped, and one with the current serial would have gone the synchronous
        // way.
        if (current.depth_staging.size < size) {
            std::string error;
            if (!create_depth_readback(current.depth_staging, size, error)) {
                static bool said = false;
                if (!said) {
                    said = true;
                    std::cout << "[render] cannot write depth back to guest memory: " << error << '\n';
                }
                destroy_depth_readback(current.depth_staging);
                current.depth_recorded = false;
                // The earlier copy may have reached guest memory even though no new one can be
                // recorded, so the result still reports that store.
                return stored;
            }
        }
        record_depth_copy(t, current.depth_staging.buffer);
        current.depth_recorded = true;
        current.depth_serial = depth_serial;
        // A second request under the same serial replaces the first one's description along with
        // its copy.
        current.depth_copy = request;
    }
    if (!stored) return false;
    static bool announced = false;
    if (!announced) {
        announced = true;
        std::printf("[render] depth written back to guest memory at 0x%08X for %s (%s turns it off; %s%s%s", written.depth_address,
                    reason, env_name("NO_DEPTH_READBACK").c_str(), synchronous ? "synchronous, " : "a frame late, ",
                    env_name("SYNC_READBACK").c_str(), synchronous ? " set)\n" : " waits for it)\n");
        std::fflush(stdout);
    }
    if (switches().trace_depth) {
        std::printf("[render] frame %llu %s: depth of 0x%08X written back to 0x%08X stride %u, z %u-%u, %g ms (GPU wait %g "
                    "ms%s)\n",
                    static_cast<unsigned long long>(frames_presented), reason, written.frame_address,
                    written.depth_address, written.depth_stride, lowest, highest, milliseconds(since(started)),
                    milliseconds(gpu_wait), earlier ? ", the frame before's" : "");
        std::fflush(stdout);
    }
    return true;
}

void VulkanRenderer::write_back_frame(corvane::GuestMemory& memory) {
    // Without an implementation object the public calls do nothing, and write_back_depth returns
    // false.
    if (impl_ != nullptr) impl_->write_back_frame(memory);
}

void VulkanRenderer::read_back_framebuffer(uint32_t address, corvane::GuestMemory& memory) {
    if (impl_ != nullptr) impl_->read_back_framebuffer(address, memory);
}

bool VulkanRenderer::write_back_depth(uint32_t frame_address, uint32_t depth_address, uint32_t depth_stride,
                                      corvane::GuestMemory& memory, const char* reason) {
    return impl_ != nullptr && impl_->write_back_depth(frame_address, depth_address, depth_stride, memory, reason);
}

}  // namespace halvard::gpu
