#include "kit/savedata/save_check.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "kit/savedata/param_sfo.h"
#include "kit/savedata/regular_file.h"
#include "kit/savedata/save_protection.h"
#include "kit/savedata/save_store.h"
#include "kit/settings/game_profile.h"

namespace halvard::savedata {

namespace fs = std::filesystem;

namespace {

const SaveDataEntry* table_row(const std::string& name) {
    for (const SaveDataEntry& entry : game().save_data) {
        if (entry.folder != nullptr && name == entry.folder)
            return &entry;
    }
    return nullptr;
}

std::string display_title() {
    const char* title = game().title;
    return title != nullptr ? title : "";
}

bool printable(const std::string& name) {
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<uint8_t>(c);
        return byte >= 0x20 && byte <= 0x7E;
    });
}

struct ListedFile {
    std::string name;
    Block hash{};
};

std::vector<ListedFile> file_list(const ParamSfo& sfo, bool content_pack) {
    std::vector<ListedFile> files;
    const std::vector<uint8_t>* list = sfo.binary("SAVEDATA_FILE_LIST");
    if (list == nullptr)
        return files;
    for (size_t at = 0; at + 32 <= list->size(); at += 32) {
        const auto begin = list->begin() + static_cast<ptrdiff_t>(at);
        const auto end = std::find(begin, begin + 13, uint8_t{0});
        ListedFile file;
        file.name.assign(begin, end);
        if (file.name.empty() || (content_pack && !printable(file.name)))
            continue;
        std::copy_n(begin + 13, 16, file.hash.begin());
        files.push_back(std::move(file));
    }
    return files;
}

bool plain_component(const std::string& name) {
    return name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

bool own_directory(const fs::directory_entry& entry) {
    std::error_code error;
    return entry.symlink_status(error).type() == fs::file_type::directory;
}

// The sub-folders of place that are saves, sorted by path.
std::vector<fs::path> save_folders_in(const fs::path& place) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator it(place, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.front() == '.' || !own_directory(*it) || !has_param_sfo(it->path()))
            continue;
        found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string check_files(const fs::path& folder, const std::vector<ListedFile>& files, CryptMode mode,
                        const std::optional<Block>& game_key) {
    const Block* key = game_key ? &*game_key : nullptr;
    for (const ListedFile& file : files) {
        if (!plain_component(file.name))
            return "PARAM.SFO is damaged.";
        // The file's own status: a link, a FIFO or a device is not a save's file.
        const FileRead read = read_regular_file(folder / file.name, data_file_limit());
        if (read.status == ReadStatus::too_large)
            return file.name + " is too large.";
        if (read.status != ReadStatus::ok)
            return file.name + " is missing.";
        if (mode != CryptMode::mode1 && key == nullptr)
            return "The save cannot be checked yet: the game has not read its own save. Try again at the title "
                   "screen.";
        if (data_file_hash(read.bytes, mode, key) != file.hash)
            return file.name + " is damaged or does not belong to this game: it does not match its hash.";
        if (!decrypt_data(read.bytes, mode, key))
            return file.name + " is damaged: it is too short.";
    }
    return {};
}

}  // namespace

bool has_param_sfo(const fs::path& folder) {
    std::error_code error;
    return fs::symlink_status(folder / "PARAM.SFO", error).type() == fs::file_type::regular;
}

SaveCheck check_save_folder(const fs::path& folder, const std::optional<Block>& game_key) {
    SaveCheck check;
    check.folder = folder;
    check.name = folder.filename().string();
    if (check.name.empty())
        check.name = folder.parent_path().filename().string();
    if (!has_param_sfo(folder)) {
        check.problem = "This folder is not a save: it has no PARAM.SFO.";
        return check;
    }
    const FileRead param = read_regular_file(folder / "PARAM.SFO", param_sfo_limit);
    const std::optional<ParamSfo> sfo =
        param.status == ReadStatus::ok ? ParamSfo::parse(param.bytes) : std::optional<ParamSfo>();
    if (!sfo) {
        check.problem = "PARAM.SFO is damaged.";
        return check;
    }
    const std::optional<std::string> directory = sfo->string("SAVEDATA_DIRECTORY");
    if (!directory || directory->empty()) {
        check.problem = "PARAM.SFO does not name the save.";
        return check;
    }
    check.name = *directory;
    const SaveDataEntry* row = table_row(check.name);
    if (row == nullptr) {
        check.other_game = true;
        check.problem = "This save belongs to another game (" + check.name + ").";
        return check;
    }
    const std::vector<uint8_t>* params = sfo->binary("SAVEDATA_PARAMS");
    if (params == nullptr || params->size() < 128) {
        check.problem = "PARAM.SFO is damaged: its protection is missing.";
        return check;
    }
    if ((*params)[0] == 0)
        return check;
    const std::optional<CryptMode> mode = mode_from_flags((*params)[0]);
    if (!mode) {
        check.problem = "The save is protected in a way " + display_title() + " does not know.";
        return check;
    }
    if (!savedata_keys_available()) {
        check.problem = "The save is encrypted, as a PSP writes it. Importing it needs the console's keys: add a keys file.";
        return check;
    }
    const std::optional<size_t> offset = sfo->data_offset("SAVEDATA_PARAMS");
    if (!offset || !verify_param_sfo(param.bytes, *offset)) {
        check.problem = "PARAM.SFO is damaged: its hashes do not match.";
        return check;
    }
    const std::vector<ListedFile> files = file_list(*sfo, row->content_pack);
    if (files.empty() && row->holds_data) {
        check.problem = "PARAM.SFO lists no data file.";
        return check;
    }
    check.problem = check_files(folder, files, *mode, game_key);
    return check;
}

std::vector<SaveCheck> find_saves(const fs::path& folder, const std::optional<Block>& game_key) {
    std::vector<SaveCheck> checks;
    if (has_param_sfo(folder)) {
        checks.push_back(check_save_folder(folder, game_key));
        return checks;
    }
    for (const fs::path& place : {folder, folder / "SAVEDATA", folder / "PSP" / "SAVEDATA"}) {
        const std::vector<fs::path> found = save_folders_in(place);
        if (found.empty())
            continue;
        for (const fs::path& save : found)
            checks.push_back(check_save_folder(save, game_key));
        break;
    }
    return checks;
}

FolderSummary summarize_folder(const fs::path& path) {
    FolderSummary summary;
    std::error_code error;
    summary.exists = fs::is_directory(path, error);
    if (!summary.exists)
        return summary;
    std::optional<fs::file_time_type> newest;
    fs::directory_iterator it(path, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        std::error_code entry_error;
        // What a copy would take: regular files of their own, no link.
        if (it->symlink_status(entry_error).type() != fs::file_type::regular)
            continue;
        const uintmax_t size = it->file_size(entry_error);
        if (!entry_error)
            summary.bytes += size;
        const fs::file_time_type written = it->last_write_time(entry_error);
        if (!entry_error && (!newest || written > *newest))
            newest = written;
    }
    if (newest) {
        const auto system = std::chrono::system_clock::now() +
                            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                *newest - fs::file_time_type::clock::now());
        summary.newest_write =
            std::chrono::duration_cast<std::chrono::microseconds>(system.time_since_epoch()).count();
    }
    return summary;
}

}  // namespace halvard::savedata
