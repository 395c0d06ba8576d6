#pragma once
// The GE backend that draws with Metal (through the layer of game/metal/layer): every
// guest frame buffer is a render target at the internal scale, written back into guest
// memory when the game reads it, and the flipped one is handed to the Metal shell as a
// texture. Everything runs on the main thread except command-buffer completions, which
// touch only the chunk pool.

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "game/metal/layer/metal_layer.h"
#include "game/metal/metal_expand.h"
#include "game/metal/metal_records.h"
#include "game/metal/metal_render_state.h"
#include "kit/gpu/ge_backend.h"
#include "runtime/guest_memory.h"
#include "runtime/replace_file.h"

namespace skelda::gpu::metal_backend {

namespace layer = skelda::metal::layer;

inline constexpr uint64_t chunk_bytes = 4u << 20;

// A guest frame buffer: address (masked to 29 bits), row length in pixels, GE pixel format.
struct TargetKey {
    uint32_t address = 0;
    uint32_t stride = 0;
    uint32_t format = 0;
    auto operator<=>(const TargetKey&) const = default;
    uint32_t pixel_size() const { return format == 3 ? 4 : 2; }
    uint64_t guest_bytes() const { return static_cast<uint64_t>(stride) * 272 * pixel_size(); }
    bool in_vram() const { return ((address >> 24) & 0x1F) == 4; }
    bool wide() const { return stride >= 480; }
};

struct Target {
    TargetKey key;
    uint32_t scale = 1;
    uint32_t width = 480;
    std::shared_ptr<layer::Texture> color;
    std::shared_ptr<layer::Texture> depth_stencil;
    std::shared_ptr<layer::Texture> sample_copy;
    bool color_valid = false;
    bool depth_valid = false;
    uint64_t stamp = 0;
    uint64_t sample_copy_stamp = ~0ull;
    uint64_t snapshot_frame = ~0ull;
    std::vector<uint32_t> guest_words;  // one guest word per 256 bytes of the frame buffer

