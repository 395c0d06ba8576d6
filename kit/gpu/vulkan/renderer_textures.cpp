// Textures from guest memory: the level count a draw may use, the lookup that finds a
// texture already on the GPU, making new ones (decoded here or on the decode workers),
// uploads through the frame's ring or synchronously, and retiring evicted images once no
// frame in flight can read them, to serve new textures of the same extent for a while.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "kit/gpu/texture_decoder.h"
#include "kit/gpu/texture_key.h"
#include "kit/gpu/texture_snapshot.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/renderer_switches.h"
#include "kit/settings/env.h"
#include "kit/host/perf.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {
namespace {

// Turns a draw's texture state into a descriptor set to bind. draw_texture first tries a
// framebuffer the game drew itself; otherwise mip_levels settles the level count and
// texture_descriptor asks texture_for, which finds the image by a hash of its content or has
// make_texture build it. Texels travel through the current frame slot's mapped staging memory,
// filled by the main thread or by decode workers, and finish_pending_textures must complete those
// jobs before the frame is submitted. Evicted images move from the cache to the slot's retired
// list, then to the spares. The generation counter tells lookup entries when their texture
// pointers have gone stale.
constexpr VkDeviceSize kUploadRingBytes = 0x800000;
// Retired images wait this many frames for a new texture of their extent, and no more than
// this many bytes of them wait at once.
constexpr uint64_t kSpareFrames = 4;
// 268,435,456 bytes (256 MiB). Spare images and spare decode jobs are each measured against this
// limit by their own counter.
constexpr uint64_t kSpareBytes = 256ull << 20;
constexpr size_t kSpareJobs = 1024;

// Counts capacity rather than size, because a parked job keeps its whole allocation. The same sum
// is added on parking and subtracted on taking, so the buffers must not be touched in between.
uint64_t job_bytes(const DecodeJob& job) {
    return job.texels.capacity() * sizeof(uint32_t) + job.snapshot.texels.capacity() + job.snapshot.clut.capacity();
}

// Width takes bits 0 to 19, height bits 20 to 39 and the level count the bits above, so the fields
// stay apart while both sides are below 1,048,576. Images with equal extent but different level
// counts get different keys.
uint64_t spare_key(uint32_t width, uint32_t height, uint32_t levels) {
    return uint64_t{width} | uint64_t{height} << 20 | uint64_t{levels} << 40;
}

bool buffer_reuse() { return !perf::alternate_off(perf::NewPath::reuse); }

std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

// Halves once per level and stops at 1: size 256 at level 3 gives 32, size 4 at level 3 gives 1
// rather than 0.
uint32_t level_size(uint32_t size, uint32_t level) { return std::max<uint32_t>(size >> level, 1); }

// Points a texture set's one binding at an image read through a sampler.
void write_sampled_image(VkDevice device, VkDescriptorSet set, VkSampler sampler, VkImageView view) {
    const VkDescriptorImageInfo image{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

}  // namespace

// Returns how many levels the draw may sample. The memory ranges of the render targets go to
// choose_levels along with the texture state, so that it can judge levels that overlap memory the
// game draws into.
uint32_t VulkanRenderer::Impl::mip_levels(const corvane::GuestMemory& memory, const TextureState& state) {
    if (texture_switches.no_mipmaps) return 1;
    if (sampled_level_count(state) < 2) return sampled_level_count(state);
    std::vector<ByteRange> drawn;
    for (const auto& [address, target] : targets) {
        if (target.layouts_ready) {
            // Masking keeps the low 29 bits, so 0x44000000 becomes 0x04000000 and aliases of one
            // address compare equal. The length is 272 rows of 4 or 2 bytes per pixel: a stride of
            // 512 gives 557,056 bytes for format 3 and 278,528 for the others.
            drawn.push_back({address & 0x1FFFFFFFull, uint64_t{target.stride} * 272 * (target.pixel_format == 3 ? 4 : 2)});
        }
    }
    const LevelChoice choice = choose_levels(memory, state, drawn);
    // The insert succeeds once per texture address, so a texture drawn every frame is reported a
    // single time.
    if (choice.problem != nullptr && mip_warned.insert(state.address).second) {
        const TextureState level = texture_level(state, choice.bad_level);
        std::printf("[render] texture 0x%x %ux%u: mip level %u (0x%x %ux%u) %s; drawn at level 0 alone\n",
                    state.address, unsigned(state.width), unsigned(state.height), choice.bad_level, level.address,
                    unsigned(level.width), unsigned(level.height), choice.problem);
        std::fflush(stdout);
    }
    return choice.levels;
}

// Picks the set in order of preference: pack replacement, nearest-filter variant, detail variant,
// plain set. A variant that can't be had falls through to the next choice. levels goes in as the
// requested count and comes out as the count of the image actually bound.
VkDescriptorSet VulkanRenderer::Impl::texture_descriptor(const corvane::GuestMemory& memory, const DrawCall& call,
                                                         uint32_t& levels, bool detail) {
    const perf::SplitTimer timer(perf::Split::texture);
    Texture& texture = texture_for(memory, call, levels);
    if (texture.replacement != nullptr && texture_pack != nullptr) {
        // A null set means the replacement can't be drawn at this moment, so the draw goes on with
        // the game's own texture.
        const VkDescriptorSet replaced = replacements->descriptor(*texture.replacement, *texture_pack, frames_presented);
        if (replaced != VK_NULL_HANDLE) {
            levels = 1;
            ++replaced_draws;
            return replaced;
        }
    }
    // Taken from the image, because texture_for may have handed back the white texture instead of
    // one with the requested levels.
    levels = texture.levels;
    // The GE's nearest filter is drawn nearest; sharp textures draw every texture nearest.
    const uint32_t filters = (call.texture.mag_filter & 1u) | (call.texture.min_filter & 1u) << 1;
    // Bit 0 is linear magnification and bit 1 linear minification, so 3 means both are linear and
    // needs no special sampler. Magnification linear with minification nearest gives 1.
    if (!sharp_textures && filters != 3) {
        const VkDescriptorSet set = filter_descriptor(texture, filters);
        if (set != VK_NULL_HANDLE) return set;
    }
    if (detail && levels >= 2) {
        const VkDescriptorSet set = detail_descriptor(texture);
        if (set != VK_NULL_HANDLE) return set;
    }
    return texture.set;
}

// Looks up in two steps: the texture state and level count lead to a content key, and the content
// key leads to the image. Hashing guest memory is the costly part, so it happens once per state
// until begin_display_list clears the table.
Texture& VulkanRenderer::Impl::texture_for(const corvane::GuestMemory& memory, const DrawCall& call, uint32_t levels) {
    const TextureState& state = call.texture;
    const TextureLookupKey key = lookup_key(state, levels);
    const bool shortcut = !texture_switches.no_lookup_cache && !perf::alternate_off(perf::NewPath::lookup);
    TextureLookup* entry = nullptr;
    // Consecutive draws often use the same texture, so the previous entry is compared before the
    // table is searched. The pointer holds as long as texture_lookup isn't cleared, which is why
    // each clear also resets last_lookup.
    if (shortcut && last_lookup != nullptr && last_lookup_key == key) {
        entry = last_lookup;
    } else {
        auto [it, inserted] = texture_lookup.try_emplace(key);
        if (inserted) {
            std::vector<uint64_t> keys;
            keys.reserve(levels);
            keys.push_back(texture_key(memory, state));
            // Each level is hashed into the key, so a change in a smaller level alone also leads
            // to a new image.
            for (uint32_t i = 1; i < levels; ++i) keys.push_back(texture_key(memory, texture_level(state, i)));
            it->second.content_key = content_key(keys, levels);
        }
        last_lookup_key = key;
        last_lookup = &it->second;
        entry = &it->second;
    }
    // An eviction or a cache drop raises texture_generation. An entry stamped with an older value
    // may point at an erased texture, so its pointer must not be followed and the content key is
    // searched again below.
    if (shortcut && entry->texture != nullptr && entry->generation == texture_generation) {
        touch_texture(memory, *entry->texture, call);
        return *entry->texture;
    }
    if (auto found = textures.find(entry->content_key); found != textures.end()) {
        entry->texture = &found->second;
        entry->generation = texture_generation;
        touch_texture(memory, found->second, call);
        return found->second;
    }
    // If making the texture fails, the entry keeps no pointer to the result, so the next draw with
    // this state tries again.
    return make_texture(memory, call, levels, entry->content_key, *entry);
}

// Builds the image for a content key that the cache doesn't hold. With workers, guest memory is
// copied into a snapshot now and decoded later; otherwise it is decoded here. Failure to decode
// level 0 or to create the image returns white_texture, which is not stored in the cache.
Texture& VulkanRenderer::Impl::make_texture(const corvane::GuestMemory& memory, const DrawCall& call, uint32_t levels,
                                            uint64_t content, TextureLookup& lookup) {
    const TextureState& state = call.texture;
    const uint32_t width = state.width;
    const uint32_t height = state.height;

    // The dumper needs the texels now, so it decodes on the main thread.
    const bool asynchronous = frame_open && !texture_switches.sync_uploads &&
                              !perf::alternate_off(perf::NewPath::uploads) && !texture_switches.sync_decode &&
                              !perf::alternate_off(perf::NewPath::texturedecode) && texture_dumper == nullptr;
    std::shared_ptr<DecodeJob> job;
    if (asynchronous) {
        job = take_decode_job();
        // The snapshot lets a worker decode while the game goes on changing its memory. If it
        // can't be taken, the job is dropped and the block below decodes on this thread, as it
        // then does for the smaller levels too.
        if (!snapshot_texture(memory, state, job->snapshot)) job.reset();
    }
    std::vector<uint32_t> fresh;
    // decode_buffer keeps its allocation from one texture to the next; the local vector is the
    // fallback when reuse is switched off.
    std::vector<uint32_t>& texels =
        !texture_switches.no_buffer_reuse && buffer_reuse() ? decode_buffer : fresh;
    if (job == nullptr) {
        texels.clear();
        // The count must match exactly, since the upload copies width * height texels from this
        // buffer.
        if (!decode_texture(memory, state, texels) || texels.empty() || texels.size() != size_t{width} * height) {
            if (texture_switches.trace_white && white_reported.insert(content).second) {
                std::fprintf(stderr,
                             "[white-texture] addr=0x%x buffer_width=%u size=%ux%u format=%u swizzled=%u clut=0x%x "
                             "clut_format=%x in_memory=%d\n",
                             state.address, state.buffer_width, unsigned(width), unsigned(height),
                             unsigned(state.format), unsigned(state.swizzled ? 1 : 0), state.clut_address,
                             state.clut_word, memory.contains(state.address, 1) ? 1 : 0);
            }
            return white_texture;
        }
    }

    // highest_v is worked out just for through-mode draws; for others the 0 is passed along with a
    // false flag.
    const uint16_t used_height = used_height_for_new(height, call.through != 0, call.through ? highest_v(call) : 0);
    if (texture_dumper != nullptr) {
        texture_dumper->dump(memory, state, used_height,
                             texture_pack != nullptr ? texture_pack->options : texture_dump_options(), texels.data());
    }

    // Room is made before the image is created, so the budget covers the newcomer. Evicting may
    // raise texture_generation, which is why the lookup entry is stamped further down and not
    // here.
    evict_textures(texture_image_bytes(width, height, levels));
    Texture made = create_texture_image(width, height, levels);
    if (made.set == VK_NULL_HANDLE) return white_texture;

    if (job != nullptr) {
        if (decode_pool == nullptr) {
            stop_decode_pool(decode_pool,
                             std::make_unique<DecodePool>(decode_worker_count(std::thread::hardware_concurrency())));
        }
        // Staging is reserved before the push, because the job must already carry its target
        // address when a worker picks it up. If no space was reserved, staged is false and the
        // texels are uploaded from the job's own buffer once decoded.
        const bool staged = stage_for_job(*job, made.image, width, height, 0);
        decode_pool->push(job);
        pending_textures.push_back({job, made.image, width, height, 0, staged});
    } else {
        upload_texture(made.image, width, height, texels.data(), 0);
    }
    for (uint32_t i = 1; i < levels; ++i) {
        const TextureState level = texture_level(state, i);
        const uint32_t w = level_size(width, i);
        const uint32_t h = level_size(height, i);
        if (job != nullptr) {
            auto level_job = take_decode_job();
            // The level's own size has to agree with the halved size of the image level. A
            // mismatch goes to the synchronous path below, which checks the texel count.
            if (snapshot_texture(memory, level, level_job->snapshot) && level.width == w && level.height == h) {
                const bool staged = stage_for_job(*level_job, made.image, w, h, i);
                decode_pool->push(level_job);
                pending_textures.push_back({level_job, made.image, w, h, i, staged});
                continue;
            }
        }
        std::vector<uint32_t> level_texels;
        if (!decode_texture(memory, level, level_texels) || level_texels.size() != size_t{w} * h) {
            // A level that can't be decoded is still uploaded, as transparent black, because each
            // level of the image must leave the undefined layout before it can be sampled.
            level_texels.assign(size_t{w} * h, 0);
        }
        upload_texture(made.image, w, h, level_texels.data(), i);
    }
    // Texels the workers have finished by now are staged while they decode the rest.
    if (job != nullptr) stage_finished_textures(false);

    made.used_height = used_height;
    if (texture_pack != nullptr) made.replacement = texture_pack->find(memory, state, used_height);
    texture_bytes_total += made.bytes;
    Texture& stored = textures.insert_or_assign(content, made).first->second;
    lookup.texture = &stored;
    // Read after evict_textures has run, so the entry carries the current generation and the next
    // draw can use the pointer directly.
    lookup.generation = texture_generation;
    return stored;
}

// Marks the texture as just used, which keeps it away from the front of the eviction order. With a
// pack loaded it also follows how many rows of a 512-row texture the draws have reached.
void VulkanRenderer::Impl::touch_texture(const corvane::GuestMemory& memory, Texture& texture, const DrawCall& call) {
    texture.stamp = ++texture_stamp;
    // A pack may replace the rows a 512-row texture is drawn with by another image.
    if (texture_pack == nullptr || call.texture.height != 512 || texture.used_height >= 512) return;
    const uint16_t used = used_height_after(texture.used_height, call.through != 0, call.through ? highest_v(call) : 0);
    // The pack is searched again just when the used height changes, so repeated draws of the same
    // rows cost no search.
    if (used == texture.used_height) return;
    texture.used_height = used;
    texture.replacement = texture_pack->find(memory, call.texture, used);
}

// Makes room for one more texture of new_bytes. The count test uses >=, so a full cache gives up
// one entry before the next is added. A texture larger than the whole budget empties the cache and
// is made all the same.
void VulkanRenderer::Impl::evict_textures(uint64_t new_bytes) {
    auto fill = [this](std::vector<std::pair<uint64_t, uint64_t>>& order) {
        for (const auto& [key, t] : textures) order.emplace_back(t.stamp, key);
    };
    // An entry in the order counts only if the texture still exists with the same stamp. One
    // touched since has a newer stamp, so its old place in the order no longer makes it a victim.
    auto holds = [this](uint64_t key, uint64_t stamp) {
        const auto found = textures.find(key);
        return found != textures.end() && found->second.stamp == stamp;
    };
    while (!textures.empty() &&
           (textures.size() >= texture_cache_limit || texture_bytes_total + new_bytes > texture_byte_budget)) {
        auto found = textures.find(eviction_order.next(fill, holds));
        Texture& victim = found->second;
        // Keeps the newest stamp among the evicted textures.
        evicted_stamp = std::max(evicted_stamp, victim.stamp);
        texture_bytes_total -= victim.bytes;
        // The frame being recorded may have bound the image already, so it waits for this
        // slot's fence whatever the upload path.
        frames[frame_slot].retired_textures.push_back(victim);
        textures.erase(found);
        ++texture_generation;
    }
}

// Adds one level's copy to the frame's upload command buffer. The first upload begins the buffer
// and the later ones append to it.
void VulkanRenderer::Impl::record_frame_upload(VkImage image, uint32_t width, uint32_t height, uint32_t level,
                                              VkBuffer buffer, uint64_t offset) {
    if (uploads_recorded == 0) {
        VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(upload_commands, &begin);
        uploads_recorded = 1;
    }
    record_level_upload(upload_commands, image, width, height, level, buffer, offset);
    ++upload_count;
}

// Reserves mapped staging for a job and records the copy before the texels exist. False leaves
// job.staged untouched and records nothing, so the caller has to upload the decoded texels itself.
bool VulkanRenderer::Impl::stage_for_job(DecodeJob& job, VkImage image, uint32_t width, uint32_t height,
                                         uint32_t level) {
    // The copy reads the staging only when the frame is submitted, after every job is done.
    if (upload_commands == VK_NULL_HANDLE) return false;
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
    void* at = nullptr;
    // Four bytes per texel: a 512x512 level takes 1,048,576 bytes of the ring.
    if (!reserve_upload(uint64_t{width} * height * 4, buffer, offset, at)) return false;
    job.staged = at;
    record_frame_upload(image, width, height, level, buffer, offset);
    return true;
}

// Returns an image with its descriptor set, taken from the spares when extent and level count
// match. A failure is reported by a null set, which the caller must test. The contents are
// undefined until each level has been uploaded.
Texture VulkanRenderer::Impl::create_texture_image(uint32_t width, uint32_t height, uint32_t levels) {
    Texture t;
    if (auto spare = spare_textures.find(spare_key(width, height, levels)); spare != spare_textures.end()) {
        // No frame can read it any more, and every level is uploaded again from undefined.
        t = std::move(spare->second.texture);
        spare_bytes -= t.bytes;
        spare_textures.erase(spare);
    }
    t.width = width;
    t.height = height;
    t.levels = levels;
    std::string error;
    if (t.image == VK_NULL_HANDLE && !create_image(width, height, VK_FORMAT_R8G8B8A8_UNORM,
                      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, t.image, t.memory, t.view,
                      VK_IMAGE_ASPECT_COLOR_BIT, error, levels)) {
        destroy_texture(t);
        return t;
    }
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = texture_pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &texture_set_layout;
    // A spare brings its set along, so one is allocated just for a new image.
    if (t.set == VK_NULL_HANDLE && vkAllocateDescriptorSets(device, &alloc, &t.set) != VK_SUCCESS) {
        t.set = VK_NULL_HANDLE;
        destroy_texture(t);
        return t;
    }
    // Written again for a reused image too: the sharp-textures choice may have changed.
    const VkSampler sampler = levels > 1 ? samplers[sharp_textures ? 5 : 4] : samplers[sharp_textures ? 1 : 0];
    const VkDescriptorImageInfo image{sampler, t.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = t.set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    t.stamp = ++texture_stamp;
    t.bytes = texture_image_bytes(width, height, levels);
    return t;
}

// Makes the second set for the same image on first use and keeps it in the texture. A failed
// allocation leaves it null, so the caller falls back to the plain set and a later draw tries
// again.
VkDescriptorSet VulkanRenderer::Impl::detail_descriptor(Texture& t) {
    if (t.detail_set != VK_NULL_HANDLE) return t.detail_set;
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = texture_pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &texture_set_layout;
    if (vkAllocateDescriptorSets(device, &alloc, &t.detail_set) != VK_SUCCESS) {
        t.detail_set = VK_NULL_HANDLE;
        return VK_NULL_HANDLE;
    }
    // With sharp textures on, this picks the same samplers as the plain set; sampler 6 comes in
    // for mipmapped images when they are off.
    const VkSampler sampler = t.levels > 1 ? samplers[sharp_textures ? 5 : 6] : samplers[sharp_textures ? 1 : 0];
    const VkDescriptorImageInfo image{sampler, t.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    write.dstSet = t.detail_set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
    return t.detail_set;
}

// Creates samplers on demand in a table with three slots per kind: kind 1 with filters 2 is slot
// 5. filters must be 0 to 2, because 3 would land in the next kind's slots.
VkSampler VulkanRenderer::Impl::filter_sampler(uint32_t kind, uint32_t filters) {
    VkSampler& sampler = filter_samplers[kind * 3 + filters];
    if (sampler != VK_NULL_HANDLE) return sampler;
    VkSamplerCreateInfo info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    info.magFilter = (filters & 1u) != 0 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.minFilter = (filters & 2u) != 0 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    info.mipmapMode = kind == 1 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW =
        kind == 2 ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
    // The high limit lets kind 1 reach each level of the image.
    info.maxLod = kind == 1 ? 1000.0f : 1.0f;
    if (vkCreateSampler(device, &info, nullptr, &sampler) != VK_SUCCESS) sampler = VK_NULL_HANDLE;
    return sampler;
}

// Allocates and writes a set for one image. Any failure, including a null sampler or view passed
// in, gives a null handle, so callers can pass on results without checking them first.
VkDescriptorSet VulkanRenderer::Impl::sampled_set(VkSampler sampler, VkImageView view) {
    if (sampler == VK_NULL_HANDLE || view == VK_NULL_HANDLE) return VK_NULL_HANDLE;
    VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    alloc.descriptorPool = texture_pool;
    alloc.descriptorSetCount = 1;
    alloc.pSetLayouts = &texture_set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(device, &alloc, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    write_sampled_image(device, set, sampler, view);
    return set;
}

// The set stays with the texture and is made on the first draw with this filter pair. A null
// result is not remembered as a failure, so the next such draw tries again.
VkDescriptorSet VulkanRenderer::Impl::filter_descriptor(Texture& t, uint32_t filters) {
    VkDescriptorSet& set = t.filter_sets[filters];
    if (set == VK_NULL_HANDLE) set = sampled_set(filter_sampler(t.levels > 1 ? 1 : 0, filters), t.view);
    return set;
}

// Moves one level from undefined through transfer destination to shader read, with the copy in
// between. Other levels are untouched, so levels can be uploaded in any order.
void VulkanRenderer::Impl::record_level_upload(VkCommandBuffer cb, VkImage image, uint32_t width, uint32_t height,
                                               uint32_t level, VkBuffer buffer, uint64_t offset) {
    VkImageMemoryBarrier b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    // Starting from undefined discards what the level held, which is fine because the copy writes
    // its full extent. It also makes a reused image behave like a new one.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, level, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    // Row length and image height stay zero, which tells Vulkan that the texels are tightly
    // packed.
    VkBufferImageCopy copy{};
    copy.bufferOffset = offset;
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
    copy.imageExtent = {width, height, 1};
    vkCmdCopyBufferToImage(cb, buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // The barrier is reused with its access masks unchanged: its write mask now covers the copy,
    // so the texels are visible to the draws that sample them.
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
}

// Uses the frame's staging while a frame is being recorded. Outside a frame, with the path
// switched off, or when staging can't be had, it falls back to a separate submit that waits for
// the queue.
void VulkanRenderer::Impl::upload_texture(VkImage image, uint32_t width, uint32_t height, const uint32_t* texels,
                                          uint32_t level) {
    const uint64_t bytes = uint64_t{width} * height * 4;
    if (frame_open && !texture_switches.sync_uploads && !perf::alternate_off(perf::NewPath::uploads) &&
        upload_commands != VK_NULL_HANDLE) {
        VkBuffer buffer = VK_NULL_HANDLE;
        uint64_t offset = 0;
        if (stage_upload(texels, bytes, buffer, offset)) {
            record_frame_upload(image, width, height, level, buffer, offset);
            return;
        }
    }
    upload_synchronously(image, width, height, texels, level);
}

// Hands out mapped staging from the current slot: first the ring, then extra blocks of the same
// size. False means nothing was reserved, either because size exceeds a whole block or because a
// buffer couldn't be created.
bool VulkanRenderer::Impl::reserve_upload(uint64_t size, VkBuffer& buffer, uint64_t& offset, void*& at) {
    FrameSlot& slot = frames[frame_slot];
    std::string error;
    if (slot.upload_ring.buffer == VK_NULL_HANDLE) {
        if (!create_mapped_buffer(kUploadRingBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, slot.upload_ring, error)) {
            destroy_mapped_buffer(slot.upload_ring);
            return false;
        }
        slot.upload_ring_size = kUploadRingBytes;
        upload_offset = 0;
    }
    if (size > slot.upload_ring_size) return false;
    // Rounds up to a multiple of 16: an offset of 100 becomes 112, while 112 stays. That also
    // meets the 4-byte texel alignment the copy needs.
    uint64_t from = (upload_offset + 15) / 16 * 16;
    // Example: with 8,388,608 bytes in the ring and 5,000,000 used, a 4,194,304-byte level doesn't
    // fit and starts at offset 0 of the next block. The rest of the current one stays unused for
    // this round.
    if (from + size > slot.upload_ring_size) {
        // The ring (or the block being filled) is full: the next block, made once.
        if (slot.blocks_in_use == slot.upload_blocks.size()) {
            MappedBuffer block;
            if (!create_mapped_buffer(kUploadRingBytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, block, error)) {
                destroy_mapped_buffer(block);
                return false;
            }
            slot.upload_blocks.push_back(block);
        }
        // Raised after the block exists, so a failed creation leaves the slot as it was and
        // smaller uploads can still use the space that remains.
        ++slot.blocks_in_use;
        from = 0;
    }
    // Zero blocks in use means the ring itself; otherwise the index is one less than the count, so
    // 1 selects upload_blocks[0].
    const MappedBuffer& ring = slot.blocks_in_use == 0 ? slot.upload_ring : slot.upload_blocks[slot.blocks_in_use - 1];
    upload_offset = from + size;
    buffer = ring.buffer;
    offset = from;
    at = static_cast<uint8_t*>(ring.mapped) + from;
    return true;
}

// Copies texels into reserved staging, or into a buffer of their own when they are too large for a
// block or no further block could be made. If not even the ring exists, it reports failure at
// once.
bool VulkanRenderer::Impl::stage_upload(const void* bytes, uint64_t size, VkBuffer& buffer, uint64_t& offset) {
    void* at = nullptr;
    if (reserve_upload(size, buffer, offset, at)) {
        std::memcpy(at, bytes, size);
        return true;
    }
    if (frames[frame_slot].upload_ring.buffer == VK_NULL_HANDLE) return false;
    std::string error;
    FrameSlot& slot = frames[frame_slot];
    MappedBuffer own;
    if (!create_mapped_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, own, error)) {
        destroy_mapped_buffer(own);
        return false;
    }
    std::memcpy(own.mapped, bytes, size);
    // The slot keeps just the buffer and memory handles, so the mapping ends here.
    // release_frame_uploads destroys the pair once the frame is done with it.
    vkUnmapMemory(device, own.memory);
    slot.upload_buffers.emplace_back(own.buffer, own.memory);
    buffer = own.buffer;
    offset = 0;
    return true;
}

// Uploads one level with its own submit and waits until the queue is idle. That is slow, but it
// needs no open frame, and the staging may be refilled or freed as soon as it returns.
void VulkanRenderer::Impl::upload_synchronously(VkImage image, uint32_t width, uint32_t height,
                                                const uint32_t* texels, uint32_t level) {
    const uint64_t bytes = uint64_t{width} * height * 4;
    const bool reuse = !texture_switches.no_buffer_reuse && buffer_reuse();
    std::string error;
    MappedBuffer own;
    MappedBuffer* staging = &own;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkCommandBufferAllocateInfo alloc{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    alloc.commandPool = command_pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    // Without a staging buffer or a command buffer there is nothing to copy from: the level
    // is skipped and samples as transparent black.
    auto give_up = [&](const std::string& why) {
        std::cout << "[render] cannot upload a texture: " << why << '\n';
        if (!reuse) {
            destroy_mapped_buffer(own);
            if (cb != VK_NULL_HANDLE) vkFreeCommandBuffers(device, command_pool, 1, &cb);
        }
    };
    if (reuse) {
        // The kept buffer grows by doubling from 1 MiB and doesn't shrink: 3,000,000 bytes lead to
        // 4,194,304. Replacing it is possible because the previous upload waited for the queue.
        if (sync_upload_size < bytes) {
            destroy_mapped_buffer(sync_upload_buffer);
            // Cleared before the new buffer is made, so that after a failure the next call doesn't
            // take the destroyed buffer for a usable one.
            sync_upload_size = 0;
            VkDeviceSize size = 1 << 20;
            while (size < bytes) size <<= 1;
            if (!create_mapped_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, sync_upload_buffer, error)) {
                destroy_mapped_buffer(sync_upload_buffer);
                give_up(error);
                return;
            }
            sync_upload_size = size;
        }
        staging = &sync_upload_buffer;
        if (sync_upload_commands == VK_NULL_HANDLE) {
            const VkResult result = vkAllocateCommandBuffers(device, &alloc, &sync_upload_commands);
            if (result != VK_SUCCESS) {
                sync_upload_commands = VK_NULL_HANDLE;
                give_up("vkAllocateCommandBuffers failed with VkResult " + std::to_string(int(result)));
                return;
            }
        }
        cb = sync_upload_commands;
        vkResetCommandBuffer(cb, 0);
    } else {
        if (!create_mapped_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, own, error)) {
            give_up(error);
            return;
        }
        const VkResult result = vkAllocateCommandBuffers(device, &alloc, &cb);
        if (result != VK_SUCCESS) {
            cb = VK_NULL_HANDLE;
            give_up("vkAllocateCommandBuffers failed with VkResult " + std::to_string(int(result)));
            return;
        }
    }
    std::memcpy(staging->mapped, texels, bytes);
    VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(cb, &begin);
    record_level_upload(cb, image, width, height, level, staging->buffer, 0);
    vkEndCommandBuffer(cb);
    VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    const auto start = std::chrono::steady_clock::now();
    queue_submit(submit, VK_NULL_HANDLE, "a texture upload");
    // The command buffer and the staging are reset, overwritten or freed after this, so the GPU
    // must have finished with both.
    vkQueueWaitIdle(queue);
    perf::add_wait_time(since(start), perf::Stall::upload);
    if (!reuse) {
        vkFreeCommandBuffers(device, command_pool, 1, &cb);
        destroy_mapped_buffer(own);
    }
}

// Goes through the pending jobs from where the last call stopped; pending_uploaded keeps that
// place. Without wait it ends at the first unfinished job, with wait it blocks on each in turn
// until the list is done.
void VulkanRenderer::Impl::stage_finished_textures(bool wait) {
    std::vector<uint32_t> zeros;
    for (; pending_uploaded < pending_textures.size(); ++pending_uploaded) {
        const PendingTexture& p = pending_textures[pending_uploaded];
        if (wait) {
            // Waiting applies to staged jobs too: their copy is already recorded, so the mapped
            // memory must be filled before the frame is submitted.
            decode_pool->wait_for(*p.job);
        } else if (!p.job->done.load(std::memory_order_acquire)) {
            return;  // in order, so the frame's uploads keep the order of its misses
        }
        if (p.staged) {
            // A failed decode leaves the staging to transparent black.
            if (!p.job->copied) std::memset(p.job->staged, 0, size_t{p.width} * p.height * 4);
            continue;
        }
        const std::vector<uint32_t>* texels = &p.job->texels;
        // A failed or short decode becomes transparent black of the full size, since the upload
        // reads width * height texels whatever the job delivered.
        if (!p.job->ok || texels->size() != size_t{p.width} * p.height) {
            zeros.assign(size_t{p.width} * p.height, 0);
            texels = &zeros;
        }
        upload_texture(p.image, p.width, p.height, texels->data(), p.level);
    }
}

// Gives out a parked job with its buffers' capacity intact, or a new one. The result flags are
// reset here, because a leftover done would make stage_finished_textures take old texels for new
// ones.
std::shared_ptr<DecodeJob> VulkanRenderer::Impl::take_decode_job() {
    if (spare_jobs.empty()) return std::make_shared<DecodeJob>();
    std::shared_ptr<DecodeJob> job = std::move(spare_jobs.back());
    spare_jobs.pop_back();
    spare_job_bytes -= job_bytes(*job);
    job->ok = false;
    // Relaxed order is enough, as a job is parked just when no worker shares it any more.
    job->done.store(false, std::memory_order_relaxed);
    job->staged = nullptr;
    job->copied = false;
    return job;
}

// Ends the frame's decoding: waits for the remaining jobs, stages their texels and parks the jobs
// for reuse. It has to run while the frame's upload commands can still take copies.
void VulkanRenderer::Impl::finish_pending_textures() {
    if (pending_textures.empty()) {
        // Frames without misses for a while let the spare jobs' buffers go.
        if (spare_jobs_frame + kSpareFrames < frames_begun) {
            spare_jobs.clear();
            spare_job_bytes = 0;
        }
        return;
    }
    const perf::SplitTimer timer(perf::Split::texture);
    const auto start = std::chrono::steady_clock::now();
    stage_finished_textures(true);
    // The buffers of the jobs no worker still holds are filled again by the next misses.
    for (PendingTexture& p : pending_textures) {
        // A use count above 1 means that a worker still holds the pointer. Such a job isn't parked
        // and is freed when its last holder lets go.
        if (p.job.use_count() != 1 || spare_jobs.size() >= kSpareJobs) continue;
        const uint64_t bytes = job_bytes(*p.job);
        if (spare_job_bytes + bytes > kSpareBytes) continue;
        spare_job_bytes += bytes;
        spare_jobs.push_back(std::move(p.job));
    }
    spare_jobs_frame = frames_begun;
    pending_textures.clear();
    pending_uploaded = 0;
    perf::note_stall(perf::Stall::decode, since(start));
}

// Takes over a retired image that the GPU no longer reads. It is destroyed instead if it is
// incomplete or would push the spares over their byte limit. Either way the caller's list entry no
// longer owns a usable image.
void VulkanRenderer::Impl::keep_spare_texture(Texture& t) {
    if (t.image == VK_NULL_HANDLE || t.set == VK_NULL_HANDLE || spare_bytes + t.bytes > kSpareBytes) {
        destroy_texture(t);
        return;
    }
    // create_texture_image rewrites just the plain set on reuse, so the detail set, whose sampler
    // depends on the sharp-textures choice, is freed and made again when needed.
    if (t.detail_set != VK_NULL_HANDLE) vkFreeDescriptorSets(device, texture_pool, 1, &t.detail_set);
    t.detail_set = VK_NULL_HANDLE;
    // The replacement and the used height describe the old content, and the next user of the image
    // brings other texels.
    t.replacement.reset();
    t.used_height = 0;
    spare_bytes += t.bytes;
    spare_textures.emplace(spare_key(t.width, t.height, t.levels), SpareTexture{std::move(t), frames_begun});
    t = Texture{};
}

// Drops the spares that have waited too long, or the whole stock when all is set. One parked in
// frame 100 survives through frame 104 and goes at 105.
void VulkanRenderer::Impl::destroy_spare_textures(bool all) {
    for (auto it = spare_textures.begin(); it != spare_textures.end();) {
        if (all || it->second.since + kSpareFrames < frames_begun) {
            spare_bytes -= it->second.texture.bytes;
            destroy_texture(it->second.texture);
            it = spare_textures.erase(it);
        } else {
            ++it;
        }
    }
}

// Starts a slot's next round by recycling what its last one used. The slot's fence must have
// signalled before this call, since staging buffers are destroyed here without any wait.
void VulkanRenderer::Impl::release_frame_uploads(uint32_t index) {
    FrameSlot& slot = frames[index];
    destroy_retired_targets(slot);
    // upload_offset and upload_count belong to the slot being recorded, so releasing another slot
    // must leave them alone.
    if (index == frame_slot) {
        upload_offset = 0;
        upload_count = 0;
    }
    for (auto& [buffer, memory] : slot.upload_buffers) {
        vkDestroyBuffer(device, buffer, nullptr);
        vkFreeMemory(device, memory, nullptr);
    }
    slot.upload_buffers.clear();
    // Blocks the slot's last round did not need go; the others serve the next round.
    while (slot.upload_blocks.size() > slot.blocks_in_use) {
        destroy_mapped_buffer(slot.upload_blocks.back());
        slot.upload_blocks.pop_back();
    }
    slot.blocks_in_use = 0;
    destroy_spare_textures(false);
    // An in-between present may still sample a retired image.
    for (VkFence fence : present_fences) {
        // Returning here leaves the retired images in the slot's list, so they are looked at again
        // at the slot's next release. The staging above could go already, because a present
        // doesn't read it.
        if (fence != VK_NULL_HANDLE && vkGetFenceStatus(device, fence) != VK_SUCCESS) return;
    }
    for (Texture& t : slot.retired_textures) keep_spare_texture(t);
    slot.retired_textures.clear();
}

// Tears down the images, staging and bookkeeping of the texture cache. The GPU must be idle, as
// images and buffers are destroyed directly.
void VulkanRenderer::Impl::destroy_textures() {
    // The workers stop first, because they write into the mapped staging that is destroyed below.
    stop_decode_pool(decode_pool);
    pending_textures.clear();
    pending_uploaded = 0;
    spare_jobs.clear();
    spare_job_bytes = 0;
    destroy_spare_textures(true);
    for (auto& [key, t] : textures) destroy_texture(t);
    textures.clear();
    eviction_order.clear();
    texture_lookup.clear();
    last_lookup = nullptr;
    texture_bytes_total = 0;
    for (FrameSlot& slot : frames) {
        for (Texture& t : slot.retired_textures) destroy_texture(t);
        slot.retired_textures.clear();
        for (auto& [buffer, memory] : slot.upload_buffers) {
            vkDestroyBuffer(device, buffer, nullptr);
            vkFreeMemory(device, memory, nullptr);
        }
        slot.upload_buffers.clear();
        for (MappedBuffer& block : slot.upload_blocks) destroy_mapped_buffer(block);
        slot.upload_blocks.clear();
        slot.blocks_in_use = 0;
        destroy_mapped_buffer(slot.upload_ring);
        slot.upload_ring_size = 0;
    }
    destroy_mapped_buffer(sync_upload_buffer);
    sync_upload_size = 0;
}

// Prefers an image the game rendered itself over decoding guest memory, and falls back to the
// cache when no target matches or its set can't be made.
TextureChoice VulkanRenderer::Impl::draw_texture(const corvane::GuestMemory& memory, const DrawCall& call,
                                                 bool detail) {
    // Read once, on the first call; changing the environment later has no effect.
    static const bool no_fb_textures = env_set("NO_FB_TEXTURES");
    TextureChoice out;
    if (renderer_switches().trace_fb_textures) trace_framebuffer_texture(call);
    if (!no_fb_textures) {
        uint32_t x = 0;
        uint32_t y = 0;
        if (Target* target = find_framebuffer_texture(memory, call.texture, x, y)) {
            const uint32_t filters = (call.texture.mag_filter & 1u) | (call.texture.min_filter & 1u) << 1;
            const VkDescriptorSet set = framebuffer_descriptor(*target, call.texture.format == 0, filters);
            if (set != VK_NULL_HANDLE) {
                out.set = reinterpret_cast<uint64_t>(set);
                out.render_target = true;
                // Carries the texture's size and the position found inside the target, since the
                // texture may cover just a part of the target's image.
                out.placement = {true, float(call.texture.width), float(call.texture.height), float(x), float(y)};
                return out;
            }
        }
    }
    // texture_descriptor may change this count to that of the image it binds, so the results below
    // are filled in after that call.
    uint32_t levels = mip_levels(memory, call.texture);
    const VkDescriptorSet set = texture_descriptor(memory, call, levels, detail);
    out.set = reinterpret_cast<uint64_t>(set);
    out.levels = levels;
    out.detail = detail && levels >= 2;  // the planner prints the detail line once
    return out;
}

// Empties the cache while the renderer keeps running; the staging buffers and decode workers stay.
// The caller must have made the device idle, because retired images are destroyed without a fence
// check.
void VulkanRenderer::Impl::drop_texture_cache() {
    destroy_spare_textures(true);
    for (FrameSlot& slot : frames) {
        for (Texture& t : slot.retired_textures) destroy_texture(t);
        slot.retired_textures.clear();
    }
    for (auto& [key, t] : textures) destroy_texture(t);
    textures.clear();
    eviction_order.clear();
    texture_bytes_total = 0;
    // Raised to the newest stamp given out, which covers each texture destroyed above.
    evicted_stamp = texture_stamp;
    ++texture_generation;
    // The entries hold pointers into the emptied cache as well as content keys, so the table is
    // cleared with it and last_lookup must not outlive it.
    texture_lookup.clear();
    last_lookup = nullptr;
}

// Applies a changed sharp-textures choice to existing sets without uploading anything again.
// Vulkan doesn't allow these sets to be rewritten while pending commands use them. The sampler
// choice must stay the same as in create_texture_image and detail_descriptor.
void VulkanRenderer::Impl::rewrite_texture_samplers() {
    auto write = [&](VkDescriptorSet set, VkSampler sampler, VkImageView view) {
        if (set == VK_NULL_HANDLE || view == VK_NULL_HANDLE) return;
        write_sampled_image(device, set, sampler, view);
    };
    // The filter sets are left out: their samplers don't depend on this choice, and
    // texture_descriptor passes them over while sharp textures are on.
    for (auto& [key, t] : textures) {
        write(t.set, t.levels > 1 ? samplers[sharp_textures ? 5 : 4] : samplers[sharp_textures ? 1 : 0], t.view);
        write(t.detail_set, t.levels > 1 ? samplers[sharp_textures ? 5 : 6] : samplers[sharp_textures ? 1 : 0],
              t.view);
    }
    for (auto& [address, target] : targets) {
        write(target.copy_sets[0], samplers[sharp_textures ? 3 : 2], target.copy_view);
        write(target.copy_sets[1], samplers[sharp_textures ? 3 : 2], target.opaque_view);
    }
}

// The game may have rewritten its textures since the last list, so the remembered content keys are
// dropped and memory is hashed again. The images stay cached, and unchanged content finds its old
// image by the same key.
void VulkanRenderer::begin_display_list() {
    if (impl_ == nullptr) return;
    impl_->texture_lookup.clear();
    impl_->last_lookup = nullptr;
}

}  // namespace halvard::gpu
