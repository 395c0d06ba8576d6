/*
 * Answers questions about the renderer from a process-wide table of function pointers, and falls
 * back to the settings and the game profile where a pointer is null. The two setters have no
 * fallback and then do nothing. The table is read anew at each call, so it may be filled at any
 * time.
 */
#include "kit/ui/menu_renderer.h"

#include "kit/settings/game_profile.h"
#include "kit/settings/user_data.h"

#include <algorithm>

namespace halvard::ui {

RendererControls& renderer_controls() {
    static RendererControls controls;
    return controls;
}

settings::Aspect usable_aspect(settings::Aspect aspect) {
    if (renderer_controls().usable_aspect) return renderer_controls().usable_aspect(aspect);
    if (aspect == settings::Aspect::fill && game().view_aspect == nullptr) return settings::Aspect::original;
    return aspect;
}

bool supports_fill() {
    if (renderer_controls().supports_fill) return renderer_controls().supports_fill();
    return game().view_aspect != nullptr;
}

void set_sharp_textures(bool on) {
    if (renderer_controls().set_sharp_textures) renderer_controls().set_sharp_textures(on);
}

void set_texture_pack(bool on) {
    if (renderer_controls().set_texture_pack) renderer_controls().set_texture_pack(on);
}

std::string texture_pack_status() {
    if (renderer_controls().texture_pack_status) return renderer_controls().texture_pack_status();
    return {};
}

std::string texture_pack_folder() {
    if (renderer_controls().texture_pack_folder) return renderer_controls().texture_pack_folder();
    const std::string& chosen = settings::current().texture_pack_folder;
    if (!chosen.empty()) return chosen;
    // Without a user data folder the answer is a relative path. A null disc_id becomes an empty
    // string, as neither a path nor a string may be built from null.
    try {
        return install::path_to_utf8(install::user_data_directory() / "textures" / (game().disc_id ? game().disc_id : ""));
    } catch (const std::exception&) {
        return std::string("textures/") + (game().disc_id ? game().disc_id : "");
    }
}

GameRate game_rate() {
    if (renderer_controls().game_rate) return renderer_controls().game_rate();
    // A profile value of 0 counts as 1, which avoids dividing by zero: 1 gives 60 frames a second,
    // 2 gives 30.
    const uint32_t vblanks = std::max<uint32_t>(game().vblanks_per_frame, 1);
    return {1000980.0 / 16683.0 / vblanks, vblanks};
}

}  // namespace halvard::ui
