// Render targets sampled as textures: the guest words kept under each target, recognising
// a texture as a region of a target, the copy of the target that draws sample (with a view
// whose alpha reads one for 5650 textures), and the trace of textures over targets.

#include <algorithm>
#include <cstdio>

#include "kit/gpu/ge_state.h"
#include "kit/gpu/vulkan/framebuffer_recognition.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/renderer_switches.h"
#include "kit/host/perf.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {
namespace {

// Upper limit for each of the two trace key sets, which bounds both the output and the memory they
// take.
constexpr size_t kTraceKeys = 400;

// Bits per texel, used for the span the trace tests. Formats 3 to 10 index the table from 0, so
// format 5 reads bits[2], 8 bits; other formats count as 16.
uint32_t texture_bits(uint32_t format) {
    static constexpr uint32_t bits[] = {32, 4, 8, 16, 32, 4, 8, 8};
    return format >= 3 && format <= 10 ? bits[format - 3] : 16;
}

}  // namespace

// The words stay empty when guest memory does not hold the whole range, and note_target_drawn then
// tries again at the target's next draw.
void VulkanRenderer::Impl::snapshot_guest_words(const corvane::GuestMemory& memory, uint32_t address, Target& t) {
    t.guest_words = snapshot_words(memory, address, t.stride, t.pixel_format);
}

void VulkanRenderer::Impl::note_target_drawn(const DrawCall& call, const corvane::GuestMemory& memory) {
    auto found = targets.find(call.target_address);
    if (found == targets.end()) return;
    Target& t = found->second;
    // Taken before the assignments below overwrite the old layout.
    const bool changed = t.stride != call.target_stride || t.pixel_format != call.target_format;
    t.stride = call.target_stride;
    t.pixel_format = call.target_format;
    // Once words are held, an unchanged layout is read again only at its first draw of a frame,
    // which spares the later draws the guest reads. A new stride or format changes the range
    // covered, so the old words no longer line up with it.
    if (changed || t.guest_words.empty() || t.snapshot_frame != frames_presented) {
        snapshot_guest_words(memory, call.target_address, t);
        t.snapshot_frame = frames_presented;
    }
    // The serial is shared by the targets and grows with each noted draw; framebuffer_descriptor
    // compares the version with copied_version to tell that its copy is stale.
    t.version = ++draw_serial;
}

// Builds a view of each target and a parallel list of pointers, so that the index
// find_target_texture returns leads back to the Target. Without a match it returns null and leaves
// x and y untouched. The views borrow guest_words, so targets must not change during the search.
VulkanRenderer::Impl::Target* VulkanRenderer::Impl::find_framebuffer_texture(const corvane::GuestMemory& memory,
                                                                             const TextureState& texture, uint32_t& x,
                                                                             uint32_t& y) {
    std::vector<TargetView> views;
    std::vector<Target*> order;
    views.reserve(targets.size());
    // find_target_texture expects its views in address order, and they take the order in which
    // targets is walked.
    for (auto& [address, t] : targets) {
        views.push_back({address, t.stride, t.pixel_format, t.layouts_ready, t.version, &t.guest_words});
        order.push_back(&t);
    }
    const TargetMatch match = find_target_texture(memory, texture, views);
    if (match.index < 0) return nullptr;
    x = match.x;
    y = match.y;
    return order[size_t(match.index)];
}