    bool drawn() const { return color_valid && !guest_words.empty(); }
    // Its textures could not be made: nothing draws into, writes back or shows it.
    bool broken() const { return color == nullptr || depth_stencil == nullptr; }
};

struct GuestWrites {
    uint64_t asked = 0;
    uint64_t written = 0;
    double wait_ms = 0;
};

struct Stats {
    uint64_t draws = 0, passes = 0, textures_decoded = 0, extra_levels_decoded = 0, mipmapped_draws = 0,
             detail_draws = 0, framebuffer_textures = 0, texture_mapped_draws = 0, color_test_draws = 0,
             sixteen_bit_draws = 0, dithered_draws = 0, clamped_draws = 0, target_copies = 0, uploads = 0,
             gpu_waits = 0;
    double gpu_wait_ms = 0;
    uint64_t stencil_draws = 0, stencil_copies = 0;
    GuestWrites transfers, read_backs, frame_writes, depth_writes;
    uint64_t decoded_bytes = 0, textures_upscaled = 0;
    double upscale_ms = 0;
    uint64_t pipelines_made = 0, depth_states_made = 0;
};

// One flip's row of the frame trace before it is written.
struct TraceRow {
    uint64_t flip = 0;
    double t_ms = 0, frame_ms = 0, submit_ms = 0, pipeline_ms = 0, texture_ms = 0, present_ms = 0, memory_ms = 0,
           wait_depth_ms = 0, wait_frame_ms = 0, wait_guest_ms = 0, wait_capture_ms = 0, wait_ring_ms = 0;
    Stats stats;
    double shell_ms = 0, drawable_ms = 0;
    uint32_t occluded = 0;
};

// The milliseconds of the current trace interval.
enum Timer : uint32_t {
    timer_submit, timer_pipeline, timer_texture, timer_present, timer_memory, timer_wait_depth, timer_wait_frame,
    timer_wait_guest, timer_wait_capture, timer_wait_ring, timer_count
};

// The free 4 MiB chunks; completions return theirs from the layer's thread.
struct ChunkPool {
    std::mutex mutex;
    std::vector<std::shared_ptr<layer::Buffer>> free;
};

using BackendClock = std::function<std::chrono::steady_clock::time_point()>;

// The one-time "[metal] <what> 0x<hex> is not emulated" line of each (text, value) pair.
void not_emulated(const char* what, uint32_t value);

// The shader program's source: the four entry points and the three function constants.
const char* shader_source();

// What names one texture before its texels are hashed.
struct TextureIdentity {
    uint32_t address = 0, buffer_width = 0, size = 0, format = 0, clut_address = 0, clut_word = 0;
    uint8_t swizzled = 0;
    uint32_t level_count = 0;
    uint64_t levels_hash = 0;
    auto operator<=>(const TextureIdentity&) const = default;
};

struct CachedTexture {
    std::shared_ptr<layer::Texture> texture;
    uint64_t last_use = 0;
    uint64_t bytes = 0;
};

inline constexpr size_t texture_cache_entries = 1024;
inline constexpr uint64_t texture_cache_bytes = 1ull << 30;

// The hash step of every texture key.
inline uint64_t mix(uint64_t h, uint64_t v) {
    const uint64_t x = (h ^ v) * 0x9E3779B97F4A7C15ull;
    return x ^ (x >> 31);
}
uint64_t hash_guest_bytes(uint64_t h, const corvane::GuestMemory& memory, uint32_t address, uint64_t length);
uint64_t content_key(const corvane::GuestMemory& memory, const halvard::gpu::TextureState& state, uint32_t levels);
bool upscalable(uint32_t format);

// The pipelines of the pre-warm list, made on the layer's threads; shared with every creation
// still outstanding, so a completion after shutdown still finds it.
struct Prewarm {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<RenderKey, std::shared_ptr<layer::RenderPipeline>> finished;  // not yet taken by a draw
    std::set<RenderKey> pending;
    uint32_t requested = 0;
    uint32_t failed = 0;
    std::chrono::steady_clock::time_point started;
    double done_ms = 0;
};

// "render blend=… sixteen=…" and "depth compare=… write_mask=…": a valid pipeline list line.
std::string key_text(const RenderKey& key);
std::string key_text(const DepthStencilKey& key);

// A GE scissor in PSP pixels.
struct ViewportScissor {
    uint64_t x = 0, y = 0, width = 0, height = 0;
};
ViewportScissor scissor_of(const halvard::gpu::DrawCall& call);

// What the open encoder was last given, so a pass sets only what changed.
struct EncoderState {
    std::shared_ptr<layer::RenderPipeline> pipeline;
    std::shared_ptr<layer::DepthStencilState> depth;
    std::shared_ptr<layer::Texture> texture;
    std::shared_ptr<layer::Buffer> vertex_buffer;
    bool pipeline_valid = false, depth_valid = false, texture_valid = false, vertex_buffer_valid = false;
    uint32_t sampler = 0;
    bool sampler_valid = false;
    double viewport[6] = {};
    bool viewport_valid = false;
    uint32_t scissor[4] = {};
    bool scissor_valid = false;
    uint32_t cull_mode = 0;
    uint8_t cull_clockwise = 0;
    bool cull_valid = false;
    uint32_t blend_colour = 0;
    bool blend_colour_valid = false;
    uint32_t stencil_reference = 0;
    bool stencil_reference_valid = false;
    bool depth_clamp = false;
    bool depth_clamp_valid = false;
    bool lighting_bound = false;
};

class MetalGeBackend final : public halvard::gpu::GeBackend {
public:
    struct Extent {
        uint32_t scale = 1;
        uint32_t width = 480;
        bool operator==(const Extent&) const = default;
    };

    explicit MetalGeBackend(BackendClock clock = {});
    ~MetalGeBackend() override;

