// Writing a save whole: every file of the new save goes into a hidden staging
// folder beside the save folder, next to links (or copies) of the old files it
// keeps, and only then is the staging folder swapped with the save folder. A
// stop at any point leaves either the old save or the new one.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "kit/savedata/folder_swap.h"
#include "kit/savedata/old_save_removal.h"
#include "kit/savedata/param_sfo.h"
#include "kit/savedata/regular_file.h"
#include "kit/savedata/save_names.h"
#include "kit/savedata/save_protection.h"
#include "kit/savedata/save_store.h"
#include "runtime/error.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace halvard::savedata {

namespace fs = std::filesystem;

namespace {

constexpr size_t file_list_size = 3168;

struct WriterSwitches {
    std::mutex mutex;
    std::function<void(std::string_view)> step_hook;
    bool exchange_refused = false;
};

WriterSwitches& switches() {
    static WriterSwitches* state = new WriterSwitches;
    return *state;
}

void step(std::string_view name) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(switches().mutex);
        hook = switches().step_hook;
    }
    if (hook)
        hook(name);
}

bool exchange_refused_for_tests() {
    std::lock_guard lock(switches().mutex);
    return switches().exchange_refused;
}

bool exists_at_all(const fs::path& path) {
    std::error_code error;
    return fs::exists(fs::symlink_status(path, error));
}

bool real_directory(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

bool rename_path(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0; }

// Both folders change places in one step; false where the file system refuses.
bool exchange(const fs::path& a, const fs::path& b) {
    if (exchange_refused_for_tests())
        return false;
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

Block random_seed() {
    std::random_device device("/dev/urandom");
    const uint64_t seed =
        uint64_t{device()} ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::mt19937_64 engine(seed);
    Block bytes;
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(engine());
    return bytes;
}

// A copy holds new bytes (a link does not): they must be on the disk before the staging
// folder is swapped in, or a crash would leave the kept files empty.
bool sync_copy(const fs::path& path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error)
        return false;
    if (fs::is_symlink(status))
        return true;
    if (fs::is_directory(status)) {
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            if (!sync_copy(it->path()))
                return false;
        return !error && sync_folder(path);
    }
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return file.get() >= 0 && sync_file_data(file);
}

// The old save's files the new one does not replace, linked (or copied and synced where
// links fail) into the staging folder; links and sub-folders are kept as they are.
bool keep_old_files(const fs::path& old_folder, const fs::path& staging, const std::set<std::string>& replaced) {
    std::error_code error;
    if (!real_directory(old_folder))
        return true;
    for (fs::directory_iterator it(old_folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (replaced.count(name) != 0 || name.ends_with(".tmp"))
            continue;
        const fs::file_status status = it->symlink_status(error);
        if (error)
            return false;
        const fs::path target = staging / name;
        if (fs::is_regular_file(status)) {
            if (::link(it->path().c_str(), target.c_str()) != 0) {
                fs::copy_file(it->path(), target, error);
                if (error || !sync_copy(target))
                    return false;
            }
        } else if (fs::is_symlink(status)) {
            fs::copy_symlink(it->path(), target, error);
        } else if (fs::is_directory(status)) {
            fs::copy(it->path(), target, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
            if (!error && !sync_copy(target))
                return false;
        }
        if (error)
            return false;
    }
    return !error;
}

void remove_tree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);
}

}  // namespace

fs::path staging_folder(const fs::path& folder) {
    return folder.parent_path() / ("." + folder.filename().string() + ".staging");
}

fs::path aside_folder(const fs::path& folder) {
    return folder.parent_path() / ("." + folder.filename().string() + ".old");
}

void settle_save_folder(const fs::path& folder) {
    finish_old_save_removals();
    const fs::path aside = aside_folder(folder);
    if (!real_directory(aside))
        return;
    if (exists_at_all(folder)) {
        remove_tree(aside);  // the swap went through; only the old save's removal was missed
        return;
    }
    // The old save went aside only once the staging folder was whole.
    const fs::path staging = staging_folder(folder);
    if (real_directory(staging) && rename_path(staging, folder)) {
        remove_tree(aside);
        return;
    }
    rename_path(aside, folder);
}

