#pragma once
// The user data folder, paths as UTF-8 text, settings.ini's reader and writer,
// the setup's own setting (disc_image) and the installation in the folder.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace halvard::install {

struct UserSettings {
    std::filesystem::path disc_image = "disc.iso";  // relative: inside the user data folder
};

struct Installation {
    std::filesystem::path executable;
    std::filesystem::path disc_image;  // resolved
    bool image_copied = false;         // the setup's copy inside the folder
};

// SKELDA_DATA_DIR when set and not empty, else SDL's per-user preference path.
// Throws corvane::Error when neither gives a folder.
std::filesystem::path user_data_directory();

std::string path_to_utf8(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(const std::string& text);

// The entries of folder/settings.ini; an empty map when the file does not exist.
// A file that exists but cannot be read throws corvane::Error, so that nobody
// mistakes it for an empty file and writes defaults over it.
std::map<std::string, std::string> read_settings_file(const std::filesystem::path& folder);
// Replaces folder/settings.ini through the one file writer's temporary, flushed to the
// disk. Throws corvane::Error for a key or value holding a line break, or when the file
// cannot be written ("Cannot write <path>: <why>"; a link, FIFO or folder at settings.ini
// is refused); the old file then stays as it was.
void write_settings_file(const std::filesystem::path& folder,
                         const std::map<std::string, std::string>& values);

UserSettings load_settings(const std::filesystem::path& data_folder);
void save_settings(const std::filesystem::path& data_folder, const UserSettings& settings);

// A setup ended before it finished (killed, or the machine went down): a disc.iso.part or an
// EBOOT.ELF.part is left in the folder, and disc.iso may no longer match EBOOT.ELF.
bool setup_interrupted(const std::filesystem::path& data_folder);
inline constexpr const char* setup_interrupted_message = "The last setup was interrupted; run the setup again.";

// The installed game in the folder, or none; never throws.
std::optional<Installation> find_installation(const std::filesystem::path& data_folder);

}  // namespace halvard::install
