#pragma once
// What the Video tab asks of the window's Vulkan renderer and of its present pacing. The
// renderer sits beside the interface, so the interface owns this table and the program's
// wiring fills it; an empty entry answers as below, from the settings and the profile alone.

#include <cstdint>
#include <string>

#include "kit/settings/settings.h"

namespace halvard::ui {

struct GameRate {
    double rate = 0;         // frames a second
    uint32_t vblanks = 1;    // vblanks per game frame
};

struct RendererControls {
    settings::Aspect (*usable_aspect)(settings::Aspect aspect) = nullptr;
    bool (*supports_fill)() = nullptr;
    void (*set_sharp_textures)(bool on) = nullptr;
    void (*set_texture_pack)(bool on) = nullptr;
    std::string (*texture_pack_status)() = nullptr;
    std::string (*texture_pack_folder)() = nullptr;
    GameRate (*game_rate)() = nullptr;
};

RendererControls& renderer_controls();

// Fill becomes Original when the game profile has no view-aspect hook.
settings::Aspect usable_aspect(settings::Aspect aspect);
// The game profile has a view-aspect hook.
bool supports_fill();
// Applied to the running renderer; nothing until the renderer offers it.
void set_sharp_textures(bool on);
void set_texture_pack(bool on);
// The pack's state text; empty without renderer state.
std::string texture_pack_status();
// video.texture_pack_folder, else <user data folder>/textures/<disc id>, as UTF-8.
std::string texture_pack_folder();
// 1000980 / the vblank period in microseconds (16683) / the profile's vblanks per frame.
GameRate game_rate();

}  // namespace halvard::ui
