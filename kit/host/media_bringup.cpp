/*
 * Chooses and starts the window shell and the GE backend, then hands them to the rest of the host
 * through one process-wide media state. ensure_shell_and_backend runs bring_up a single time for a
 * state. bring_up makes the shell first, because the backend is configured with the shell's
 * renderer, and it connects the kernel's pacing hooks when there is a window. Later callers go
 * through active_shell, active_backend and active_renderer, which look at the state on each call
 * and may return null.
 */
#include "kit/host/media_bringup.h"

#include <iostream>
#include <string>

#include "kit/gpu/backend_registry.h"
#include "kit/gpu/present_pacing.h"
#include "kit/hle/hle_helpers.h"
#include "kit/host/interface_hooks.h"
#include "kit/host/shell_registry.h"
#include "kit/host/shell_renderer.h"
#include "kit/kernel/kernel.h"
#include "kit/settings/env.h"
#include "kit/settings/settings.h"
#include "runtime/runtime.h"

namespace halvard {

namespace {

constexpr const char* kHeadless = "headless";
constexpr const char* kVulkan = "vulkan";

// The state sits behind a pointer so that shutdown_media and reset_media_for_tests can replace it
// whole. A reference from media_state() does not outlive such a replacement.
std::unique_ptr<MediaState>& media_slot() {
    static std::unique_ptr<MediaState> state = std::make_unique<MediaState>();
    return state;
}

std::string names_after_blanks(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += " " + name;
    return text;
}

host::ShellConfig shell_config() {
    host::ShellConfig config;
    if (const char* title = env("WINDOW_TITLE"); title && *title)
        config.window_title = title;
    // The backend is looked up when a capture is asked for, because the shell is initialised with
    // this callback before a backend is installed. Without one the capture returns false.
    config.capture_frame = [](const std::string& path) {
        gpu::GeBackend* backend = active_backend();
        return backend != nullptr && backend->capture_frame(path);
    };
    return config;
}

// The kernel paces virtual time to real time only while a window shows the game.
void tell_kernel_pacing(bool paced) {
    // The first setting and each change of pacing drop the anchor; setting the same value again
    // keeps it.
    Kernel& k = kernel();
    if (!k.paced.has_value() || *k.paced != paced)
        k.pacing_anchored = false;
    k.paced = paced;
}

void bring_up(MediaState& media) {
    std::string backend_name = gpu::selected_backend();
    std::unique_ptr<gpu::GeBackend> backend = gpu::make_backend(backend_name);
    if (!backend) {
        // An unknown name is reported and replaced by vulkan. If vulkan was the name that failed,
        // there is nothing left to try.
        if (backend_name != kVulkan) {
            std::cerr << gpu::unknown_backend_message(backend_name) << '\n';
            backend_name = kVulkan;
            backend = gpu::make_backend(backend_name);
        }
        if (!backend) {
            std::cout << "Renderer: not built\n";
            return;
        }
    }

    std::string shell_name;
    // NO_RENDER overrides the selected shell: a backend that works without a renderer still runs,
    // on the headless shell.
    if (env_set("NO_RENDER")) {
        if (backend->needs_renderer()) {
            std::cout << "Renderer: disabled by " << env_name("NO_RENDER") << '\n';
            return;
        }
        shell_name = kHeadless;
    } else {
        shell_name = host::selected_shell();
    }

    const std::vector<std::string> shells = host::shell_names();
    auto registered = [&shells](const std::string& name) {
        for (const std::string& entry : shells) {
            if (entry == name)
                return true;
        }
        return false;
    };
    if (!registered(shell_name)) {
        const std::string fallback = registered(kVulkan) ? kVulkan : kHeadless;
        if (shell_name == kVulkan)
            std::cout << "Renderer: not built\n";
        else
            std::cerr << "[shell] " << env_name("SHELL") << "=" << shell_name << ": there is no such shell (there are:"
                      << names_after_blanks(shells) << "); using " << fallback << '\n';
        shell_name = fallback;
    }

    const host::ShellConfig config = shell_config();
    std::string error;
    std::unique_ptr<host::Shell> shell = host::make_shell(shell_name);
    // When the chosen shell fails, only a backend that needs no renderer goes on, with a headless
    // shell in its place.
    if (!shell || !shell->initialize(config, error)) {
        std::cerr << "Renderer: unavailable (" << error << "); running headless\n";
        if (backend->needs_renderer())
            return;
        shell = host::make_shell(kHeadless);
        shell_name = kHeadless;
        std::string ignored;
        if (!shell || !shell->initialize(config, ignored))
            return;
    }

    // Tested before the shell is installed, so returning here leaves the media state without shell
    // and backend.
    if (backend->needs_renderer() && host::vulkan_renderer(shell.get()) == nullptr) {
        std::cout << "Renderer: the " << backend_name << " GE backend draws with the Vulkan shell's renderer, and the "
                  << shell_name << " shell has none; nothing is drawn\n";
        return;
    }
    if (shell_name != kVulkan)
        std::cout << "[shell] " << shell_name << " (" << host::shell_description(shell_name) << ")\n";

    // Installed before the hooks below are set, since they reach the shell through active_shell().
    media.shell = std::move(shell);
    host::Shell& installed = *media.shell;
    const bool window = installed.has_window();
    tell_kernel_pacing(window);
    gpu::pacing::set_vblank_period_source([] { return static_cast<int64_t>(kernel().vblank_period_us); });
    if (window) {
        // A layer that cannot draw has said why; the game then runs without a menu.
        if (host::interface_hooks().attach)
            (void)host::interface_hooks().attach(installed);
        // Both hooks ask for the active shell on each call and hold no pointer to it, so after
        // shutdown_media they find none and do nothing.
        kernel().pace_hook = [](std::chrono::steady_clock::time_point t) {
            if (host::Shell* active = active_shell())
                active->present_until(t);
        };
        kernel().schedule_hook = [](corvane::AllegrexContext&) {
            if (host::Shell* active = active_shell())
                active->present_due();
        };
    }

    gpu::BackendConfig backend_config;
    backend_config.renderer = host::vulkan_renderer(&installed);
    backend_config.internal_scale = settings::current().internal_scale;
    backend_config.sharp_textures = settings::current().sharp_textures;
    // A backend that fails here leaves the shell installed: the window and its hooks stay, and
    // active_backend() returns null.
    if (!backend->initialize(backend_config, error)) {
        std::cerr << "[render] GE backend " << backend_name << " cannot run (" << error << "); nothing is drawn\n";
        return;
    }
    if (backend_name != kVulkan)
        std::cout << "[render] GE backend " << backend_name << " (" << gpu::backend_description(backend_name) << "), "
                  << (window ? "in the window" : "without a window") << '\n';
    media.backend = std::move(backend);
    media.backend->begin_frame();
}

}  // namespace

MediaState& media_state() { return *media_slot(); }

void reset_media_for_tests() { media_slot() = std::make_unique<MediaState>(); }

void shutdown_media() {
    // The empty state goes in first, so whatever the teardown asks finds no shell or backend.
    auto finished = std::make_unique<MediaState>();
    // Marks the empty state as already tried, so a late ensure_shell_and_backend() cannot start a
    // second shell.
    finished->brought_up = true;
    std::swap(media_slot(), finished);
    finished.reset();
}

void ensure_shell_and_backend() {
    MediaState& media = media_state();
    if (media.brought_up)
        return;
    // Set before the work, so a failed attempt is not repeated and a call made from within
    // bring_up returns at once.
    media.brought_up = true;
    bring_up(media);
    std::cout << std::flush;
}

void initialize_renderer() { ensure_shell_and_backend(); }

gpu::VulkanRenderer* ensure_renderer() {
    ensure_shell_and_backend();
    return active_renderer();
}

host::Shell* active_shell() {
    host::Shell* shell = media_state().shell.get();
    return shell != nullptr && shell->available() ? shell : nullptr;
}

// A backend that needs no renderer is returned even while the shell is unavailable.
gpu::GeBackend* active_backend() {
    gpu::GeBackend* backend = media_state().backend.get();
    if (backend == nullptr || !backend->needs_renderer())
        return backend;
    host::Shell* shell = active_shell();
    return shell != nullptr && host::vulkan_renderer(shell) != nullptr ? backend : nullptr;
}

gpu::VulkanRenderer* active_renderer() { return host::vulkan_renderer(active_shell()); }

gpu::GeBackend* gpu::running_backend() { return active_backend(); }

void show_cpu_picture_in_vram(corvane::Runtime& runtime, uint32_t address, uint32_t width, uint32_t height,
                              uint32_t buffer_width, uint32_t pixel_format) {
    static const bool off = env_set("NO_VRAM_UPLOAD");
    gpu::GeBackend* backend = active_backend();
    // The mask drops the top three address bits, so 0x04088000 and 0x44088000 both count as VRAM,
    // while 0x08800000 does not.
    if (off || (address & 0x1F000000u) != 0x04000000u || backend == nullptr)
        return;
    if (pixel_format != 3) {
        log_once("vram-upload-format", "[mpeg] a picture decoded into VRAM in a 16-bit format is not shown");
        return;
    }
    // The size uses the buffer width, not the picture width, because rows lie that far apart: 272
    // rows of 512 pixels take 557056 bytes. The 64-bit factor keeps the product from wrapping.
    const uint8_t* pixels = runtime.memory.raw_pointer(address, uint64_t{height} * buffer_width * 4);
    backend->upload_frame(address, pixels, width, height, buffer_width);
}

}  // namespace halvard
