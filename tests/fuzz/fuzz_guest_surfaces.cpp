// deps: halvard_vulkan
// Guest surfaces from arbitrary bytes: the bytes fill the start of VRAM and of RAM, then
// describe a texture state (any size, format, CLUT, levels and addresses), synthetic render
// targets, and frame and depth buffers at any address, stride and format. Through the level
// count, the lookup and content keys, the used height, target recognition with its
// snapshots, and the frame and depth stores nothing may be read or written outside guest
// memory (the sanitizers watch) and no host buffer above 4 MiB a level is sized.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kit/gpu/texture_decoder.h"
#include "kit/gpu/texture_key.h"
#include "kit/gpu/vulkan/frame_store.h"
#include "kit/gpu/vulkan/framebuffer_recognition.h"
#include "kit/gpu/vulkan/texture_cache.h"
#include "runtime/guest_memory.h"

namespace {

using namespace halvard::gpu;

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    template <typename T>
    T take() {
        T value{};
        if (at + sizeof(T) <= size) std::memcpy(&value, data + at, sizeof(T));
        at += sizeof(T);
        return value;
    }
};

// Addresses near the edges of guest memory, with segment bits, or anything.
uint32_t address(Reader& r) {
    const uint8_t kind = r.take<uint8_t>();
    const uint32_t offset = r.take<uint32_t>();
    switch (kind % 5) {
    case 0: return 0x04000000 + (offset & 0x1FFFFF);
    case 1: return 0x44000000 + (offset & 0x1FFFFF);
    case 2: return 0x08000000 + (offset & 0x1FFFFFF);
    case 3: return 0x09FFFFFF - (offset & 0xFFFF);
    default: return offset;
    }
}

uint32_t stride(Reader& r) {
    static constexpr uint32_t table[] = {0, 479, 480, 512, 4096, 0xFFFF};
    const uint16_t v = r.take<uint16_t>();
    return (v & 0x8000) != 0 ? table[v % 6] : v;
}

corvane::GuestMemory& memory() {
    static corvane::GuestMemory m{32 * 1024 * 1024};
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    corvane::GuestMemory& m = memory();
    // The bytes as guest memory: the start of VRAM and of RAM.
    const size_t n = size < 0x10000 ? size : 0x10000;
    m.copy_in(0x04000000, std::span<const uint8_t>(data, n));
    m.copy_in(0x08000000, std::span<const uint8_t>(data, n));
    Reader r{data, size};

    TextureState t;
    t.enabled = 1;
    t.address = address(r);
    t.buffer_width = stride(r);
    t.width = static_cast<uint16_t>(1u << (r.take<uint8_t>() % 16));
    t.height = static_cast<uint16_t>(1u << (r.take<uint8_t>() % 16));
    t.format = r.take<uint8_t>() % 16;
    t.swizzled = r.take<uint8_t>() & 1;
    t.clut_address = address(r);
    t.clut_word = 0xC5000000u | (r.take<uint32_t>() & 0xFFFFFF);
    t.clut_format = t.clut_word & 3;
    t.clut_shift = (t.clut_word >> 2) & 0x1F;
    t.clut_mask = (t.clut_word >> 8) & 0xFF;
    t.clut_offset = (t.clut_word >> 16) & 0x1F;
    t.min_filter = r.take<uint8_t>() & 7;
    t.level_count = (r.take<uint8_t>() & 7) + 1;
    for (TextureLevel& level : t.levels) {
        level.address = address(r);
        level.buffer_width = stride(r);
        level.width = static_cast<uint16_t>(1u << (r.take<uint8_t>() % 16));
        level.height = static_cast<uint16_t>(1u << (r.take<uint8_t>() % 16));
    }

    // Synthetic targets.
    const uint32_t target_count = r.take<uint8_t>() % 4;
    std::vector<std::vector<uint32_t>> words(target_count);
    std::vector<TargetView> views;
    std::vector<ByteRange> ranges;
    for (uint32_t i = 0; i < target_count; ++i) {
        TargetView v;
        v.address = address(r);
        v.stride = stride(r);
        v.pixel_format = r.take<uint8_t>() % 4;
        v.layouts_ready = true;
        v.version = r.take<uint8_t>();
        words[i] = snapshot_words(m, v.address, v.stride, v.pixel_format);
        views.push_back(v);
        ranges.push_back({v.address & 0x1FFFFFFFull, target_bytes(v.stride, v.pixel_format)});
    }
    for (uint32_t i = 0; i < target_count; ++i) views[i].guest_words = &words[i];

    const LevelChoice choice = choose_levels(m, t, ranges);
    if (choice.levels > 8) std::abort();
    const TextureLookupKey key = lookup_key(t, choice.levels);
    (void)key;
    std::vector<uint64_t> keys{texture_key(m, t)};
    for (uint32_t i = 1; i < choice.levels; ++i) keys.push_back(texture_key(m, texture_level(t, i)));
    (void)content_key(keys, choice.levels);
    DrawCall call;
    Vertex v;
    v.v = r.take<float>();
    call.vertices = {v};
    (void)used_height_for_new(t.height, true, highest_v(call));

    std::vector<uint32_t> texels;
    if (decode_texture(m, t, texels) && texels.size() > 1024u * 1024u) std::abort();

    const TargetMatch match = find_target_texture(m, t, views);
    if (match.index >= 0 && (match.x >= 480 || match.y >= 272 || uint32_t(match.index) >= target_count)) std::abort();

    // Frame and depth stores at any address, stride and format.
    static std::vector<uint32_t> picture(480 * 272, 0x80C0E0FFu);
    const uint32_t frame = address(r);
    const uint32_t frame_stride = stride(r);
    const uint32_t format = r.take<uint8_t>() % 6;
    (void)store_frame_into(m, frame, frame_stride, format, picture.data(), (r.take<uint8_t>() & 1) != 0);
    static std::vector<uint8_t> depth(960 * 544 * 4, 0x5A);
    const uint32_t depth_at = address(r);
    const uint32_t depth_stride = stride(r);
    const uint32_t width = 1 + r.take<uint16_t>() % 960;
    const uint32_t height = 1 + r.take<uint16_t>() % 544;
    uint32_t lowest = 0xFFFF, highest = 0;
    (void)store_depth_into(m, depth_at, depth_stride, depth.data(), width, height,
                           static_cast<DepthCopy>(r.take<uint8_t>() % 3), lowest, highest);
    return 0;
}
