#include "kit/gpu/texture_pack/png_decode.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// The decoder sizes some buffers from what a file claims (a chunk length, a deflate stream that
// expands without end) rather than from the image: a small file could make it ask for gigabytes.
// Every allocation of one decode is held to what an image of the header's size can need.
thread_local size_t allocation_cap = 0;

void* capped_malloc(size_t size) { return size > allocation_cap ? nullptr : std::malloc(size); }
void* capped_realloc(void* pointer, size_t size) {
    return size > allocation_cap ? nullptr : std::realloc(pointer, size);
}

}  // namespace

#define STBI_MALLOC(size) capped_malloc(size)
#define STBI_REALLOC(pointer, size) capped_realloc(pointer, size)
#define STBI_FREE(pointer) std::free(pointer)

// The implementation is compiled here, PNG only, with its functions kept local to this file so
// they cannot meet another copy of the library in the program.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_MAX_DIMENSIONS 8192
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-conversion"
// First, so that each compiler passes over the names only the other one knows.
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#pragma GCC diagnostic ignored "-Wduplicated-branches"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-qual"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace halvard::gpu {

namespace {

std::string failure_text() {
    // Some of the decoder's failure paths leave no text of their own.
    const char* reason = stbi_failure_reason();
    return reason && *reason ? reason : "corrupt PNG";
}

uint32_t big_endian(const uint8_t* at) {
    return uint32_t{at[0]} << 24 | uint32_t{at[1]} << 16 | uint32_t{at[2]} << 8 | at[3];
}

// The decoder copies an empty data chunk into a buffer it has not made yet (a null pointer,
// undefined behaviour): the chunks are walked first, and a copy without the empty IDAT chunks
// is decoded instead, which means the same picture. The walk stops at IEND, as the decoder
// does; a chunk that runs past the end of the file refuses the file. Bytes that are no PNG
// are left to the decoder's own message. `cleaned` stays empty when the bytes can be decoded
// as they are.
bool drop_empty_data_chunks(const std::vector<uint8_t>& bytes, std::vector<uint8_t>& cleaned, std::string& reason) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (bytes.size() < 8 || std::memcmp(bytes.data(), signature, 8) != 0) return true;
    std::vector<size_t> empty_data;
    size_t at = 8;
    while (at < bytes.size()) {
        if (bytes.size() - at < 12 || big_endian(&bytes[at]) > bytes.size() - at - 12) {
            reason = "corrupt PNG: a chunk runs past the end of the file";
            return false;
        }
        const uint32_t length = big_endian(&bytes[at]);
        const uint8_t* type = &bytes[at + 4];
        if (length == 0 && std::memcmp(type, "IDAT", 4) == 0) empty_data.push_back(at);
        at += 12 + size_t{length};
        if (std::memcmp(type, "IEND", 4) == 0) break;
    }
    if (empty_data.empty()) return true;
    cleaned.reserve(bytes.size() - 12 * empty_data.size());
    size_t from = 0;
    for (const size_t chunk : empty_data) {
        cleaned.insert(cleaned.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(chunk));
        from = chunk + 12;
    }
    cleaned.insert(cleaned.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
    return true;
}

}  // namespace

bool read_png_size(const std::vector<uint8_t>& bytes, uint32_t& width, uint32_t& height, std::string& reason) {
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) {
        reason = bytes.empty() ? "missing or unreadable" : "too large";
        return false;
    }
    // The decoder's own check of the header ends in "unknown image type" for a size it refuses.
    static const uint8_t signature[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    if (bytes.size() >= 24 && std::memcmp(bytes.data(), signature, 8) == 0 &&
        std::memcmp(bytes.data() + 12, signature + 12, 4) == 0) {
        const uint32_t claimed_width = big_endian(&bytes[16]), claimed_height = big_endian(&bytes[20]);
        if (claimed_width < 1 || claimed_height < 1 || claimed_width > kMaxReplacementSide ||
            claimed_height > kMaxReplacementSide) {
            reason = "too large";
            return false;
        }
    }
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels)) {
        reason = failure_text();
        return false;
    }
    if (w < 1 || h < 1 || static_cast<uint32_t>(w) > kMaxReplacementSide || static_cast<uint32_t>(h) > kMaxReplacementSide) {
        reason = "too large";
        return false;
    }
    width = static_cast<uint32_t>(w);
    height = static_cast<uint32_t>(h);
    return true;
}

bool decode_png(const std::vector<uint8_t>& bytes, DecodedImage& image, std::string& reason) {
    uint32_t width = 0, height = 0;
    if (!read_png_size(bytes, width, height, reason)) return false;
    std::vector<uint8_t> cleaned;
    if (!drop_empty_data_chunks(bytes, cleaned, reason)) return false;
    const std::vector<uint8_t>& input = cleaned.empty() ? bytes : cleaned;
    // The largest buffers a real image needs: its inflated rows at 16 bits and four channels,
    // and the compressed data gathered in blocks that double.
    const size_t inflated = size_t{height} * (1 + size_t{width} * 8) + 4096;
    allocation_cap = std::max(inflated, 2 * bytes.size() + 8192);
    int w = 0, h = 0, channels = 0;
    stbi_uc* pixels = stbi_load_from_memory(input.data(), static_cast<int>(input.size()), &w, &h, &channels, 4);
    allocation_cap = 0;
    if (!pixels) {
        reason = failure_text();
        return false;
    }
    if (static_cast<uint32_t>(w) != width || static_cast<uint32_t>(h) != height) {
        stbi_image_free(pixels);
        reason = "the image changed size while decoding";
        return false;
    }
    image.width = width;
    image.height = height;
    image.rgba.reset(pixels);
    return true;
}

}  // namespace halvard::gpu
