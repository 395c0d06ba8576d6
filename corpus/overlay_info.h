#pragma once
// The record an overlay library exports through halvard_overlay_info: which
// overlay image it translates, where that image is loaded and how to recognise
// it in guest memory. Shared by the loader and the generated libraries, so its
// layout is a binary interface.

#include <cstddef>
#include <cstdint>

namespace halvard {

inline constexpr uint32_t kOverlayInfoVersion = 2;
// The overlay image header that the code hash always covers.
inline constexpr uint32_t kOverlayHeaderBytes = 64;

struct OverlayInfo {
    uint32_t version;        // kOverlayInfoVersion
    uint32_t load_address;   // start of the overlay's slot
    uint32_t code_size;      // bytes whose registered functions the overlay replaces
    uint32_t hashed_length;  // bytes after the header that the code hash covers
    uint64_t code_hash;      // FNV-1a 64 of header + hashed_length bytes
    const char* name;
};

static_assert(offsetof(OverlayInfo, version) == 0);
static_assert(offsetof(OverlayInfo, load_address) == 4);
static_assert(offsetof(OverlayInfo, code_size) == 8);
static_assert(offsetof(OverlayInfo, hashed_length) == 12);
static_assert(offsetof(OverlayInfo, code_hash) == 16);
static_assert(offsetof(OverlayInfo, name) == 24);

// The published 64-bit FNV-1a, one byte at a time.
inline constexpr uint64_t kFnv1a64Basis = 0xCBF29CE484222325ull;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001B3ull;
inline uint64_t fnv1a64_step(uint64_t hash, uint8_t byte) { return (hash ^ byte) * kFnv1a64Prime; }

}  // namespace halvard
