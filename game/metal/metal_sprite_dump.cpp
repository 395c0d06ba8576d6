// The sprite dump (SKELDA_SPRITE_DUMP): every upscaled sprite written as its source and its
// 4x picture, and gathered into a texture pack under the dump folder. Every file is written
// under a temporary name made exclusively in its folder and renamed into place; a PNG never
// replaces an existing file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "game/metal/metal_backend.h"
#include "game/metal/sprite_upscale.h"
#include "kit/gpu/texture_pack/texture_pack_key.h"
#include "kit/settings/game_profile.h"
#include "runtime/read_regular_file.h"
#include "runtime/replace_file.h"

namespace skelda::gpu::metal_backend {

namespace fs = std::filesystem;

namespace {

// Linked into place only when nothing is there yet: an image already there is never replaced.
bool write_png_new(const fs::path& path, const uint8_t* pixels, uint32_t width, uint32_t height) {
    return skelda::gpu::write_png(path.string(), pixels, width, height, true);
}

bool write_text_replacing(const fs::path& path, const std::string& text) { return corvane::replace_file(path, text); }

const halvard::gpu::TexturePackOptions& sprite_pack_options() {
    static const halvard::gpu::TexturePackOptions options = [] {
        halvard::gpu::TexturePackOptions o;
        o.xxh64 = true;
        o.ignore_address = true;
        return o;
    }();
    return options;
}

// textures.ini holds a line per sprite: far below this for any pack of the game's art.
constexpr uint64_t pack_index_limit = 16ull << 20;

std::string text_or_empty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

void MetalGeBackend::dump_sprite(const corvane::GuestMemory& memory, uint64_t key,
                                 const halvard::gpu::TextureState& state) {
    if (!dumped_sprites.insert(key).second) return;
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(key));
    const fs::path folder(sprite_dump_folder);
    const uint32_t w = state.width, h = state.height;
    const bool written =
        write_png_new(folder / (std::string(name) + ".src.png"), reinterpret_cast<const uint8_t*>(decoded_texels.data()),
                      w, h) &&
        write_png_new(folder / (std::string(name) + ".png"), upscaled_texels.data(), w * 4, h * 4);
    if (!written) std::cout << "[metal] sprite dump: cannot write " << (folder / name).string() << ".png" << std::endl;

    halvard::gpu::TexturePackKey pack_key;
    uint32_t covered_width = 0, covered_height = 0;
    if (!halvard::gpu::compute_texture_pack_key(memory, state, 0, sprite_pack_options(), pack_key, covered_width,
                                                covered_height)) {
        std::cout << "[metal] sprite pack: no pack key for texture 0x" << std::hex << state.address << std::dec << " "
                  << halvard::gpu::texture_format_name(state.format) << " " << w << "x" << h << "; left out"
                  << std::endl;
        return;
    }
    const std::string k = halvard::gpu::format_texture_pack_key(pack_key);
    if (!packed_sprites.insert(k).second) return;
    const fs::path pack = folder / "pack", index = pack / "textures.ini";
    if (!pack_started) {
        pack_started = true;
        std::error_code error;
        fs::create_directories(pack, error);
        struct stat status {};
        if (::lstat(index.c_str(), &status) != 0) {
            const auto& game = halvard::game();
            pack_lines = "# " + text_or_empty(game.short_title) + " (" + text_or_empty(game.disc_id_dashed) +
                         "): the menus' and the HUD's art upscaled 4x by the port's sprite upscale "
                         "(SKELDA_SPRITE_DUMP,\n# tools/sprite_pack.sh). Made from the player's own disc; the "
                         "pictures are the game's.\n[options]\nversion = 1\nhash = xxh64\nignoreAddress = true\n\n"
                         "[games]\n" +
                         text_or_empty(game.disc_id) + " = true\n\n[hashes]\n";
            write_text_replacing(index, pack_lines);
        } else {
            // Opened without waiting and checked once open: a FIFO, a device or a folder there is
            // refused with its reason, and the pack is left as it is for the run.
            std::vector<uint8_t> bytes;
            corvane::RegularFileReader in;
            if (S_ISLNK(status.st_mode) || !in.open(index, pack_index_limit) || !in.read_all(bytes)) {
                pack_refused = true;
                std::cout << "[metal] sprite pack: cannot read " << index.string() << " ("
                          << (S_ISLNK(status.st_mode) ? std::string("a symbolic link") : in.why())
                          << "); no sprite is added to the pack in this run" << std::endl;
                return;
            }
            pack_lines.assign(bytes.begin(), bytes.end());
            if (!pack_lines.empty() && pack_lines.back() != '\n') pack_lines += '\n';
        }
    }
    if (pack_refused) return;
    const fs::path image = pack / (k + ".png");
    std::error_code exists_error;
    if (fs::exists(image, exists_error)) return;
    if (!write_png_new(image, upscaled_texels.data(), w * 4, h * 4)) {
        std::cout << "[metal] sprite pack: cannot write " << image.string() << std::endl;
        return;
    }
    // The index is rewritten whole for each added line, so a reader never sees half of it.
    pack_lines += k + " = " + k + ".png\n";
    write_text_replacing(index, pack_lines);
}

}  // namespace skelda::gpu::metal_backend
