// The Metal backend's object: start and end, the command-buffer protocol every other
// part keeps, the chunk pool of per-draw memory, the render extent, the flip hand-over
// and the frame capture.

#include "game/metal/metal_backend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

#include "game/metal/metal_shared.h"
#include "kit/gpu/backend_registry.h"
#include "kit/gpu/bmp_writer.h"
#include "kit/settings/env.h"
#include "kit/settings/settings.h"
#include "runtime/error.h"

namespace skelda::gpu::metal_backend {
namespace {

double milliseconds_since(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
    return std::chrono::duration<double, std::milli>(end - start).count();
}

// On when present with any value.
bool present_switch(const char* name) { return halvard::env(name) != nullptr; }

// A static inside the function makes the count shared by the whole process, so the limit in
// check() holds across all backend objects. It is atomic and can be raised without a lock.
std::atomic<uint32_t>& failed_buffers() {
    static std::atomic<uint32_t> count{0};
    return count;
}

std::string description_or_none(const layer::Error* error) {
    return error != nullptr && !error->description.empty() ? error->description : "no message";
}

}  // namespace

// Prints one line for each distinct pair of text and value and stays silent on repeats, so a draw
// that hits the same gap each frame does not flood the output. The mutex and set are allocated and
// never freed, which keeps them usable while other statics are being destroyed at exit.
void not_emulated(const char* what, uint32_t value) {
    static std::mutex* mutex = new std::mutex;
    static auto* seen = new std::set<std::pair<std::string, uint32_t>>;
    std::lock_guard lock(*mutex);
    if (!seen->emplace(what, value).second) return;
    std::cout << "[metal] " << what << " 0x" << std::hex << value << std::dec << " is not emulated" << std::endl;
}

MetalGeBackend::MetalGeBackend(BackendClock clock) : clock_(std::move(clock)) {}

MetalGeBackend::~MetalGeBackend() { shutdown(); }

// An injected clock replaces the steady clock here, but the GPU waits in commit() read the steady
// clock directly and so stay real time.
std::chrono::steady_clock::time_point MetalGeBackend::now() const {
    return clock_ ? clock_() : std::chrono::steady_clock::now();
}

// Works from the drawable's size at the moment of the call, so the same request can give another
// extent after a resize. A request of 0 means automatic; an explicit one is capped at 6.
MetalGeBackend::Extent MetalGeBackend::extent_for(uint32_t requested) {
    uint32_t width = 0, height = 0;
    skelda::metal::drawable_size(width, height);
    uint32_t scale = requested;
    if (scale == 0) {
        // Picks the smallest multiple of 272 lines that covers the drawable's height, up to 6. A
        // height of 720 is above 544 and at most 816, so it gives 3; 1080 gives 4; a height of 0,
        // with no drawable, gives 1.
        scale = height < 273 ? 1 : height < 545 ? 2 : height < 817 ? 3 : height < 1089 ? 4 : height < 1361 ? 5 : 6;
    }
    scale = std::min(scale, 6u);
    Extent extent{scale, scale * 480};
    // Fill mode widens or narrows the picture to the drawable's shape and leaves the height at
    // scale * 272. For 1920 by 1080 at scale 4, 1.7778 * 1088 rounds to a width of 1934 instead of
    // 1920. The zero checks keep the division defined.
    if (skelda::metal::fill() && width != 0 && height != 0) {
        const double ratio = std::clamp(static_cast<double>(width) / height, 0.25, 8.0);
        const double w = std::round(ratio * scale * 272.0);
        extent.width = static_cast<uint32_t>(std::clamp(w, 1.0, 16384.0));
    }
    return extent;
}

// Returns true at once when already running. A false return leaves the reason in error and running
// unset, so submit, begin_frame and present_image keep doing nothing.
bool MetalGeBackend::initialize(const halvard::gpu::BackendConfig& config, std::string& error) {
    if (running) return true;
    const auto started = now();
    device = skelda::metal::device();
    if (device == nullptr) {
        error = "there is no Metal device";
        return false;
    }
    queue = skelda::metal::queue();
    layer::Error compile_error;
    library = device->new_library(shader_source(), true, compile_error);
    if (library == nullptr) {
        error = "the shaders do not compile: " + description_or_none(&compile_error);
        return false;
    }
    vertex_function = library->new_function("ge_vertex");
    // Slots 0 to 7 at once: textured, alpha test and dual source; the rest on demand.
    fragment_functions.assign(32, nullptr);
    // Specialising these now makes a shader fault stop the start with a message instead of
    // surfacing in the middle of a frame.
    for (uint32_t variant = 0; variant < 8; ++variant) {
        layer::Error function_error;
        if (fragment_function(variant, &function_error) == nullptr) {
            error = "the fragment function does not specialise: " + description_or_none(&function_error);
            return false;
        }
    }
    if (vertex_function == nullptr) {
        error = "the shaders have no ge_vertex";
        return false;
    }
    // The index is the packed sampler state itself: bit 0 linear magnify, bit 1 linear minify,
    // bits 2 and 3 clamp in s and t, bits 4 and 5 the mip filter, bit 6 anisotropy. Index 93 (64 +
    // 16 + 8 + 4 + 1) is linear magnify, nearest minify, both clamped, mip filter 1, anisotropy
    // 16.
    samplers.assign(128, nullptr);
    for (uint32_t n = 0; n < 128; ++n) {
        layer::SamplerDescriptor d;
        d.mag_linear = (n & 1) != 0;
        d.min_linear = (n & 2) != 0;
        d.s_clamp = (n & 4) != 0;
        d.t_clamp = (n & 8) != 0;
        const uint32_t mip = (n >> 4) & 3;
        // Two bits can hold 3, which has no filter of its own here and is treated as 0.
        d.mip_filter = mip == 3 ? 0 : mip;
        d.max_anisotropy = (n & 64) != 0 ? 16 : 1;
        d.label = "sampler " + std::to_string(n);
        samplers[n] = device->new_sampler(d);
    }
    // A single opaque white texel: any sample of it reads 1.0 in all four channels.
    layer::TextureDescriptor white;
    white.format = layer::PixelFormat::rgba8;
    white.width = white.height = 1;
    white.storage = layer::Storage::shared;
    white.shader_read = true;
    placeholder = device->new_texture(white);
    if (placeholder != nullptr) {
        const uint32_t word = 0xFFFFFFFF;
        placeholder->replace_region(0, 0, 1, 1, &word, 4);
    }
    uint32_t drawable_width = 0, drawable_height = 0;
    skelda::metal::drawable_size(drawable_width, drawable_height);
    // With neither a renderer nor a drawable, the scale stays at 1 unless video.internal_scale has
    // been overridden, so a run without a window keeps the native 480 by 272 by default.
    uint32_t scale = 1;
    if (config.renderer != nullptr || drawable_height != 0) {
        scale = config.internal_scale;
    } else if (!halvard::settings::overridden_by("video.internal_scale").empty()) {
        scale = halvard::settings::current().internal_scale;
    }
    // The request is kept apart from the extent because 0 and fill mode must be worked out again
    // whenever the drawable changes.
    requested_scale = scale;
    extent = extent_for(scale);
    skelda::metal::set_view_size(extent.width, extent.scale * 272);
    // Four bytes a pixel for one full target: 960 by 544 needs 2,088,960 bytes. copy_to_buffer
    // replaces a staging buffer that later proves too small, so a larger scale needs no resizing
    // here.
    const uint64_t staging = static_cast<uint64_t>(extent.width) * extent.scale * 272 * 4;
    capture_buffer = device->new_buffer(staging);
    present_buffer = device->new_buffer(staging);
    store_buffer = device->new_buffer(staging);
    chunk_pool = std::make_shared<ChunkPool>();
    sharp_textures = config.sharp_textures;
    // Unlike the switches below, this one looks at the value: an empty string or one that starts
    // with 0 leaves logging off.
    if (const char* log = halvard::env("METAL_LOG")) log_draws = log[0] != '\0' && log[0] != '0';
    no_fb_textures = present_switch("NO_FB_TEXTURES");
    no_lighting = present_switch("NO_LIGHTING");
    // Turning lighting off turns fog off as well, whether or not NO_FOG is set.
    no_fog = present_switch("NO_FOG") || no_lighting;
    no_cull = present_switch("NO_CULL");
    no_texmap = present_switch("NO_TEXMAP");
    no_mipmaps = present_switch("NO_MIPMAPS");
    no_color_test = present_switch("NO_COLOR_TEST");
    no_dither = present_switch("NO_DITHER");
    no_depth_clamp = present_switch("NO_DEPTH_CLAMP");
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. Text that is no number gives
    // 0, which present_image takes as no choice.
    if (const char* show = halvard::env("SHOW_TARGET"))
        show_target = static_cast<uint32_t>(std::strtoul(show, nullptr, 0));
    trace_stencil_copy = present_switch("TRACE_STENCIL_COPY");
    trace_depth_readback = present_switch("TRACE_DEPTH_READBACK");
    if (const char* out = halvard::env("METAL_PIPELINES_OUT")) pipeline_list_out = out;
    start_time = now();
    report_time = start_time;
    running = true;
    std::cout << "[metal] drawing with " << device->name() << ", " << scale_report(false) << "; shaders compiled in "
              << milliseconds_since(started, start_time) << " ms";
    if (config.renderer != nullptr) std::cout << "; the Vulkan shell shows none of its pictures";
    std::cout << std::endl;
    read_game_options(true);
    if (const char* dump = halvard::env("SPRITE_DUMP"); dump != nullptr && dump[0] != '\0') {
        sprite_dump_folder = dump;
        // A folder that cannot be made does not stop the start; the error code overload keeps the
        // failure from throwing.
        std::error_code ignored;
        std::filesystem::create_directories(sprite_dump_folder, ignored);
    }
    if (skelda::metal::trace_on()) open_trace(halvard::env("METAL_TRACE"));
    start_prewarm();
    return true;
}

// Compares whole extents rather than scales, so in fill mode a resize that alters only the width
// also triggers the change.
void MetalGeBackend::apply_scale() {
    if (!running) return;
    const Extent wanted = extent_for(requested_scale);
    if (!(wanted == extent)) change_scale(wanted);
}

// Once a pass has begun in this frame the request is just stored, so targets do not change size
// between draws of one frame. present_image clears drawn_this_frame, and the next begin_frame
// applies the request.
void MetalGeBackend::set_internal_scale(uint32_t scale) {
    requested_scale = scale;
    if (running && !drawn_this_frame) apply_scale();
}

void MetalGeBackend::begin_frame() {
    if (!running) return;
    read_game_options(false);
    apply_scale();
}

void MetalGeBackend::begin_display_list() { content_keys.clear(); }

// Packs the width into the low 32 bits and the height into the high 32, so one comparison covers
// both: 960 by 544 is (544 << 32) | 960.
uint64_t MetalGeBackend::target_size() const {
    return static_cast<uint64_t>(extent.width) | (static_cast<uint64_t>(extent.scale * 272) << 32);
}

void MetalGeBackend::submit(const halvard::gpu::DrawCall& call, const corvane::GuestMemory& memory) {
    if (!running) return;
    TraceTime timed(*this, timer_submit);
    draw(call, memory);
}

// Opens a command buffer on first need. chunk_list belongs to the open buffer, so it starts empty
// here and is handed over in commit(); anything added to it before this call would be lost.
void MetalGeBackend::ensure_commands() {
    if (commands != nullptr) return;
    commands = queue->command_buffer();
    chunk_list.clear();
}

// Can be called with no pass open. Owed stencil work has to be settled before the encoder ends,
// while pass_target still names the target it belongs to; afterwards both are reset so that
// begin_pass cannot mistake a closed pass for an open one.
void MetalGeBackend::end_encoder() {
    if (encoder != nullptr) {
        if (alpha_owes_stencil && pass_target != nullptr) resolve_stencil_alpha("end of pass");
        encoder->end();
        encoder = nullptr;
    }
    alpha_owes_stencil = false;
    pass_target = nullptr;
}

// Draws to the same target share one pass. A change of target ends the old pass first, since a
// Metal command buffer allows one open encoder at a time.
void MetalGeBackend::begin_pass(Target& target) {
    if (encoder != nullptr && pass_target == &target) return;
    end_encoder();
    ensure_commands();
    layer::RenderPassDescriptor pass;
    pass.color = target.color;
    // A target's first pass clears what has no valid contents, depth to 0.0 and stencil to 0. Both
    // flags are set below, so later passes load what earlier ones drew.
    pass.color_load = target.color_valid ? layer::LoadAction::load : layer::LoadAction::clear;
    pass.depth_stencil = target.depth_stencil;
    pass.depth_load = target.depth_valid ? layer::LoadAction::load : layer::LoadAction::clear;
    pass.clear_depth = 0.0;
    pass.clear_stencil = 0;
    encoder = &commands->render_encoder(pass);
    // A new encoder starts with no state bound, so the record of what is bound must be reset too,
    // or the next draw would skip bindings it needs.
    bound = EncoderState{};
    drawn_this_frame = true;
    target.color_valid = true;
    target.depth_valid = true;
    pass_target = last_target = &target;
    stats.passes += 1;
}

// Ends the pass and sends the open command buffer, returning null when there is none. With wait it
// blocks until the GPU has finished; without it, the buffer joins in_flight and the call blocks
// only if too many are unfinished. Allocations made before this call must not be written or reused
// after it.
std::shared_ptr<layer::CommandBuffer> MetalGeBackend::commit(bool wait) {
    end_encoder();
    if (commands == nullptr) return nullptr;
    auto committed = std::move(commands);
    commands = nullptr;
    // The completion returns the buffer's chunks to the pool, which it keeps alive itself.
    committed->add_completed_handler([pool = chunk_pool, list = std::move(chunk_list)](layer::CommandBuffer&) {
        std::lock_guard lock(pool->mutex);
        for (const auto& buffer : list)
            if (buffer->length() == chunk_bytes) pool->free.push_back(buffer);
    });
    chunk_list.clear();
    // Dropping the current chunk forces the next command buffer to take another. Otherwise it
    // would go on filling a chunk that the pool gets back when this earlier buffer completes.
    chunk = nullptr;
    committed->commit();
    if (wait) {
        const auto started = std::chrono::steady_clock::now();
        committed->wait_until_completed();
        last_wait_ms = milliseconds_since(started, std::chrono::steady_clock::now());
        stats.gpu_wait_ms += last_wait_ms;
        stats.gpu_waits += 1;
        check(*committed);
        return committed;
    }
    in_flight.push_back(committed);
    // Removes finished buffers from the front, then allows at most two unfinished ones. With three
    // unfinished, it waits for the oldest, removes it and stops with two left, which keeps the CPU
    // from running far ahead of the GPU.
    while (!in_flight.empty()) {
        auto& oldest = in_flight.front();
        const auto status = oldest->status();
        if (status == layer::CommandStatus::completed || status == layer::CommandStatus::error) {
            check(*oldest);
            in_flight.pop_front();
            continue;
        }
        if (in_flight.size() < 3) break;
        const auto started = std::chrono::steady_clock::now();
        oldest->wait_until_completed();
        const double waited = milliseconds_since(started, std::chrono::steady_clock::now());
        stats.gpu_wait_ms += waited;
        if (trace_file != nullptr) timers[timer_wait_ring] += waited;
        stats.gpu_waits += 1;
        check(*oldest);
        in_flight.pop_front();
        if (in_flight.size() <= 2) break;
    }
    return committed;
}

void MetalGeBackend::check(layer::CommandBuffer& buffer) {
    if (buffer.status() != layer::CommandStatus::error) return;
    // fetch_add returns the count before the increment, so the first eight failures are printed
    // and the ninth and later ones are only counted.
    if (failed_buffers().fetch_add(1) >= 8) return;
    std::cout << "[metal] the GPU failed a frame's commands: " << description_or_none(buffer.error()) << std::endl;
}

// Hands out memory by moving an offset through the current chunk; nothing is freed singly, and
// whole chunks come back once the GPU is done. A range belongs to the command buffer open at the
// time. Throws when Metal cannot supply a buffer.
MetalGeBackend::Allocation MetalGeBackend::allocate(uint64_t size) {
    ensure_commands();
    // Rounds up to a multiple of 256 so that each offset handed out is aligned: 300 becomes 512,
    // and 512 stays 512.
    size = (size + 255) & ~uint64_t{255};
    if (size > chunk_bytes) {
        auto dedicated = device->new_buffer(size);
        if (dedicated == nullptr) throw corvane::Error("The Metal backend could not make a buffer of " +
                                                       std::to_string(size) + " bytes for one draw.");
        // The list keeps the buffer alive until the GPU has finished with it. The current chunk
        // and its offset are untouched, so small allocations carry on where they were.
        chunk_list.push_back(dedicated);
        return {dedicated, 0};
    }
    if (chunk == nullptr || chunk_offset + size > chunk_bytes) {
        std::shared_ptr<layer::Buffer> taken;
        {
            // Completion handlers push to this list from another thread. The lock covers just the
            // take, not the making of a new buffer.
            std::lock_guard lock(chunk_pool->mutex);
            if (!chunk_pool->free.empty()) {
                taken = std::move(chunk_pool->free.back());
                chunk_pool->free.pop_back();
            }
        }
        if (taken == nullptr) taken = device->new_buffer(chunk_bytes);
        if (taken == nullptr) throw corvane::Error("The Metal backend could not make a 4 MiB buffer for draws.");
        chunk = taken;
        chunk_offset = 0;
        chunk_list.push_back(chunk);
    }
    Allocation allocation{chunk, chunk_offset};
    chunk_offset += size;
    return allocation;
}

// Records a copy with tightly packed rows of four bytes a pixel. The bytes can be read only after
// the command buffer has been committed and has completed. The caller's buffer is replaced when
// missing or too small, so pointers into the old one must not be kept.
void MetalGeBackend::copy_to_buffer(const std::shared_ptr<layer::Texture>& texture,
                                    std::shared_ptr<layer::Buffer>& buffer, layer::BlitOption option) {
    ensure_commands();
    // A blit needs its own encoder, so the render pass has to end first; the next draw opens a new
    // pass that loads the target's contents.
    end_encoder();
    const uint64_t row = static_cast<uint64_t>(texture->width()) * 4;
    const uint64_t length = row * texture->height();
    if (buffer == nullptr || buffer->length() < length) {
        buffer = device->new_buffer(length);
        if (buffer == nullptr) throw corvane::Error("The Metal backend could not make a staging buffer of " +
                                                    std::to_string(length) + " bytes.");
    }
    auto& blit = commands->blit_encoder();
    blit.copy_texture_to_buffer(texture, 0, 0, texture->width(), texture->height(), buffer, 0, row, length, option);
    blit.end();
}

// Stalls until the GPU is done, because the staging buffer holds the picture only then. The frame
// number stored with the pixels lets capture_frame reuse them.
void MetalGeBackend::read_back(Target& target) {
    copy_to_buffer(target.color, capture_buffer, layer::BlitOption::none);
    commit(true);
    const uint64_t words = static_cast<uint64_t>(target.width) * target.scale * 272;
    pixels.assign(capture_buffer->contents(), capture_buffer->contents() + words * 4);
    pixels_width = target.width;
    pixels_height = target.scale * 272;
    pixels_frame = frames;
}

// Ends the frame: chooses the target to show, commits the work and returns a handle to the
// picture. The handle is a raw pointer that owns nothing, so it is good only while the target
// keeps its colour texture.
halvard::gpu::PresentImage MetalGeBackend::present_image(uint32_t address) {
    halvard::gpu::PresentImage image;
    if (!running) return image;
    if (trace_file != nullptr) end_trace_interval();
    TraceTime timed(*this, timer_present);
    frames += 1;
    skelda::metal::trace_flip(frames);
    if (prewarm != nullptr && !prewarm_reported) report_prewarm_done();
    frame_draws = 0;
    // Drops the top three address bits so that mirrored addresses name the same target: 0x44000000
    // becomes 0x04000000.
    address &= 0x1FFFFFFF;
    Target* shown = latest_target_at(address);
    // A chosen target that does not exist leaves the normal choice in place. After that come the
    // retired targets, then the last one drawn to, so a flip to an unknown address still shows a
    // picture if anything has been drawn.
    if (show_target != 0)
        if (Target* chosen = latest_target_at(show_target & 0x1FFFFFFF)) shown = chosen;
    if (shown == nullptr && !retired_targets.empty()) shown = latest_retired_at(address);
    if (shown == nullptr) shown = last_target;
    shown_target = shown;
    const bool write_back = shown != nullptr && frame_written_back(*shown);
    pending_write_back = {};
    // Recorded before the commit so that the copy travels in the same command buffer as the
    // frame's draws. pending_write_back then holds that buffer, which tells when the copied bytes
    // are ready.
    if (write_back) copy_to_buffer(shown->color, present_buffer, layer::BlitOption::none);
    auto committed = commit(false);
    if (write_back) pending_write_back = {shown, committed, present_buffer};
    drawn_this_frame = false;
    // Retired targets stay as long as one of them is on show, because the returned handle points
    // into it.
    if (!retired_targets.empty() && !retired(shown)) retired_targets.clear();
    // Repeated flips to one address leave the previous address alone: after A, A, B the display is
    // B and the previous one is A.
    if (address != display_address) {
        previous_display_address = display_address;
        display_address = address;
    }
    const Extent view = extent_for(requested_scale);
    skelda::metal::set_view_size(view.width, view.scale * 272);
    if (frames % 600 == 0) report();
    // With nothing to show, the caller gets a default image, but the commit and the frame's
    // bookkeeping have already been done.
    if (shown == nullptr || shown->broken()) return image;
    image.kind = halvard::gpu::PresentImage::metal_texture;
    image.width = shown->width;
    image.height = shown->scale * 272;
    image.texture = reinterpret_cast<uint64_t>(shown->color.get());
    return image;
}

bool MetalGeBackend::capture_frame(const std::string& path) {
    TraceTime timed(*this, timer_memory);
    if (!running || shown_target == nullptr || shown_target->broken()) return false;
    // A second capture in the same frame writes the stored pixels again and spares another GPU
    // stall.
    if (pixels_frame != frames) {
        read_back(*shown_target);
        if (trace_file != nullptr) timers[timer_wait_capture] += last_wait_ms;
    }
    return halvard::gpu::write_bmp(path, pixels.data(), pixels_width, pixels_height, false);
}

// Does nothing unless running, so an explicit call followed by the destructor is fine. All GPU
// work is finished first, then the totals are printed while the targets can still be counted, and
// only then are the resources dropped.
void MetalGeBackend::shutdown() {
    if (!running) return;
    running = false;
    commit(true);
    // commit(true) waits for its own buffer, and returns at once if none was open, so the earlier
    // buffers need their own wait before their textures are released.
    for (auto& buffer : in_flight) buffer->wait_until_completed();
    in_flight.clear();
    const double seconds = std::chrono::duration<double>(now() - start_time).count();
    std::cout << "[metal] " << frames << " frames, " << stats.draws << " draws, " << stats.passes << " passes, "
              << stats.textures_decoded << " textures decoded, " << stats.framebuffer_textures
              << " framebuffer textures, " << stats.texture_mapped_draws << " texture-mapped draws, "
              << stats.mipmapped_draws << " mipmapped draws (" << stats.detail_draws << " enhanced, "
              << stats.extra_levels_decoded << " mip levels decoded after the first), " << stats.target_copies
              << " target copies, " << stats.uploads << " uploads, " << targets.size() << " targets, "
              << stats.gpu_waits << " GPU waits (" << stats.gpu_wait_ms << " ms) in " << seconds << " s; "
              << stats.textures_upscaled << " textures upscaled (" << stats.upscale_ms << " ms)" << std::endl;
    report_guest_writes();
    report_pipelines();
    close_trace();
    write_pipeline_list();
    render_pipelines.clear();
    depth_states.clear();
    last_render_key_valid = last_depth_key_valid = false;
    last_render_pipeline = nullptr;
    last_depth_state = nullptr;
    textures.clear();
    cached_texture_bytes = 0;
    content_keys.clear();
    used_render_keys.clear();
    used_depth_keys.clear();
    prewarm = nullptr;
    // These point into targets or retired_targets without owning them, so they are cleared before
    // the containers are.
    pass_target = last_target = shown_target = nullptr;
    pending_write_back = {};
    targets.clear();
    target_bytes = 0;
    retired_targets.clear();
    samplers.clear();
    if (chunk_pool != nullptr) {
        std::lock_guard lock(chunk_pool->mutex);
        chunk_pool->free.clear();
    }
    chunk = nullptr;
    fragment_functions.clear();
    vertex_function = nullptr;
    library = nullptr;
    queue = nullptr;
    device = nullptr;
}

// The factory just builds the object with its default clock; initialize gets the device and
// reports a machine without Metal.
void register_metal_backend() {
    halvard::gpu::register_backend(
        "metal", [] { return std::unique_ptr<halvard::gpu::GeBackend>(new MetalGeBackend()); },
        "native Metal (tasks 023-025: targets, textures, 2D and 3D draws, the stencil, read-backs and write-backs)");
}

}  // namespace skelda::gpu::metal_backend
