// The process entry: the replay hand-off, the display defaults, then the kit's entry.

#include <cstdlib>
#include <cstring>

#include "app/display_registries.h"
#include "app/halvard_main.h"
#include "app/modules/system_modules.h"
#include "app/program_profile.h"
#include "game/replay/replay_tool.h"

namespace {

// Read and written by their full names: nothing has read the environment yet.
void set_default(const char* name, const char* value) { ::setenv(name, value, 0); }

void set_display_defaults() {
#ifdef __APPLE__
    set_default("SKELDA_SHELL", "metal");
#else
    // No Metal here: the Vulkan shell (or the headless one) serves.
    set_default("SKELDA_SHELL", "vulkan");
#endif
    const char* shell = std::getenv("SKELDA_SHELL");
    const bool vulkan_shell = shell != nullptr && (shell[0] == '\0' || std::strcmp(shell, "vulkan") == 0);
#ifdef __APPLE__
    const char* other_backend = "metal";
#else
    // Without Metal, the one backend that draws without the window's renderer.
    const char* other_backend = "null";
#endif
    const char* backend = std::getenv("SKELDA_NO_RENDER") == nullptr && vulkan_shell ? "vulkan" : other_backend;
    set_default("SKELDA_GE_BACKEND", backend);
}

}  // namespace

int main(int argc, char** argv) {
    skelda_app::bind_program_profile();
    skelda_app::register_shells_and_backends();
    skelda_app::connect_floors();
    if (argc > 1 && std::strcmp(argv[1], "--replay") == 0) return skelda::replay::run(argc, argv);
    set_display_defaults();
    return halvard_main(argc, argv);
}
