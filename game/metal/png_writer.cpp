// write_png: stb_image_write's PNG encoder, compiled here and nowhere else.

#include <span>

#include "game/metal/sprite_upscale.h"
#include "runtime/replace_file.h"

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace skelda::gpu {

bool write_png(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height, bool only_new) {
    int length = 0;
    unsigned char* encoded = stbi_write_png_to_mem(pixels, static_cast<int>(width) * 4, static_cast<int>(width),
                                                   static_cast<int>(height), 4, &length);
    if (encoded == nullptr) return false;
    const std::span<const uint8_t> bytes(encoded, static_cast<size_t>(length));
    // The one file writer: a device, FIFO, link or folder at the name is never replaced.
    const bool written = only_new ? corvane::place_new_file(path, bytes) : corvane::replace_file(path, bytes);
    STBIW_FREE(encoded);
    return written;
}

}  // namespace skelda::gpu
