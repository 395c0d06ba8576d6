#include "kit/savedata/save_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "kit/savedata/folder_swap.h"
#include "kit/savedata/param_sfo.h"
#include "kit/savedata/regular_file.h"
#include "kit/savedata/save_names.h"
#include "kit/savedata/save_protection.h"
#include "kit/settings/folder_confinement.h"
#include "kit/settings/game_profile.h"

namespace halvard::savedata {

namespace fs = std::filesystem;

namespace {

struct StoreState {
    std::mutex mutex;
    std::optional<Block> game_key;
    fs::path memory_stick;
};

StoreState& store_state() {
    static StoreState* state = new StoreState;  // lives until exit, used from any thread
    return *state;
}

bool real_directory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

bool is_regular(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(fs::symlink_status(path, error));
}

fs::path confined_root(const fs::path& memory_stick) {
    return confine_to_folder(memory_stick, "PSP/SAVEDATA");
}

std::optional<Block> find_file_list_hash(const ParamSfo& sfo, const std::string& file_name) {
    const std::vector<uint8_t>* list = sfo.binary("SAVEDATA_FILE_LIST");
    if (list == nullptr)
        return std::nullopt;
    for (size_t at = 0; at + 32 <= list->size(); at += 32) {
        const auto begin = list->begin() + static_cast<ptrdiff_t>(at);
        const auto end = std::find(begin, begin + 13, uint8_t{0});
        if (std::string(begin, end) == file_name) {
            Block hash;
            std::copy_n(begin + 13, 16, hash.begin());
            return hash;
        }
    }
    return std::nullopt;
}

}  // namespace

uint64_t data_file_limit() {
    const uint32_t ram = game().ram_size;
    return ram != 0 ? ram : 32u * 1024 * 1024;
}

fs::path savedata_root(const fs::path& memory_stick) { return memory_stick / "PSP" / "SAVEDATA"; }

fs::path save_folder(const fs::path& memory_stick, const SaveFiles& files) {
    return savedata_root(memory_stick) / (files.game_name + files.save_name);
}

fs::path confined_save_folder(const fs::path& memory_stick, const SaveFiles& files) {
    if (name_refusal(files, false))
        return {};
    const fs::path root = confined_root(memory_stick);
    if (root.empty())
        return {};
    return confine_to_folder(root, files.game_name + files.save_name);
}

bool save_exists(const fs::path& memory_stick, const SaveFiles& files) {
    const fs::path folder = confined_save_folder(memory_stick, files);
    if (folder.empty())
        return false;
    settle_save_folder(folder);
    return real_directory(folder) && is_regular(folder / "PARAM.SFO");
}

LoadedSave load_save(const fs::path& memory_stick, const SaveFiles& files) {
    LoadedSave loaded;
    if (name_refusal(files, true))
        return loaded;
    if (!save_exists(memory_stick, files))
        return loaded;
    const fs::path folder = confined_save_folder(memory_stick, files);
    const FileRead param = read_regular_file(folder / "PARAM.SFO", param_sfo_limit);
    const FileRead data = read_regular_file(folder / files.file_name, data_file_limit());
    if (data.status == ReadStatus::missing)
        return loaded;
    loaded.status = LoadStatus::broken;
    if (data.status == ReadStatus::too_large) {
        loaded.error = files.file_name + " is too large";
        return loaded;
    }
    if (param.status == ReadStatus::too_large) {
        loaded.error = "PARAM.SFO is too large";
        return loaded;
    }
    const std::optional<ParamSfo> sfo =
        param.status == ReadStatus::ok ? ParamSfo::parse(param.bytes) : std::optional<ParamSfo>();
    if (!sfo) {
        loaded.error = "PARAM.SFO is unreadable";
        return loaded;
    }
    const std::vector<uint8_t>* params = sfo->binary("SAVEDATA_PARAMS");
    if (params == nullptr || params->empty() || (*params)[0] == 0) {
        loaded.contents.data = data.bytes;
    } else {
        loaded.params_flags = (*params)[0];
        const std::optional<CryptMode> mode = mode_from_flags(loaded.params_flags);
        if (!mode) {
            loaded.error = "unknown SAVEDATA_PARAMS flags " + std::to_string(loaded.params_flags);
            return loaded;
        }
        if (!savedata_keys_available()) {
            loaded.error = "the save is encrypted, and reading it needs the console's keys (add a keys file)";
            return loaded;
        }
        const Block* key = files.key ? &*files.key : nullptr;
        if (key == nullptr && *mode != CryptMode::mode1) {
            loaded.error = "the save is encrypted with a game key but the game passed none";
            return loaded;
        }
        const std::optional<size_t> offset = sfo->data_offset("SAVEDATA_PARAMS");
        if (!offset || !verify_param_sfo(param.bytes, *offset)) {
            loaded.error = "PARAM.SFO does not match its hashes in SAVEDATA_PARAMS";
            return loaded;
        }
        if (const std::optional<Block> listed = find_file_list_hash(*sfo, files.file_name)) {
            if (data_file_hash(data.bytes, *mode, key) != *listed) {
                loaded.error = files.file_name + " does not match its hash in PARAM.SFO";
                return loaded;
            }
            loaded.hash_checked = true;
        }
        std::optional<std::vector<uint8_t>> plain = decrypt_data(data.bytes, *mode, key);
        if (!plain) {
            loaded.error = files.file_name + " is too short to be encrypted";
            return loaded;
        }
        loaded.contents.data = std::move(*plain);
    }
    loaded.contents.title = sfo->string("TITLE").value_or("");
    loaded.contents.savedata_title = sfo->string("SAVEDATA_TITLE").value_or("");
    loaded.contents.detail = sfo->string("SAVEDATA_DETAIL").value_or("");
    loaded.contents.parental_level = sfo->integer("PARENTAL_LEVEL").value_or(0);
    loaded.status = LoadStatus::ok;
    loaded.error.clear();
    return loaded;
}

uint8_t write_flags(const SaveFiles& files) {
    if (files.key)
        return 0x41;
    return files.encrypt ? 0x01 : 0;
}

bool delete_save(const fs::path& memory_stick, const SaveFiles& files) {
    const fs::path folder = confined_save_folder(memory_stick, files);
    if (folder.empty())
        return false;
    settle_save_folder(folder);
    std::error_code error;
    // Never the link itself's target tree: the confined folder holds no links on its way.
    if (!real_directory(folder))
        return false;
    const std::uintmax_t removed = fs::remove_all(folder, error);
    return !error && removed != static_cast<std::uintmax_t>(-1) && removed > 0;
}

uint64_t save_size(const fs::path& memory_stick, const SaveFiles& files) {
    const fs::path folder = confined_save_folder(memory_stick, files);
    if (folder.empty())
        return 0;
    settle_save_folder(folder);
    std::error_code error;
    if (!fs::is_directory(folder, error))
        return 0;
    uint64_t total = 0;
    fs::directory_iterator it(folder, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error)) {
        std::error_code entry_error;
        if (it->is_regular_file(entry_error)) {
            const std::uintmax_t size = it->file_size(entry_error);
            if (!entry_error)
                total += size;
        }
    }
    return total;
}

