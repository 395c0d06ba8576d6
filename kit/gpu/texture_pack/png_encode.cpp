/*
 * Encodes a picture to PNG in memory. encode_png checks the sizes and hands the pixels to the stb
 * writer, which gives its output back through the append callback, and append collects it in the
 * vector that is returned.
 */
#include "kit/gpu/texture_pack/png_encode.h"

#include <climits>

// The writer is compiled here with its functions local to this file.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wshadow"
#endif
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuseless-cast"
#endif
#include <stb/stb_image_write.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace halvard::gpu {

namespace {

// The context is the address of encode_png's output vector, passed through the writer untouched;
// data is copied because the writer keeps ownership of its buffer.
void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(context);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::vector<uint8_t> encode_png(uint32_t width, uint32_t height, const uint8_t* rgba) {
    std::vector<uint8_t> out;
    // The writer takes int sizes, so width × 4 must fit in one: the widest accepted is 536870911,
    // whose stride is 2147483644.
    if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX) return out;
    const int stride = static_cast<int>(width * 4);
    if (!stbi_write_png_to_func(append, &out, static_cast<int>(width), static_cast<int>(height), 4, rgba, stride))
        out.clear();
    return out;
}

}  // namespace halvard::gpu
