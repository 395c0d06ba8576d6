#pragma once
// The private state of the Vulkan renderer, one record of facets: window and device,
// swapchain, picture placement, frames, passes and targets, pipelines, buffers, textures
// and diagnostics. Reset by move-assigning a freshly constructed record.

#include <vulkan/vulkan.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/gpu/vulkan/decode_pool.h"
#include "kit/gpu/texture_pack/replacement_textures.h"
#include "kit/gpu/texture_pack/texture_dumper.h"
#include "kit/gpu/texture_pack/texture_pack.h"
#include "kit/gpu/vulkan/draw_planner.h"
#include "kit/gpu/vulkan/gpu_decode_check.h"
#include "kit/gpu/vulkan/gpu_diagnostics.h"
#include "kit/gpu/vulkan/pipeline_key.h"
#include "kit/gpu/vulkan/present_choices.h"
#include "kit/gpu/vulkan/texture_cache.h"
#include "kit/gpu/vulkan/vulkan_renderer.h"
#include "kit/host/sdl_pad.h"
#include "kit/host/touch_controls.h"
#include "kit/settings/settings.h"

union SDL_Event;
struct SDL_Window;
struct ImDrawData;

namespace halvard::gpu {

struct PacingState;  // kit/gpu/vulkan/renderer_pacing.h

inline constexpr VkDeviceSize kVertexBufferBytes = 0x6C00000;  // 108 MiB
inline constexpr VkDeviceSize kIndexBufferBytes = 0xC00000;    // 12 MiB
inline constexpr VkDeviceSize kCheckBufferBytes = 0xC00000;
inline constexpr uint32_t kEnvironmentBytes = 512;
inline constexpr uint32_t kObjectBytes = 256;
inline constexpr uint32_t kRawBytes = 544;
inline constexpr uint32_t kPushBytes = 128;

// A host-visible buffer mapped for its life.
struct MappedBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    uint32_t memory_type = 0;
};

// A sampled image and the set-0 descriptor set that hands it to the fragment program.
struct Texture {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t levels = 1;
    uint64_t stamp = 0;       // texture_stamp when made or last used
    uint16_t used_height = 0;  // rows through-mode draws sample of a 512-row texture; 0 unknown
    VkDescriptorSet detail_set = VK_NULL_HANDLE;  // with the texture-detail sampler, made on first use
    // With the GE's filters where one of them is nearest, by (magnifying linear | minifying
    // linear << 1), made on first use; both linear is the set above.
    std::array<VkDescriptorSet, 3> filter_sets{};
    uint64_t bytes = 0;       // image bytes of every level
    std::shared_ptr<Replacement> replacement;  // the loaded pack's image for it, or none
};

// A retired texture kept for reuse, and the frame (frames_begun) it was kept at.
struct SpareTexture {
    Texture texture;
    uint64_t since = 0;
};

// A display list's lookup entry: the content key, and the cached texture with the
// generation it was found at (a later eviction makes it stale).
struct TextureLookup {
    uint64_t content_key = 0;
    Texture* texture = nullptr;
    uint64_t generation = 0;
};

// A texture level whose decoding went to the decode workers.
struct PendingTexture {
    std::shared_ptr<DecodeJob> job;
    VkImage image = VK_NULL_HANDLE;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t level = 0;
    bool staged = false;  // its copy is recorded; the decoding thread fills the staging itself
};

// What one draw binds: pipeline, sets, dynamic state and push constants.
struct DrawState {
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorSet texture_set = VK_NULL_HANDLE;
    std::array<uint32_t, 3> offsets{};
    std::array<float, 6> viewport{};  // x, y, width, height, minimum and maximum depth
    VkRect2D scissor{};
    std::array<float, 4> blend_constants{};
    std::array<uint8_t, kPushBytes> push{};
};