    bool initialize(const halvard::gpu::BackendConfig& config, std::string& error) override;
    void shutdown() override;
    void begin_frame() override;
    void begin_display_list() override;
    void submit(const halvard::gpu::DrawCall& draw, const corvane::GuestMemory& memory) override;
    void block_transfer(const halvard::gpu::BlockTransfer& transfer, corvane::GuestMemory& memory) override;
    void write_back_frame(corvane::GuestMemory& memory) override;
    void read_back_framebuffer(uint32_t address, corvane::GuestMemory& memory) override;
    bool write_back_depth(uint32_t frame_buffer, uint32_t depth_address, uint32_t depth_stride,
                          corvane::GuestMemory& memory, const char* reason) override;
    void upload_frame(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height,
                      uint32_t stride) override;
    halvard::gpu::PresentImage present_image(uint32_t address) override;
    bool capture_frame(const std::string& path) override;
    std::vector<TargetPicture> target_pictures() override;
    uint64_t draws_submitted() const override { return stats.draws; }
    uint64_t frames_presented() const override { return frames; }
    bool supports_internal_scale() const override { return true; }
    void set_internal_scale(uint32_t scale) override;
    uint64_t target_size() const override;

    static Extent extent_for(uint32_t requested);
    void apply_scale();
    void ensure_commands();
    void end_encoder();
    void begin_pass(Target& target);
    std::shared_ptr<layer::CommandBuffer> commit(bool wait);
    struct Allocation {
        std::shared_ptr<layer::Buffer> buffer;
        uint64_t offset = 0;
    };
    Allocation allocate(uint64_t size);
    void copy_to_buffer(const std::shared_ptr<layer::Texture>& texture, std::shared_ptr<layer::Buffer>& buffer,
                        layer::BlitOption option);
    void read_back(Target& target);
    void check(layer::CommandBuffer& commands);

    // Render targets and write-backs.
    // `memory`, when given, receives the picture of a target that room is made by dropping,
    // where a flip would have written it back.
    Target& target_for(const TargetKey& key, corvane::GuestMemory* memory = nullptr);
    void make_room_for(uint64_t bytes, corvane::GuestMemory* memory);
    static uint64_t target_bytes_of(const Target& target);
    void change_scale(const Extent& extent);
    Target* latest_target_at(uint32_t address);
    Target* latest_retired_at(uint32_t address);
    bool retired(const Target* target) const;
    bool frame_written_back(const Target& target) const;
    void snapshot_guest_words(const corvane::GuestMemory& memory, Target& target);
    Target* drawn_target_containing(uint32_t exact_address, uint64_t address);
    const Target* target_holding(uint32_t address, uint64_t length) const;
    bool store_target(corvane::GuestMemory& memory, Target& target, uint32_t first_row, uint32_t rows,
                      GuestWrites& counters);
    const uint8_t* guest_pixels(const Target& target, const uint8_t* pixels);
    bool store_pixels(corvane::GuestMemory& memory, Target& target, const uint8_t* rgba, uint32_t first_row,
                      uint32_t rows);
    bool store_depth(uint32_t frame_buffer, uint32_t depth_address, uint32_t depth_stride,
                     corvane::GuestMemory& memory, const char* reason);

    // CPU pictures.
    void upload(uint32_t address, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride);
    void upload_fitted(Target& target, const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t stride);
    void uploaded(Target& target);

    // Textures: parts of drawn targets, or guest texels decoded and cached by their content.
    Target* find_framebuffer_texture(const corvane::GuestMemory& memory, const halvard::gpu::TextureState& state,
                                     uint32_t& x, uint32_t& y);
    std::shared_ptr<layer::Texture> sample_target(Target& texture_target, const Target& draw_target);
    uint32_t mip_levels(const corvane::GuestMemory& memory, const halvard::gpu::TextureState& state);
    void set_level_rule(const halvard::gpu::TextureState& state, uint32_t levels, FragmentUniforms& uniforms);
    std::shared_ptr<layer::Texture> decoded_texture(const corvane::GuestMemory& memory,
                                                    const halvard::gpu::TextureState& state, uint32_t levels,
                                                    bool upscale);
    void read_game_options(bool announce);
    void dump_sprite(const corvane::GuestMemory& memory, uint64_t key, const halvard::gpu::TextureState& state);
    std::set<uint64_t> dumped_sprites;
    std::set<std::string> packed_sprites;
    bool pack_started = false;
    bool pack_refused = false;  // textures.ini could not be read: the pack is left alone
    std::string pack_lines;  // textures.ini as last written
    std::unordered_map<uint64_t, CachedTexture> textures;
    uint64_t use_counter = 0, cached_texture_bytes = 0;
    std::map<TextureIdentity, uint64_t> content_keys;
    std::vector<uint32_t> decoded_texels, level_texels;
    std::vector<uint8_t> upscaled_texels;
    std::set<uint32_t> reported_levels;
    bool sprite_upscale_on = false, texture_detail_on = false, upscale_announced = false, detail_announced = false;

