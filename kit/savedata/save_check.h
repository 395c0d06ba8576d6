#pragma once
// Saves offered from outside (a copied memory stick, a backup, a folder someone
// sent): which folders are saves of this game, and whether each is whole and
// readable here, with one sentence for the player when it is not. Nothing on
// disk changes, and no symbolic link inside the offered folder is followed.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kit/savedata/player_keys.h"

namespace halvard::savedata {

struct SaveCheck {
    std::filesystem::path folder;
    std::string name;     // SAVEDATA_DIRECTORY, else the folder's last component
    std::string problem;  // empty: the save can be imported
    bool other_game = false;
};

struct FolderSummary {
    bool exists = false;
    uint64_t bytes = 0;        // the regular files directly inside
    int64_t newest_write = 0;  // microseconds since 1970, 0 when there is no file
};

SaveCheck check_save_folder(const std::filesystem::path& folder, const std::optional<Block>& game_key);
// The folder itself when it is a save; else the saves in it, in its SAVEDATA or in
// its PSP/SAVEDATA, the first of these that holds any, sorted by path.
std::vector<SaveCheck> find_saves(const std::filesystem::path& folder, const std::optional<Block>& game_key);
FolderSummary summarize_folder(const std::filesystem::path& path);
// The folder's PARAM.SFO is a regular file of its own (not a link).
bool has_param_sfo(const std::filesystem::path& folder);

}  // namespace halvard::savedata
