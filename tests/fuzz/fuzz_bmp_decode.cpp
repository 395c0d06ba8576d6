// deps: skelda_game_replay
// Arbitrary bytes as a BMP picture: decoding refuses them with a text or yields exactly
// width x height pixels, reading nothing past the file.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "game/replay/replay_pictures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    skelda::replay::RgbImage image;
    std::string error;
    if (!skelda::replay::decode_bmp(file.data(), file.size(), image, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    if (image.pixels.size() != uint64_t{image.width} * image.height * 3) std::abort();
    return 0;
}
