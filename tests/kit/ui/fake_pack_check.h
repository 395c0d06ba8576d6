#pragma once
// A stand-in for the texture-pack check of the import's review: it finds a pack of two keys
// and two images at once, without reading the folder.

#include <cstdint>
#include <filesystem>
#include <string>

#include "kit/ui/texture_pack_import.h"

namespace ui_test {

// The next reviews find `pack`, of `bytes` bytes in three files, in whatever folder they check.
inline void fake_pack_check(uint64_t bytes, const std::filesystem::path& pack) {
    halvard::ui::texture_pack_review_steps().check = [bytes, pack](const std::filesystem::path& folder,
                                                                   const std::string&) {
        halvard::gpu::TexturePackCheck c;
        c.folder = folder;
        c.pack = pack;
        c.found_note = "The folder holds textures.ini.";
        c.key_count = 2;
        c.image_files = 2;
        c.files = 3;
        c.bytes = bytes;
        return c;
    };
}

}  // namespace ui_test
