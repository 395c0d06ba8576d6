/*
 * Picks the folder of a game's texture pack by precedence: the environment, then the chosen
 * setting, then a per-disc folder.
 */
#include "kit/gpu/texture_pack/texture_pack_location.h"

#include "kit/settings/env.h"

namespace halvard::gpu {

namespace {

bool switch_word(std::string value) {
    // Folds ASCII capitals only, so "ON" and "True" match the lower-case words below.
    for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* word : {"0", "1", "on", "off", "yes", "no", "true", "false"})
        if (value == word) return true;
    return false;
}

}  // namespace

TexturePackLocation texture_pack_location(const std::filesystem::path& textures_root, const std::string& disc_id,
                                          const std::string& chosen_folder) {
    const char* named = halvard::env("TEXTURE_PACK");
    // An unset, empty or switch value falls through: "Off" leaves the choice to the setting.
    if (named && *named && !switch_word(named)) return {std::filesystem::path(named), TexturePackSource::environment};
    if (!chosen_folder.empty()) return {std::filesystem::path(chosen_folder), TexturePackSource::setting};
    return {textures_root / disc_id, TexturePackSource::data_folder};
}

}  // namespace halvard::gpu
