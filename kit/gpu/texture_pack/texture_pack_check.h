#pragma once
// Whether a folder the player chose holds a usable pack for this game, what a pack folder holds
// now, the space left for a copy, and a pack's file list as a copy takes it. Chosen folders come
// from downloads: no link leading out of the pack is followed, only regular files count, and
// every filesystem failure becomes a result (nothing here throws for one).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace halvard::gpu {

struct TexturePackFile {
    std::filesystem::path path;  // as the walk reached it
    std::string relative;        // below the pack folder, "/" between parts
    uint64_t size = 0;
};

struct TexturePackCheck {
    std::filesystem::path folder;
    std::filesystem::path pack;  // empty when no pack was found
    std::string found_note;
    std::string pack_disc_id;
    std::string problem;  // empty when the pack can be used; else the one sentence for the player
    bool xxh64 = true;
    bool ignore_address = false;
    uint64_t key_count = 0;
    uint64_t image_files = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t missing = 0;
    std::vector<std::string> missing_examples;  // at most 3

    bool usable() const { return !pack.empty() && problem.empty(); }
};

struct TexturePackSummary {
    bool present = false;
    uint64_t key_count = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
    std::string problem;
};

// A walk gives up beyond these (a download can hold anything).
inline constexpr uint64_t kMaxPackEntries = 1'000'000;
inline constexpr size_t kMaxPackDepth = 256;

TexturePackCheck check_texture_pack(const std::filesystem::path& folder, const std::string& disc_id);
TexturePackSummary summarize_texture_pack(const std::filesystem::path& folder, const std::string& disc_id);
// The space available to the program on the volume of folder, or of its nearest existing parent.
bool texture_pack_free_space(const std::filesystem::path& folder, uint64_t& bytes);

// The pack's files, sorted by relative: hidden names, desktop.ini and thumbs.db are passed over
// (and nothing below such a folder), as are links leading out of the pack, links to folders and
// anything that is no regular file; unreadable sub-folders are passed over. A walk error sets
// error ("cannot read <folder>: <message>") and returns what was gathered.
std::vector<TexturePackFile> list_texture_pack_files(const std::filesystem::path& folder, std::string& error);

// Helpers the check is made of.
bool holds_texture_pack(const std::filesystem::path& folder);
std::filesystem::path find_folder_ignoring_case(const std::filesystem::path& folder, const std::string& name);
bool lists_game(const std::vector<std::string>& games, const std::string& disc_id);
bool looks_like_disc_id(const std::string& text);

}  // namespace halvard::gpu
