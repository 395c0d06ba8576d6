/*
 * Copies a pack into a staging folder on a worker thread, then puts it in use with renames, so
 * that the disc id's folder is not filled file by file. The caller runs start, waits for a
 * finished state, and after State::copied hands staging to install_staged_texture_pack; a failed
 * install leaves the folder to discard_staged_texture_pack. The worker shares progress_data and
 * error_text under the mutex, while state and cancel are atomics. The ".incomplete-" prefix ties
 * the stages together: start clears folders that bear it, and discarding refuses other names.
 */
#include "kit/gpu/texture_pack/texture_pack_import.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "kit/gpu/texture_pack/pack_files.h"

#ifndef RENAME_EXCHANGE
// Both flags are filled in only where the system headers lack them; renameat2 takes them as bits,
// 2 for exchange and 1 for no-replace.
#define RENAME_EXCHANGE (1 << 1)
#endif
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace halvard::gpu {

namespace fs = std::filesystem;

namespace {

constexpr const char kIncomplete[] = ".incomplete-";

// With position 0, rfind tests only the start of the name, so "x.incomplete-1" does not match.
bool starts_incomplete(const fs::path& path) {
    return path.filename().string().rfind(kIncomplete, 0) == 0;
}

std::string system_message(int error) { return std::error_code(error, std::generic_category()).message(); }

// Flushed line by line, so a message shows at once even when stdout is a pipe or a file.
void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Copies one listed file into a new file at destination with the system's copy, never following
// a link out of the pack (a link is checked again right before) and never reading a FIFO or a
// device. 0 or the errno.
int copy_pack_file(const fs::path& canonical_pack, const TexturePackFile& file, const fs::path& destination) {
    std::error_code ec;
    const bool link = fs::is_symlink(fs::symlink_status(file.path, ec));
    if (link && !inside_pack(canonical_pack, file.path)) return ENOENT;
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; fstat then turns it away. An
    // entry that was no link a moment ago is opened with O_NOFOLLOW, so one swapped for a link
    // since then fails instead of being followed.
    const int in = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (link ? 0 : O_NOFOLLOW));
    if (in < 0) return errno;
    struct stat st {};
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = errno ? errno : EINVAL;
        ::close(in);
        return S_ISREG(st.st_mode) ? error : EINVAL;
    }
    // The staging folder is fresh: a file already there is replaced, never written through.
    ::unlink(destination.c_str());
    // The mode is a plain 0644 less the umask: permissions of the source file are not carried
    // over.
    const int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return error;
    }
    int error = 0;
    for (;;) {
        // The null offsets make the kernel use and advance both descriptors' own positions, so
        // repeated calls of up to 1 GiB each walk through the file until 0 marks its end.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            // Not offered here: a plain loop instead.
            char buffer[1 << 16];
            // Since both positions have moved with whatever was already copied, this loop carries
            // on from there and need not start again.
            for (;;) {
                const ssize_t r = ::read(in, buffer, sizeof buffer);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) { error = errno; break; }
                if (r == 0) break;
                ssize_t done = 0;
                // A write may take fewer bytes than asked, so the rest is offered again; a write
                // of 0 becomes EIO, or this loop would never end.
                while (done < r) {
                    const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(r - done));
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) { error = w < 0 ? errno : EIO; break; }
                    done += w;
                }
                if (error) break;
            }
        } else {
            error = errno;
        }
        break;
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts too, but an
    // earlier error is kept as the real cause.
    if (::close(out) != 0 && !error) error = errno;
    return error;
}

// Removes an unfinished copy: only a real folder, and remove_all never descends through a link.
void remove_real_folder(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::directory) return;
    fs::remove_all(path, ec);
}

}  // namespace

// The text is 19 characters for a four-digit year, so it fits the buffer. It holds no fraction,
// hence two stamps within one second are equal and unique_child_path has to tell them apart.
std::string local_time_stamp(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(when));
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return text;
}

