#pragma once
// The shell the interface's fuzz targets attach the layer to: a hidden window of SDL's
// offscreen video driver, no renderer (texture requests are answered at once), and every
// other call doing nothing. Include it in one source of a target only.

#include "tests/kit/host/quiet_shell.h"
#include "kit/ui/layer.h"
#include "kit/ui/texture_requests.h"

#include <SDL3/SDL.h>
#include <imgui.h>

#include <cstdlib>
#include <string>

#include "fuzz_scratch.h"

// SDL starts its D-Bus support in every process it initialises, and what libdbus allocates
// there is never given back: a leak of the system library, not of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace fuzz {

class FuzzShell : public host_test::QuietShell {
public:
    SDL_Window* window_ = nullptr;
    const char* name() const override { return "fuzz"; }
    bool available() const override { return true; }
    bool has_window() const override { return true; }
    SDL_Window* window() const override { return window_; }
    bool initialize_ui(std::string&) override {
        ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        return true;
    }
    void set_ui_draw_data(ImDrawData* data) override { halvard::ui::answer_texture_requests(data); }
};

// The one shell of the process, made on first use with the layer attached to it; the data
// folder, the target's scratch folder, is set only where the environment names none.
inline FuzzShell& open_ui_shell(const char* target, int width, int height) {
    static FuzzShell* instance = [&] {
        setenv("SKELDA_DATA_DIR", scratch_folder(target).c_str(), 0);
        SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "offscreen");
        SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD);
        auto* s = new FuzzShell;
        s->window_ = SDL_CreateWindow("fuzz", width, height, SDL_WINDOW_HIDDEN);
        halvard::ui::layer_clock().sleep_ns = nullptr;
        halvard::ui::Layer::get().attach(*s);
        return s;
    }();
    return *instance;
}

}  // namespace fuzz
