/*
 * Decides whether a texture the guest samples is really a picture rendered earlier, so the host
 * image can stand in for guest memory. Words sampled from a target's memory are kept as a
 * snapshot; later a texture is matched by address, stride and pixel size, and the words it covers
 * are compared with memory. Any difference means the guest has written there, and the match is
 * refused.
 */
#include "kit/gpu/vulkan/framebuffer_recognition.h"

#include "runtime/guest_memory.h"

namespace halvard::gpu {

uint64_t target_bytes(uint32_t stride, uint32_t pixel_format) {
    return uint64_t{stride} * 272 * (pixel_format == 3 ? 4 : 2);
}

std::vector<uint32_t> snapshot_words(const corvane::GuestMemory& memory, uint32_t address, uint32_t stride,
                                     uint32_t pixel_format) {
    std::vector<uint32_t> words;
    const uint64_t n = target_bytes(stride, pixel_format);
    if (n == 0 || !memory.contains(address, n)) return words;
    // One word is taken every 256 bytes: a stride of 512 in format 3 covers 557056 bytes and gives
    // 2176 words. Writes that fall between the samples go unnoticed.
    words.reserve(n / 256 + 1);
    for (uint64_t offset = 0; offset + 4 <= n; offset += 256) {
        words.push_back(memory.load32(static_cast<uint32_t>(address + offset)));
    }
    return words;
}

TargetMatch find_target_texture(const corvane::GuestMemory& memory, const TextureState& texture,
                                const std::vector<TargetView>& targets) {
    TargetMatch none;
    if (texture.swizzled != 0 || texture.format > 3 || texture.width == 0 || texture.height == 0) return none;
    const uint64_t a = texture.address & 0x1FFFFFFF;
    const uint32_t b = texture.buffer_width;
    const uint32_t texel = texture.format == 3 ? 4 : 2;
    int best = -1;
    bool best_exact = false;
    for (size_t i = 0; i < targets.size(); ++i) {
        const TargetView& t = targets[i];
        if (!t.layouts_ready || t.guest_words == nullptr || t.guest_words->empty()) continue;
        const uint32_t pixel = t.pixel_format == 3 ? 4 : 2;
        if (pixel != texel || t.stride != b) continue;
        const uint64_t start = t.address & 0x1FFFFFFF;
        if (a < start || a >= start + target_bytes(t.stride, t.pixel_format)) continue;
        if ((a - start) % pixel != 0) continue;
        const bool exact = a == start;
        // A target starting exactly at the texture's address beats one that merely contains it;
        // between equals, the higher version wins.
        if (best < 0 || (exact && !best_exact) ||
            (exact == best_exact && t.version > targets[size_t(best)].version)) {
            best = static_cast<int>(i);
            best_exact = exact;
        }
    }
    if (best < 0) return none;
    const TargetView& t = targets[size_t(best)];
    const uint64_t start = t.address & 0x1FFFFFFF;
    const uint64_t end = a + uint64_t{texture.height} * b * texel;
    const std::vector<uint32_t>& words = *t.guest_words;
    for (size_t i = 0; i < words.size(); ++i) {
        const uint64_t at = start + uint64_t{i} * 256;
        // Only words inside the texture's own rows count, so changes elsewhere in the buffer do
        // not spoil the match.
        if (at < a || at >= end) continue;
        // The snapshot covered this word, so it lies in guest memory unless the memory changed size.
        if (!memory.contains(static_cast<uint32_t>(at), 4) || memory.load32(static_cast<uint32_t>(at)) != words[i]) {
            return none;
        }
    }
    // The byte distance becomes a pixel position: 8256 bytes at 4 per pixel is pixel 2064, which a
    // stride of 512 places at x = 16, y = 4.
    const uint64_t p = (a - start) / texel;
    const uint64_t x = p % t.stride;
    const uint64_t y = p / t.stride;
    // Columns from 480 up to the stride are padding outside the picture.
    if (x >= 480 || y >= 272) return none;
    return {best, static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
}

}  // namespace halvard::gpu
