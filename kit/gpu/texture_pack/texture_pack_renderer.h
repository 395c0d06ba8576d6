#pragma once
// What the texture-pack import asks of the renderer that draws replacement textures: where
// packs live, switching packs on and off, its pack's state, holding its pack so the pack's
// folder can be moved, and reloading the pack the settings name. The renderer registers
// itself here when it draws with packs; with none registered nothing holds a pack.

#include <filesystem>
#include <string>

namespace halvard::gpu {

class TexturePackRenderer {
public:
    virtual ~TexturePackRenderer() = default;
    virtual void set_texture_pack(bool on) = 0;
    virtual std::string texture_pack_status() const = 0;
    // A request the renderer acts on later: drop the pack and load the one the settings name.
    virtual void reload_texture_pack() = 0;
    // While held the renderer lets go of its loaded pack.
    virtual void hold_texture_pack(bool hold) = 0;
    // A hold is set and the pack is let go.
    virtual bool texture_pack_held() const = 0;
};

// The folder "textures" in the user data folder: installed packs and the copy's staging.
std::filesystem::path textures_root();

// The renderer in use, or null; not owned.
void set_texture_pack_renderer(TexturePackRenderer* renderer);
TexturePackRenderer* texture_pack_renderer();

}  // namespace halvard::gpu