// Draws sample a copy, so color_image can stay a colour attachment. The copy is built on first use
// and refreshed when the target's version has moved on. A refresh ends the open pass and records
// into commands, so the call must come before the sampling draw is recorded. A null handle means
// the target cannot be sampled.
VkDescriptorSet VulkanRenderer::Impl::framebuffer_descriptor(Target& t, bool opaque, uint32_t filters) {
    const perf::SplitTimer timer(perf::Split::texture);
    if (t.copy_image == VK_NULL_HANDLE) {
        std::string error;
        if (!create_image(t.width, t.height, VK_FORMAT_R8G8B8A8_UNORM,
                          VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, t.copy_image, t.copy_memory,
                          t.copy_view, VK_IMAGE_ASPECT_COLOR_BIT, error)) {
            std::printf("[render] cannot sample a render target: %s\n", error.c_str());
            // Releases whatever was made and leaves copy_image null, so the next call tries again.
            destroy_target_copy(t);
            return VK_NULL_HANDLE;
        }
        VkImageViewCreateInfo view{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        view.image = t.copy_image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = VK_FORMAT_R8G8B8A8_UNORM;
        view.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                           VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_ONE};
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        if (vkCreateImageView(device, &view, nullptr, &t.opaque_view) != VK_SUCCESS) {
            t.opaque_view = VK_NULL_HANDLE;
            return VK_NULL_HANDLE;
        }
        const VkSampler sampler = samplers[sharp_textures ? 3 : 2];
        const VkImageView views[2] = {t.copy_view, t.opaque_view};
        // Set 0 shows the copy with its own alpha and set 1 the opaque view, the order the final
        // return indexes by.
        for (uint32_t i = 0; i < 2; ++i) {
            VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
            alloc.descriptorPool = texture_pool;
            alloc.descriptorSetCount = 1;
            alloc.pSetLayouts = &texture_set_layout;
            if (vkAllocateDescriptorSets(device, &alloc, &t.copy_sets[i]) != VK_SUCCESS) {
                t.copy_sets[i] = VK_NULL_HANDLE;
                return VK_NULL_HANDLE;
            }
            const VkDescriptorImageInfo image{sampler, views[i], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
            VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            write.dstSet = t.copy_sets[i];
            write.descriptorCount = 1;
            write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
            write.pImageInfo = &image;
            vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
        }
        t.copy_valid = false;
    }
    // When a later step of the build fails, copy_image is already set and the block above is not
    // entered again; this check keeps further calls from using a half-built copy.
    if (t.copy_sets[0] == VK_NULL_HANDLE || t.copy_sets[1] == VK_NULL_HANDLE) return VK_NULL_HANDLE;
    if (!t.copy_valid || t.copied_version != t.version) {
        // Vulkan allows vkCmdCopyImage only outside a render pass.
        end_open_pass();
        barrier(commands, t.color_image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
        // A fresh image has nothing to keep and starts from UNDEFINED; a refreshed one was left in
        // the shader layout by the previous copy.
        barrier(commands, t.copy_image,
                t.copy_valid ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
        VkImageCopy copy{};
        copy.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.extent = {t.width, t.height, 1};
        vkCmdCopyImage(commands, t.color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.copy_image,
                       VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
        barrier(commands, t.copy_image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
        // Puts the target back in the layout the first barrier starts from, so the next refresh
        // finds it there.
        barrier(commands, t.color_image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_ASPECT_COLOR_BIT);
        perf::count_target_copy();
        t.copied_version = t.version;
        t.copy_valid = true;
    }
    // The GE's nearest filter samples the copy nearest; sharp textures sample every copy so.
    if (!sharp_textures && filters != 3) {
        // Slots from 0 hold the plain view and slots from 3 the opaque one: an opaque draw with
        // filters 1 uses slot 4. A plain draw with filters 3 would land on an opaque slot, but the
        // condition above keeps that value out.
        VkDescriptorSet& set = t.filter_copy_sets[(opaque ? 3 : 0) + filters];
        if (set == VK_NULL_HANDLE) set = sampled_set(filter_sampler(2, filters), opaque ? t.opaque_view : t.copy_view);
        // Without a set of its own the draw falls back to the default one below, and the next call
        // tries again.
        if (set != VK_NULL_HANDLE) return set;
    }
    return t.copy_sets[opaque ? 1 : 0];
}

// Nothing here waits for the GPU, so no pending commands may still use the copy. Handles are
// nulled as they go, which lets this run on a partly built copy or twice, and lets
// framebuffer_descriptor build afresh.
void VulkanRenderer::Impl::destroy_target_copy(Target& t) {
    if (device == VK_NULL_HANDLE) return;
    for (VkDescriptorSet& set : t.copy_sets) {
        if (set != VK_NULL_HANDLE) vkFreeDescriptorSets(device, texture_pool, 1, &set);
        set = VK_NULL_HANDLE;
    }
    for (VkDescriptorSet& set : t.filter_copy_sets) {
        if (set != VK_NULL_HANDLE) vkFreeDescriptorSets(device, texture_pool, 1, &set);
        set = VK_NULL_HANDLE;
    }
    // Views go before the image they show, and the image before its memory.
    if (t.opaque_view != VK_NULL_HANDLE) vkDestroyImageView(device, t.opaque_view, nullptr);
    if (t.copy_view != VK_NULL_HANDLE) vkDestroyImageView(device, t.copy_view, nullptr);
    if (t.copy_image != VK_NULL_HANDLE) vkDestroyImage(device, t.copy_image, nullptr);
    if (t.copy_memory != VK_NULL_HANDLE) vkFreeMemory(device, t.copy_memory, nullptr);
    t.opaque_view = VK_NULL_HANDLE;
    t.copy_view = VK_NULL_HANDLE;
    t.copy_image = VK_NULL_HANDLE;
    t.copy_memory = VK_NULL_HANDLE;
    t.copy_valid = false;
}

void VulkanRenderer::Impl::trace_framebuffer_texture(const DrawCall& call) {
    const TextureState& tex = call.texture;
    const char* mode = call.through ? " through" : " transform";
    const uint32_t address = tex.address;
    uint32_t source = 0;
    uint32_t destination = 0;
    const bool copied = find_vram_copy(address, source, destination);
    if (copied || (tex.width >= 256 && tex.height >= 128)) {
        // Width and height share one word: 480x272 becomes 0x01E00110.
        const std::array<uint32_t, 4> key{address, tex.format, uint32_t{tex.width} << 16 | tex.height,
                                          tex.buffer_width};
        // The size test comes first so that a full set takes no more keys; insert reports true
        // only for a new key, so each prints once.
        if (fb_large_keys.size() < kTraceKeys && fb_large_keys.insert(key).second) {
            std::printf("[fbtex] frame %llu large or copied texture 0x%x fmt=%u %ux%u bufw=%u swizzled=%u drawn to "
                        "0x%x%s",
                        static_cast<unsigned long long>(frames_presented), address, unsigned(tex.format),
                        unsigned(tex.width), unsigned(tex.height), tex.buffer_width, tex.swizzled ? 1u : 0u,
                        call.target_address, mode);
            if (copied) std::printf(" copied from VRAM 0x%x to 0x%x", source, destination);
            std::printf("\n");
        }
    }
    const uint64_t start = address;
    // Rows are as long as the larger of width and buffer width: 8-bit texels, buffer width 512 and
    // height 272 give 139264 bytes. The 64-bit product cannot wrap as a 32-bit one could.
    const uint64_t span =
        uint64_t{texture_bits(tex.format)} * std::max<uint32_t>(tex.width, tex.buffer_width) * tex.height / 8;
    for (const auto& [at, t] : targets) {
        const uint64_t bytes = uint64_t{t.stride} * 272 * (t.pixel_format == 3 ? 4 : 2);
        // Half-open ranges: a texture that starts exactly where the target ends does not overlap
        // it.
        if (!(start < uint64_t{at} + bytes && at < start + span)) continue;
        // The key names both the overlapped target and the one drawn to, so one texture may print
        // once for each such pair.
        const std::array<uint32_t, 7> key{address, tex.format, tex.width, tex.height, tex.buffer_width, at,
                                          call.target_address};
        // Only the first keys print, so no further key needs keeping.
        if (fb_overlap_keys.size() >= kTraceKeys || !fb_overlap_keys.insert(key).second) continue;
        const Vertex* first = call.vertices.empty() ? nullptr : &call.vertices.front();
        const Vertex* last = call.vertices.empty() ? nullptr : &call.vertices.back();
        const Vertex none{};
        // Both pointers are null together, when the draw has no vertices; a default Vertex then
        // stands in for the format's arguments.
        if (first == nullptr) first = last = &none;
        // snapshot_frame serves as the last drawn frame because note_target_drawn renews it at the
        // first draw of a frame. The offset is signed, being negative when the texture starts
        // below the target.
        std::printf("[fbtex] frame %llu texture 0x%x fmt=%u %ux%u bufw=%u swizzled=%u filter=%u/%u wrap=%u/%u in "
                    "framebuffer 0x%x (stride=%u fmt=%u last drawn frame %llu, offset %lld) drawn to 0x%x fmt=%u%s "
                    "prim=%u verts=%zu pos=(%g,%g)-(%g,%g) uv=(%g,%g)-(%g,%g) uvscale=(%g,%g,%g,%g) blend=%u tfx=%u\n",
                    static_cast<unsigned long long>(frames_presented), address, unsigned(tex.format),
                    unsigned(tex.width), unsigned(tex.height), tex.buffer_width, tex.swizzled ? 1u : 0u,
                    tex.min_filter, tex.mag_filter, tex.clamp_s, tex.clamp_t, at, t.stride, t.pixel_format,
                    static_cast<unsigned long long>(t.snapshot_frame),
                    static_cast<long long>(int64_t{address} - int64_t{at}), call.target_address, call.target_format,
                    mode, unsigned(call.primitive), call.vertices.size(), first->x, first->y, last->x, last->y,
                    first->u, first->v, last->u, last->v, tex.scale_u, tex.scale_v, tex.offset_u, tex.offset_v,
                    unsigned(call.blend.enabled), tex.function);
    }
    std::fflush(stdout);
}

}  // namespace halvard::gpu
