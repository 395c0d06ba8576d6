// Writing a save whole: every file of the new save goes into a hidden staging
// folder beside the save folder, next to links (or copies) of the old files it
// keeps, and only then is the staging folder swapped with the save folder. A
// stop at any point leaves either the old save or the new one. Where neither
// the exchange nor a rename of the save folder works (a folder in an overlay's
// lower layer), the whole staging folder is first renamed to mark it complete,
// then the old save is removed and the new one takes its name.

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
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

#if defined(__linux__) && !defined(RENAME_EXCHANGE)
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
    bool folder_rename_refused = false;
};

// One write or settle of the save folders at a time: a settle clears a staging folder that
// no write is filling.
std::recursive_mutex& writing() {
    static std::recursive_mutex* mutex = new std::recursive_mutex;
    return *mutex;
}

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

bool folder_rename_refused_for_tests() {
    std::lock_guard lock(switches().mutex);
    return switches().folder_rename_refused;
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

std::string system_message(int code) { return std::error_code(code, std::generic_category()).message(); }

const char* kind_of(fs::file_type type) {
    switch (type) {
    case fs::file_type::regular:
        return "a file";
    case fs::file_type::directory:
        return "a folder";
    case fs::file_type::symlink:
        return "a symbolic link";
    case fs::file_type::fifo:
        return "a FIFO";
    case fs::file_type::block:
    case fs::file_type::character:
        return "a device";
    case fs::file_type::socket:
        return "a socket";
    default:
        return "an entry of unknown kind";
    }
}

// Both folders change places in one step; false where the file system refuses.
bool exchange(const fs::path& a, const fs::path& b) {
    if (exchange_refused_for_tests())
        return false;
#if defined(__linux__)
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
#else
    (void)a;
    (void)b;
    return false;  // the writer moves the old save aside instead
#endif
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

// One entry of the old save into the staging folder: a regular file linked (or copied and
// synced where links fail), a folder made anew with its entries kept the same way. Links,
// FIFOs, devices and sockets are no part of a save: they are left out, with a line.
bool keep_entry(const fs::path& from, const fs::path& to, const fs::path& save, int& code) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(from, error);
    if (error) {
        code = error.value();
        return false;
    }
    if (fs::is_regular_file(status)) {
        if (::link(from.c_str(), to.c_str()) == 0)
            return true;
        fs::copy_file(from, to, error);
        if (error || !sync_copy(to)) {
            code = error ? error.value() : errno;
            return false;
        }
        return true;
    }
    if (!fs::is_directory(status)) {
        std::fprintf(stderr, "[savedata] left out of the new save: \"%s\" in %s is %s\n",
                     log_text(from.lexically_relative(save).string()).c_str(), log_text(save.string()).c_str(),
                     kind_of(status.type()));
        return true;
    }
    fs::create_directory(to, error);
    for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error))
        if (!keep_entry(it->path(), to / it->path().filename(), save, code))
            return false;
    if (error || !sync_folder(to)) {
        code = error ? error.value() : errno;
        return false;
    }
    return true;
}

