// The process entry: the replay hand-off, the display defaults, then the kit's entry.

#include <cstdlib>
#include <cstring>

#include "app/display_registries.h"
#include "app/halvard_main.h"
#include "app/modules/system_modules.h"
#include "app/program_profile.h"
#include "app/renderer_hooks.h"
#include "app/save_hooks.h"
#include "game/replay/replay_tool.h"

namespace {

// Read and written by their full names: nothing has read the environment yet.
void set_default(const char* name, const char* value) { ::setenv(name, value, 0); }

void set_display_defaults() {
#ifdef __APPLE__
    set_default("SKELDA_SHELL", "metal");
    const char* other_backend = "metal";
    const bool drawn = std::getenv("SKELDA_NO_RENDER") == nullptr;
#else
    // The window needs a display; without one, or when nothing is to be drawn, the
    // headless shell and the backend that draws nothing serve.
    const bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    const bool drawn = display && std::getenv("SKELDA_NO_RENDER") == nullptr;
    set_default("SKELDA_SHELL", drawn ? "vulkan" : "headless");
    const char* other_backend = "null";
#endif
    const char* shell = std::getenv("SKELDA_SHELL");
    const bool vulkan_shell = shell != nullptr && (shell[0] == '\0' || std::strcmp(shell, "vulkan") == 0);
    set_default("SKELDA_GE_BACKEND", drawn && vulkan_shell ? "vulkan" : other_backend);
}

}  // namespace

int main(int argc, char** argv) {
    skelda_app::bind_program_profile();
    skelda_app::register_shells_and_backends();
    skelda_app::connect_floors();
    skelda_app::wire_renderer_controls();
    skelda_app::wire_savedata_hooks();
    if (argc > 1 && std::strcmp(argv[1], "--replay") == 0) return skelda::replay::run(argc, argv);
    set_display_defaults();
    return halvard_main(argc, argv);
}
