#pragma once
// What every menu tab shares around the row widgets: the options that lock a row the
// environment forces, the dump list behind SKELDA_MENU_DUMP, the rows of the game profile's
// own options with their restore, and the text-entry row that hands over to the on-screen
// keyboard for gamepad users.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/ui/widgets.h"

namespace halvard::ui {

// Locked with "Set by <variable>" when the environment forced `key`; the help unchanged.
RowOptions row_options(const char* key, std::string help);
// row_options, and locked without an audio device ("Off: <prefix>_NO_AUDIO" or "No audio device").
RowOptions audio_row_options(const char* key, std::string help);

// The dump list exists while one tab is dumped; every row adds its label to it.
void begin_dump_list();
// The collected labels; the list no longer exists afterwards.
std::vector<std::string> end_dump_list();
bool dump_list_active();
// Appends the label cut before its first "##".
void dump_row(std::string_view label);
// Appends a shown text whole (a name from outside, which is no label).
void dump_text(std::string_view text);
// Appends " (value)" to the last entry.
void dump_value(std::string_view value);

// The rows of the game options of one menu tab (0 Video .. 4 System).
void game_option_rows(int32_t group);
// The group's options not forced by the environment back to their defaults; the caller saves.
void restore_game_options(int32_t group);

using CharacterFilter = std::function<bool(uint32_t)>;
// One text-entry row over `value`; true in the frame that changed it.
bool text_row(const char* id, const char* label, std::string& value, uint64_t max_length, bool allow_empty,
              const CharacterFilter& filter, const RowOptions& options);
// 33 to 126.
bool server_filter(uint32_t c);
// ASCII digits and letters and "-", ".", ":", "[", "]".
bool address_filter(uint32_t c);

// The percent-encoded file URL of a folder: "file://", "/" unless the text starts with
// one (or a backslash), backslashes as "/", every byte but letters, digits and "-./:_~"
// as "%XX".
std::string folder_url(std::string_view folder);
// Opens the folder in the file manager; a failure is logged "[menu] cannot open ...".
void open_folder(const std::string& folder);
// Tests only: what opens a URL (empty: SDL_OpenURL, which on Linux starts xdg-open without
// waiting for it, so only a failure to start it comes back).
void set_url_opener_for_tests(bool (*opener)(const char* url));

}  // namespace halvard::ui
