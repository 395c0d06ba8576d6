#include "app/display_registries.h"

#include "app/replay_renderer.h"

#include "game/replay/record_backend.h"
#include "kit/gpu/null_backend.h"
#include "kit/gpu/vulkan/vulkan_ge_backend.h"
#include "kit/gpu/vulkan/vulkan_shell.h"
#include "kit/host/headless_shell.h"

namespace skelda_app {

// The Metal shell and backend exist only where Metal does.
void register_shells_and_backends() {
    halvard::host::register_headless_shell();
    halvard::gpu::register_null_backend();
    skelda::gerec::register_record_backend();
    halvard::gpu::register_vulkan_shell();
    halvard::gpu::register_vulkan_backend();
    install_replay_renderer();
}

}  // namespace skelda_app
