#include "kit/settings/user_data.h"

#include <SDL3/SDL_error.h>
#include <SDL3/SDL_filesystem.h>
#include <SDL3/SDL_stdinc.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>

#include "kit/settings/env.h"
#include "kit/settings/game_profile.h"
#include "runtime/error.h"
#include "runtime/read_regular_file.h"
#include "runtime/replace_file.h"

namespace halvard::install {
namespace {

namespace fs = std::filesystem;

constexpr const char* file_name = "settings.ini";
// Far more than every setting takes; a bigger file is not one this program wrote.
constexpr size_t max_settings_file_size = 1024 * 1024;

std::string_view trim(std::string_view text) {
    const char* blanks = " \t\r\n";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool has_line_break(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

fs::path user_data_directory() {
    const char* value = env("DATA_DIR");
    if (value && value[0] != '\0') return path_from_utf8(value);
    const GameProfile& profile = game();
    char* pref = SDL_GetPrefPath(profile.data_organization, profile.data_application);
    if (!pref) {
        throw corvane::Error(std::string("Cannot determine the user data directory: ") +
                             SDL_GetError());
    }
    fs::path folder = path_from_utf8(pref);
    SDL_free(pref);
    return folder;
}

std::string path_to_utf8(const fs::path& path) {
    return path.native();
}

fs::path path_from_utf8(const std::string& text) {
    return fs::path(text);
}

std::map<std::string, std::string> read_settings_file(const fs::path& folder) {
    std::map<std::string, std::string> values;
    const fs::path path = folder / file_name;
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return values;
    if (ec) {
        throw corvane::Error("Cannot read " + path_to_utf8(path) + ": " + ec.message() + ".");
    }
    if (fs::is_directory(status)) {
        throw corvane::Error("Cannot read " + path_to_utf8(path) + ": it is a folder.");
    }
    // A FIFO would block the program and a device could be read without end.
    if (!fs::is_regular_file(status)) {
        throw corvane::Error("Cannot read " + path_to_utf8(path) + ": it is not a regular file.");
    }
    const uintmax_t size = fs::file_size(path, ec);
    if (!ec && size > max_settings_file_size) {
        throw corvane::Error("Cannot read " + path_to_utf8(path) + ": it is larger than 1 MiB.");
    }
    // Opened without waiting and checked again once open: a FIFO put there meanwhile never
    // holds the program. Read with the same bound, in case the file grew after its size was taken.
    corvane::RegularFileReader reader;
    // The reader's own reason: a file the program may not read is no "not a regular file".
    const auto reason = [&reader] {
        const std::string& why = reader.why();
        if (why.rfind("too large", 0) == 0) return std::string("it is larger than 1 MiB");
        if (why == "a folder" || why == "not a regular file") return "it is " + why;
        return why;
    };
    if (!reader.open(path, max_settings_file_size)) {
        if (reader.missing()) return values;
        throw corvane::Error("Cannot read " + path_to_utf8(path) + ": " + reason() + ".");
    }
    std::vector<uint8_t> bytes;
    if (!reader.read_all(bytes)) throw corvane::Error("Cannot read " + path_to_utf8(path) + ": " + reason() + ".");
    const std::string content(bytes.begin(), bytes.end());
    // A line ends at LF, CRLF or a lone CR, so no value read here holds a line break
    // (which a later save would refuse).
    size_t at = 0;
    while (at < content.size()) {
        const size_t stop = content.find_first_of("\r\n", at);
        const size_t line_end = stop == std::string::npos ? content.size() : stop;
        std::string_view text = trim(std::string_view(content).substr(at, line_end - at));
        at = line_end;
        if (at < content.size()) at += (content[at] == '\r' && at + 1 < content.size() && content[at + 1] == '\n') ? 2 : 1;
        if (text.empty() || text.front() == '#') continue;
        auto equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = trim(text.substr(0, equals));
        if (key.empty()) continue;
        values[std::string(key)] = std::string(trim(text.substr(equals + 1)));
    }
    return values;
}

void write_settings_file(const fs::path& folder, const std::map<std::string, std::string>& values) {
    // A line break would end the entry early and let the rest of the text
    // come back as entries of its own (another disc_image, say).
    for (const auto& [key, value] : values) {
        if (has_line_break(key) || has_line_break(value)) {
            throw corvane::Error("Cannot write " + path_to_utf8(folder / file_name) +
                                 ": the value of " + (has_line_break(key) ? "a key" : key) +
                                 " holds a line break, which settings.ini cannot keep.");
        }
    }
    fs::create_directories(folder);
    const fs::path final_path = folder / file_name;
    std::ostringstream out;
    out << "# Written by " << game().app_name
        << ": the installer and the in-game menu (Esc, or L3+R3 on a gamepad).\n"
        << "# disc_image: the disc image to play from; a relative path is inside this "
           "directory.\n";
    for (const auto& [key, value] : values) out << key << '=' << value << '\n';
    // Flushed to the disk before it replaces the old file; a link, FIFO or folder at
    // settings.ini is refused and left as it is.
    corvane::FileReplacement file;
    if (!file.open(final_path, corvane::Durability::durable) || !file.write(out.view().data(), out.view().size()) ||
        !file.commit()) {
        throw corvane::Error("Cannot write " + path_to_utf8(final_path) + ": " + file.why());
    }
}

UserSettings load_settings(const fs::path& data_folder) {
    UserSettings settings;
    const auto values = read_settings_file(data_folder);
    if (auto it = values.find("disc_image"); it != values.end() && !it->second.empty()) {
        settings.disc_image = path_from_utf8(it->second);
    }
    return settings;
}

void save_settings(const fs::path& data_folder, const UserSettings& settings) {
    auto values = read_settings_file(data_folder);
    values["disc_image"] = path_to_utf8(settings.disc_image);
    write_settings_file(data_folder, values);
}

bool setup_interrupted(const fs::path& data_folder) {
    for (const char* name : {"disc.iso.part", "EBOOT.ELF.part"}) {
        std::error_code ec;
        if (fs::symlink_status(data_folder / name, ec).type() != fs::file_type::not_found && !ec)
            return true;
    }
    return false;
}

std::optional<Installation> find_installation(const fs::path& data_folder) {
    const fs::path executable = data_folder / "EBOOT.ELF";
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(executable, ec))) return std::nullopt;
    UserSettings settings;
    try {
        settings = load_settings(data_folder);
    } catch (const std::exception& error) {
        // The installation is there; an unreadable settings file only costs the image choice.
        std::cerr << "[settings] cannot read settings.ini: " << error.what() << '\n';
    }
    Installation installation;
    installation.executable = executable;
    if (settings.disc_image.has_root_directory()) {
        installation.disc_image = settings.disc_image;
        installation.image_copied = false;
    } else {
        installation.disc_image = data_folder / settings.disc_image;
        installation.image_copied = true;
    }
    return installation;
}

}  // namespace halvard::install
