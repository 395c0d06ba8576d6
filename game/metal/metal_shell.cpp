/*
 * Opens an SDL window with a Metal layer and draws the game's picture, a performance overlay and
 * an ImGui interface into it. present() turns an incoming image into a texture, may drop or pace
 * it, and passes it to draw_and_present(), which present_ui() shares; that routine encodes and
 * commits the frame and writes requested window captures. pump_events() drains SDL's queue, then
 * settles pointer capture and samples the pad. Drawing does nothing until initialize() has
 * succeeded. last_commands holds the newest submitted work, so the shell can wait for the GPU
 * before it rewrites the upload texture or lets its objects go.
 */
#include "game/metal/metal_shell.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>

#include "game/metal/metal_shared.h"
#include "kit/gpu/bmp_writer.h"
#include "kit/host/gamepad_mapping.h"
#include "kit/host/perf.h"
#include "kit/host/shell_registry.h"
#include "kit/host/touch_controls.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "kit/settings/settings.h"
#include "runtime/replace_file.h"

namespace skelda::host {
namespace {

using halvard::settings::Aspect;
using halvard::settings::PresentMode;
using Clock = std::chrono::steady_clock;

constexpr float psp_aspect = 480.0f / 272.0f;

// Fill widens the game's view, which needs the profile's view-aspect hook; without one
// the picture keeps its own shape.
Aspect usable_aspect(Aspect wanted) {
    if (wanted == Aspect::fill && halvard::game().view_aspect == nullptr) return Aspect::original;
    return wanted;
}

std::string default_title() {
    const char* title = halvard::game().title;
    return title != nullptr ? title : "";
}

// One oversized triangle covers the viewport without a vertex buffer: ids 0, 1 and 2 give corners
// (0,0), (2,0) and (0,2), so positions (-1,-1), (3,-1) and (-1,3), and the excess is clipped. The
// v coordinate is flipped because clip space runs upwards while texture rows run downwards. Alpha
// is forced to 1, so the picture's own alpha has no effect.
const char* shader_text = R"(#include <metal_stdlib>
using namespace metal;
struct ShellOut { float4 position [[position]]; float2 uv; };
vertex ShellOut shell_vertex(uint id [[vertex_id]]) {
    float2 corner = float2((id << 1) & 2, id & 2);
    ShellOut out;
    out.position = float4(corner * 2.0 - 1.0, 0.0, 1.0);
    out.uv = float2(corner.x, 1.0 - corner.y);
    return out;
}
fragment float4 shell_fragment(ShellOut in [[stage_in]], texture2d<float> picture [[texture(0)]],
                               sampler picture_sampler [[sampler(0)]]) {
    return float4(picture.sample(picture_sampler, in.uv).rgb, 1.0);
}
)";

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

// Places the picture centred in a W by H target and picks its filter. Without original_aspect it
// fills the whole target.
PictureViewport picture_viewport(uint32_t W, uint32_t H, bool original_aspect, uint32_t pw, uint32_t ph,
                                 bool sharp_screen) {
    PictureViewport v;
    v.width = W;
    v.height = H;
    if (original_aspect) {
        // The smaller ratio makes both sides fit. For 1920x1080 the ratios are 4 and about 3.97,
        // so the picture becomes 1906x1080 with x = 7 and y = 0. The lower clamp of 1 keeps the
        // viewport from being empty.
        const double s = std::min(W / 480.0, H / 272.0);
        v.width = static_cast<uint32_t>(std::clamp(std::round(480.0 * s), 1.0, static_cast<double>(std::max(W, 1u))));
        v.height = static_cast<uint32_t>(std::clamp(std::round(272.0 * s), 1.0, static_cast<double>(std::max(H, 1u))));
    }
    // With W = 0 the clamped width is still 1, so the min stops the unsigned subtraction from
    // wrapping.
    v.x = (W - std::min(v.width, W)) / 2;
    v.y = (H - std::min(v.height, H)) / 2;
    // Nearest sampling is chosen when both sides grow by the same whole factor: 480x272 shown at
    // 1920x1088 is 4 by 4. At 1906x1080 the division leaves a remainder, so linear is used unless
    // sharp_screen is set. The zero tests come first to keep the modulo from dividing by zero.
    v.nearest = sharp_screen || (pw != 0 && ph != 0 && v.width % pw == 0 && v.height % ph == 0 &&
                                 v.width / pw == v.height / ph);
    return v;
}

// Seconds to wait until one period after target, or 0 for presenting without a schedule. With a
// period of 16,000 us, a target 5 ms in the past gives 11 ms. A target 10 ms ahead would give 26
// ms, which is over the limit of 1.5 periods (24 ms), so it returns 0, as does a moment already
// past.
double pace_delay(Clock::time_point target, Clock::time_point now, uint64_t period_us) {
    const double delay = std::chrono::duration<double>(target + std::chrono::microseconds(period_us) - now).count();
    if (delay > 0 && delay <= 1.5 * static_cast<double>(period_us) / 1e6) return delay;
    return 0;
}

std::string window_description(int pw, int ph, uint32_t dw, uint32_t dh, float density) {
    std::ostringstream text;
    text << pw << "x" << ph << " points, " << dw << "x" << dh << " pixels, " << density << "x";
    return text.str();
}

// Pacing is on by default and goes off only when METAL_PACE starts with the character 0; an empty
// value leaves it on.
MetalShell::MetalShell(ShellClock clock) : clock_(std::move(clock)) {
    const char* value = halvard::env("METAL_PACE");
    pace = value == nullptr || value[0] != '0';
}

// A supplied clock drives pacing, tracing and the fast-forward limit. The overlay's own cost is
// still measured with Clock::now() directly.
Clock::time_point MetalShell::now() const { return clock_ ? clock_() : Clock::now(); }

// Takes things down roughly in reverse of setup: submitted GPU work finishes first, the UI closes
// while device and window still exist, and the view goes before the window it was made on. It also
// copes with an initialize() that stopped halfway, because handles are tested before they are
// closed.
MetalShell::~MetalShell() {
    if (last_commands) last_commands->wait_until_completed();
    if (ui_ready) {
        if (last_commands) last_commands->wait_until_completed();
        layer::ui::shutdown();
        layer::ui::shutdown_window();
        ui_draw_data = nullptr;
    }
    ui_ready = false;
    if (pad_.gamepad != nullptr) {
        SDL_CloseGamepad(pad_.gamepad);
        pad_.gamepad = nullptr;
    }
    up = false;
    picture = held_picture = upload_texture = nullptr;
    capture_buffer = nullptr;
    for (auto& t : overlay_textures) t = nullptr;
    for (auto& c : overlay_commands) c = nullptr;
    blit_pipeline = nullptr;
    nearest_sampler = linear_sampler = nullptr;
    last_commands = nullptr;
    // Drops only this shell's references to queue and device; the statics in skelda::metal keep
    // both alive for the process.
    queue = nullptr;
    display_layer = nullptr;
    device = nullptr;
    if (view) layer::destroy_view(std::move(view));
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    window_ = nullptr;
}

// On failure error is filled in and up stays false; what was created by then is left for the
// destructor. A call after a success returns true without doing anything.
bool MetalShell::initialize(const halvard::host::ShellConfig& config, std::string& error) {
    if (up) return true;
    const auto& settings = halvard::settings::current();
    present_mode = settings.present_mode;
    aspect = usable_aspect(settings.aspect);
    skelda::metal::set_fill(aspect == Aspect::fill);
    sharp_screen = settings.sharp_screen;
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
        error = std::string("SDL_Init failed: ") + SDL_GetError();
        return false;
    }
    // Unlike the video failure above, a failure here is only printed and start-up goes on.
    if (SDL_InitSubSystem(SDL_INIT_GAMEPAD)) {
        pad_.scan_gamepads();
    } else {
        std::cout << "[pad] no gamepad support: " << SDL_GetError() << std::endl;
    }
    const std::string title = config.window_title.empty() ? default_title() : config.window_title;
    int width = 0, height = 0;
    const bool sized = halvard::host::window_size_switch(width, height);
    if (!sized) {
        // A setting of 0 counts as 1 and anything above 4 as 4, so the window starts between
        // 480x272 and 1920x1088.
        const uint32_t scale = std::clamp<uint32_t>(settings.window_scale == 0 ? 1 : settings.window_scale, 1, 4);
        width = static_cast<int>(480 * scale);
        height = static_cast<int>(272 * scale);
    }
    SDL_WindowFlags flags = layer::window_flag() | SDL_WINDOW_HIGH_PIXEL_DENSITY | SDL_WINDOW_RESIZABLE;
    if (settings.fullscreen) flags |= SDL_WINDOW_FULLSCREEN;
    window_ = SDL_CreateWindow(title.c_str(), width, height, flags);
    if (window_ == nullptr) {
        error = std::string("SDL_CreateWindow failed: ") + SDL_GetError();
        return false;
    }
    // The requested size is in pixels but SDL sizes the window in points, and the density is known
    // only once the window exists. At density 2, a request for 1920x1080 becomes 960x540 points.
    // The sync waits for the resize, so that the drawable size read further down is the new one.
    if (sized) {
        const float density = SDL_GetWindowPixelDensity(window_);
        if (density > 1.0f) {
            SDL_SetWindowSize(window_, static_cast<int>(std::lround(width / density)),
                              static_cast<int>(std::lround(height / density)));
            SDL_SyncWindow(window_);
        }
        std::cout << "[shell] metal: window " << width << "x" << height << " pixels (WINDOW_SIZE)" << std::endl;
    }
    view = layer::create_view(window_);
    if (view == nullptr) {
        error = std::string("SDL_Metal_CreateView failed: ") + SDL_GetError();
        return false;
    }
    display_layer = view->layer;
    device = skelda::metal::device();
    if (display_layer == nullptr) {
        error = "SDL's Metal view has no CAMetalLayer";
        return false;
    }
    if (device == nullptr) {
        error = "there is no Metal device";
        return false;
    }
    queue = skelda::metal::queue();
    display_layer->device = device;
    display_layer->pixel_format = layer::PixelFormat::bgra8;
    // Captures blit out of the drawable's texture, which Metal does not allow for a
    // framebuffer-only layer.
    display_layer->framebuffer_only = false;
    display_layer->opaque = true;
    display_layer->srgb = true;
    display_layer->display_sync = present_mode != PresentMode::immediate;
    // up is still false here, so the sizes are set without a message; the line printed at the end
    // of initialize() describes the window instead.
    sync_drawable_size();
    layer::Error compile_error;
    auto library = device->new_library(shader_text, false, compile_error);
    if (library == nullptr) {
        error = "the shell's shaders do not compile: " +
                (compile_error.description.empty() ? std::string("no message") : compile_error.description);
        return false;
    }
    layer::RenderPipelineDescriptor pipeline;
    pipeline.vertex = library->new_function("shell_vertex");
    pipeline.fragment = library->new_function("shell_fragment");
    // A pipeline's colour format has to match the attachment it draws to, so it is read back from
    // the layer instead of being written out twice.
    pipeline.color_format = display_layer->pixel_format;
    pipeline.label = "shell picture";
    layer::Error pipeline_error;
    blit_pipeline = device->new_render_pipeline(pipeline, pipeline_error);
    if (blit_pipeline == nullptr) {
        error = "the shell's pipeline cannot be made: " +
                (pipeline_error.description.empty() ? std::string("no message") : pipeline_error.description);
        return false;
    }
    layer::SamplerDescriptor nearest;
    nearest.s_clamp = nearest.t_clamp = true;
    nearest.label = "nearest";
    nearest_sampler = device->new_sampler(nearest);
    layer::SamplerDescriptor linear = nearest;
    linear.mag_linear = linear.min_linear = true;
    linear.label = "linear";
    linear_sampler = device->new_sampler(linear);
    // begin_ui_frame() needs a render pass before any drawable has been taken. This 1x1 texture in
    // the window's pixel format fills that place and is not drawn to here.
    layer::TextureDescriptor ui_target;
    ui_target.format = display_layer->pixel_format;
    ui_target.width = ui_target.height = 1;
    ui_target.render_target = true;
    ui_pass.color = device->new_texture(ui_target);
    report_display_info();
    overlay_shown = halvard::perf::options().overlay;
    // Set last, so methods that test up stay idle until the pipeline, samplers and queue all
    // exist.
    up = true;
    std::cout << "[shell] metal: " << device->name() << ", window " << describe_window() << ", "
              << (display_layer->display_sync ? "vsync" : "no vsync") << std::endl;
    return true;
}

