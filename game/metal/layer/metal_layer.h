#pragma once
// The thin layer between the Metal backend and shell and the platform's GPU framework:
// devices, command queues and buffers, textures, render and blit passes, state objects
// and the window's drawables. The backend and shell call only this; the platform file
// below it is the one part that changes between machines. On machines without Metal
// the layer keeps every resource as host bytes: passes clear and blits copy those bytes,
// draws are recorded (not rasterised), and committed command buffers run in order on a
// worker thread that calls their completion and presented handlers.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct SDL_Window;

struct ImDrawData;

namespace skelda::metal::layer {

// A failed creation's reason, as the framework describes it.
struct Error {
    std::string description;
};

enum class PixelFormat : uint8_t { rgba8, bgra8, depth32_stencil8 };
enum class Storage : uint8_t { shared, managed, private_storage };

class Buffer {
public:
    // The contents start undefined, as the framework's do: callers write before they read.
    explicit Buffer(uint64_t length);
    ~Buffer();
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    uint8_t* contents() { return bytes_.get(); }
    const uint8_t* contents() const { return bytes_.get(); }
    uint64_t length() const { return length_; }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    uint64_t length_ = 0;
};

struct TextureDescriptor {
    PixelFormat format = PixelFormat::rgba8;
    uint32_t width = 0;
    uint32_t height = 0;
    bool mipmapped = false;
    // Levels of a mipmapped texture, each half the one before (at least 1 texel a side); at
    // most the whole chain down to 1 x 1, and 1 when not mipmapped.
    uint32_t mip_levels = 1;
    Storage storage = Storage::private_storage;
    bool render_target = false;
    bool shader_read = false;
};

// One recorded draw: what a pass asked the GPU to draw, kept for inspection.
struct DrawRecord {
    std::string pipeline;  // the pipeline's label (its key)
    uint32_t primitive = 0;
    uint32_t vertex_start = 0;
    uint32_t vertex_count = 0;
    double viewport[6] = {};  // x, y, width, height, near, far
    uint32_t scissor[4] = {};
    std::string sampler;      // the fragment sampler's label
    const void* texture = nullptr;  // fragment texture 0
    std::vector<uint8_t> vertex_bytes;    // vertex buffer 0
    std::vector<uint8_t> fragment_bytes;  // fragment buffer 0
    std::vector<uint8_t> vertex_uniforms;  // vertex buffer 1
    std::vector<uint8_t> lighting;         // vertex buffer 2
    std::string depth_stencil;             // the depth-stencil state's label
    uint32_t stencil_reference = 0;
    float blend_color[4] = {};
    uint32_t cull_mode = 0;  // 0 none, 1 front, 2 back
    bool clockwise = false;  // the front-facing winding
    bool depth_clamp = false;
};

struct SamplerDescriptor;

class Texture : public std::enable_shared_from_this<Texture> {
public:
    explicit Texture(const TextureDescriptor& descriptor);
    const TextureDescriptor& descriptor() const { return descriptor_; }
    PixelFormat format() const { return descriptor_.format; }
    uint32_t width() const { return descriptor_.width; }
    uint32_t height() const { return descriptor_.height; }
    // Colour: 4 bytes a texel, rows from the top. Depth-stencil: a float and a byte plane.
    std::vector<uint8_t>& bytes() { return bytes_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<float>& depth() { return depth_; }
    std::vector<uint8_t>& stencil() { return stencil_; }
    // The mip chain of a colour texture: level 0 is bytes(); a level past the chain is empty.
    uint32_t mip_level_count() const { return static_cast<uint32_t>(levels_.size()) + 1; }
    uint32_t level_width(uint32_t level) const { return level >= 32 ? 1 : std::max(descriptor_.width >> level, 1u); }
    uint32_t level_height(uint32_t level) const { return level >= 32 ? 1 : std::max(descriptor_.height >> level, 1u); }
    const std::vector<uint8_t>& level_bytes(uint32_t level) const;
    // Writes a region of level 0 from host memory at once (shared and managed storage).
    void replace_region(uint32_t x, uint32_t y, uint32_t width, uint32_t height, const void* bytes,
                        uint64_t bytes_per_row);
    // The same for one level of the mip chain; the part outside the level is not written,
    // and a level past the chain writes nothing.
    void replace_region(uint32_t level, uint32_t x, uint32_t y, uint32_t width, uint32_t height, const void* bytes,
                        uint64_t bytes_per_row);
    // What a fragment function's sample at normalised (u, v) and an explicit level of
    // detail `lod` (in levels) reads with that sampler: the texel's four bytes, the first
    // in the low byte. Magnification filters at lod <= 0, minification above; the mip
    // filter picks the nearest level or blends the two around lod, within the chain.
    uint32_t sample(const SamplerDescriptor& sampler, float u, float v, float lod) const;
    // The newest draws the passes into it have recorded since its last clearing load, in
    // order: at most `kept_draws` of them, so a long run keeps a bounded record.
    static constexpr size_t kept_draws = 1024;
    std::deque<DrawRecord>& draws() { return draws_; }
    void keep_draw(DrawRecord record);
    // Every draw recorded into it since it was made, the dropped ones too.
    uint64_t draw_count() const { return draw_count_; }

private:
    TextureDescriptor descriptor_;
    std::vector<uint8_t> bytes_;
    std::vector<std::vector<uint8_t>> levels_;  // levels 1 and on
    std::vector<float> depth_;
    std::vector<uint8_t> stencil_;
    std::deque<DrawRecord> draws_;
    uint64_t draw_count_ = 0;
};

struct SamplerDescriptor {
    bool mag_linear = false;
    bool min_linear = false;
    bool s_clamp = false;
    bool t_clamp = false;
    uint32_t mip_filter = 0;  // 0 not mipmapped, 1 nearest level, 2 linear
    uint32_t max_anisotropy = 1;
    std::string label;
};

class Sampler {
public:
    explicit Sampler(SamplerDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
    const SamplerDescriptor& descriptor() const { return descriptor_; }

private:
    SamplerDescriptor descriptor_;
};

class Function {
public:
    Function(std::string name, std::map<uint32_t, bool> constants)
        : name_(std::move(name)), constants_(std::move(constants)) {}
    const std::string& name() const { return name_; }
    const std::map<uint32_t, bool>& constants() const { return constants_; }

private:
    std::string name_;
    std::map<uint32_t, bool> constants_;
};

// The compiled shader source.
class Library {
public:
    Library(std::string source, bool safe_math) : source_(std::move(source)), safe_math_(safe_math) {}
    // The entry point of that name; null when the source has none.
    std::shared_ptr<Function> new_function(const std::string& name) const;
    // Specialised with boolean function constants; null with a reason when it cannot be.
    std::shared_ptr<Function> new_function(const std::string& name, const std::map<uint32_t, bool>& constants,
                                           Error& error) const;
    bool safe_math() const { return safe_math_; }

private:
    std::string source_;
    bool safe_math_ = false;
};

struct RenderPipelineDescriptor {
    std::shared_ptr<Function> vertex;
    std::shared_ptr<Function> fragment;
    PixelFormat color_format = PixelFormat::rgba8;
    bool has_depth_stencil = false;
    bool blending = false;
    // Metal's blend factor, operation and write-mask numbers for colour attachment 0.
    uint8_t source = 1, destination = 0, operation = 0, write_mask = 15, alpha_destination = 0;
    std::string label;
};

class RenderPipeline {
public:
    explicit RenderPipeline(RenderPipelineDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
    const RenderPipelineDescriptor& descriptor() const { return descriptor_; }

private:
    RenderPipelineDescriptor descriptor_;
};

struct DepthStencilDescriptor {
    uint32_t compare = 1;  // the GE numbering: 1 always
    bool depth_write = false;
    std::string label;
};

class DepthStencilState {
public:
    explicit DepthStencilState(DepthStencilDescriptor descriptor) : descriptor_(std::move(descriptor)) {}
    const DepthStencilDescriptor& descriptor() const { return descriptor_; }

private:
    DepthStencilDescriptor descriptor_;
};

enum class LoadAction : uint8_t { load, clear };

struct RenderPassDescriptor {
    std::shared_ptr<Texture> color;
    LoadAction color_load = LoadAction::clear;
    double clear_color[4] = {0, 0, 0, 0};
    std::shared_ptr<Texture> depth_stencil;
    LoadAction depth_load = LoadAction::clear;
    double clear_depth = 1.0;
    uint8_t clear_stencil = 0;
};

class CommandBuffer;
class Drawable;

// Records the draws of one pass; ended before the next pass or blit of its buffer.
class RenderEncoder {
public:
    void set_pipeline(std::shared_ptr<RenderPipeline> pipeline);
    void set_depth_stencil(std::shared_ptr<DepthStencilState> state);
    void set_viewport(double x, double y, double width, double height, double near_z, double far_z);
    void set_scissor(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
    // Buffer 0 holds vertices; the draw path's uniforms go to buffers 1 and 2.
    void set_vertex_bytes(const void* bytes, uint64_t length, uint32_t index = 0);
    void set_vertex_buffer(std::shared_ptr<Buffer> buffer, uint64_t offset, uint64_t length);
    void set_fragment_bytes(const void* bytes, uint64_t length);
    void set_fragment_texture(std::shared_ptr<Texture> texture);
    void set_fragment_sampler(std::shared_ptr<Sampler> sampler);
    void set_stencil_reference(uint32_t reference);
    void set_blend_color(float red, float green, float blue, float alpha);
    void set_cull_mode(uint32_t mode, bool clockwise);
    void set_depth_clamp(bool clamp);
    void draw(uint32_t primitive, uint32_t vertex_start, uint32_t vertex_count);
    void end();

private:
    friend class CommandBuffer;
    explicit RenderEncoder(CommandBuffer& owner) : owner_(owner) {}
    CommandBuffer& owner_;
    DrawRecord state_;
    std::shared_ptr<Texture> target_;
    std::shared_ptr<Texture> texture_;
    std::shared_ptr<RenderPipeline> pipeline_;
    bool ended_ = false;
};

enum class BlitOption : uint8_t { none, depth_from_depth_stencil };

class BlitEncoder {
public:
    // Level 0 of the texture into the buffer; the depth option takes the float plane.
    void copy_texture_to_buffer(std::shared_ptr<Texture> texture, uint32_t x, uint32_t y, uint32_t width,
                                uint32_t height, std::shared_ptr<Buffer> buffer, uint64_t offset,
                                uint64_t bytes_per_row, uint64_t bytes_per_image, BlitOption option);
    void copy_buffer_to_texture(std::shared_ptr<Buffer> buffer, uint64_t offset, uint64_t bytes_per_row,
                                std::shared_ptr<Texture> texture, uint32_t x, uint32_t y, uint32_t width,
                                uint32_t height);
    void copy_texture_to_texture(std::shared_ptr<Texture> source, std::shared_ptr<Texture> destination);
    void end();

private:
    friend class CommandBuffer;
    explicit BlitEncoder(CommandBuffer& owner) : owner_(owner) {}
    CommandBuffer& owner_;
    bool ended_ = false;
};

enum class CommandStatus : uint8_t { not_enqueued, committed, completed, error };

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
public:
    using Handler = std::function<void(CommandBuffer&)>;
    using Step = std::function<void()>;

