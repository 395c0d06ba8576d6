#pragma once
// The interface font: SKELDA_UI_FONT, else the first system font of a fixed list, with a
// Japanese font merged in; Dear ImGui's own font when none loads.

#include <filesystem>
#include <optional>
#include <vector>

struct ImGuiIO;

namespace halvard::ui {

// The first existing regular file of the list.
std::optional<std::filesystem::path> first_font_file(const std::vector<std::filesystem::path>& candidates);
// The system fonts searched for the interface font, in order.
const std::vector<std::filesystem::path>& interface_font_candidates();
// The Japanese fonts merged into it, in order (the bundled fonts follow them).
const std::vector<std::filesystem::path>& japanese_font_candidates();
// Loads the font into the context's atlas, printing what the player must know.
void load_interface_font(ImGuiIO& io);
// The same with another list of system fonts.
void load_interface_font(ImGuiIO& io, const std::vector<std::filesystem::path>& candidates);

}  // namespace halvard::ui