// Looks without creating, so the name can be taken before the caller uses it; run therefore makes
// the folder with mkdir and handles EEXIST. The entry's own status is read, so a dangling link
// also counts as taken. On any other status error the candidate is returned as it is, which ends
// the loop and leaves the failure to the later create.
fs::path unique_child_path(const fs::path& folder, const std::string& name) {
    fs::path candidate = folder / name;
    for (uint64_t counter = 2;; ++counter) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(candidate, ec);
        if (status.type() == fs::file_type::not_found) return candidate;
        if (ec) return candidate;
        candidate = folder / (name + "-" + std::to_string(counter));
    }
}

fs::path texture_pack_backup_directory(const fs::path& textures_root, std::chrono::system_clock::time_point when) {
    return unique_child_path(textures_root / ".backup", local_time_stamp(when));
}

// The worker uses this object's members, so it must have ended before they go. Cancelling first
// shortens the wait to the file being copied. A pack already copied but not installed stays on
// disk.
TexturePackCopy::~TexturePackCopy() {
    cancel = true;
    if (thread.joinable()) thread.join();
}

void TexturePackCopy::join() {
    if (thread.joinable()) thread.join();
}

TexturePackCopyProgress TexturePackCopy::progress() const {
    std::lock_guard lock(mutex);
    return progress_data;
}

std::string TexturePackCopy::error() const {
    std::lock_guard lock(mutex);
    return error_text;
}

void TexturePackCopy::start(const TexturePackCheck& check, const fs::path& textures_root) {
    // The join comes before the rest: clearing cancel earlier would revive a copy that was told to
    // stop, and the sweep below would delete the folder it is writing to.
    join();
    cancel = false;
    {
        std::lock_guard lock(mutex);
        progress_data = {};
        progress_data.bytes_total = check.bytes;
        progress_data.files_total = check.files;
        error_text.clear();
    }
    std::error_code ec;
    fs::directory_iterator it(textures_root, ec);
    // The sweep also takes a finished staging folder that was not installed, so install one copy
    // before starting the next.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path path = it->path();
        if (!starts_incomplete(path)) continue;
        std::error_code status_ec;
        // The entry's own status: a link of such a name is left, and so is its target.
        if (fs::symlink_status(path, status_ec).type() != fs::file_type::directory) continue;
        remove_real_folder(path);
        say("[texpack] removed an unfinished copy, " + path.string());
    }
    staging = unique_child_path(textures_root, kIncomplete + local_time_stamp(clock()));
    // Set before the launch, because a quick worker could otherwise have its finished state
    // overwritten with copying.
    state = State::copying;
    try {
        // The pack path is captured by value, as check may be gone while the thread still runs.
        thread = launch([this, pack = check.pack] { run(pack); });
    } catch (const std::system_error& e) {
        std::lock_guard lock(mutex);
        error_text = std::string("cannot start the copy: ") + e.code().message();
        state = State::failed;
    }
}

