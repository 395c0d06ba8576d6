// deps: halvard_texture_pack halvard_gpu halvard_settings corvane
// Arbitrary bytes as a texture pack's PNG image: the header check, then decoding. A decoded
// image has sides of 1 to 8192 and pixels; a header claiming more is refused before decoding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/gpu/texture_pack/png_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    std::string reason;
    uint32_t width = 0, height = 0;
    const bool sized = halvard::gpu::read_png_size(bytes, width, height, reason);
    halvard::gpu::DecodedImage image;
    const bool decoded = halvard::gpu::decode_png(bytes, image, reason);
    if (decoded && !sized) std::abort();
    if (decoded) {
        if (image.width != width || image.height != height || !image.rgba) std::abort();
        if (width < 1 || height < 1 || width > 8192 || height > 8192) std::abort();
        // Touch the last pixel: the buffer must hold all of them.
        volatile uint8_t last = image.rgba.get()[size_t{width} * height * 4 - 1];
        (void)last;
    } else if (reason.empty()) {
        std::abort();
    }
    return 0;
}
