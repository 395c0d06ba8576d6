/*
 * Copies a texture's texel bytes and, for indexed formats, its palette out of guest memory, and
 * later turns that copy into 32-bit texels. snapshot_texture fills the snapshot that the other two
 * functions read, so it must have returned true first. decode_snapshot then works on the copy
 * alone: it unswizzles the texels where needed and converts them by rows, with palette lookups
 * going through snapshot_clut_color.
 */
#include "kit/gpu/texture_snapshot.h"

#include <cstring>

#include "kit/gpu/texture_decoder.h"
#include "kit/gpu/texture_rows.h"
#include "runtime/guest_memory.h"

namespace halvard::gpu {

using namespace texture_rows;

bool snapshot_texture(const corvane::GuestMemory& memory, const TextureState& state, TextureSnapshot& snapshot) {
    if (state.width == 0 || state.width > 1024 || state.height == 0 || state.height > 1024 || state.format > 7)
        return false;
    const uint32_t row_bytes = row_bytes_of(state);
    const uint32_t total = row_bytes * state.height;
    if (total == 0 || !memory.contains(state.address, total))
        return false;
    const uint8_t* texels = memory.raw_pointer(state.address, total);
    if (texels == nullptr)
        return false;

    // A reused snapshot would otherwise keep the palette of its previous texture when the new
    // format has none.
    snapshot.clut.clear();
    if (state.format >= 4) {
        // 512 entries cover every entry index the GE can form.
        const uint32_t size = 512 * clut_entry_size(state.clut_format);
        const uint8_t* clut = memory.raw_pointer(state.clut_address, size);
        if (clut == nullptr)
            return false;
        snapshot.clut.assign(clut, clut + size);
    }
    snapshot.state = state;
    snapshot.row_bytes = row_bytes;
    snapshot.texels.assign(texels, texels + total);
    return true;
}

uint32_t snapshot_clut_color(const TextureSnapshot& snapshot, uint32_t entry) {
    const uint32_t format = snapshot.state.clut_format;
    const uint64_t size = clut_entry_size(format);
    const uint64_t at = uint64_t{entry} * size;
    // The sum is 64-bit, so a huge entry cannot wrap into range. With 2-byte entries the copy
    // holds 1024 bytes: entry 511 ends at 1024 and passes, entry 512 would end at 1026 and gives
    // black.
    if (at + size > snapshot.clut.size())
        return 0xFF000000u;
    const uint8_t* p = snapshot.clut.data() + at;
    return palette_color(format, size == 2 ? load_le<uint16_t>(p) : load_le<uint32_t>(p));
}

bool decode_snapshot(TextureSnapshot& snapshot, std::vector<uint32_t>& out) {
    const TextureState& state = snapshot.state;
    const size_t texels = size_t{state.width} * state.height;
    // Opaque black only where texels can stay unwritten: rows shorter than the width (every
    // palette entry answers, past the copy too). A resize to the size it has writes nothing.
    const uint32_t bits = bits_of(state.format);
    if (bits != 0 && uint64_t{snapshot.row_bytes} * 8 / bits >= state.width &&
        snapshot.texels.size() >= uint64_t{snapshot.row_bytes} * state.height)
        out.resize(texels);
    else
        out.assign(texels, 0xFF000000u);
    // The flag in the state stays set after this, so only the first decode finds the bytes in the
    // order it describes.
    if (state.swizzled == 1)
        unswizzle_texture_buffer(snapshot.texels, snapshot.row_bytes, state.height);
    auto fetch = [&snapshot](uint32_t entry) { return snapshot_clut_color(snapshot, entry); };
    auto reachable = [](uint32_t) { return true; };  // past the copy is opaque black, never a failure
    CachedPalette<decltype(fetch), decltype(reachable)> palette(fetch, reachable);
    convert_rows(snapshot.texels.data(), snapshot.texels.size(), state, snapshot.row_bytes, palette, out.data());
    return true;
}

}  // namespace halvard::gpu