// The old save's entries the new one does not replace, kept in the staging folder.
bool keep_old_files(const fs::path& old_folder, const fs::path& staging, const std::set<std::string>& replaced,
                    int& code) {
    std::error_code error;
    if (!real_directory(old_folder))
        return true;
    for (fs::directory_iterator it(old_folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (replaced.count(name) != 0 || name.ends_with(".tmp"))
            continue;
        if (!keep_entry(it->path(), staging / name, old_folder, code))
            return false;
    }
    if (error)
        code = error.value();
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

fs::path whole_new_folder(const fs::path& folder) {
    return folder.parent_path() / ("." + folder.filename().string() + ".new");
}

void settle_save_folder(const fs::path& folder) {
    const std::lock_guard lock(writing());
    finish_old_save_removals();
    const fs::path parent = folder.parent_path();
    const fs::path staging = staging_folder(folder);
    const fs::path whole = whole_new_folder(folder);
    if (real_directory(whole)) {
        // The new save was whole before the old one's removal began: finish both.
        if (real_directory(folder))
            remove_tree(folder);
        if (!exists_at_all(folder) && rename_path(whole, folder))
            sync_folder(parent);
    }
    const fs::path aside = aside_folder(folder);
    if (real_directory(aside)) {
        if (exists_at_all(folder)) {
            remove_tree(aside);  // the swap went through; only the old save's removal was missed
        } else if (real_directory(staging) && rename_path(staging, folder)) {
            // The old save went aside only once the staging folder was whole.
            remove_tree(aside);
        } else {
            rename_path(aside, folder);
        }
    }
    // No write is under way: a staging folder left is a dead write's (unfinished, or the
    // old save it swapped out and did not get to remove).
    if (real_directory(staging))
        remove_tree(staging);
}

namespace {

// The save folder can be neither exchanged nor renamed: the whole staging folder is renamed
// first, which marks it complete for the readers' settle; only then does the old save go
// and the new one take its name. A stop at any step leaves the old save or the whole new one.
bool replace_in_place(const fs::path& folder, const fs::path& staging, std::string& error) {
    const fs::path parent = folder.parent_path();
    const fs::path whole = whole_new_folder(folder);
    if (!rename_path(staging, whole) || !sync_folder(parent)) {
        error = "cannot move the new save into " + folder.string() + ": " + system_message(errno);
        remove_tree(staging);
        remove_tree(whole);
        return false;
    }
    step("new save complete");
    std::error_code removal_error;
    fs::remove_all(folder, removal_error);
    step("old save removed");
    if (removal_error || !rename_path(whole, folder)) {
        // The whole new save stays beside what is left; the next look at the save finishes it.
        error = "cannot move the new save into " + folder.string() + ": " +
                (removal_error ? removal_error.message() : system_message(errno));
        return false;
    }
    step("save moved in");
    sync_folder(parent);
    return true;
}

}  // namespace

void set_write_step_hook_for_tests(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(switches().mutex);
    switches().step_hook = std::move(hook);
}

void set_exchange_refused_for_tests(bool refused) {
    std::lock_guard lock(switches().mutex);
    switches().exchange_refused = refused;
}

void set_folder_rename_refused_for_tests(bool refused) {
    std::lock_guard lock(switches().mutex);
    switches().folder_rename_refused = refused;
}

bool write_save(const fs::path& memory_stick, const SaveFiles& files, const SaveContents& contents,
                std::string& error) {
    const std::lock_guard lock(writing());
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
    std::error_code status_error;
    const fs::file_status present = fs::symlink_status(folder, status_error);
    if (fs::exists(present) && !fs::is_directory(present)) {
        // Not a save of ours: whatever it is, it is not swapped out and removed.
        error = "refused: " + folder.string() + " is " + kind_of(present.type()) + ", not a folder; it is left as it is";
        return false;
    }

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
            const int code = errno;
            remove_tree(staging);
            error = "cannot write " + name + ": " + system_message(code);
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
    int keep_code = 0;
    if (!keep_old_files(folder, staging, replaced, keep_code)) {
        remove_tree(staging);
        error = "cannot keep the old files of " + folder.string() + ": " + system_message(keep_code);
        return false;
    }
    step("old files kept");
    for (auto& [name, fd] : written) {
        if (!sync_file_data(fd) || !fd.close()) {
            const int code = errno;
            remove_tree(staging);
            error = "cannot write " + name + ": " + system_message(code);
            return false;
        }
    }
    step("files synced");
    if (!sync_folder(staging)) {
        const int code = errno;
        remove_tree(staging);
        error = "cannot write " + staging.string() + ": " + system_message(code);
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
        const int code = folder_rename_refused_for_tests() ? EXDEV : rename_path(folder, aside) ? 0 : errno;
        if (code != 0) {
            if (code == EXDEV)  // the save folder cannot be renamed at all here
                return replace_in_place(folder, staging, error);
            error = "cannot move the old save aside: " + system_message(code);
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
