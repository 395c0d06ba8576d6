#pragma once
// The media state: the window shell and the running GE backend, the display mode and
// frame-buffer registers, and the controller's sampling settings. The shell and the
// backend are brought up exactly once, by whichever comes first: the setup screens asking
// for the window's renderer (ensure_renderer) or register_media during HLE installation.
// There is no second attempt, also after a failure. Main thread only.

#include <cstdint>
#include <memory>

#include "kit/gpu/ge_backend.h"
#include "kit/host/shell.h"

namespace corvane {
class Runtime;
}

namespace halvard {

struct MediaState {
    uint32_t mode = 0;
    uint32_t width = 480;
    uint32_t height = 272;
    uint32_t frame_address = 0;  // as the game gave it
    uint32_t frame_buffer_width = 0;
    uint32_t pixel_format = 0;  // 0 565, 1 5551, 2 4444, 3 8888
    uint32_t sampling_cycle = 0;
    uint32_t sampling_mode = 0;
    std::unique_ptr<host::Shell> shell;
    std::unique_ptr<gpu::GeBackend> backend;
    // The bring-up was attempted.
    bool brought_up = false;

    MediaState() = default;
    MediaState(const MediaState&) = delete;
    MediaState& operator=(const MediaState&) = delete;
    // The backend goes first: the Vulkan backend draws with the shell's renderer.
    ~MediaState() {
        backend.reset();
        shell.reset();
    }
};

// The process's one media state, built on first use.
MediaState& media_state();
// Tests only: a fresh media state (nothing installed, no bring-up attempted yet).
void reset_media_for_tests();
// The end of the run: the backend, then the shell and its renderer, shut down and destroyed
// now, while everything they use still exists, rather than among the process's static
// objects at exit. Nothing is brought up again afterwards.
void shutdown_media();

// The bring-up, once: chooses, makes and initialises the shell and the backend from the
// environment and the settings, with the fall-backs and their messages.
void ensure_shell_and_backend();
void initialize_renderer();
// The bring-up, then active_renderer(); the setup screens call it for a window.
gpu::VulkanRenderer* ensure_renderer();

// The installed shell while it is available, else null.
host::Shell* active_shell();
// The installed backend; one that needs the Vulkan renderer only while the active shell has one.
gpu::GeBackend* active_backend();
gpu::VulkanRenderer* active_renderer();

// A picture the CPU decoded into VRAM (a movie frame) shown through the backend's frame
// upload; only 32-bit pictures in VRAM are shown.
void show_cpu_picture_in_vram(corvane::Runtime& runtime, uint32_t address, uint32_t width, uint32_t height,
                              uint32_t buffer_width, uint32_t pixel_format);

namespace gpu {
// The same as active_backend: the name under which the GE front end and the interface ask.
GeBackend* running_backend();
}  // namespace gpu

}  // namespace halvard