    // The encoder lives until the buffer does; at most one is open at a time.
    RenderEncoder& render_encoder(const RenderPassDescriptor& pass);
    BlitEncoder& blit_encoder();
    // Runs on the layer's thread after the buffer's commands.
    void add_completed_handler(Handler handler);
    void present(std::shared_ptr<Drawable> drawable, double at_media_time = 0);
    void commit();
    void wait_until_completed();
    CommandStatus status() const;
    // The failure of an error status; null otherwise.
    const Error* error() const;

    // The layer's own: a step of the buffer, run in order on the layer's thread.
    void record(Step step);
    void finish(bool failed, std::string reason);

private:
    friend class RenderEncoder;
    friend class BlitEncoder;
    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Step> steps_;
    std::vector<Handler> handlers_;
    std::vector<std::unique_ptr<RenderEncoder>> render_encoders_;
    std::vector<std::unique_ptr<BlitEncoder>> blit_encoders_;
    CommandStatus status_ = CommandStatus::not_enqueued;
    std::unique_ptr<Error> error_;
};

class CommandQueue {
public:
    std::shared_ptr<CommandBuffer> command_buffer();
};

class Device {
public:
    explicit Device(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }
    std::shared_ptr<CommandQueue> new_command_queue();
    // Null when it cannot be made.
    std::shared_ptr<Buffer> new_buffer(uint64_t length, Storage storage = Storage::shared);
    std::shared_ptr<Texture> new_texture(const TextureDescriptor& descriptor);
    std::shared_ptr<Sampler> new_sampler(const SamplerDescriptor& descriptor);
    std::shared_ptr<DepthStencilState> new_depth_stencil_state(const DepthStencilDescriptor& descriptor);
    // Null with the compiler's reason when the source does not compile.
    std::shared_ptr<Library> new_library(const std::string& source, bool safe_math, Error& error);
    // Waits for the pipeline.
    std::shared_ptr<RenderPipeline> new_render_pipeline(const RenderPipelineDescriptor& descriptor, Error& error);
    // Returns at once; the handler runs on another thread with the pipeline or a reason.
    using PipelineHandler = std::function<void(std::shared_ptr<RenderPipeline>, const Error*)>;
    void new_render_pipeline_async(const RenderPipelineDescriptor& descriptor, PipelineHandler handler);

private:
    std::string name_;
};

// The system's default device; null on a machine without one.
std::shared_ptr<Device> create_system_default_device();

// The seconds of the display's media clock.
double media_time();

class Drawable {
public:
    explicit Drawable(std::shared_ptr<Texture> texture) : texture_(std::move(texture)) {}
    std::shared_ptr<Texture> texture() const { return texture_; }
    // Runs on the layer's thread with the time the picture reached the screen (0: never).
    void add_presented_handler(std::function<void(double presented_time)> handler);

