#pragma once
// One sample of the guest pad, as the shells hand it to the controller HLE.

#include <cstdint>

namespace halvard::host {

// PSP pad button bits.
namespace pad_button {
inline constexpr uint32_t select = 0x1;
inline constexpr uint32_t start = 0x8;
inline constexpr uint32_t up = 0x10;
inline constexpr uint32_t right = 0x20;
inline constexpr uint32_t down = 0x40;
inline constexpr uint32_t left = 0x80;
inline constexpr uint32_t l = 0x100;
inline constexpr uint32_t r = 0x200;
inline constexpr uint32_t triangle = 0x1000;
inline constexpr uint32_t circle = 0x2000;
inline constexpr uint32_t cross = 0x4000;
inline constexpr uint32_t square = 0x8000;
}  // namespace pad_button

// Analog bytes: 0 full left (up), 128 centred, 255 full right (down).
// A default-constructed sample is the neutral one.
struct PadState {
    uint32_t buttons = 0;
    uint8_t lx = 0x80;
    uint8_t ly = 0x80;
    uint8_t rx = 0x80;
    uint8_t ry = 0x80;

    bool operator==(const PadState&) const = default;
};

}  // namespace halvard::host
