#pragma once
// The interface font: SKELDA_UI_FONT, else the first system font of a fixed list, with a
// Japanese font merged in; Dear ImGui's own font when none loads.

#include <filesystem>
#include <optional>
#include <vector>

#include <string>

struct ImFont;
struct ImFontConfig;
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
// One font file into the context's atlas (merged when the config says so), or null with
// `problem` set. Dear ImGui's copy of stb_truetype trusts the file as ours does: only a
// file of at most 64 MiB whose first face passes the font checks is read, whole, into a
// buffer the atlas owns.
ImFont* add_interface_font_file(ImGuiIO& io, const std::filesystem::path& path, const ImFontConfig* config,
                                std::string& problem);
// The same with another list of system fonts.
void load_interface_font(ImGuiIO& io, const std::vector<std::filesystem::path>& candidates);

}  // namespace halvard::ui