struct VulkanRenderer::Impl {
    // Write-back to guest memory (frame_writeback.cpp).
    struct WritebackFrame {
        uint32_t address = 0;
        uint32_t stride = 0;
        uint32_t pixel_format = 3;
    };
    struct DepthRecorded {
        uint32_t frame_address = 0;
        uint32_t depth_address = 0;
        uint32_t depth_stride = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t format = 0;
        uint32_t texel_bytes = 0;
    };
    struct Staging {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        void* mapped = nullptr;
        uint64_t size = 0;
    };

    struct Target {
        uint32_t width = 0;
        uint32_t height = 0;
        VkImage color_image = VK_NULL_HANDLE;
        VkDeviceMemory color_memory = VK_NULL_HANDLE;
        VkImageView color_view = VK_NULL_HANDLE;
        VkImage depth_image = VK_NULL_HANDLE;
        VkDeviceMemory depth_memory = VK_NULL_HANDLE;
        VkImageView depth_view = VK_NULL_HANDLE;
        VkFramebuffer framebuffer = VK_NULL_HANDLE;
        VkDescriptorSet input_set = VK_NULL_HANDLE;
        bool layouts_ready = false;
        uint32_t stride = 512;
        uint32_t pixel_format = 3;
        // Sampled as a texture (framebuffer_textures.cpp): the guest words under it, its
        // last draw, and the copy draws sample.
        uint64_t snapshot_frame = 0;
        uint64_t version = 0;
        std::vector<uint32_t> guest_words;
        VkImage copy_image = VK_NULL_HANDLE;
        VkDeviceMemory copy_memory = VK_NULL_HANDLE;
        VkImageView copy_view = VK_NULL_HANDLE;
        VkImageView opaque_view = VK_NULL_HANDLE;
        std::array<VkDescriptorSet, 2> copy_sets{};
        // With the GE's filters where one is nearest: 3 x opaque + (magnifying linear |
        // minifying linear << 1), made on first use.
        std::array<VkDescriptorSet, 6> filter_copy_sets{};
        uint64_t copied_version = 0;
        bool copy_valid = false;
        uint64_t drawn_stamp = 0;  // the pass count at its last pass: the least recent goes first
    };

    struct FrameSlot {
        VkCommandBuffer commands = VK_NULL_HANDLE;
        VkCommandBuffer upload_commands = VK_NULL_HANDLE;
        VkFence fence = VK_NULL_HANDLE;
        MappedBuffer upload_staging;
        // Further CPU pictures of the same frame each get a buffer of their own, kept until
        // the slot's fence has passed.
        std::vector<MappedBuffer> extra_staging;
        std::vector<Texture> retired_uploads;  // upload images replaced while the frame used them
        uint64_t staging_frame = 0;  // frames_begun of the frame that last used upload_staging
        uint32_t query_count = 0;
        int32_t arena_slot = -1;  // the vertex-arena slot this slot's frame writes; -1 none
        DecodeCapture decode_capture;  // raw draws compared with the CPU's decoding
        // Texture uploads of the frame: the ring, buffers for what did not fit it, and
        // evicted textures waiting for this slot's fence.
        MappedBuffer upload_ring;
        VkDeviceSize upload_ring_size = 0;
        std::vector<std::pair<VkBuffer, VkDeviceMemory>> upload_buffers;
        // Ring-sized blocks that take over when the ring is full; kept while each round of
        // the slot still needs them, so their pages are not faulted in afresh every frame.
        std::vector<MappedBuffer> upload_blocks;
        uint32_t blocks_in_use = 0;  // 0: the ring itself is being filled
        std::vector<Texture> retired_textures;
        // Render targets dropped for room while the frame could still draw or sample them.
        std::vector<Target> retired_targets;
        // Colour and depth copies of the frame for write-back.
        Staging writeback;
        uint32_t writeback_width = 0;
        bool writeback_pending = false;
        WritebackFrame writeback_frame;
        Staging depth_staging;
        bool depth_recorded = false;
        uint64_t depth_serial = 0;
        DepthRecorded depth_copy;
    };