    // Reports and the frame trace.
    std::string scale_report(bool now) const;
    void report();
    void report_guest_writes() const;
    Stats since(const Stats& snapshot) const;
    void open_trace(const char* path);
    void end_trace_interval();
    void flush_trace(bool final);
    void write_trace_row(const TraceRow& row, bool found, double presented_time, double latency_ms);
    void close_trace();
    // Adds the milliseconds since `started` to a timer while the trace is open.
    void add_time(Timer timer, std::chrono::steady_clock::time_point started);
    std::chrono::steady_clock::time_point clock_now() const { return now(); }
    std::FILE* trace_file = nullptr;
    std::string trace_path;
    std::unique_ptr<corvane::FileReplacement> trace_output;  // where trace_file's bytes go
    uint64_t trace_rows = 0, reached_screen = 0, never_shown = 0;
    bool shell_reports = false;
    double last_shown = 0;
    std::chrono::steady_clock::time_point interval_end;
    bool interval_ended = false;
    std::chrono::steady_clock::time_point report_time;
    uint64_t report_frames = 0, report_draws = 0;
    double timers[timer_count] = {};
    Stats stats_at_interval;
    std::deque<TraceRow> pending_rows;

    // The draw of one GE primitive (a stand-in until the draw path exists: it finds the
    // target, opens its pass, snapshots and stamps it, and records the draw).
    void draw(const halvard::gpu::DrawCall& call, const corvane::GuestMemory& memory);
    bool interface_fit(const Target& target, float& x, float& y) const;
    bool screen_wide(const halvard::gpu::DrawCall& call, const VertexUniforms& uniforms,
                     const halvard::gpu::Matrix4& transform) const;
    void fold_viewport(const halvard::gpu::DrawCall& call, const halvard::gpu::Matrix4& transform, bool clamp,
                       VertexUniforms& uniforms, double viewport[6]);
    void fill_lighting(const halvard::gpu::DrawCall& call, bool lit, bool fogged, bool environment_map);
    void log_draw(const halvard::gpu::DrawCall& call, const Target& target, const ViewportScissor& scissor,
                  bool fitted) const;
    void resolve_stencil_alpha(const char* reason);

    // Pipelines and depth-stencil states, made on first use and kept for the run.
    std::shared_ptr<layer::Function> fragment_function(uint32_t flags, layer::Error* error);
    layer::RenderPipelineDescriptor pipeline_descriptor(const RenderKey& key);
    std::shared_ptr<layer::RenderPipeline> render_pipeline(const RenderKey& key);
    std::shared_ptr<layer::DepthStencilState> depth_state(const DepthStencilKey& key);
    std::shared_ptr<layer::RenderPipeline> render_pipeline_lookup(const RenderKey& key);
    std::shared_ptr<layer::DepthStencilState> depth_state_lookup(const DepthStencilKey& key);
    RenderKey last_render_key;
    DepthStencilKey last_depth_key;
    std::shared_ptr<layer::RenderPipeline> last_render_pipeline;
    std::shared_ptr<layer::DepthStencilState> last_depth_state;
    bool last_render_key_valid = false, last_depth_key_valid = false;

    PrimitiveExpansion expansion;
    EncoderState bound;
    LightingUniforms lighting{};
    bool lighting_changed = true;
    std::map<RenderKey, std::shared_ptr<layer::RenderPipeline>> render_pipelines;
    std::map<DepthStencilKey, std::shared_ptr<layer::DepthStencilState>> depth_states;
    std::set<RenderKey> used_render_keys;
    std::set<DepthStencilKey> used_depth_keys;
    // The pre-warm list read at start, and the list of used keys written at shutdown.
    std::string find_pipeline_list() const;
    void start_prewarm();
    void start_prewarm_from(const std::string& path);
    void report_prewarm_done();
    void report_pipelines() const;
    void write_pipeline_list() const;
    std::shared_ptr<Prewarm> prewarm;
    std::string pipeline_list, pipeline_list_out;
    uint64_t listed_depth_keys = 0;
    double prewarm_start_ms = 0;
    bool prewarm_reported = false;
    uint64_t prewarm_waits = 0, prewarm_misses = 0, prewarm_taken = 0;

