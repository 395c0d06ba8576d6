#pragma once
// The game's saves as PSP save folders on the memory stick: PSP/SAVEDATA/<game
// name><save name> with PARAM.SFO, the optional icons and one data file,
// encrypted, hashed and signed when the player's keys allow. A save is written
// whole in a hidden staging folder and swapped in at once, so a write cut short
// keeps the last save.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/savedata/player_keys.h"

namespace halvard::savedata {

// Which save a request names.
struct SaveFiles {
    std::string game_name;
    std::string save_name;
    std::string file_name;
    std::optional<Block> key;  // the game's save-data key, when usable
    bool encrypt = false;      // no game key, the player's keys there: mode 1
};

// What a save holds.
struct SaveContents {
    std::vector<uint8_t> data;
    std::string title;
    std::string savedata_title;
    std::string detail;
    uint32_t parental_level = 0;
    std::vector<uint8_t> icon0;
    std::vector<uint8_t> icon1;
    std::vector<uint8_t> pic1;
    std::vector<uint8_t> snd0;
};

enum class LoadStatus : uint32_t { ok = 0, no_data = 1, broken = 2 };

struct LoadedSave {
    LoadStatus status = LoadStatus::no_data;
    SaveContents contents;
    std::string error;         // for the log
    uint8_t params_flags = 0;  // first byte of SAVEDATA_PARAMS
    bool hash_checked = false;
};

// Caps of what is read back: PARAM.SFO, a data file (the guest RAM), an icon.
constexpr uint64_t param_sfo_limit = 64 * 1024;
constexpr uint64_t icon_limit = 1024 * 1024;
uint64_t data_file_limit();

std::filesystem::path savedata_root(const std::filesystem::path& memory_stick);
// savedata_root and the folder's name, as the names read (for messages).
std::filesystem::path save_folder(const std::filesystem::path& memory_stick, const SaveFiles& files);
// The real folder behind the save's names, no link leading out of PSP/SAVEDATA;
// empty when the names are refused or a link leads out.
std::filesystem::path confined_save_folder(const std::filesystem::path& memory_stick, const SaveFiles& files);

bool save_exists(const std::filesystem::path& memory_stick, const SaveFiles& files);
LoadedSave load_save(const std::filesystem::path& memory_stick, const SaveFiles& files);
uint8_t write_flags(const SaveFiles& files);
bool write_save(const std::filesystem::path& memory_stick, const SaveFiles& files, const SaveContents& contents,
                std::string& error);
bool delete_save(const std::filesystem::path& memory_stick, const SaveFiles& files);
uint64_t save_size(const std::filesystem::path& memory_stick, const SaveFiles& files);

// The folder names of PSP/SAVEDATA that are directories (links followed, none
// leading out) with plain names, each with its last-write time; a half-done
// swap is finished or undone first.
struct SaveFolderEntry {
    std::string name;
    std::filesystem::file_time_type written;
};
std::vector<SaveFolderEntry> list_save_folders(const std::filesystem::path& memory_stick);

bool is_game_save_name(const std::string& name);
std::string save_label(const std::string& name);
std::string game_name();
void remember_game_key(const std::string& name, const Block& key);
std::optional<Block> game_key();
void set_memory_stick(const std::filesystem::path& folder);
std::filesystem::path memory_stick();

// Called at each step of a write with the step's name; tests kill a child there.
void set_write_step_hook_for_tests(std::function<void(std::string_view)> hook);
// Makes the writer take the path it uses where the exchange of two folders is refused.
void set_exchange_refused_for_tests(bool refused);
// Makes the save folder's own rename fail as across devices (an overlay's lower layer).
void set_folder_rename_refused_for_tests(bool refused);

}  // namespace halvard::savedata
