#pragma once
// The icon of a save in the save list: ICON0.PNG decoded to RGBA, PNG only and never larger
// than 512 x 512. The size is read from the header first, so a small file that claims a huge
// picture is refused before anything is decoded.

#include <cstdint>
#include <optional>
#include <vector>

namespace halvard::ui {

inline constexpr uint32_t kMaxSaveIconSide = 512;

struct SaveIcon {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width x height x 4, rows top to bottom
};

// Nothing for what is no PNG, is cut short, fails to decode, or is outside 1..512 a side.
std::optional<SaveIcon> decode_save_icon(const std::vector<uint8_t>& png);

// Tests only: how many icons were handed to the decoder itself (past the header check).
uint64_t save_icon_decodes();

}  // namespace halvard::ui
