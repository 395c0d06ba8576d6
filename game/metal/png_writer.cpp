// write_png: stb_image_write's PNG encoder, compiled here and nowhere else.

#include <fstream>

#include "game/metal/sprite_upscale.h"

#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace skelda::gpu {

bool write_png(const std::string& path, const uint8_t* pixels, uint32_t width, uint32_t height) {
    int length = 0;
    unsigned char* encoded = stbi_write_png_to_mem(pixels, static_cast<int>(width) * 4, static_cast<int>(width),
                                                   static_cast<int>(height), 4, &length);
    if (encoded == nullptr) return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file) file.write(reinterpret_cast<const char*>(encoded), length);
    STBIW_FREE(encoded);
    file.flush();
    return static_cast<bool>(file);
}

}  // namespace skelda::gpu
