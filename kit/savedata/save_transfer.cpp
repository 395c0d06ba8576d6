#include "kit/savedata/save_transfer.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "kit/savedata/folder_copy.h"
#include "kit/savedata/folder_swap.h"
#include "kit/savedata/old_save_removal.h"
#include "kit/savedata/param_sfo.h"
#include "kit/savedata/regular_file.h"
#include "kit/savedata/save_protection.h"
#include "kit/savedata/save_store.h"
#include "kit/settings/folder_confinement.h"
#include "kit/settings/game_profile.h"

namespace halvard::savedata {

namespace fs = std::filesystem;

namespace {

std::string local_time(int64_t time, const char* format) {
    std::time_t seconds = static_cast<std::time_t>(time / 1000000);
    if (time < 0 && time % 1000000 != 0)
        --seconds;
    std::tm parts{};
    localtime_r(&seconds, &parts);
    char text[64];
    const size_t n = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

std::string display_title() {
    const char* title = game().title;
    return title != nullptr ? title : "";
}

// The old saves that writes have swapped out are gone before a folder goes to the player:
// none is copied, left in an export, or moved aside half removed.
struct RemovalsFinished {
    RemovalsFinished() { finish_old_save_removals(); }
    ~RemovalsFinished() { finish_old_save_removals(); }
    RemovalsFinished(const RemovalsFinished&) = delete;
    RemovalsFinished& operator=(const RemovalsFinished&) = delete;
};

std::string system_message(int code) { return std::error_code(code, std::generic_category()).message(); }

bool exists_at_all(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

// The save's folder in the memory stick with links resolved, none leading out of
// PSP/SAVEDATA; empty when it leads out or holds no PARAM.SFO of its own.
fs::path present_save(const fs::path& memory_stick, const std::string& name) {
    const fs::path root = confine_to_folder(memory_stick, "PSP/SAVEDATA");
    if (root.empty())
        return {};
    const fs::path folder = confine_to_folder(root, name);
    if (folder.empty())
        return {};
    settle_save_folder(folder);  // a write cut short is finished or undone first
    if (!has_param_sfo(folder))
        return {};
    return folder;
}

bool plain_name(const std::string& name) {
    return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

constexpr const char* fixed_files[] = {"PARAM.SFO", "ICON0.PNG", "ICON1.PMF", "PIC1.PNG", "SND0.AT3"};

// The one regular file of a save folder that is not PARAM.SFO or a picture or sound.
std::optional<std::string> only_data_file(const fs::path& folder) {
    std::optional<std::string> found;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code status_error;
        if (it->symlink_status(status_error).type() != fs::file_type::regular)
            continue;
        const std::string name = it->path().filename().string();
        bool fixed = false;
        for (const char* f : fixed_files)
            fixed = fixed || name == f;
        if (fixed)
            continue;
        if (found)
            return std::nullopt;
        found = name;
    }
    if (error)
        return std::nullopt;
    return found;
}

// Writes a plain exported save again in mode 5 with the game's key; nothing when
// it is not a plain save of this game; false with error when the write fails.
std::optional<bool> encrypt_for_psp(const fs::path& export_folder, const std::string& name, std::string& error) {
    const std::optional<Block> key = game_key();
    const std::string game = game_name();
    if (!savedata_keys_available() || !key || game.empty() || name.compare(0, game.size(), game) != 0)
        return std::nullopt;
    const fs::path copy = savedata_root(export_folder) / name;
    const FileRead param = read_regular_file(copy / "PARAM.SFO", param_sfo_limit);
    const std::optional<ParamSfo> sfo =
        param.status == ReadStatus::ok ? ParamSfo::parse(param.bytes) : std::optional<ParamSfo>();
    if (!sfo)
        return std::nullopt;
    const std::vector<uint8_t>* params = sfo->binary("SAVEDATA_PARAMS");
    if (params == nullptr || params->empty() || (*params)[0] != 0)
        return std::nullopt;
    const std::optional<std::string> data_file = only_data_file(copy);
    if (!data_file)
        return std::nullopt;
    SaveFiles files{game, name.substr(game.size()), *data_file, std::nullopt, false};
    const LoadedSave loaded = load_save(export_folder, files);
    if (loaded.status != LoadStatus::ok)
        return std::nullopt;
    files.key = key;
    return write_save(export_folder, files, loaded.contents, error);
}

}  // namespace

std::string timestamp_for_path(int64_t time) { return local_time(time, "%Y-%m-%d_%H-%M-%S"); }

std::string timestamp_for_display(int64_t time) { return local_time(time, "%Y-%m-%d %H:%M"); }

fs::path backup_directory(const fs::path& folder, int64_t time) {
    return unique_path(folder / ".backup", timestamp_for_path(time));
}

fs::path backup_folder(const fs::path& base, std::optional<int64_t> time) {
    return time ? unique_path(base, timestamp_for_path(*time)) : base;
}

ImportResult import_save(const SaveCheck& check, const fs::path& memory_stick, const fs::path& aside_folder) {
    const RemovalsFinished finished;
    ImportResult result;
    if (!check.problem.empty()) {
        result.error = check.problem;
        return result;
    }
    // The name comes from outside: it must stay one plain folder of PSP/SAVEDATA.
    if (!plain_name(check.name)) {
        result.error = "PARAM.SFO does not name the save.";
        return result;
    }
    const fs::path root = savedata_root(memory_stick);
    result.destination = root / check.name;
    if (same_folder(check.folder, result.destination)) {
        result.error = "This is the save " + display_title() + " already uses.";
        return result;
    }
    settle_save_folder(result.destination);
    const fs::path staging = root / (".import-" + check.name);
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    std::string copy_error;
    // No file larger than the save check reads: what comes from outside is never copied
    // without bound.
    const auto allowed = [](const std::string& name) {
        return name == "PARAM.SFO" ? param_sfo_limit : data_file_limit();
    };
    if (!copy_folder_files(check.folder, staging, copy_error, allowed)) {
        fs::remove_all(staging, ignored);
        result.error = copy_error;
        return result;
    }
    if (exists_at_all(result.destination)) {
        const fs::path aside = aside_folder / check.name;
        std::error_code error;
        fs::create_directories(aside_folder, error);
        if (!error && exists_at_all(aside))
            error = std::error_code(EEXIST, std::generic_category());
        if (!error && ::rename(result.destination.c_str(), aside.c_str()) != 0)
            error = std::error_code(errno, std::generic_category());
        if (error) {
            fs::remove_all(staging, ignored);
            result.error = "cannot move the current save aside: " + error.message();
            return result;
        }
        result.moved_aside = aside;
    }
    if (::rename(staging.c_str(), result.destination.c_str()) != 0) {
        const std::string message = system_message(errno);
        if (!result.moved_aside.empty() && ::rename(result.moved_aside.c_str(), result.destination.c_str()) == 0)
            result.moved_aside.clear();
        fs::remove_all(staging, ignored);
        result.error = "cannot move the imported save into place: " + message;
        return result;
    }
    result.imported = true;
    return result;
}

ExportResult export_saves(const fs::path& memory_stick, const fs::path& destination, int64_t time) {
    const RemovalsFinished finished;
    ExportResult result;
    std::vector<std::pair<std::string, fs::path>> saves;
    for (const SaveDataEntry& entry : game().save_data) {
        if (entry.folder == nullptr || !entry.holds_data || entry.content_pack)
            continue;
        const fs::path folder = present_save(memory_stick, entry.folder);
        if (!folder.empty())
            saves.emplace_back(entry.folder, folder);
    }
    if (saves.empty()) {
        result.error = "There is no save to export yet.";
        return result;
    }
    std::error_code error;
    if (!fs::is_directory(destination, error)) {
        result.error = "The folder " + destination.string() + " does not exist.";
        return result;
    }
    result.folder = unique_path(destination, display_title() + " saves " + timestamp_for_path(time));
    for (const auto& [name, folder] : saves) {
        std::string copy_error;
        if (!copy_folder_files(folder, savedata_root(result.folder) / name, copy_error)) {
            result.error = copy_error;
            return result;
        }
        result.exported.push_back(name);
        std::string write_error;
        const std::optional<bool> encrypted = encrypt_for_psp(result.folder, name, write_error);
        if (encrypted && *encrypted)
            result.encrypted.push_back(name);
        else if (encrypted)
            result.error = write_error;
    }
    result.complete = true;
    return result;
}

std::vector<std::string> saves_to_back_up(const fs::path& memory_stick) {
    std::vector<std::string> names;
    for (const SaveDataEntry& entry : game().save_data) {
        if (entry.folder != nullptr && !entry.content_pack && !present_save(memory_stick, entry.folder).empty())
            names.emplace_back(entry.folder);
    }
    return names;
}

std::vector<std::string> backup_conflicts(const fs::path& memory_stick, const fs::path& destination) {
    std::vector<std::string> names;
    for (const std::string& name : saves_to_back_up(memory_stick)) {
        if (exists_at_all(destination / name))
            names.push_back(name);
    }
    return names;
}

BackupResult back_up_saves(const fs::path& memory_stick, const fs::path& destination, bool replace) {
    const RemovalsFinished finished;
    BackupResult result;
    result.folder = destination;
    const std::vector<std::string> names = saves_to_back_up(memory_stick);
    if (names.empty()) {
        result.error = "There is no save to back up yet.";
        return result;
    }
    if (!replace && !backup_conflicts(memory_stick, destination).empty()) {
        result.error = "An earlier backup is in the way.";
        return result;
    }
    for (const std::string& name : names) {
        const fs::path source = present_save(memory_stick, name);
        const fs::path target = destination / name;
        if (same_folder(source, target)) {
            result.error = "The backup would replace the save itself.";
            return result;
        }
        const fs::path staging = destination / ("." + name + ".partial");
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        std::string copy_error;
        if (!copy_folder_files(source, staging, copy_error)) {
            fs::remove_all(staging, ignored);
            result.error = copy_error;
            return result;
        }
        std::error_code error;
        const fs::file_status status = fs::symlink_status(target, error);
        if (error && error != std::errc::no_such_file_or_directory) {
            result.error = "cannot write " + target.string() + ": " + error.message();
            return result;
        }
        error.clear();
        if (fs::exists(status))
            fs::remove_all(target, error);
        if (!error && ::rename(staging.c_str(), target.c_str()) != 0)
            error = std::error_code(errno, std::generic_category());
        if (error) {
            result.error = "cannot write " + target.string() + ": " + error.message();
            return result;
        }
        result.backed_up.push_back(name);
    }
    result.complete = true;
    return result;
}

std::vector<ContentPack> content_packs(const fs::path& memory_stick) {
    std::vector<ContentPack> packs;
    for (const SaveDataEntry& entry : game().save_data) {
        if (entry.folder == nullptr || !entry.content_pack)
            continue;
        ContentPack pack;
        pack.name = entry.folder;
        pack.label = entry.label != nullptr ? entry.label : "";
        pack.installed = !memory_stick.empty() && !present_save(memory_stick, entry.folder).empty();
        packs.push_back(std::move(pack));
    }
    return packs;
}

}  // namespace halvard::savedata
