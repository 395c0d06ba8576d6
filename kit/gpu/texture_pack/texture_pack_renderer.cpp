/*
 * Keeps one unowned renderer pointer for the process, a later registration replacing the earlier,
 * and derives the textures folder from user data.
 */
#include "kit/gpu/texture_pack/texture_pack_renderer.h"

#include "kit/settings/user_data.h"

namespace halvard::gpu {
namespace {

TexturePackRenderer* current = nullptr;

}  // namespace

std::filesystem::path textures_root() { return install::user_data_directory() / "textures"; }

void set_texture_pack_renderer(TexturePackRenderer* renderer) { current = renderer; }
TexturePackRenderer* texture_pack_renderer() { return current; }

}  // namespace halvard::gpu
