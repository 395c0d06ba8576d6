#include "app/display_registries.h"

#include "app/replay_renderer.h"

#include "game/replay/record_backend.h"
#include "kit/gpu/null_backend.h"
#include "kit/gpu/vulkan/vulkan_ge_backend.h"
#include "kit/gpu/vulkan/vulkan_shell.h"
#include "kit/host/headless_shell.h"

// Metal exists only on macOS; elsewhere a test build of the program (SkeldaNative_metal)
// registers the Metal shell and backend over the layer that keeps everything in host memory.
#if defined(__APPLE__) || defined(SKELDA_METAL_STANDIN)
#define SKELDA_WITH_METAL 1
#include "game/metal/metal_backend.h"
#include "game/metal/metal_shell.h"
#endif

namespace skelda_app {

// Shells and backends in the registry's order; the Metal pair only where Metal (or its
// stand-in in a test build) exists.
void register_shells_and_backends() {
    halvard::host::register_headless_shell();
#ifdef SKELDA_WITH_METAL
    skelda::host::register_metal_shell();
#endif
    halvard::gpu::register_vulkan_shell();
    halvard::gpu::register_null_backend();
    skelda::gerec::register_record_backend();
#ifdef SKELDA_WITH_METAL
    skelda::gpu::metal_backend::register_metal_backend();
#endif
    halvard::gpu::register_vulkan_backend();
    install_replay_renderer();
}

}  // namespace skelda_app