    // The members the backend's parts share, in the order they are made.
    bool running = false;
    std::shared_ptr<layer::Device> device;
    std::shared_ptr<layer::CommandQueue> queue;
    std::shared_ptr<layer::Library> library;
    std::shared_ptr<layer::Function> vertex_function;
    std::vector<std::shared_ptr<layer::Function>> fragment_functions;
    std::vector<std::shared_ptr<layer::Sampler>> samplers;
    std::shared_ptr<layer::Texture> placeholder;
    std::shared_ptr<layer::Buffer> capture_buffer, present_buffer, store_buffer;
    std::shared_ptr<layer::CommandBuffer> commands;
    std::vector<std::shared_ptr<layer::Buffer>> chunk_list;
    layer::RenderEncoder* encoder = nullptr;
    std::deque<std::shared_ptr<layer::CommandBuffer>> in_flight;
    std::shared_ptr<ChunkPool> chunk_pool;
    std::shared_ptr<layer::Buffer> chunk;
    uint64_t chunk_offset = 0;
    Extent extent;
    uint32_t display_address = 0, previous_display_address = 0;
    uint32_t requested_scale = 1;
    bool drawn_this_frame = false;
    std::map<TargetKey, std::unique_ptr<Target>> targets;
    // A recording or a game decides how many frame buffers it draws into: past these the
    // least recently drawn target goes. VRAM holds no more than about seven full-screen
    // frame buffers at a time, so these keep all a game draws into at once.
    size_t max_targets = 32;
    uint64_t max_target_bytes = uint64_t{192} << 20;
    uint64_t target_bytes = 0;  // the textures of `targets`
    uint64_t targets_dropped = 0;
    bool outside_vram_reported = false;
    std::vector<std::unique_ptr<Target>> retired_targets;
    Target* pass_target = nullptr;
    Target* last_target = nullptr;
    Target* shown_target = nullptr;
    uint64_t draw_counter = 0;
    bool alpha_owes_stencil = false;
    std::vector<uint8_t> pixels;
    uint32_t pixels_width = 0, pixels_height = 0;
    uint64_t pixels_frame = ~0ull;
    struct PendingWriteBack {
        Target* target = nullptr;
        std::shared_ptr<layer::CommandBuffer> commands;
        std::shared_ptr<layer::Buffer> buffer;
    } pending_write_back;
    std::vector<uint8_t> guest_frame;
    bool depth_message_printed = false;
    double last_wait_ms = 0;
    bool sharp_textures = false, log_draws = false, no_fb_textures = false, no_lighting = false, no_fog = false,
         no_cull = false, no_texmap = false, no_mipmaps = false, no_color_test = false, no_dither = false,
         no_depth_clamp = false, trace_stencil_copy = false, trace_depth_readback = false;
    uint32_t show_target = 0;
    std::string sprite_dump_folder;
    std::string pipeline_list_path;
    std::chrono::steady_clock::time_point start_time;
    uint64_t frames = 0;
    uint64_t frame_draws = 0;
    Stats stats;

private:
    std::chrono::steady_clock::time_point now() const;
    BackendClock clock_;
};

// Adds the time of its scope to one of the trace's timers.
struct TraceTime {
    TraceTime(MetalGeBackend& backend, Timer timer)
        : backend(backend), timer(timer), started(backend.trace_file ? backend.clock_now() : decltype(started){}) {}
    ~TraceTime() {
        if (backend.trace_file != nullptr) backend.add_time(timer, started);
    }
    MetalGeBackend& backend;
    Timer timer;
    std::chrono::steady_clock::time_point started;
};

// Appends "metal" to the backend registry.
void register_metal_backend();

}  // namespace skelda::gpu::metal_backend