// Lists the pack afresh and replaces the totals start took from the check, since the folder may
// have changed in between. Every way out sets a finished state as its last step, after staging and
// error_text are final.
void TexturePackCopy::run(fs::path pack) {
    std::string error;
    const std::vector<TexturePackFile> files = list_texture_pack_files(pack, error);
    uint64_t total = 0;
    for (const TexturePackFile& file : files) total += file.size;
    {
        std::lock_guard lock(mutex);
        progress_data.bytes_total = total;
        progress_data.files_total = files.size();
    }
    bool created = false;
    if (error.empty()) {
        // The last element is made exclusively: an entry planted at the name since start is
        // never copied into; the next free name is taken instead.
        std::error_code ec;
        fs::create_directories(staging.parent_path(), ec);
        const std::string base = staging.filename().string();
        for (uint64_t counter = 2; !ec; ++counter) {
            if (::mkdir(staging.c_str(), 0755) == 0) {
                created = true;
                break;
            }
            // Only a taken name is worth another try, and after about a thousand of them the copy
            // gives up with EEXIST.
            if (errno != EEXIST || counter > 1000) {
                ec = std::error_code(errno, std::generic_category());
                break;
            }
            staging = unique_child_path(staging.parent_path(), base);
            // unique_child_path gives the base name back when the entry has vanished again or its
            // status cannot be read; adding the counter makes sure the next try uses another name.
            if (staging.filename() == base) staging = staging.parent_path() / (base + "-" + std::to_string(counter));
        }
        if (!created) error = "cannot create " + staging.string() + ": " + ec.message();
    }
    uint64_t bytes_done = 0;
    if (error.empty()) {
        const fs::path canonical = canonical_pack_folder(pack);
        for (size_t i = 0; i < files.size(); ++i) {
            // Cancel is looked at between files only, so a large file is finished first.
            if (cancel) break;
            const TexturePackFile& file = files[i];
            {
                std::lock_guard lock(mutex);
                progress_data.current = file.relative;
            }
            const fs::path destination = staging / fs::path(file.relative);
            std::error_code ec;
            fs::create_directories(destination.parent_path(), ec);
            const int failure = ec ? ec.value() : copy_pack_file(canonical, file, destination);
            if (failure) {
                error = "cannot copy " + file.relative + ": " + system_message(failure);
                break;
            }
            // Adds the listed size, not the bytes written, so that the sum ends exactly at
            // bytes_total even if a file changed size meanwhile.
            bytes_done += file.size;
            std::lock_guard lock(mutex);
            progress_data.bytes_done = bytes_done;
            progress_data.files_done = i + 1;
        }
    }
    // A cancel that arrives after the last file still counts: the complete copy is then discarded.
    if (error.empty() && !cancel) {
        say("[texpack] copied " + std::to_string(files.size()) + " files (" + std::to_string(bytes_done / 1'000'000) +
            " MB) to " + staging.string());
        state = State::copied;
        return;
    }
    // Removed only if this run made the folder, so an entry of someone else's at that name is left
    // alone.
    if (created) discard_staged_texture_pack(staging);
    if (error.empty()) {
        say("[texpack] copy cancelled");
        state = State::cancelled;
        return;
    }
    say("[texpack] copy failed: " + error);
    // The text is stored before the state changes, so whoever sees failed also finds the reason in
    // error().
    std::lock_guard lock(mutex);
    error_text = error;
    state = State::failed;
}

bool install_staged_texture_pack(const fs::path& staged, const fs::path& textures_root, const std::string& disc_id,
                                 const fs::path& backup, fs::path& replaced, std::string& error) {
    replaced.clear();
    const fs::path target = textures_root / disc_id;
    std::error_code ec;
    // A status that cannot be read counts as not installed; RENAME_NOREPLACE below still refuses
    // to overwrite whatever is there.
    const bool installed = fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec;
    if (!installed) {
        // A rename cannot cross file systems, so staged, target and backup must lie on the same
        // one.
        if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
        error = "cannot put the new pack in place: " + system_message(errno);
        return false;
    }
    const fs::path old_place = backup / disc_id;
    fs::create_directories(backup, ec);
    if (ec) {
        error = "cannot move the installed pack to " + old_place.string() + ": " + ec.message();
        return false;
    }
    // The staged pack first moves to the backup place, then one rename swaps it with the
    // installed pack: the disc id always names a whole pack, and the old one lands in the backup.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, old_place.c_str(), RENAME_NOREPLACE) != 0) {
        error = "cannot move the installed pack to " + old_place.string() + ": " + system_message(errno);
        return false;
    }
    if (::renameat2(AT_FDCWD, old_place.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        const int failure = errno;
        // Nothing was swapped: the staged pack goes back to its name for the caller to discard.
        ::rename(old_place.c_str(), staged.c_str());
        error = "cannot put the new pack in place: " + system_message(failure);
        return false;
    }
    // Set only after the swap, so replaced stays empty after a failure and after a first install.
    replaced = old_place;
    return true;
}

void discard_staged_texture_pack(const fs::path& staged) {
    if (!starts_incomplete(staged)) return;
    remove_real_folder(staged);
}

}  // namespace halvard::gpu
