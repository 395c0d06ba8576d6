/*
 * Adapts the host's shell interface to one renderer object: most overrides hand their arguments
 * straight to renderer_ and return its answer, so window, input and presentation state are asked
 * for there and not cached here. The shell's own state is small: a count of uploads, a flag for
 * the interface library's platform side, and the pack operations that go with the renderer. The
 * forwarding calls dereference renderer_ without a test, so they rely on it being set for as long
 * as the shell is used.
 */
#pragma once
// The Vulkan shell ("vulkan"): the SDL window the game runs in, drawn by the VulkanRenderer
// it owns; every shell operation goes to that renderer.

#include <memory>

#include "kit/gpu/vulkan/renderer_pack_operations.h"
#include "kit/gpu/vulkan/vulkan_renderer.h"
#include "kit/host/shell.h"

namespace halvard::gpu {

// name() returns this constant, so a lookup key made from it matches what the shell reports about
// itself.
inline constexpr const char* kVulkanShellName = "vulkan";
inline constexpr const char* kVulkanShellDescription = "an SDL window drawn with Vulkan (the VulkanRenderer)";

// Code that holds the shell as a host::Shell sees only the overrides; renderer(), uploads() and
// ui_platform_ready() are not part of that interface and need the concrete type.
class VulkanShell : public host::Shell {
public:
    VulkanShell();
    ~VulkanShell() override;

    // The reference is to the object the shell owns, so it must not be kept beyond the shell's
    // life.
    VulkanRenderer& renderer() { return *renderer_; }

    const char* name() const override { return kVulkanShellName; }
    bool initialize(const host::ShellConfig& config, std::string& error) override;
    bool available() const override { return renderer_->available(); }
    // Derived from the window pointer instead of a flag of its own, so it cannot disagree with
    // window().
    bool has_window() const override { return renderer_->window() != nullptr; }
    bool pump_events() override { return renderer_->pump_events(); }
    void sample_pad() override { renderer_->sample_pad(); }
    host::PadState pad() const override { return renderer_->pad(); }
    host::PointerMotion take_mouse_motion() override;
    host::PointerMotion take_touch_motion() override;
    bool take_touch_menu() override { return renderer_->take_touch_menu(); }
    bool touch_controls_visible() const override { return renderer_->touch_controls_visible(); }
    const input::touch::Controls* touch_controls() const override { return renderer_->touch_controls(); }
    void set_game_input(bool on) override { renderer_->set_game_input(on); }
    void set_pointer_free(bool free) override { renderer_->set_pointer_free(free); }
    void set_scripted_key(int scancode, bool down) override { renderer_->set_scripted_key(scancode, down); }
    void set_scripted_input(bool on) override { renderer_->set_scripted_input(on); }
    // The hook is taken by value and moved on, so the shell keeps no copy of it.
    void set_event_hook(host::EventHook hook) override { renderer_->set_event_hook(std::move(hook)); }
    SDL_Gamepad* gamepad() const override { return renderer_->gamepad(); }
    SDL_Window* window() const override { return renderer_->window(); }
    bool present(const PresentImage& image, uint32_t framebuffer,
                 std::optional<host::PresentClock::time_point> target) override;
    void present_due() override { renderer_->present_due(); }
    void present_until(host::PresentClock::time_point t) override { renderer_->present_until(t); }
    void pause_interpolation() override { renderer_->pause_interpolation(); }
    void set_fast_forward(bool on) override { renderer_->set_fast_forward(on); }
    void hold_frame(bool hold) override { renderer_->hold_frame(hold); }
    void capture_window(const std::string& path) override { renderer_->capture_window(path); }
    float game_aspect() const override { return renderer_->game_aspect(); }
    float display_refresh() const override;
    double frame_rate_now() const override { return renderer_->frame_rate_now(); }
    void set_frame_rate(settings::FrameRate rate) override { renderer_->set_frame_rate(rate); }
    void set_frame_rate_auto(bool on) override { renderer_->set_frame_rate_auto(on); }
    void set_window_scale(uint32_t scale) override { renderer_->set_window_scale(scale); }
    void set_fullscreen(bool on) override { renderer_->set_fullscreen(on); }
    void set_present_mode(settings::PresentMode mode) override { renderer_->set_present_mode(mode); }
    // set_present_mode() passes its mode on without asking this first, so a caller that needs to
    // know whether a mode can be had must ask beforehand.
    bool supports_present_mode(settings::PresentMode mode) const override {
        return renderer_->supports_present_mode(mode);
    }
    void set_aspect(settings::Aspect aspect) override { renderer_->set_aspect(aspect); }
    void set_sharp_screen(bool sharp) override { renderer_->set_sharp_screen(sharp); }
    void set_perf_overlay(bool shown) override { renderer_->set_perf_overlay(shown); }
    std::string device_name() const override { return renderer_->device_name(); }
    bool initialize_ui(std::string& error) override;
    void begin_ui_frame() override { renderer_->begin_ui_frame(); }
    // The shell hands over the bare pointer; Dear ImGui's own draw data stays valid only until its
    // next NewFrame.
    void set_ui_draw_data(ImDrawData* data) override { renderer_->set_ui_draw_data(data); }
    void present_ui(bool with_game) override { renderer_->present_ui(with_game); }

    // How many CPU pictures the presents uploaded.
    uint64_t uploads() const { return uploads_; }
    bool ui_platform_ready() const { return ui_platform_ready_; }

private:
    // Declared before pack_operations_, so member destruction takes it down after them and the
    // renderer still exists while they go.
    std::unique_ptr<VulkanRenderer> renderer_;
    // Registered for the texture-pack import while the renderer is up.
    std::unique_ptr<RendererPackOperations> pack_operations_;
    uint64_t uploads_ = 0;
    bool ui_platform_ready_ = false;  // the interface library's SDL3 side is set up on the window
};

// Registers "vulkan" in the shell registry and fills the host's renderer lookup.
void register_vulkan_shell();

}  // namespace halvard::gpu
