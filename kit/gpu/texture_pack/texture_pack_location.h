#pragma once
// Where the pack of the running game is looked for.

#include <cstdint>
#include <filesystem>
#include <string>

namespace halvard::gpu {

enum class TexturePackSource : uint8_t { data_folder = 0, setting = 1, environment = 2 };

struct TexturePackLocation {
    std::filesystem::path folder;
    TexturePackSource source = TexturePackSource::data_folder;
};

// SKELDA_TEXTURE_PACK naming a folder (read at every call; on/off words are the settings'
// switch, not a folder), else the chosen folder (video.texture_pack_folder), else
// textures_root / disc_id. Only decides the name; looks at nothing on disk.
TexturePackLocation texture_pack_location(const std::filesystem::path& textures_root, const std::string& disc_id,
                                          const std::string& chosen_folder);

}  // namespace halvard::gpu