std::vector<SaveFolderEntry> list_save_folders(const fs::path& memory_stick) {
    std::vector<SaveFolderEntry> entries;
    const fs::path root = confined_root(memory_stick);
    std::error_code error;
    if (root.empty() || !fs::is_directory(root, error))
        return entries;
    // A write cut short is settled before the names are read.
    std::vector<fs::path> aside;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // A dead write's hidden folders: ".<name>.old", ".<name>.new" and ".<name>.staging".
        for (const std::string_view ending : {".old", ".new", ".staging"}) {
            if (name.size() > ending.size() + 1 && name.front() == '.' && name.ends_with(ending)) {
                const std::string folder = name.substr(1, name.size() - ending.size() - 1);
                if (listable_folder_name(folder))
                    aside.push_back(root / folder);
            }
        }
    }
    for (const fs::path& folder : aside)
        settle_save_folder(folder);
    error.clear();
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!listable_folder_name(name))
            continue;
        const fs::path real = confine_to_folder(root, name);
        std::error_code entry_error;
        if (real.empty() || !fs::is_directory(real, entry_error)) {
            if (real.empty())
                std::fprintf(stderr, "[savedata] refused \"%s\": a link leads out of PSP/SAVEDATA\n",
                             log_text(name).c_str());
            continue;
        }
        const fs::file_time_type written = fs::last_write_time(real, entry_error);
        entries.push_back({name, entry_error ? fs::file_time_type{} : written});
    }
    return entries;
}

bool is_game_save_name(const std::string& name) {
    for (const SaveDataEntry& entry : game().save_data) {
        if (entry.folder != nullptr && name == entry.folder)
            return true;
    }
    return false;
}

std::string save_label(const std::string& name) {
    for (const SaveDataEntry& entry : game().save_data) {
        if (entry.folder != nullptr && name == entry.folder && entry.label != nullptr)
            return entry.label;
    }
    return name;
}

std::string game_name() {
    const char* name = game().save_game_name;
    return name != nullptr ? name : "";
}

void remember_game_key(const std::string& name, const Block& key) {
    if (name != game_name() || is_zero(key))
        return;
    StoreState& state = store_state();
    std::lock_guard lock(state.mutex);
    state.game_key = key;
}

std::optional<Block> game_key() {
    StoreState& state = store_state();
    std::lock_guard lock(state.mutex);
    return state.game_key;
}

void set_memory_stick(const fs::path& folder) {
    StoreState& state = store_state();
    std::lock_guard lock(state.mutex);
    state.memory_stick = folder;
}

fs::path memory_stick() {
    StoreState& state = store_state();
    std::lock_guard lock(state.mutex);
    return state.memory_stick;
}

}  // namespace halvard::savedata