    // The layer's own: the drawable was shown at that media time (0: never).
    void presented(double time);
    std::weak_ptr<class DisplayLayer> owner;

private:
    std::shared_ptr<Texture> texture_;
    std::mutex mutex_;
    std::vector<std::function<void(double)>> handlers_;
};

// The window's drawing surface: its layer's properties and drawables.
class DisplayLayer {
public:
    std::shared_ptr<Device> device;
    PixelFormat pixel_format = PixelFormat::bgra8;
    bool framebuffer_only = true;
    bool opaque = true;
    bool srgb = false;
    bool display_sync = true;
    double contents_scale = 1.0;

    void set_drawable_size(uint32_t width, uint32_t height);
    uint32_t drawable_width() const { return drawable_width_; }
    uint32_t drawable_height() const { return drawable_height_; }
    // Waits for the next drawable; null when there is none.
    std::shared_ptr<Drawable> next_drawable();

    // The layer's own: shows a presented drawable's bytes in the window.
    void show(const Texture& texture);
    SDL_Window* window = nullptr;

private:
    uint32_t drawable_width_ = 0;
    uint32_t drawable_height_ = 0;
    std::mutex shown_mutex_;
    std::vector<uint8_t> shown_;
    uint32_t shown_width_ = 0;
    uint32_t shown_height_ = 0;
    bool shown_pending_ = false;
    void flush_shown();
};

// The window's view onto a layer (SDL's Metal view on the platform).
struct View {
    SDL_Window* window = nullptr;
    std::shared_ptr<DisplayLayer> layer;
};
// Null with the reason in SDL's error text when it cannot be made.
std::unique_ptr<View> create_view(SDL_Window* window);
void destroy_view(std::unique_ptr<View> view);
// The window flag that asks SDL for a Metal-capable window (0 where the layer stands in).
uint64_t window_flag();

// The interface library's Metal renderer, as far as the shell calls it.
namespace ui {
bool init_for_window(SDL_Window* window);
bool init(const std::shared_ptr<Device>& device);
void new_frame(const RenderPassDescriptor& pass);
// Makes and updates the textures the draw data asks for, then draws its lists into the encoder.
void render(ImDrawData* data, CommandBuffer& commands, RenderEncoder& encoder);
void shutdown();
void shutdown_window();
}  // namespace ui

}  // namespace skelda::metal::layer
