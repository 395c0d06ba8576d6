/*
 * Writes files through a temporary beside the destination, which takes the final name once its
 * bytes are complete. FileReplacement carries the descriptor and temporary name from open()
 * through the writes to put_in_place(), and its destructor removes whatever was not committed.
 * Opening a temporary also sweeps the folder for those of dead processes, recognised by the
 * process id in their names. The set of swept folders is shared across the process and guarded by
 * a mutex. The free functions at the end run the whole sequence for bytes already in memory.
 */
#include "runtime/replace_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace corvane {

namespace fs = std::filesystem;

namespace {

std::string system_reason(int code) { return std::strerror(code); }

// A bare file name has no parent, so its temporary goes in the current folder.
fs::path folder_of(const fs::path& path) {
    return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// The process id in a temporary's name, or 0 when the entry is not one of ours.
long temporary_owner(std::string_view entry) {
    // Takes the name apart from the right, since the final name may hold dots itself.
    // ".save.bin.1234-7.tmp" loses its first dot and ".tmp", the last remaining dot splits off
    // "1234-7", and the result is 1234.
    if (entry.size() < 8 || entry.front() != '.' || !entry.ends_with(".tmp")) return 0;
    std::string_view middle = entry.substr(1, entry.size() - 5);
    const size_t dot = middle.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return 0;
    const std::string_view stamp = middle.substr(dot + 1);
    const size_t dash = stamp.find('-');
    if (dash == std::string_view::npos) return 0;
    const std::string_view pid = stamp.substr(0, dash);
    // At most nine digits keeps std::stol in range even where long has 32 bits.
    if (!all_digits(pid) || !all_digits(stamp.substr(dash + 1)) || pid.size() > 9) return 0;
    return std::stol(std::string(pid));
}

// Signal 0 delivers nothing and merely tests for the process. Only ESRCH counts as gone: EPERM
// means it exists under another user, and its temporary must stay.
bool process_gone(long pid) { return pid != ::getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// write() may take fewer bytes than asked, so the loop resumes at done. A return of zero is
// reported as EIO, since errno is not set then.
bool write_all(int fd, const uint8_t* data, size_t size, int& code) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            code = n < 0 ? errno : EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// A rename changes the folder's entries, and syncing the file does not flush those, so the folder
// needs an fsync of its own.
bool sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace

// Uses lstat so that a link is judged itself and not by its target. A failed lstat gives no
// refusal; an error other than absence is left for the later open or rename to report.
std::string replacement_refusal(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return {};
    if (S_ISREG(info.st_mode)) return {};
    if (S_ISDIR(info.st_mode)) return path.string() + " is a folder";
    if (S_ISLNK(info.st_mode)) return path.string() + " is a symbolic link";
    return path.string() + " is not a regular file";
}

// The last test makes the match exact: for ".a.txt.12-0.tmp" the name "a.txt" matches, while "a"
// fails because the next dot found is the one after "txt", not the one of ".tmp".
bool is_replacement_temporary(std::string_view entry, std::string_view name) {
    return temporary_owner(entry) != 0 && entry.size() > name.size() + 2 && entry.substr(1, name.size()) == name &&
           entry[name.size() + 1] == '.' && entry.find('.', name.size() + 2) == entry.size() - 4;
}

namespace {

// The folders already swept in this process. A writer that makes a new folder for every file
// (a private capture folder a frame) would grow it without end: past this many it starts
// again, and a folder met again is only swept once more.
constexpr size_t kSweptFoldersKept = 256;

// Function-local statics are built on first use, so a writer running during static initialisation
// still finds them ready.
std::mutex& swept_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<std::string>& swept_folders() {
    static std::set<std::string> folders;
    return folders;
}

}  // namespace

size_t swept_folders_remembered() {
    std::lock_guard lock(swept_mutex());
    return swept_folders().size();
}

void remove_leftover_temporaries(const fs::path& folder) {
    {
        std::lock_guard lock(swept_mutex());
        std::set<std::string>& swept = swept_folders();
        std::error_code error;
        const fs::path absolute = fs::absolute(folder, error);
        // Made absolute and normalised so that "out" and "./out" count as one folder.
        std::string key = (error ? folder : absolute).lexically_normal().string();
        if (swept.count(key) != 0) return;
        if (swept.size() >= kSweptFoldersKept) swept.clear();
        // Recorded before the scan, which runs outside the lock: a second thread returns at once
        // instead of sweeping the same folder too.
        swept.insert(std::move(key));
    }
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const int dir_fd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const long owner = temporary_owner(entry->d_name);
        // Skips temporaries of this process and of others still running, which may be in the
        // middle of a write.
        if (owner == 0 || !process_gone(owner)) continue;
        struct stat info {};
        // Only a regular file: a link or anything else of that name is not ours.
        if (::fstatat(dir_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

FileReplacement::~FileReplacement() { abandon(); }

// Returns false so that callers can record the reason and leave in one statement. It touches
// neither the descriptor nor the temporary.
bool FileReplacement::fail(std::string reason) {
    error_ = std::move(reason);
    // The reason without the path: what follows "<path> is " or "cannot write <path>: ".
    const std::string refused = path_.string() + " is ";
    const std::string failed = "cannot write " + path_.string() + ": ";
    if (error_.starts_with(refused)) why_ = error_.substr(refused.size());
    else if (error_.starts_with(failed)) why_ = error_.substr(failed.size());
    else if (error_ == path_.string() + " exists already") why_ = "it exists already";
    else why_ = error_;
    return false;
}

// Abandons an unfinished earlier file first, so reusing the object discards uncommitted bytes.
bool FileReplacement::open(const fs::path& path, Durability durability) {
    abandon();
    path_ = path;
    durability_ = durability;
    error_.clear();
    if (path.empty() || !path.has_filename()) return fail("cannot write \"" + path.string() + "\": not a file name");
    if (std::string refusal = replacement_refusal(path); !refusal.empty()) return fail(std::move(refusal));
    return open_temporary();
}

bool FileReplacement::open_temporary() {
    const fs::path& path = path_;
    const fs::path folder = folder_of(path);
    remove_leftover_temporaries(folder);
    // Shared by all writers in the process, so two of them writing the same final name at once get
    // different temporaries.
    static std::atomic<uint64_t> counter{0};
    const std::string stem = "." + path.filename().string() + "." + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 64; ++attempt) {
        temporary_ = folder / (stem + std::to_string(counter.fetch_add(1)) + ".tmp");
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd_ >= 0) return true;
        // A taken name is worth another try with the next counter value; other errors would just
        // repeat.
        if (errno != EEXIST) break;
    }
    // Saved at once, because later calls may change errno.
    const int code = errno;
    temporary_.clear();
    return fail("cannot write " + path.string() + ": " + system_reason(code));
}

bool FileReplacement::write(const void* data, size_t size) {
    if (fd_ < 0) return fail("cannot write " + path_.string() + ": not open");
    int code = 0;
    if (!write_all(fd_, static_cast<const uint8_t*>(data), size, code))
        return fail("cannot write " + path_.string() + ": " + system_reason(code));
    return true;
}

bool FileReplacement::write_at(uint64_t offset, const void* data, size_t size) {
    if (fd_ < 0) return fail("cannot write " + path_.string() + ": not open");
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        // pwrite leaves the descriptor's position alone, so a following write() still continues
        // where the last one ended.
        const ssize_t n = ::pwrite(fd_, bytes + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot write " + path_.string() + ": " + system_reason(n < 0 ? errno : EIO));
        done += static_cast<size_t>(n);
    }
    return true;
}

bool FileReplacement::commit() { return put_in_place(true); }

bool FileReplacement::commit_new() { return put_in_place(false); }

bool FileReplacement::put_in_place(bool replace) {
    if (fd_ < 0) return fail("cannot write " + path_.string() + ": not open");
    int code = 0;
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on a file with missing contents.
    if (durability_ == Durability::durable && ::fsync(fd_) != 0) code = errno;
    const int fd = fd_;
    // Cleared before the close so that no path can close the same number twice, even when close()
    // reports an error.
    fd_ = -1;
    // An fsync error came first and is kept over one from close().
    if (::close(fd) != 0 && code == 0) code = errno;
    bool placed = false;
    if (code != 0) {
        fail("cannot write " + path_.string() + ": " + system_reason(code));
    } else if (!replace) {
        // link() refuses a name that exists, even one taken while the file was written.
        if (::link(temporary_.c_str(), path_.c_str()) != 0)
            fail(errno == EEXIST ? path_.string() + " exists already"
                                 : "cannot write " + path_.string() + ": " + system_reason(errno));
        else
            placed = true;
        ::unlink(temporary_.c_str());
    } else if (std::string refusal = replacement_refusal(path_); !refusal.empty()) {
        // Something else took the name while the file was written.
        fail(std::move(refusal));
    } else if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        fail("cannot write " + path_.string() + ": " + system_reason(errno));
    } else {
        placed = true;
        if (durability_ == Durability::durable) sync_folder(folder_of(path_));
    }
    // After a successful rename the temporary's name no longer exists, so just the failures need
    // this removal.
    if (!placed) ::unlink(temporary_.c_str());
    temporary_.clear();
    return placed;
}

// Forgetting the temporary's name is what keeps the file: the destructor's abandon() then finds
// nothing to remove.
void FileReplacement::leave_unfinished() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    temporary_.clear();
}

void FileReplacement::abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
}

bool replace_file(const fs::path& path, std::span<const uint8_t> bytes, Durability durability, std::string* error) {
    FileReplacement file;
    // Stops at the first failing step, and the destructor then removes the temporary. The error is
    // copied out before that.
    const bool done = file.open(path, durability) && file.write(bytes) && file.commit();
    if (!done && error != nullptr) *error = file.error();
    return done;
}

bool replace_file(const fs::path& path, std::string_view text, Durability durability, std::string* error) {
    return replace_file(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), durability,
                        error);
}

bool place_new_file(const fs::path& path, std::span<const uint8_t> bytes, std::string* error) {
    struct stat info {};
    // An early refusal that saves writing the bytes. The link in commit_new() still decides if the
    // name appears later.
    if (::lstat(path.c_str(), &info) == 0) {
        if (error != nullptr) *error = path.string() + " exists already";
        return false;
    }
    FileReplacement file;
    const bool done = file.open(path) && file.write(bytes) && file.commit_new();
    if (!done && error != nullptr) *error = file.error();
    return done;
}

}  // namespace corvane