void set_write_step_hook_for_tests(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(switches().mutex);
    switches().step_hook = std::move(hook);
}

void set_exchange_refused_for_tests(bool refused) {
    std::lock_guard lock(switches().mutex);
    switches().exchange_refused = refused;
}

bool write_save(const fs::path& memory_stick, const SaveFiles& files, const SaveContents& contents,
                std::string& error) {
    if (const std::optional<std::string> refusal = name_refusal(files, true)) {
        error = "the save's names are refused: " + *refusal;
        return false;
    }
    const fs::path folder = confined_save_folder(memory_stick, files);
    if (folder.empty()) {
        error = "the save folder " + save_folder(memory_stick, files).string() + " leads out of PSP/SAVEDATA";
        return false;
    }
    std::error_code system_error;
    fs::create_directories(folder.parent_path(), system_error);
    if (system_error) {
        error = "cannot create " + folder.string() + ": " + system_error.message();
        return false;
    }
    settle_save_folder(folder);
    const fs::path staging = staging_folder(folder);
    remove_tree(staging);  // what an earlier write left
    remove_tree(aside_folder(folder));

    std::vector<uint8_t> file_list(file_list_size, 0);
    if (real_directory(folder)) {
        const FileRead old = read_regular_file(folder / "PARAM.SFO", param_sfo_limit);
        if (old.status == ReadStatus::ok) {
            if (const std::optional<ParamSfo> sfo = ParamSfo::parse(old.bytes)) {
                if (const std::vector<uint8_t>* list = sfo->binary("SAVEDATA_FILE_LIST"))
                    std::copy_n(list->begin(), std::min(list->size(), file_list_size), file_list.begin());
            }
        }
    }

    const uint8_t flags = write_flags(files);
    std::optional<CryptMode> mode;
    const Block* key = files.key ? &*files.key : nullptr;
    std::vector<uint8_t> encrypted;
    if (flags != 0) {
        mode = mode_from_flags(flags);
        try {
            encrypted = encrypt_data(contents.data, *mode, key, random_seed());
            if (*mode == CryptMode::mode1)
                encrypted.resize(contents.data.size() + 16, 0);
        } catch (const corvane::Error& failure) {
            error = failure.what();
            return false;
        }
    }
    const std::span<const uint8_t> stored = mode ? std::span<const uint8_t>(encrypted) : contents.data;

    fs::create_directory(staging, system_error);
    if (system_error) {
        error = "cannot create " + staging.string() + ": " + system_error.message();
        return false;
    }
    step("staging folder made");
    // The staging folder is no save until it is swapped in: its files are written in place,
    // all of them before the first sync, and synced once each with the folder once after them.
    // The data file goes out before its hash is taken, so the disk writes while it is.
    std::set<std::string> replaced;
    std::vector<std::pair<std::string, Descriptor>> written;
    const auto write_one = [&](const std::string& name, std::span<const uint8_t> bytes) {
        Descriptor fd = write_new_file(staging / name, bytes);
        if (fd.get() < 0) {
            remove_tree(staging);
            error = "cannot write " + name;
            return false;
        }
        written.emplace_back(name, std::move(fd));
        replaced.insert(name);
        step("wrote " + name);
        return true;
    };
    const std::pair<const char*, const std::vector<uint8_t>*> extras[] = {
        {"ICON0.PNG", &contents.icon0}, {"ICON1.PMF", &contents.icon1}, {"PIC1.PNG", &contents.pic1},
        {"SND0.AT3", &contents.snd0}};
    for (const auto& [name, bytes] : extras) {
        // A data file of the same name takes the picture's place, as a later write over it would.
        if (!bytes->empty() && name != files.file_name && !write_one(name, *bytes))
            return false;
    }
    if (!write_one(files.file_name, stored))
        return false;

    const auto fail = [&](std::string why) {
        remove_tree(staging);
        error = std::move(why);
        return false;
    };
    if (mode) {
        try {
            const Block hash = data_file_hash(stored, *mode, key);
            size_t slot = file_list_size;
            for (size_t at = 0; at < file_list_size; at += 32) {
                const auto begin = file_list.begin() + static_cast<ptrdiff_t>(at);
                if (std::string(begin, std::find(begin, begin + 13, uint8_t{0})) == files.file_name) {
                    slot = at;
                    break;
                }
            }
            for (size_t at = 0; slot == file_list_size && at < file_list_size; at += 32) {
                if (file_list[at] == 0)
                    slot = at;
            }
            if (slot == file_list_size)
                return fail("SAVEDATA_FILE_LIST is full");
            std::fill_n(file_list.begin() + static_cast<ptrdiff_t>(slot), 32, uint8_t{0});
            std::copy_n(files.file_name.begin(), std::min<size_t>(files.file_name.size(), 12),
                        file_list.begin() + static_cast<ptrdiff_t>(slot));
            std::copy(hash.begin(), hash.end(), file_list.begin() + static_cast<ptrdiff_t>(slot + 13));
        } catch (const corvane::Error& failure) {
            return fail(failure.what());
        }
    }

    ParamSfo sfo;
    sfo.set_string("CATEGORY", "MS", 4);
    sfo.set_integer("PARENTAL_LEVEL", contents.parental_level);
    sfo.set_string("SAVEDATA_DETAIL", contents.detail, 1024);
    sfo.set_string("SAVEDATA_DIRECTORY", files.game_name + files.save_name, 64);
    sfo.set_binary("SAVEDATA_FILE_LIST", file_list, file_list_size);
    sfo.set_binary("SAVEDATA_PARAMS", std::vector<uint8_t>(128, 0), 128);
    sfo.set_string("SAVEDATA_TITLE", contents.savedata_title, 128);
    sfo.set_string("TITLE", contents.title, 128);
    std::vector<uint8_t> param = sfo.serialize();
    if (mode) {
        try {
            sign_param_sfo(param, *sfo.data_offset("SAVEDATA_PARAMS"), *mode);
        } catch (const corvane::Error& failure) {
            return fail(failure.what());
        }
    }
    if (!write_one("PARAM.SFO", param))
        return false;
    if (!keep_old_files(folder, staging, replaced)) {
        remove_tree(staging);
        error = "cannot keep the old files of " + folder.string();
        return false;
    }
    step("old files kept");
    for (auto& [name, fd] : written) {
        if (!sync_file_data(fd) || !fd.close()) {
            remove_tree(staging);
            error = "cannot write " + name;
            return false;
        }
    }
    step("files synced");
    if (!sync_folder(staging)) {
        remove_tree(staging);
        error = "cannot write " + staging.string();
        return false;
    }
    step("staging folder synced");

    const fs::path parent = folder.parent_path();
    if (!exists_at_all(folder)) {
        if (!rename_path(staging, folder)) {
            error = "cannot move the new save into " + folder.string() + ": " + std::strerror(errno);
            remove_tree(staging);
            return false;
        }
        step("save moved in");
        sync_folder(parent);
        return true;
    }
    // The new save is in and durable once its parent is synced; the old one's removal is
    // left for after the answer, unsynced: a removal a crash undoes leaves a hidden folder
    // that the next write of the save clears.
    if (exchange(staging, folder)) {
        step("folders exchanged");
        sync_folder(parent);
        remove_old_save_later(staging);  // now the old save
        step("old save left for removal");
    } else {
        // No exchange here: the old save goes aside first; the readers finish or undo
        // this swap when a stop comes between the two renames.
        const fs::path aside = aside_folder(folder);
        if (!rename_path(folder, aside)) {
            error = "cannot move the old save aside: " + std::string(std::strerror(errno));
            remove_tree(staging);
            return false;
        }
        step("old save moved aside");
        if (!rename_path(staging, folder)) {
            error = "cannot move the new save into " + folder.string() + ": " + std::strerror(errno);
            rename_path(aside, folder);
            remove_tree(staging);
            return false;
        }
        step("save moved in");
        sync_folder(parent);
        remove_old_save_later(aside);
        step("old save left for removal");
    }
    return true;
}

}  // namespace halvard::savedata