    struct Prewarm {
        std::thread thread;
        std::mutex mutex;
        std::map<PipelineKey, VkPipeline> pipelines;
        bool stop = false;
        bool started = false;
        bool finished = false;  // the thread went through its list
        // What the thread made, for the main thread to report: a line printed from the
        // thread itself could fall into the middle of another.
        uint32_t made = 0;
        double ms = 0;
        bool reported = false;
    };

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    Impl();
    ~Impl();
    Impl(Impl&&) = default;
    Impl& operator=(Impl&&) = default;

    // Setting up and the fixed objects.
    bool vk_ok(VkResult result, const char* call, std::string& error) const;
    uint32_t memory_type(uint32_t allowed, VkMemoryPropertyFlags required) const;
    bool create_image(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage, VkImage& image,
                      VkDeviceMemory& memory, VkImageView& view, VkImageAspectFlags aspect, std::string& error,
                      uint32_t levels = 1);
    // A buffer and its memory requirements; then memory of one type for it, bound and mapped whole.
    bool create_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer, VkMemoryRequirements& needs,
                       std::string& error);
    bool bind_mapped_memory(VkBuffer buffer, VkDeviceSize size, uint32_t type, VkDeviceMemory& memory, void*& mapped,
                            std::string& error);
    void free_mapped(VkBuffer buffer, VkDeviceMemory memory, const void* mapped);
    bool create_mapped_buffer(VkDeviceSize size, VkBufferUsageFlags usage, MappedBuffer& out, std::string& error);
    void destroy_mapped_buffer(MappedBuffer& buffer);
    Texture create_texture(uint32_t width, uint32_t height, const uint32_t* pixels, uint32_t levels);
    void destroy_texture(Texture& texture);
    void barrier(VkCommandBuffer commands, VkImage image, VkImageLayout from, VkImageLayout to,
                 VkImageAspectFlags aspect) const;

    // Swapchain and presents.
    bool create_swapchain(std::string& error);
    void recreate_swapchain();
    void destroy_swapchain_views();
    bool create_ui_framebuffers(std::string& error);
    VkExtent2D wanted_target_extent() const;
    VkPresentModeKHR wanted_present_mode() const;
    void update_display_info();
    void record_game_blit(VkCommandBuffer commands, VkImage target, VkExtent2D extent, VkImage swapchain_image);
    void submit_and_present(VkCommandBuffer commands, VkFence fence, VkImage target, VkExtent2D extent, bool game,
                            bool frame);
    uint32_t frame_batch(VkCommandBuffer commands, VkCommandBuffer* out);
    uint32_t acquire_index(VkCommandBuffer commands) const;

    // Targets and passes.
    Target* target_for(uint32_t address, std::string& error, uint32_t stride);
    // Drops the least recently drawn targets until one of width x height more fits the
    // caps; the last one dropped, when it has that size, waits in `recycled_target`.
    void make_room_for_target(uint32_t width, uint32_t height);
    uint64_t target_bytes_of(const Target& target) const;
    void destroy_retired_targets(FrameSlot& slot);
    bool create_target(Target& target, std::string& error);
    void destroy_target(Target& target);
    void initialize_layouts(VkCommandBuffer commands, Target& target);
    Target* begin_pass(uint32_t address, uint32_t stride, uint32_t clear_bits);
    void end_pass();
    void flush_batch();
    void resolve_stencil_alpha(const char* reason);
    void target_self_barrier();
    bool create_upload(uint32_t width, uint32_t height, std::string& error);
    void destroy_upload();
    void run_commands(const std::function<void(VkCommandBuffer)>& record);

    // Pipelines.
    VkPipeline pipeline_for(const PipelineKey& key);
    VkPipeline create_pipeline(const PipelineKey& key) const;
    void bind_draw_state(const DrawState& state);
    void load_pipeline_cache();
    // False with the reason in `error` when a file could not be written; true also when there
    // was nothing to write.
    bool save_pipeline_cache(std::string& error);
    bool save_pipeline_keys(std::string& error);
    void prewarm_pipelines();
    void report_pipelines(bool final_report);
    void report_prewarm();
    void stop_prewarm();

    // Diagnostics.
    void mark_breadcrumb(VkCommandBuffer commands, const std::string& label);
    [[noreturn]] void device_lost(const std::string& what);
    VkResult wait_fence(VkFence fence, const std::string& what);
    VkResult queue_submit(const VkSubmitInfo& submit, VkFence fence, const std::string& what);
    void collect_gpu_time(uint32_t slot);
    bool create_overlay(std::string& error);
    void record_overlay(VkCommandBuffer commands, VkImage swapchain_image);
    bool record_capture(VkCommandBuffer commands, VkImage swapchain_image);
    void write_capture(VkFence fence);
    void compare_gpu_decode(uint32_t slot);

    // Frame start.
    void begin_frame();

    // Textures from guest memory (renderer_textures.cpp).
    uint32_t mip_levels(const corvane::GuestMemory& memory, const TextureState& state);
    VkDescriptorSet texture_descriptor(const corvane::GuestMemory& memory, const DrawCall& call, uint32_t& levels,
                                       bool detail);
    Texture& texture_for(const corvane::GuestMemory& memory, const DrawCall& call, uint32_t levels);
    Texture& make_texture(const corvane::GuestMemory& memory, const DrawCall& call, uint32_t levels,
                          uint64_t content, TextureLookup& lookup);
    void touch_texture(const corvane::GuestMemory& memory, Texture& texture, const DrawCall& call);
    void evict_textures(uint64_t new_bytes);
    void stage_finished_textures(bool wait);
    void keep_spare_texture(Texture& texture);
    void destroy_spare_textures(bool all);
    std::shared_ptr<DecodeJob> take_decode_job();
    Texture create_texture_image(uint32_t width, uint32_t height, uint32_t levels);
    void upload_texture(VkImage image, uint32_t width, uint32_t height, const uint32_t* texels, uint32_t level);
    bool stage_upload(const void* bytes, uint64_t size, VkBuffer& buffer, uint64_t& offset);
    bool reserve_upload(uint64_t size, VkBuffer& buffer, uint64_t& offset, void*& at);
    void record_frame_upload(VkImage image, uint32_t width, uint32_t height, uint32_t level, VkBuffer buffer,
                             uint64_t offset);
    bool stage_for_job(DecodeJob& job, VkImage image, uint32_t width, uint32_t height, uint32_t level);
    void record_level_upload(VkCommandBuffer cb, VkImage image, uint32_t width, uint32_t height, uint32_t level,
                             VkBuffer buffer, uint64_t offset);
    void upload_synchronously(VkImage image, uint32_t width, uint32_t height, const uint32_t* texels, uint32_t level);
    void finish_pending_textures();
    void release_frame_uploads(uint32_t slot);
    VkDescriptorSet detail_descriptor(Texture& texture);
    VkDescriptorSet filter_descriptor(Texture& texture, uint32_t filters);
    // A sampler of the GE's filters (magnifying linear | minifying linear << 1) for a texture of
    // one level (kind 0), of mipmaps (1), or a render target's copy clamped to its edges (2).
    VkSampler filter_sampler(uint32_t kind, uint32_t filters);
    VkDescriptorSet sampled_set(VkSampler sampler, VkImageView view);
    void destroy_textures();
    // After a texture-pack change: every cached and retired texture goes, lookups start afresh.
    void drop_texture_cache();
    // After a change of sharp_textures: the cached textures' and the targets' copies' sets.
    void rewrite_texture_samplers();
    // The set a textured draw binds: a render target's copy or a cached texture.
    TextureChoice draw_texture(const corvane::GuestMemory& memory, const DrawCall& call, bool detail);

    // Render targets as textures (framebuffer_textures.cpp).
    void snapshot_guest_words(const corvane::GuestMemory& memory, uint32_t address, Target& target);
    void note_target_drawn(const DrawCall& call, const corvane::GuestMemory& memory);
    Target* find_framebuffer_texture(const corvane::GuestMemory& memory, const TextureState& texture, uint32_t& x,
                                     uint32_t& y);
    VkDescriptorSet framebuffer_descriptor(Target& target, bool opaque, uint32_t filters = 3);
    void trace_framebuffer_texture(const DrawCall& call);
    void destroy_target_copy(Target& target);

    // Write-back and read-back (frame_writeback.cpp).
    void write_back_frame(corvane::GuestMemory& memory);
    void read_back_framebuffer(uint32_t address, corvane::GuestMemory& memory);
    bool write_back_depth(uint32_t frame_address, uint32_t depth_address, uint32_t depth_stride,
                          corvane::GuestMemory& memory, const char* reason);
    void record_writeback(uint32_t address);
    void collect_writeback(uint32_t slot, bool wait);
    void convert_copy(const FrameSlot& slot, std::vector<uint32_t>& out);
    void store_frame(corvane::GuestMemory& memory, const WritebackFrame& frame, const uint32_t* pixels);
    void record_depth_copy(Target& target, VkBuffer buffer);
    std::chrono::nanoseconds drain_recording(const char* reason, const char* label, bool collect_others);
    bool create_writeback(FrameSlot& slot, uint64_t size, std::string& error);
    void destroy_writeback(FrameSlot& slot);
    void destroy_writeback();
    bool create_depth_readback(Staging& staging, uint64_t size, std::string& error);
    void destroy_depth_readback(Staging& staging);
    void destroy_depth_readback();
    void invalidate_mapped(VkDeviceMemory memory, bool coherent) const;
    void end_open_pass();
    // Interface drawing.
    bool initialize_ui(std::string& error);
    void shutdown_ui();
    void swapchain_images_changed();
    ImDrawData* take_ui_draw_data();
    void record_ui(VkCommandBuffer commands, uint32_t image_index, ImDrawData* data);
    void present_ui(bool over_game);

    // Settings and size changes.
    void follow_window();
    void resize_targets(VkExtent2D extent);
    bool interface_fit(float& sx, float& sy) const;
    void release_held_frame(bool wait);
    void hold_frame(bool hold);
    void rewrite_texture_set(const Texture& texture);

    // Texture packs.
    void start_texture_packs();
    void apply_texture_pack();
    void begin_pack_frame();

    // Pictures from the CPU.
    void upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                      uint32_t row_length);

    // Draws: the CPU side's planner writes into the frame's arenas, this records the commands.
    void start_draw_frame();
    void record_planned_draw(const PlannedDraw& draw);

    // Presents.
    Target* picture_target(uint32_t address);
    bool present(uint32_t address, std::optional<std::chrono::steady_clock::time_point> target = std::nullopt);

    // Window events and input.
    void handle_event(const SDL_Event& event);
    void sample_pad(bool keyboard_focus);
    void update_touch_layout();
    void release_touch();

    // Window and device.
    RendererConfig config;
    SDL_Window* window = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VkQueue queue = VK_NULL_HANDLE;
    std::string device_name;
    VkPhysicalDeviceProperties device_properties{};
    VkPhysicalDeviceMemoryProperties memory_properties{};
    bool dual_source_blending = false;
    bool depth_clamp = false;
    bool anisotropy = false;
    bool check_gpu_decode = false;
    bool storage_covers_vertices = false;
    uint32_t uniform_alignment = 16;

    // Swapchain.
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkSurfaceFormatKHR surface_format{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    VkFormat swapchain_format = VK_FORMAT_B8G8R8A8_UNORM;
    VkExtent2D swapchain_extent{};
    VkImageUsageFlags swapchain_usage = 0;
    std::vector<VkImage> swapchain_images;
    std::vector<VkImageView> swapchain_views;
    uint32_t swapchain_image_count = 2;
    VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
    std::vector<VkPresentModeKHR> present_modes;
    settings::PresentMode present_mode_setting = settings::PresentMode::vsync;
    bool swapchain_stale = false;
    bool swapchain_suboptimal = false;
    std::array<VkSemaphore, 4> acquire_semaphores{};
    // How a present takes its swapchain image; a test stands in one that never hands one.
    PFN_vkAcquireNextImageKHR acquire_next_image = vkAcquireNextImageKHR;
    std::vector<VkSemaphore> render_finished;
    uint32_t acquired_image = 0;
    bool image_held = false;

    // Picture placement.
    VkRect2D game_rect{};
    settings::Aspect aspect = settings::Aspect::original;
    uint32_t internal_scale = 2;
    VkExtent2D target_extent{960, 544};
    bool sharp_screen = false;
    bool sharp_textures = false;
    bool texture_detail = true;

    // Frames.
    VkCommandPool command_pool = VK_NULL_HANDLE;
    std::array<FrameSlot, 2> frames{};
    uint32_t frame_slot = 0;
    uint32_t frames_in_flight = 2;
    VkCommandBuffer commands = VK_NULL_HANDLE;
    VkCommandBuffer upload_commands = VK_NULL_HANDLE;
    VkFence current_fence = VK_NULL_HANDLE;
    uint32_t uploads_recorded = 0;
    bool frame_open = false;
    uint64_t frames_begun = 0;
    std::array<VkCommandBuffer, 2> present_commands{};
    std::array<VkFence, 2> present_fences{};

    // Passes and targets.
    VkRenderPass render_pass = VK_NULL_HANDLE;
    std::array<VkRenderPass, 4> clear_passes{};
    std::map<uint32_t, Target> targets;
    // A recording or a game decides how many frame buffers it draws into: past these the
    // least recently drawn target goes (never one whose write-back is pending). VRAM holds
    // no more than about seven full-screen frame buffers at a time.
    size_t max_targets = 32;
    uint64_t max_target_bytes = uint64_t{192} << 20;
    uint64_t target_stamp = 0;
    uint64_t targets_dropped = 0;
    // A dropped target's images serve the next new one of their size: later commands into
    // them follow the frame's earlier ones, so nothing waits for the frame to end.
    std::optional<Target> recycled_target;
    bool pass_open = false;
    uint32_t pass_address = 0;
    uint32_t last_drawn_address = 0;
    VkFormat depth_format = VK_FORMAT_D32_SFLOAT;
    bool stencil_buffer = false;
    bool stencil_alpha_pending = false;
    VkImage upload_image = VK_NULL_HANDLE;
    VkDeviceMemory upload_memory = VK_NULL_HANDLE;
    VkImageView upload_view = VK_NULL_HANDLE;
    uint32_t upload_width = 0;
    uint32_t upload_height = 0;

    // Pipelines.
    VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout texture_set_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout buffer_set_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout target_set_layout = VK_NULL_HANDLE;
    VkDescriptorPool texture_pool = VK_NULL_HANDLE;
    VkDescriptorPool target_pool = VK_NULL_HANDLE;
    VkDescriptorSet buffer_set = VK_NULL_HANDLE;
    VkShaderModule vertex_shader = VK_NULL_HANDLE;
    VkShaderModule decode_vertex_shader = VK_NULL_HANDLE;
    VkShaderModule fragment_shader = VK_NULL_HANDLE;
    VkShaderModule dual_source_fragment_shader = VK_NULL_HANDLE;
    std::array<VkSampler, 7> samplers{};
    // Samplers of the GE's filters other than linear both ways, made on first use: by
    // kind x 3 + filters (filter_sampler).
    std::array<VkSampler, 9> filter_samplers{};
    std::map<PipelineKey, VkPipeline> pipelines;
    VkPipelineCache pipeline_cache = VK_NULL_HANDLE;
    std::string pipeline_cache_path;
    bool pipeline_cache_dirty = false;
    std::string pipeline_keys_path;
    bool pipeline_keys_dirty = false;
    // The keys file as this run found it: kept, after this run's keys, when the file is written.
    std::vector<PipelineKey> earlier_pipeline_keys;
    uint32_t new_pipelines = 0;
    double new_pipeline_ms = 0;
    uint64_t total_pipelines = 0;
    std::chrono::steady_clock::time_point last_new_pipeline{};
    std::unique_ptr<Prewarm> prewarm = std::make_unique<Prewarm>();
    uint64_t prewarm_used = 0;
    PipelineKey last_key{};
    VkPipeline last_pipeline = VK_NULL_HANDLE;
    DrawState bound_state{};
    bool bound_state_valid = false;
    VkPipeline bound_pipeline = VK_NULL_HANDLE;
    std::array<uint32_t, 3> bound_offsets{};
    bool bound_offsets_known = false;
    Clock clock;  // the quiet time of report_pipelines; the steady clock when empty

    // Buffers; the vertex and index arenas are split into three slots.
    uint32_t current_arena_slot = 0;
    uint32_t next_arena_slot = 0;
    VkDeviceSize vertex_offset = 0;
    VkDeviceSize vertex_limit = 0;
    VkDeviceSize index_offset = 0;
    VkDeviceSize index_limit = 0;
    MappedBuffer vertex_buffer;
    MappedBuffer index_buffer;
    MappedBuffer check_buffer;

    // Textures.
    Texture white_texture;
    std::map<uint64_t, Texture> textures;
    uint64_t texture_stamp = 0;
    uint64_t evicted_stamp = 0;
    uint64_t texture_generation = 0;
    uint64_t texture_bytes_total = 0;  // image bytes of everything in textures
    std::map<TextureLookupKey, TextureLookup> texture_lookup;
    TextureLookupKey last_lookup_key{};
    TextureLookup* last_lookup = nullptr;
    std::vector<uint32_t> decode_buffer;
    MappedBuffer sync_upload_buffer;
    VkDeviceSize sync_upload_size = 0;
    VkCommandBuffer sync_upload_commands = VK_NULL_HANDLE;
    uint64_t upload_offset = 0;
    uint32_t upload_count = 0;
    std::vector<PendingTexture> pending_textures;
    size_t pending_uploaded = 0;  // pending textures whose decoded texels are already staged
    // Jobs whose buffers later misses fill again; let go after some frames without misses.
    std::vector<std::shared_ptr<DecodeJob>> spare_jobs;
    uint64_t spare_job_bytes = 0;
    uint64_t spare_jobs_frame = 0;  // frames_begun when jobs were last finished
    // Retired images no frame can still read, kept for a new texture of the same extent and
    // level count; keyed by spare_key, with the frame they became spare.
    std::multimap<uint64_t, SpareTexture> spare_textures;
    uint64_t spare_bytes = 0;
    std::set<uint32_t> mip_warned;
    std::set<uint64_t> white_reported;
    std::unique_ptr<DecodePool> decode_pool;
    EvictionOrder eviction_order;
    TextureSwitches texture_switches = TextureSwitches::from_environment();
    uint32_t texture_cache_limit = TextureSwitches::from_environment().cache_limit;
    uint64_t texture_byte_budget = kTextureByteBudget;

    // Render targets as textures.
    uint64_t draw_serial = 0;
    std::set<std::array<uint32_t, 4>> fb_large_keys;
    std::set<std::array<uint32_t, 7>> fb_overlap_keys;

    // Write-back.
    bool writeback_cached = false;
    bool writeback_coherent = true;
    WritebackFrame collected_frame;
    std::vector<uint32_t> collected_pixels;
    bool collected_ready = false;
    std::vector<uint32_t> readback_pixels;
    Staging depth_staging;
    bool depth_staging_coherent = true;
    uint64_t depth_serial = 0;

    // Diagnostics.
    bool breadcrumbs = false;
    MappedBuffer breadcrumb_buffer;
    uint32_t* breadcrumb_words = nullptr;
    PFN_vkCmdWriteBufferMarkerAMD write_buffer_marker = nullptr;
    uint32_t breadcrumb_count = 0;
    std::unique_ptr<BreadcrumbLabels> breadcrumb_labels = std::make_unique<BreadcrumbLabels>();
    VkQueryPool timestamp_pool = VK_NULL_HANDLE;
    VkQueryPool present_timestamp_pool = VK_NULL_HANDLE;
    float timestamp_period = 0;
    uint64_t timestamp_mask = 0;
    uint32_t next_query = 0;
    bool query_open = false;
    VkImage overlay_image = VK_NULL_HANDLE;
    VkDeviceMemory overlay_memory = VK_NULL_HANDLE;
    std::vector<uint32_t> overlay_pixels;
    std::array<MappedBuffer, 4> overlay_staging{};
    bool overlay_ready = false;
    bool perf_overlay_shown = false;
    // Every capture asked for since the last presented frame: each gets that frame's picture,
    // so requests that come faster than frames are presented are all written.
    std::vector<std::string> capture_paths;
    VkBuffer capture_buffer = VK_NULL_HANDLE;
    VkDeviceMemory capture_memory = VK_NULL_HANDLE;
    uint32_t capture_width = 0;
    uint32_t capture_height = 0;
    DecodeCheckTotals decode_totals;
    float display_refresh = 0;

    // Interface (drawn by the interface layer; its set-up fills these).
    VkRenderPass ui_render_pass = VK_NULL_HANDLE;
    std::vector<VkFramebuffer> ui_framebuffers;
    bool ui_ready = false;
    ImDrawData* ui_draw_data = nullptr;
    // The interface drawing of the last interpolated game frame, drawn over its in-between presents.
    ImDrawData* between_ui_draw_data = nullptr;
    uint32_t ui_image_count = 0;  // the swapchain image count the interface backend was told

    // Size tracking and the held picture.
    VkExtent2D pending_extent{};
    uint32_t pending_extent_presents = 0;
    bool frame_held = false;
    Target held_target;

    // Pictures from the CPU.
    bool upload_too_large_reported = false;

    // Texture packs: switches are requests applied at the next frame start.
    std::unique_ptr<TexturePack> texture_pack;
    std::unique_ptr<TextureDumper> texture_dumper;
    std::unique_ptr<ReplacementTextures> replacements = std::make_unique<ReplacementTextures>();
    bool pack_wanted = false;
    bool pack_active = false;
    bool pack_held = false;
    bool pack_reload = false;
    std::filesystem::path pack_folder;
    bool pack_folder_named = false;
    std::string pack_status;
    uint64_t replaced_draws = 0;

    // Draw submission.
    DrawPlanner planner;
    uint64_t planner_frame = 0;  // frames_begun when the planner last started a frame
    // The size of the draw's target when it already exists: a target keeps the size it was
    // made at (a narrow one the PSP's own) whatever stride later draws give.
    std::vector<std::pair<uint32_t, Size2>> draw_target_size;
    std::array<uint32_t, 3> block_offsets{};
    uint64_t through_draws = 0;
    uint64_t transformed_draws = 0;

    // Presents.
    uint32_t shown_address = 0;
    uint32_t display_address = 0;
    uint32_t previous_display_address = 0;
    float last_yaw = 0;
    std::vector<CameraView> camera_views;

    // Window input.
    host::SdlPad pad;
    bool pointer_free = false;
    bool scripted_input = false;
    bool captured = false;
    bool keyboard_focus = false;
    uint32_t mouse_buttons = 0;
    float mouse_dx = 0, mouse_dy = 0;
    std::function<bool(const SDL_Event&)> event_hook;
    input::touch::Controls touch;
    bool touch_used = false;
    float touch_dx = 0, touch_dy = 0;
    std::array<float, 9> layout_key{};  // w, h, scale, dpad, game_rect
    bool layout_made = false;
    bool resize_now = false;

    // Present pacing, frame-rate control and in-between frames, made on first use.
    std::shared_ptr<PacingState> pacing;

    // Counters and state.
    bool available = false;
    bool quit_requested = false;
    uint64_t frames_presented = 0;
    uint64_t draws_submitted = 0;
    VulkanRenderer::Camera camera{};
};

}  // namespace halvard::gpu
