// One pipeline per draw state: the lookup, the creation, binding a draw's state, the
// driver's pipeline cache in pipeline_cache.bin and the keys of earlier runs in
// pipeline_keys.bin, made again in the background at start-up.

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

#include "kit/gpu/vulkan/pipeline_cache_header.h"
#include "kit/gpu/vulkan/pipeline_state.h"
#include "kit/gpu/vulkan/renderer_state.h"
#include "kit/gpu/vulkan/renderer_switches.h"
#include "kit/host/perf.h"
#include "kit/settings/env.h"
#include "kit/settings/user_data.h"
#include "runtime/read_regular_file.h"
#include "runtime/replace_file.h"

namespace halvard::gpu {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Finds or makes the Vulkan pipeline for a draw's key, binds draw state with as few commands as it
// can, and carries the driver's cache and the list of keys from one run to the next.
// load_pipeline_cache has to run before prewarm_pipelines, which needs its cache and path. The
// prewarm thread fills a map of its own under a mutex, and pipeline_for moves pipelines from there
// into the renderer's map. Pipelines made on a miss mark the files as out of date, and
// report_pipelines writes them once creation has gone quiet.
double ms_since(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Missing is the ordinary first run and carries no reason; refused comes with one for the log.
enum class ReadResult { ok, missing, refused };

// A missing file reads as empty; one that is not a regular file or is larger than the limit is
// refused without reading it (and without waiting on a FIFO), `reason` saying which.
ReadResult read_limited(const std::string& path, uint64_t limit, std::vector<uint8_t>& data, const char*& reason) {
    data.clear();
    reason = "";
    corvane::RegularFileReader reader;
    if (!reader.open(path, limit)) {
        // The reader tells only a missing file apart, so stat finds the reason for the rest. A
        // file that vanishes between the two calls also counts as missing.
        if (reader.missing()) return ReadResult::missing;
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return ReadResult::missing;
        reason = S_ISDIR(info.st_mode) ? "a folder" : !S_ISREG(info.st_mode) ? "not a regular file" : "too large";
        return ReadResult::refused;
    }
    if (!reader.read_all(data)) {
        reason = "too large";
        return ReadResult::refused;
    }
    return ReadResult::ok;
}

}  // namespace

// Called by the drawing code and by the prewarm thread at the same time, so it must not change the
// renderer; Vulkan itself synchronises the shared pipeline cache. Returns a null handle when the
// device lacks what the key needs or creation fails.
VkPipeline VulkanRenderer::Impl::create_pipeline(const PipelineKey& key) const {
    // Keys also come from the file of earlier runs, so one may ask for a feature this device or
    // set-up does not have. These tests turn it away before Vulkan sees it.
    if (key.alpha_output == 3 && dual_source_fragment_shader == VK_NULL_HANDLE) return VK_NULL_HANDLE;
    if (key.stencil_state != 0 && !stencil_buffer) return VK_NULL_HANDLE;
    if (key.depth_clamp != 0 && !depth_clamp) return VK_NULL_HANDLE;
    // Has to live until the create call below, because the structures point into it for the blend,
    // depth and shader constants.
    const PipelineState state = pipeline_state(key);

    const VkSpecializationMapEntry vertex_entry{0, 0, 4};
    const VkSpecializationInfo vertex_spec{1, &vertex_entry, 4, &state.vertex_depth_clamp};
    VkSpecializationMapEntry fragment_entries[17];
    // Constant i is the four bytes at 4 * i: constant 16 lies at byte 64, which makes the 68 bytes
    // of the block.
    for (uint32_t i = 0; i < 17; ++i) fragment_entries[i] = {i, 4 * i, 4};
    const VkSpecializationInfo fragment_spec{17, fragment_entries, 68, state.fragment_constants.data()};

    VkPipelineShaderStageCreateInfo stages[2]{};
    stages[0].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    // Raw vertices are fetched and decoded by the shader, so such a pipeline declares no vertex
    // input below.
    stages[0].module = key.raw_vertices != 0 ? decode_vertex_shader : vertex_shader;
    stages[0].pName = "main";
    stages[0].pSpecializationInfo = &vertex_spec;
    stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = state.dual_source ? dual_source_fragment_shader : fragment_shader;
    stages[1].pName = "main";
    stages[1].pSpecializationInfo = &fragment_spec;

    // The 40-byte stride is the sum of the four attributes: 16 bytes at 0, 8 at 16, 4 at 24 and 12
    // at 28. It has to match the vertices written to the buffer.
    const VkVertexInputBindingDescription binding{0, 40, VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attributes[] = {
        {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, 16},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, 24},
        {3, 0, VK_FORMAT_R32G32B32_SFLOAT, 28},
    };
    VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    if (key.raw_vertices == 0) {
        input.vertexBindingDescriptionCount = 1;
        input.pVertexBindingDescriptions = &binding;
        input.vertexAttributeDescriptionCount = 4;
        input.pVertexAttributeDescriptions = attributes;
    }
    VkPipelineInputAssemblyStateCreateInfo assembly{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    raster.depthClampEnable = state.depth_clamp;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    raster.cullMode = state.cull_mode;
    raster.frontFace = state.front_face;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendStateCreateInfo blend{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    blend.attachmentCount = 1;
    blend.pAttachments = &state.blend;
    // These three are set by bind_draw_state while recording, so draws that differ only in them
    // can share a pipeline.
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR,
                                             VK_DYNAMIC_STATE_BLEND_CONSTANTS};
    VkPipelineDynamicStateCreateInfo dynamic{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    dynamic.dynamicStateCount = 3;
    dynamic.pDynamicStates = dynamic_states;

    VkGraphicsPipelineCreateInfo info{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewport;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pDepthStencilState = &state.depth_stencil;
    info.pColorBlendState = &blend;
    info.pDynamicState = &dynamic;
    info.layout = pipeline_layout;
    info.renderPass = render_pass;
    info.subpass = 0;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(device, pipeline_cache, 1, &info, nullptr, &pipeline) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return pipeline;
}

// Looks in order of cost: the last key, the renderer's map, the prewarmed pipelines, and last a
// new pipeline made while the draw waits. May return a null handle.
VkPipeline VulkanRenderer::Impl::pipeline_for(const PipelineKey& key) {
    static const bool lookup_cache = !renderer_switches().no_lookup_cache;
    // Draws in a row often share a key, and this saves them the map lookup. last_key and
    // last_pipeline must change together, as they do at each exit below that has a pipeline.
    if (last_pipeline != VK_NULL_HANDLE && lookup_cache && key == last_key &&
        !perf::alternate_off(perf::NewPath::lookup)) {
        return last_pipeline;
    }
    if (auto found = pipelines.find(key); found != pipelines.end()) {
        last_key = key;
        last_pipeline = found->second;
        return found->second;
    }
    if (prewarm->started) {
        VkPipeline taken = VK_NULL_HANDLE;
        {
            // The lock covers only the search and the removal. Erasing the entry hands ownership
            // to the renderer's map, so one map holds the pipeline and it is destroyed once.
            std::lock_guard lock(prewarm->mutex);
            if (auto found = prewarm->pipelines.find(key); found != prewarm->pipelines.end()) {
                taken = found->second;
                prewarm->pipelines.erase(found);
            }
        }
        if (taken != VK_NULL_HANDLE) {
            pipelines.emplace(key, taken);
            last_key = key;
            last_pipeline = taken;
            // Not counted as new and the keys are not marked for saving, since this key came from
            // the keys file.
            ++prewarm_used;
            return taken;
        }
    }
    // If the prewarm thread is making this same key just now, it is not waited for; a second
    // pipeline is made here and the thread's stays in the prewarm map.
    const auto start = SteadyClock::now();
    VkPipeline pipeline = create_pipeline(key);
    const auto took = SteadyClock::now() - start;
    perf::note_stall(perf::Stall::pipeline, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    ++new_pipelines;
    new_pipeline_ms += std::chrono::duration<double, std::milli>(took).count();
    if (pipeline_cache != VK_NULL_HANDLE) {
        pipeline_cache_dirty = true;
        // Restarts the quiet time that report_pipelines waits for. The clock can be replaced, and
        // report_pipelines reads the same one.
        last_new_pipeline = clock ? clock() : SteadyClock::now();
    }
    // A failure is not stored, so the next draw with this key tries again.
    if (pipeline != VK_NULL_HANDLE) {
        pipelines.emplace(key, pipeline);
        pipeline_keys_dirty = true;
        last_key = key;
        last_pipeline = pipeline;
    }
    return pipeline;
}

// Records a command only for what differs from the state bound before. The pipeline and the
// dynamic offsets are tracked apart from bound_state_valid, so clearing that flag alone does not
// bind them again; a fresh command buffer needs all three forgotten.
void VulkanRenderer::Impl::bind_draw_state(const DrawState& d) {
    const perf::SplitTimer timer(perf::Split::record);
    const bool valid = bound_state_valid;
    // Compares the bits, not the numbers: 0.0 and -0.0 count as different and cost one more
    // command, while a repeated NaN counts as the same.
    if (!valid || std::memcmp(d.viewport.data(), bound_state.viewport.data(), sizeof d.viewport) != 0) {
        const VkViewport v{d.viewport[0], d.viewport[1], d.viewport[2], d.viewport[3], d.viewport[4], d.viewport[5]};
        vkCmdSetViewport(commands, 0, 1, &v);
    }
    if (!valid || d.blend_constants != bound_state.blend_constants) {
        vkCmdSetBlendConstants(commands, d.blend_constants.data());
    }
    if (!valid || d.scissor.offset.x != bound_state.scissor.offset.x ||
        d.scissor.offset.y != bound_state.scissor.offset.y || d.scissor.extent.width != bound_state.scissor.extent.width ||
        d.scissor.extent.height != bound_state.scissor.extent.height) {
        vkCmdSetScissor(commands, 0, 1, &d.scissor);
    }
    if (d.pipeline != bound_pipeline) {
        vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, d.pipeline);
        bound_pipeline = d.pipeline;
    }
    // A draw without a texture set binds nothing, but its null is still remembered below. For the
    // sets A, null, A the second A is therefore bound again.
    if ((!valid || d.texture_set != bound_state.texture_set) && d.texture_set != VK_NULL_HANDLE) {
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 0, 1, &d.texture_set, 0,
                                nullptr);
    }
    // Set 1 takes three dynamic offsets, so moving to other uniform data needs new offsets but no
    // new descriptor set.
    if (!bound_offsets_known || d.offsets != bound_offsets) {
        vkCmdBindDescriptorSets(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout, 1, 1, &buffer_set, 3,
                                d.offsets.data());
        bound_offsets = d.offsets;
        bound_offsets_known = true;
    }
    if (!valid || d.push != bound_state.push) {
        vkCmdPushConstants(commands, pipeline_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           kPushBytes, d.push.data());
    }
    bound_state = d;
    bound_state_valid = true;
}

// Leaves pipeline_cache null when switched off or when creation fails twice. Pipelines can still
// be made without it, but then prewarm_pipelines does not start and nothing is saved.
void VulkanRenderer::Impl::load_pipeline_cache() {
    if (renderer_switches().no_pipeline_cache) {
        std::cout << "[render] pipeline cache off (" << env_name("NO_PIPELINE_CACHE") << ")\n";
        return;
    }
    pipeline_cache_path = install::path_to_utf8(install::user_data_directory() / "pipeline_cache.bin");
    std::vector<uint8_t> data;
    const char* reason = "";
    const ReadResult read = read_limited(pipeline_cache_path, kPipelineCacheMaxBytes, data, reason);
    // An empty file is treated like a missing one and gives a new cache without a reason.
    if (read == ReadResult::ok && !data.empty()) {
        DeviceIdentity identity;
        identity.vendor_id = device_properties.vendorID;
        identity.device_id = device_properties.deviceID;
        // 16 is the fixed length of a Vulkan UUID. With the vendor and device it ties the data to
        // the driver that wrote it.
        std::memcpy(identity.cache_uuid.data(), device_properties.pipelineCacheUUID, 16);
        const CacheData verdict = check_pipeline_cache(data, identity);
        reason = cache_rejection_reason(verdict);
        // Rejected data never reaches the driver; the reason stays for the log line below.
        if (verdict != CacheData::accepted) data.clear();
    }
    VkPipelineCacheCreateInfo info{VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    info.initialDataSize = data.size();
    info.pInitialData = data.empty() ? nullptr : data.data();
    if (vkCreatePipelineCache(device, &info, nullptr, &pipeline_cache) != VK_SUCCESS) {
        pipeline_cache = VK_NULL_HANDLE;
        // The driver may refuse data that passed the check, so a second try starts empty. Clearing
        // the data also keeps the log from saying that it was loaded.
        data.clear();
        info.initialDataSize = 0;
        info.pInitialData = nullptr;
        if (vkCreatePipelineCache(device, &info, nullptr, &pipeline_cache) != VK_SUCCESS) {
            pipeline_cache = VK_NULL_HANDLE;
            std::cout << "[render] no pipeline cache: vkCreatePipelineCache failed\n";
            return;
        }
    }
    if (!data.empty()) {
        // Rounded up to whole KiB: 2048 bytes print as 2 and 2049 as 3.
        std::cout << "[render] pipeline cache: " << (data.size() + 1023) / 1024 << " KiB from " << pipeline_cache_path
                  << '\n';
    } else if (reason[0] != '\0') {
        std::cout << "[render] pipeline cache: new, the old one was " << reason << '\n';
    } else {
        std::cout << "[render] pipeline cache: new\n";
    }
}

// True also means that there was nothing to save or that the driver gave no data; false is only
// for a failed write, with the error filled in.
bool VulkanRenderer::Impl::save_pipeline_cache(std::string& error) {
    if (pipeline_cache == VK_NULL_HANDLE || !pipeline_cache_dirty) return true;
    // Cleared before the write, so a failed write is tried again only after another pipeline has
    // been made, not at each report.
    pipeline_cache_dirty = false;
    size_t size = 0;
    if (vkGetPipelineCacheData(device, pipeline_cache, &size, nullptr) != VK_SUCCESS || size == 0) return true;
    std::vector<uint8_t> data(size);
    // The prewarm thread may grow the cache between the two calls. The data then no longer fits,
    // Vulkan answers with something other than success, and this save is skipped.
    if (vkGetPipelineCacheData(device, pipeline_cache, &size, data.data()) != VK_SUCCESS || size == 0) return true;
    // The second call may return fewer bytes than the first announced, so the unused tail is cut
    // off.
    data.resize(size);
    return corvane::replace_file(pipeline_cache_path, data, corvane::Durability::quick, &error);
}

bool VulkanRenderer::Impl::save_pipeline_keys(std::string& error) {
    if (!pipeline_keys_dirty || pipeline_keys_path.empty()) return true;
    pipeline_keys_dirty = false;
    // Newest first: this run's pipelines, then those the prewarm made, then the rest of the
    // file as it was, so a short run never drops what earlier runs learnt.
    std::vector<PipelineKey> keys;
    std::set<PipelineKey> taken;
    auto add = [&](const PipelineKey& key) {
        // The set refuses keys already taken, so the first place a key is found decides its
        // position. Once the list is full the later sources add nothing, which means that the
        // oldest keys fall out first.
        if (keys.size() < kPipelineKeysMax && taken.insert(key).second) keys.push_back(key);
    };
    for (const auto& [key, pipeline] : pipelines) add(key);
    {
        // The thread may still be adding pipelines while this map is read.
        std::lock_guard lock(prewarm->mutex);
        for (const auto& [key, pipeline] : prewarm->pipelines) add(key);
    }
    for (const PipelineKey& key : earlier_pipeline_keys) add(key);
    const std::vector<uint8_t> bytes = encode_pipeline_keys(keys);
    return corvane::replace_file(pipeline_keys_path, bytes, corvane::Durability::quick, &error);
}

// Needs load_pipeline_cache first. It remembers the keys of earlier runs for saving and starts one
// thread that makes their pipelines in file order.
void VulkanRenderer::Impl::prewarm_pipelines() {
    if (pipeline_cache == VK_NULL_HANDLE || renderer_switches().no_pipeline_prewarm) return;
    pipeline_keys_path = install::path_to_utf8(std::filesystem::path(pipeline_cache_path).parent_path() / "pipeline_keys.bin");
    std::vector<uint8_t> bytes;
    std::vector<PipelineKey> keys;
    const char* reason = "";
    if (read_limited(pipeline_keys_path, kPipelineKeysMaxBytes, bytes, reason) != ReadResult::ok ||
        !decode_pipeline_keys(bytes, keys)) {
        // A missing or unreadable file just means no keys. The thread still starts and ends at
        // once, and the path is set, so this run's keys can be saved.
        keys.clear();
    }
    // Copied before the list is moved into the thread, so save_pipeline_keys can read its own copy
    // without a lock.
    earlier_pipeline_keys = keys;
    Prewarm* warm = prewarm.get();
    // Set before the thread exists, because pipeline_for reads it without the mutex.
    warm->started = true;
    warm->thread = std::thread([this, warm, keys = std::move(keys)] {
        const auto start = SteadyClock::now();
        uint32_t made = 0;
        for (const PipelineKey& key : keys) {
            {
                std::lock_guard lock(warm->mutex);
                // Checked once per key, so a stop waits at most for the pipeline being made.
                if (warm->stop) break;
                if (warm->pipelines.count(key) != 0) continue;
            }
            // Made outside the lock, so pipeline_for is not held up for the length of a creation.
            VkPipeline pipeline = create_pipeline(key);
            if (pipeline == VK_NULL_HANDLE) continue;
            std::lock_guard lock(warm->mutex);
            // If the key is already in the map, the emplace fails and this pipeline has no owner,
            // so it is destroyed here.
            if (!warm->pipelines.emplace(key, pipeline).second) {
                vkDestroyPipeline(device, pipeline, nullptr);
            } else {
                ++made;
            }
        }
        const double ms = ms_since(start);
        std::lock_guard lock(warm->mutex);
        warm->made = made;
        warm->ms = ms;
        // Set under the same lock as the figures, so report_prewarm sees them complete once it
        // sees this.
        warm->finished = true;
    });
}

// Has to finish before the renderer or its device goes away, since the thread uses both. A second
// call finds nothing to join and returns.
void VulkanRenderer::Impl::stop_prewarm() {
    if (!prewarm || !prewarm->thread.joinable()) return;
    {
        std::lock_guard lock(prewarm->mutex);
        prewarm->stop = true;
    }
    // Joined after the lock is released: the thread takes the same mutex to see the stop and to
    // store its figures, so joining while holding it would never end.
    prewarm->thread.join();
}

// Called with each pipeline report but prints once, after the thread has finished.
void VulkanRenderer::Impl::report_prewarm() {
    if (!prewarm) return;
    std::lock_guard lock(prewarm->mutex);
    if (!prewarm->finished || prewarm->reported) return;
    prewarm->reported = true;
    std::printf("[render] %u pipelines of earlier runs made in the background in %.1f ms\n", prewarm->made,
                prewarm->ms);
    std::fflush(stdout);
}

void VulkanRenderer::Impl::report_pipelines(bool final_report) {
    report_prewarm();
    if (new_pipelines == 0 && !pipeline_cache_dirty) return;
    const auto now = clock ? clock() : SteadyClock::now();
    // Waits for three seconds without a new pipeline, so a burst is written once: with pipelines
    // made at 0, 1 and 2 s, the first report from 5 s on saves them. The final report does not
    // wait.
    if (!final_report && now - last_new_pipeline < std::chrono::seconds(3)) return;
    // The files first, so the line says "saved" only of a cache that was.
    std::string cache_error;
    std::string keys_error;
    const bool cache_saved = save_pipeline_cache(cache_error);
    const bool keys_saved = save_pipeline_keys(keys_error);
    if (new_pipelines > 0) {
        total_pipelines += new_pipelines;
        std::printf("[render] %u new pipeline%s in %.1f ms, %llu so far%s\n", new_pipelines,
                    new_pipelines == 1 ? "" : "s", new_pipeline_ms, static_cast<unsigned long long>(total_pipelines),
                    pipeline_cache != VK_NULL_HANDLE && cache_saved ? "; pipeline cache saved" : "");
        // The next line counts only later pipelines; total_pipelines keeps the sum.
        new_pipelines = 0;
        new_pipeline_ms = 0;
    }
    if (!cache_saved) std::printf("[render] cannot save the pipeline cache: %s\n", cache_error.c_str());
    if (!keys_saved) std::printf("[render] cannot save the pipeline keys: %s\n", keys_error.c_str());
    std::fflush(stdout);
}

}  // namespace halvard::gpu