std::string MetalShell::describe_window() const {
    int pw = 0, ph = 0;
    if (window_ != nullptr) SDL_GetWindowSize(window_, &pw, &ph);
    const uint32_t dw = display_layer ? display_layer->drawable_width() : 0;
    const uint32_t dh = display_layer ? display_layer->drawable_height() : 0;
    return window_description(pw, ph, dw, dh, window_ != nullptr ? SDL_GetWindowPixelDensity(window_) : 0.0f);
}

// Carries the window's size in pixels to the layer and to the shared state. If SDL fails or
// reports a zero side, both keep their previous size.
void MetalShell::sync_drawable_size() {
    if (window_ == nullptr || display_layer == nullptr) return;
    int w = 0, h = 0;
    if (!SDL_GetWindowSizeInPixels(window_, &w, &h) || w <= 0 || h <= 0) return;
    const float density = SDL_GetWindowPixelDensity(window_);
    if (density > 0) display_layer->contents_scale = density;
    if (display_layer->drawable_width() != static_cast<uint32_t>(w) ||
        display_layer->drawable_height() != static_cast<uint32_t>(h))
        display_layer->set_drawable_size(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    skelda::metal::set_drawable_size(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    // Reports only real changes after start-up; shown_drawable holds the last size seen, so
    // repeated events for the same size print nothing.
    if (up && (shown_drawable[0] != w || shown_drawable[1] != h))
        std::cout << "[shell] metal: window " << describe_window() << std::endl;
    shown_drawable[0] = w;
    shown_drawable[1] = h;
}

// refresh_hz is passed on as 0 when the display or its mode cannot be read. Anything but immediate
// is reported as FIFO, matching how display_sync is set.
void MetalShell::report_display_info() {
    refresh_hz = 0;
    if (window_ != nullptr) {
        const SDL_DisplayID display = SDL_GetDisplayForWindow(window_);
        if (display != 0)
            if (const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(display)) refresh_hz = mode->refresh_rate;
    }
    halvard::perf::set_display_info(present_mode == PresentMode::immediate ? "IMMEDIATE" : "FIFO",
                                    display_layer ? display_layer->drawable_width() : 0,
                                    display_layer ? display_layer->drawable_height() : 0, refresh_hz);
}

bool MetalShell::occluded() const {
    return window_ != nullptr && (SDL_GetWindowFlags(window_) & (SDL_WINDOW_OCCLUDED | SDL_WINDOW_MINIMIZED)) != 0;
}

// Returns false once a quit or close request has been seen, but still drains the queue and samples
// the pad first.
bool MetalShell::pump_events() {
    if (window_ == nullptr) return false;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_EVENT_QUIT:
        case SDL_EVENT_WINDOW_CLOSE_REQUESTED: quit = true; break;
        case SDL_EVENT_GAMEPAD_ADDED: pad_.open_gamepad(event.gdevice.which); break;
        case SDL_EVENT_GAMEPAD_REMOVED: pad_.close_gamepad(event.gdevice.which); break;
        case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
        case SDL_EVENT_WINDOW_DISPLAY_CHANGED:
            sync_drawable_size();
            report_display_info();
            break;
        case SDL_EVENT_MOUSE_MOTION:
            // Motion counts only while the pointer is captured. Id 0xFFFFFFFF is what SDL gives to
            // mouse events made from touches, and those are left out. With scripted_input, only
            // events carrying id 0xFFFFFF00 are accepted, so a real mouse cannot disturb the run.
            if (pointer_captured && event.motion.which != 0xFFFFFFFFu &&
                (!scripted_input || event.motion.which == 0xFFFFFF00u)) {
                mouse_motion[0] += event.motion.xrel;
                mouse_motion[1] += event.motion.yrel;
            }
            break;
        case SDL_EVENT_MOUSE_BUTTON_DOWN:
            // Same source rules as for motion. Button n sets bit n, so button 1 gives the value 2;
            // the limit of 32 keeps the shift inside the mask.
            if (pointer_captured && event.button.which != 0xFFFFFFFFu &&
                (!scripted_input || event.button.which == 0xFFFFFF00u) && event.button.button < 32)
                mouse_buttons |= 1u << event.button.button;
            break;
        case SDL_EVENT_MOUSE_BUTTON_UP:
            // Releases skip the capture and source checks, as clearing a bit that is not set
            // changes nothing.
            if (event.button.button < 32) mouse_buttons &= ~(1u << event.button.button);
            break;
        default: break;
        }
        // The hook runs after the switch, so returning true cannot hold back a quit, resize or
        // mouse event; it only keeps F3 from toggling the overlay.
        if (event_hook && event_hook(event)) continue;
        if (event.type == SDL_EVENT_KEY_DOWN && event.key.key == SDLK_F3 && !event.key.repeat)
            overlay_shown = !overlay_shown;
    }
    // Capture is settled after the whole queue is read, so the sample below sees the final focus
    // and button state.
    update_pointer_capture();
    const bool focused = (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0;
    pad_.sample(focused, pointer_captured, mouse_buttons, nullptr, presents);
    return !quit;
}

// Decides whether the game owns the pointer. With the mouse setting or game input off it is always
// free, and pointer_free or a minimized window also frees it. A focused window otherwise captures
// it. An unfocused window that is not minimized captures it only under scripted_input, so scripted
// runs work in the background.
void MetalShell::update_pointer_capture() {
    const SDL_WindowFlags flags = SDL_GetWindowFlags(window_);
    const bool focused = (flags & SDL_WINDOW_INPUT_FOCUS) != 0;
    const bool minimized = (flags & SDL_WINDOW_MINIMIZED) != 0;
    bool capture;
    if (!halvard::settings::current().mouse || !pad_.game_input)
        capture = false;
    else if (focused || minimized || pointer_free)
        capture = !pointer_free && !minimized;
    else
        capture = scripted_input;
    if (capture == pointer_captured) return;
    pointer_captured = capture;
    // Scripted runs change the capture state but leave the real desktop pointer alone.
    if (!scripted_input) SDL_SetWindowRelativeMouseMode(window_, capture);
    if (halvard::host::pad_tuning().trace)
        std::cout << "[pad] pointer " << (capture ? "captured" : "free") << std::endl;
    // Buttons and motion gathered under the old state are thrown away, so a click made while the
    // pointer was free does not reach the game. The pad is then sampled at once with no buttons
    // held, which shows it the new state before the next regular sample.
    mouse_buttons = 0;
    mouse_motion[0] = mouse_motion[1] = 0;
    if (capture) pad_.resync = true;
    pad_.sample(focused, pointer_captured, 0, nullptr, presents);
}

// Refreshes input between calls to pump_events(). SDL_PumpEvents gathers input but leaves the
// events queued, so mouse_buttons is still as of the last drain.
void MetalShell::sample_pad() {
    if (window_ == nullptr) return;
    SDL_PumpEvents();
    const bool focused = (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS) != 0;
    pad_.sample(focused, pointer_captured, mouse_buttons, nullptr, presents);
}

// Hands over the motion summed since the last call and zeroes it, so no movement is counted twice.
halvard::host::PointerMotion MetalShell::take_mouse_motion() {
    halvard::host::PointerMotion motion{mouse_motion[0], mouse_motion[1]};
    mouse_motion[0] = mouse_motion[1] = 0;
    return motion;
}

// Gives callers a valid pointer to default controls that lives for the whole process.
const halvard::input::touch::Controls* MetalShell::touch_controls() const {
    static const halvard::input::touch::Controls none{};
    return &none;
}

void MetalShell::set_game_input(bool on) {
    // Only a change from off to on asks for a resync; switching on twice does not.
    if (on && !pad_.game_input) pad_.resync = true;
    pad_.game_input = on;
}

void MetalShell::set_scripted_key(int scancode, bool down) {
    // Ignores codes that would fall outside the table; in SDL 0 means an unknown key and 512 is
    // the number of scancodes.
    if (scancode >= 1 && scancode <= 511) pad_.scripted_keys[static_cast<size_t>(scancode)] = down;
}

void MetalShell::set_fast_forward(bool on) {
    if (on == fast_forward) return;
    fast_forward = on;
    // Forgets the time of an earlier fast-forward, so the first picture after switching is not
    // measured against it.
    last_fast_present = {};
}

// Only queues the path. The file is written by the next draw_and_present() that gets a drawable,
// whether the game or the UI asked for that frame. Requests made before initialize() are dropped.
void MetalShell::capture_window(const std::string& path) {
    if (up) capture_paths.push_back(path);
}

// In Fill the ratio comes from the view size in the shared state; while either side is still zero,
// the 480 by 272 shape stands in.
float MetalShell::game_aspect() const {
    if (aspect != Aspect::fill) return psp_aspect;
    uint32_t w = 0, h = 0;
    skelda::metal::view_size(w, h);
    return w == 0 || h == 0 ? psp_aspect : static_cast<float>(w) / static_cast<float>(h);
}

void MetalShell::set_window_scale(uint32_t scale) {
    if (window_ == nullptr || (SDL_GetWindowFlags(window_) & SDL_WINDOW_FULLSCREEN) != 0) return;
    scale = std::clamp<uint32_t>(scale == 0 ? 1 : scale, 1, 4);
    SDL_SetWindowSize(window_, static_cast<int>(480 * scale), static_cast<int>(272 * scale));
}

void MetalShell::set_fullscreen(bool on) {
    if (window_ != nullptr) SDL_SetWindowFullscreen(window_, on);
}

void MetalShell::set_present_mode(PresentMode mode) {
    present_mode = mode;
    if (display_layer) display_layer->display_sync = mode != PresentMode::immediate;
    report_display_info();
}

// The layer offers only sync on or off, which leaves nothing to map mailbox to. set_present_mode()
// would treat it as sync on.
bool MetalShell::supports_present_mode(PresentMode mode) const { return mode != PresentMode::mailbox; }

void MetalShell::set_aspect(Aspect wanted) {
    aspect = usable_aspect(wanted);
    skelda::metal::set_fill(aspect == Aspect::fill);
}

std::string MetalShell::device_name() const { return device ? device->name() : std::string(); }

// Returns true only when the picture was handed to a drawable; a skipped fast-forward picture or a
// missing drawable gives false.
bool MetalShell::present(const halvard::gpu::PresentImage& image, uint32_t,
                         std::optional<halvard::host::PresentClock::time_point> target) {
    if (!up) return false;
    PresentTrace trace;
    if (skelda::metal::trace_on()) {
        trace.on = true;
        trace.flip = skelda::metal::trace_current_flip();
        trace.start = now();
        trace.start_media = layer::media_time();
    }
    std::shared_ptr<layer::Texture> chosen;
    if (image.kind == halvard::gpu::PresentImage::cpu_pixels && image.pixels != nullptr && image.width != 0 &&
        image.height != 0) {
        if (upload_texture && upload_texture->width() == image.width && upload_texture->height() == image.height) {
            // The same texture is about to be overwritten by the CPU, so the GPU must be done
            // reading it. A newly made texture needs no such wait.
            if (last_commands) last_commands->wait_until_completed();
        } else {
            layer::TextureDescriptor d;
            d.width = image.width;
            d.height = image.height;
            d.storage = layer::Storage::managed;
            d.shader_read = true;
            upload_texture = device->new_texture(d);
        }
        if (upload_texture) upload_texture->replace_region(0, 0, image.width, image.height, image.pixels,
                                                           static_cast<uint64_t>(image.width) * 4);
        chosen = upload_texture;
    } else if (image.kind == halvard::gpu::PresentImage::metal_texture && image.texture != 0) {
        // The image carries a pointer as an integer. shared_from_this() turns it into shared
        // ownership, which keeps the texture alive while picture refers to it and requires that a
        // shared_ptr already owns it.
        chosen = reinterpret_cast<layer::Texture*>(image.texture)->shared_from_this();
    }
    // Updated even if this picture is later skipped or a frame is being held, so the newest one is
    // ready afterwards. An image of neither kind leaves it null, and the window is cleared to
    // black.
    picture = chosen;
    presents += 1;
    const auto at = now();
    // Fast-forward shows pictures at least 33 ms apart, about 30 a second: a gap of 32,999,999 ns
    // is dropped, one nanosecond more is shown. A waiting capture bypasses the limit so that it
    // gets its frame.
    if (fast_forward && capture_paths.empty()) {
        if (at - last_fast_present <= std::chrono::nanoseconds(32'999'999)) {
            // ImGui's draw data is valid only until its next frame starts, so it is dropped
            // together with the skipped picture.
            ui_draw_data = nullptr;
            if (trace.on) {
                skelda::metal::trace_shell_present(ms_between(trace.start, now()), 0, occluded());
                // Records zeros so that a lookup of this flip finds an entry although it never
                // reached the screen.
                skelda::metal::trace_presented(trace.flip, 0, 0);
            }
            return false;
        }
        last_fast_present = at;
    }
    const auto shown = holding ? held_picture : picture;
    double present_time = 0;
    if (target && !fast_forward && pace && display_layer && display_layer->display_sync) {
        const double delay = pace_delay(*target, now(), halvard::kernel().vblank_period_us);
        // The shell's clock and Metal's media time have different zero points, so only the delay
        // is carried across. A present_time of 0 means no schedule.
        if (delay > 0) present_time = layer::media_time() + delay;
    }
    const double black[3] = {0, 0, 0};
    const bool drawn = draw_and_present(shown, black, true, trace.on ? &trace : nullptr, present_time);
    if (trace.on) {
        skelda::metal::trace_shell_present(ms_between(trace.start, now()), trace.drawable_ms, occluded());
        // A failed draw had no drawable to attach a presented handler to, so the flip's entry is
        // written here.
        if (!drawn) skelda::metal::trace_presented(trace.flip, 0, 0);
    }
    if (!drawn) return false;
    // Keeps the times of pictures shown during the last second, so the length of the list is the
    // current rate. An entry exactly one second old still counts.
    present_times.push_back(at);
    while (!present_times.empty() && at - present_times.front() > std::chrono::nanoseconds(1'000'000'000))
        present_times.pop_front();
    return true;
}

// Draws the UI without a new game picture: presents and present_times do not change, and the
// overlay is left out. With nothing to show behind it, the window gets a dark colour instead of
// black.
void MetalShell::present_ui(bool over_game) {
    if (!up) return;
    const auto shown = over_game ? (holding ? held_picture : picture) : nullptr;
    const double black[3] = {0, 0, 0};
    const double empty[3] = {0.075, 0.055, 0.045};
    draw_and_present(shown, shown ? black : empty, false, nullptr, 0);
}

// Encodes one frame in the order picture, overlay, UI, so later parts cover earlier ones. It
// returns false only when there is no drawable; a capture that cannot be written still counts as a
// drawn frame.
bool MetalShell::draw_and_present(const std::shared_ptr<layer::Texture>& shown, const double clear[3],
                                  bool overlay_allowed, PresentTrace* trace, double present_time) {
    ImDrawData* draw_data = ui_ready ? ui_draw_data : nullptr;
    // Cleared before the early return below, so the pointer is used for one frame at most and
    // cannot go stale.
    ui_draw_data = nullptr;
    const auto waited = now();
    auto drawable = display_layer->next_drawable();
    if (trace != nullptr) trace->drawable_ms = ms_between(waited, now());
    // Leaves capture_paths untouched, so waiting captures go to the next frame that does get a
    // drawable.
    if (drawable == nullptr) return false;
    drawable->owner = display_layer;
    if (trace != nullptr) {
        const uint64_t flip = trace->flip;
        const double start_media = trace->start_media;
        // The handler may run after this method has returned, so it copies the values instead of
        // keeping the trace pointer. Metal reports time 0 for a drawable that was not shown, which
        // is stored as latency 0; a start of 10.000 s and a time of 10.025 s give 25 ms.
        drawable->add_presented_handler([flip, start_media](double t) {
            skelda::metal::trace_presented(flip, t, t > 0 ? (t - start_media) * 1000.0 : 0.0);
        });
    }
    auto commands = queue->command_buffer();
    layer::RenderPassDescriptor pass;
    pass.color = drawable->texture();
    pass.color_load = layer::LoadAction::clear;
    pass.clear_color[0] = clear[0], pass.clear_color[1] = clear[1], pass.clear_color[2] = clear[2];
    pass.clear_color[3] = 1.0;
    auto& encoder = commands->render_encoder(pass);
    const uint32_t W = pass.color->width(), H = pass.color->height();
    overlay_drawn = false;
    if (shown != nullptr) {
        const PictureViewport v =
            picture_viewport(W, H, aspect == Aspect::original, shown->width(), shown->height(), sharp_screen);
        encoder.set_viewport(v.x, v.y, v.width, v.height, 0, 1);
        encoder.set_pipeline(blit_pipeline);
        encoder.set_fragment_texture(shown);
        encoder.set_fragment_sampler(v.nearest ? nearest_sampler : linear_sampler);
        encoder.draw(3, 0, 3);
        if (overlay_allowed && overlay_shown) {
            const auto t0 = Clock::now();
            const uint32_t E = halvard::perf::overlay_scale(H);
            // The overlay is 196x72 with a margin of 4 at the left and top, hence 200 by 76 times
            // the scale. At scale 2 the drawable must be at least 400x152, or the overlay is left
            // out.
            if (W >= 200 * E && H >= 76 * E) {
                // Two textures take turns, so the CPU can usually fill one while the GPU still
                // reads the other.
                overlay_index = 1 - overlay_index;
                auto& texture = overlay_textures[overlay_index];
                if (texture == nullptr) {
                    layer::TextureDescriptor d;
                    d.width = 196;
                    d.height = 72;
                    d.storage = layer::Storage::shared;
                    d.shader_read = true;
                    texture = device->new_texture(d);
                }
                if (texture != nullptr) {
                    // Waits for the frame that last used this very texture before overwriting it,
                    // which is the one drawn two overlays ago.
                    if (overlay_commands[overlay_index]) overlay_commands[overlay_index]->wait_until_completed();
                    // 14,112 is 196 times 72, one element per pixel, and the 784 below is a row of
                    // 196 pixels at 4 bytes each.
                    overlay_pixels.assign(14112, 0);
                    halvard::perf::draw_overlay(overlay_pixels.data());
                    texture->replace_region(0, 0, 196, 72, overlay_pixels.data(), 784);
                    overlay_commands[overlay_index] = commands;
                    encoder.set_viewport(4.0 * E, 4.0 * E, 196.0 * E, 72.0 * E, 0, 1);
                    encoder.set_fragment_texture(texture);
                    encoder.set_fragment_sampler(nearest_sampler);
                    encoder.draw(3, 0, 3);
                    overlay_drawn = true;
                }
            }
            // The measured time includes any wait for the GPU above, and is added even when the
            // window is too small for the overlay.
            halvard::perf::add_overlay_time(Clock::now() - t0);
        }
    }
    if (draw_data != nullptr && draw_data->CmdListsCount > 0)
        layer::ui::render(draw_data, *commands, encoder);
    encoder.end();
    // Every capture asked for since the last presented frame gets this frame's picture.
    std::vector<std::string> captures;
    if (!capture_paths.empty()) {
        // The copy has to be encoded after the render encoder has ended and before the drawable is
        // presented. The swap empties the queue, so each path is served once.
        captures.swap(capture_paths);
        const uint64_t length = static_cast<uint64_t>(W) * H * 4;
        // The buffer is kept between captures and replaced only when too small; a 960x544 window
        // needs 2,088,960 bytes.
        if (capture_buffer == nullptr || capture_buffer->length() < length) capture_buffer = device->new_buffer(length);
        auto& blit = commands->blit_encoder();
        blit.copy_texture_to_buffer(pass.color, 0, 0, W, H, capture_buffer, 0, static_cast<uint64_t>(W) * 4, length,
                                    layer::BlitOption::none);
        blit.end();
    }
    commands->present(drawable, present_time > 0 ? present_time : 0);
    commands->commit();
    last_commands = commands;
    if (!captures.empty()) {
        // The CPU may read the buffer only after the copy has finished, so a frame with a capture
        // stalls here while others do not.
        commands->wait_until_completed();
        if (commands->status() == layer::CommandStatus::error) {
            for (const std::string& capture : captures)
                std::cout << "[render] cannot capture the window to " << capture << " (the frame failed on the GPU)"
                          << std::endl;
        } else {
            std::vector<uint8_t> rgb(static_cast<size_t>(W) * H * 4);
            const uint8_t* bgra = capture_buffer->contents();
            for (size_t i = 0; i < rgb.size(); i += 4) {
                // Swaps blue and red, as the layer stores BGRA, and makes every pixel opaque.
                rgb[i] = bgra[i + 2];
                rgb[i + 1] = bgra[i + 1];
                rgb[i + 2] = bgra[i];
                rgb[i + 3] = 255;
            }
            for (const std::string& capture : captures) {
                std::string why;
                if (halvard::gpu::write_bmp(capture, rgb.data(), W, H, false, &why))
                    std::cout << "[render] window " << W << "x" << H << " -> " << capture << std::endl;
                else
                    std::cout << "[render] cannot write " << capture
                              << (corvane::replacement_refusal(capture).empty() ? std::string() : " (" + why + ")")
                              << std::endl;
            }
        }
    }
    return true;
}

// Freezes what is shown by copying the current picture on the GPU. Keeping a reference would not
// do, since upload_texture is overwritten in place by later pictures. With no picture or no new
// texture, holding stays false and the live picture goes on being shown.
void MetalShell::hold_frame(bool hold) {
    if (!up || hold == holding) return;
    if (!hold) {
        holding = false;
        held_picture = nullptr;
        return;
    }
    if (picture == nullptr) return;
    layer::TextureDescriptor d = picture->descriptor();
    // Only the GPU touches the copy, so it needs no memory the CPU can reach.
    d.storage = layer::Storage::private_storage;
    d.shader_read = true;
    held_picture = device->new_texture(d);
    if (held_picture == nullptr) return;
    auto commands = queue->command_buffer();
    auto& blit = commands->blit_encoder();
    blit.copy_texture_to_texture(picture, held_picture);
    blit.end();
    commands->commit();
    // The copy reads picture, so the next upload into that texture has to wait for it too.
    last_commands = commands;
    holding = true;
}

// Needs a successful initialize() for the window and device. The window half comes first; if the
// Metal half fails the window half is undone, so a later call can start over.
bool MetalShell::initialize_ui(std::string& error) {
    if (!up) {
        error = "the Metal shell has no window";
        return false;
    }
    if (ui_ready) return true;
    if (!layer::ui::init_for_window(window_)) {
        error = "ImGui_ImplSDL3_InitForMetal failed";
        return false;
    }
    if (!layer::ui::init(device)) {
        layer::ui::shutdown_window();
        error = "ImGui_ImplMetal_Init failed";
        return false;
    }
    ui_ready = true;
    return true;
}

void MetalShell::begin_ui_frame() {
    if (ui_ready) layer::ui::new_frame(ui_pass);
}

std::unique_ptr<halvard::host::Shell> make_metal_shell(ShellClock clock) {
    return std::make_unique<MetalShell>(std::move(clock));
}

void register_metal_shell() {
    // Stores only a way to build the shell: the object is made when the lambda runs, and its
    // window not until initialize().
    halvard::host::register_shell("metal", [] { return make_metal_shell(); },
                                  "an SDL window drawn with Metal; the Metal backend's picture shown directly");
}

}  // namespace skelda::host
