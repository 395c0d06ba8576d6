/*
 * Decodes a save's PNG icon into tightly packed RGBA, checking the signature and the header's size
 * before the decoder sees the data.
 */
#include "kit/ui/save_icon.h"

#include "kit/gpu/texture_pack/png_decode.h"

#include <cstring>
#include <string>

namespace halvard::ui {
namespace {

uint64_t decodes = 0;

bool png_signature(const std::vector<uint8_t>& bytes) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return bytes.size() >= 8 && std::memcmp(bytes.data(), signature, 8) == 0;
}

}  // namespace

std::optional<SaveIcon> decode_save_icon(const std::vector<uint8_t>& png) {
    if (!png_signature(png)) return std::nullopt;
    uint32_t width = 0, height = 0;
    std::string reason;
    if (!gpu::read_png_size(png, width, height, reason)) return std::nullopt;
    if (width < 1 || height < 1 || width > kMaxSaveIconSide || height > kMaxSaveIconSide) return std::nullopt;
    // Counted before decoding, so pictures that then fail are included.
    ++decodes;
    gpu::DecodedImage image;
    if (!gpu::decode_png(png, image, reason) || !image.rgba) return std::nullopt;
    // The limits were checked on the header's size, so the decoded picture must have that very
    // size before its pixels are copied.
    if (image.width != width || image.height != height) return std::nullopt;
    SaveIcon icon;
    icon.width = width;
    icon.height = height;
    // Four bytes a pixel: 144 x 80 gives 46,080, and the largest icon 1,048,576.
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    icon.rgba.assign(image.rgba.get(), image.rgba.get() + bytes);
    return icon;
}

uint64_t save_icon_decodes() { return decodes; }

}  // namespace halvard::ui
