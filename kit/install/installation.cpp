#include "kit/install/installation.h"

#include "kit/settings/game_profile.h"
#include "kit/settings/user_data.h"
#include "runtime/error.h"
#include "runtime/read_regular_file.h"
#include "runtime/replace_file.h"
#include "runtime/sha256.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

namespace halvard::install {
namespace {

namespace fs = std::filesystem;

const std::string copy_stage = "Copying the disc image";
const std::string prepare_stage = "Preparing the executable";

std::string quoted(const fs::path& path) {
    std::error_code ec;
    fs::path full = fs::absolute(path, ec);
    return "\"" + path_to_utf8(ec ? path : full) + "\"";
}

bool exists_at(const fs::path& path) {
    std::error_code ec;
    const fs::file_type type = fs::status(path, ec).type();
    return type != fs::file_type::none && type != fs::file_type::not_found;
}

// True only when both exist and are known to be one file.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

// True only when both exist and are known to be different files; any doubt answers false.
bool known_different_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const fs::file_status status = fs::status(a, ec);
    if (ec || !fs::exists(status)) return false;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && !same;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Only a regular file, as this run makes them: whatever else took the name meanwhile stays.
void remove_own(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::regular) fs::remove(path, ec);
}

std::mutex space_query_mutex;
SpaceQuery& space_query_override() {
    static SpaceQuery query;
    return query;
}

std::optional<uint64_t> query_space(const fs::path& folder) {
    SpaceQuery query;
    {
        std::lock_guard lock(space_query_mutex);
        query = space_query_override();
    }
    return query ? query(folder) : available_space(folder);
}

std::function<void(const char*)>& step_hook() {
    static std::function<void(const char*)> hook;
    return hook;
}

void step_reached(const char* step) {
    if (step_hook()) step_hook()(step);
}

void report(const ProgressFunction& progress, const std::string& stage, uint64_t done, uint64_t total) {
    if (progress) progress(stage, done, total);
}

// Removes this run's unfinished files when the installation ends by an
// exception, so that a failed or cancelled setup leaves no image-sized
// disc.iso.part and, until a final name changed, no EBOOT.ELF.part behind.
class PartialFiles {
public:
    PartialFiles(fs::path copy, fs::path executable)
        : copy_(std::move(copy)), executable_(std::move(executable)), exceptions_(std::uncaught_exceptions()) {}
    PartialFiles(const PartialFiles&) = delete;
    PartialFiles& operator=(const PartialFiles&) = delete;
    ~PartialFiles() {
        if (std::uncaught_exceptions() <= exceptions_) return;
        if (copy_started_) remove_own(copy_);
        if (executable_started_) remove_own(executable_);
    }
    void copy_started() { copy_started_ = true; }
    void copy_moved() { copy_started_ = false; }
    void executable_started() { executable_started_ = true; }
    void executable_moved() { executable_started_ = false; }
    // A final name changed (disc.iso moved in, settings.ini rewritten) while EBOOT.ELF is still
    // the old one: from here a failure keeps EBOOT.ELF.part, so the next start refuses the
    // mismatched pair as an interrupted setup instead of playing it.
    void keep_marker() { executable_started_ = false; }

private:
    fs::path copy_;
    fs::path executable_;
    int exceptions_;
    bool copy_started_ = false;
    bool executable_started_ = false;
};

// A setup file under its fixed unfinished name (the next start tells an interrupted setup by
// it): made new, never through a link or whatever another program put there since the
// leftovers were removed, and flushed to the disk before it is closed.
class PartFile {
public:
    explicit PartFile(const fs::path& path)
        : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)) {
        if (fd_ < 0) why_ = std::strerror(errno);
    }
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    bool is_open() const { return fd_ >= 0; }
    bool write(const void* data, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        while (size > 0) {
            const ssize_t n = ::write(fd_, bytes, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                why_ = std::strerror(n < 0 ? errno : ENOSPC);
                return false;
            }
            bytes += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool finish() {
        const bool synced = ::fsync(fd_) == 0;
        if (!synced) why_ = std::strerror(errno);
        const bool closed = ::close(fd_) == 0;
        if (!closed && synced) why_ = std::strerror(errno);
        fd_ = -1;
        return synced && closed;
    }
    // The system's reason for the last failure: "No space left on device", "Read-only file system".
    const std::string& why() const { return why_; }

private:
    fs::path path_;
    int fd_;
    std::string why_;
};

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// What an interrupted setup left at one of the unfinished names: a regular file, or a link
// itself (never its target), is removed with a line; anything else is no file of a setup and
// stops this one, left as it is.
void remove_leftover(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        throw InstallError("Cannot check " + quoted(path) + ": " + std::strerror(errno) + ".");
    }
    if (!S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode)) {
        throw InstallError(quoted(path) + " is " + kind_of(info.st_mode) +
                           ", not an unfinished file of an earlier setup; it is left as it is. Move it away and set "
                           "up again.");
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        throw InstallError("Cannot remove the unfinished " + quoted(path) + ": " + std::strerror(errno) + ".");
    std::cout << "[setup] removed " << quoted(path) << ", left by an interrupted setup" << std::endl;
}

// A final name of the setup may be replaced only when it is absent or a regular file.
void check_final_name(const fs::path& path) {
    if (const std::string refusal = corvane::replacement_refusal(path); !refusal.empty())
        throw InstallError("Cannot write " + quoted(path) + ": " + refusal.substr(path.string().size() + 4) + ".");
}

// Copies the image to `partial` and checks the copy; the copy's check result.
CheckedImage copy_image(const fs::path& image, const fs::path& partial, uint64_t size,
                        const ProgressFunction& progress) {
    {
        // Opened without waiting and checked once open: a FIFO put in the image's place since
        // it was examined never holds the setup.
        corvane::RegularFileReader in;
        const bool readable = in.open(image);
        PartFile out(partial);
        if (!readable) throw InstallError("Cannot read " + quoted(image) + ": " + in.why() + ".");
        if (!out.is_open()) throw InstallError("Cannot write " + quoted(partial) + ": " + out.why() + ".");

        report(progress, copy_stage, 0, size);
        std::vector<char> block(copy_block_size);
        uint64_t done = 0;
        for (;;) {
            const ssize_t got = ::read(in.fd(), block.data(), block.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (!out.write(block.data(), static_cast<size_t>(got)))
                throw InstallError("Writing the copy of the disc image failed. Check that the disk has free space.");
            done += uint64_t(got);
            report(progress, copy_stage, done, size);
        }
        if (!out.finish()) throw InstallError("Writing the copy of the disc image failed. Check that the disk has free space.");
        if (done != size) {
            throw InstallError("Copying the disc image failed after " + megabytes_text(done) + ".");
        }
    }
    try {
        return examine_image(partial);
    } catch (const InstallError&) {
        remove_quietly(partial);
        throw InstallError("The copy of the disc image does not match the original. Check the disk and try again.");
    }
}

}  // namespace

// Decimal megabytes, the unit every size the program shows is in (the setup's progress bar too).
std::string megabytes_text(uint64_t bytes) {
    constexpr uint64_t mb = 1'000'000;
    return std::to_string(bytes / mb + (bytes % mb >= mb / 2 ? 1 : 0)) + " MB";
}

uint64_t space_needed_to_copy(const ImageInfo& info) {
    return info.size + copy_space_reserve;
}

std::optional<uint64_t> available_space(const fs::path& path) {
    std::error_code ec;
    fs::path at = fs::absolute(path, ec);
    if (ec) at.clear();
    while (!at.empty()) {
        if (exists_at(at)) break;
        fs::path parent = at.parent_path();
        if (parent == at) break;
        at = std::move(parent);
    }
    const fs::space_info space = fs::space(at, ec);
    if (ec) return std::nullopt;
    return uint64_t(space.available);
}

void set_step_hook_for_tests(std::function<void(const char* step)> hook) { step_hook() = std::move(hook); }

void set_space_query_for_tests(SpaceQuery query) {
    std::lock_guard lock(space_query_mutex);
    space_query_override() = std::move(query);
}

std::vector<uint8_t> prepare_executable(std::span<const uint8_t> executable, const StepProgress& progress) {
    return prepare_executable(executable, progress, game());
}

std::vector<uint8_t> prepare_executable(std::span<const uint8_t> executable, const StepProgress& progress,
                                        const GameProfile& profile) {
    const std::string digest = corvane::sha256_bytes(std::span<const unsigned char>(executable));
    if (!is_known_executable(profile, digest) && !profile.accept_unknown_executables) {
        throw corvane::Error(std::string("EBOOT.BIN is not an executable of ") + profile.short_title + " (" +
                             profile.disc_id_dashed + ") this build knows");
    }
    if (progress) progress(executable.size(), executable.size());
    return std::vector<uint8_t>(executable.begin(), executable.end());
}

void install_checked(const fs::path& image, ImageStorage storage, const fs::path& folder,
                     const ProgressFunction& progress) {
    CheckedImage checked = examine_image(image);

    const fs::path target = folder / "disc.iso";
    const fs::path partial = folder / "disc.iso.part";
    const fs::path executable_part = folder / "EBOOT.ELF.part";
    // Either would be truncated or moved while it is still the image being read.
    for (const fs::path& own : {partial, executable_part}) {
        if (same_file(image, own)) {
            throw InstallError("\"" + path_to_utf8(own.filename()) +
                               "\" is an unfinished file of an earlier setup. Choose the disc image itself.");
        }
    }

    fs::create_directories(folder);
    // What an interrupted setup left; an in-place setup writes no disc.iso.part to replace it.
    remove_leftover(partial);
    remove_leftover(executable_part);
    PartialFiles unfinished(partial, executable_part);

    bool copied = false;
    if (storage == ImageStorage::copy && !(exists_at(target) && same_file(target, image))) {
        const uint64_t needed = space_needed_to_copy(checked.info);
        if (const auto available = query_space(folder); available && *available < needed) {
            throw InstallError("Not enough free space to copy the disc image: it needs " + megabytes_text(needed) +
                               " in \"" + path_to_utf8(folder) + "\" and " + megabytes_text(*available) +
                               " is free. Free up space, or choose to use the image where it is.");
        }
        unfinished.copy_started();
        checked = copy_image(image, partial, checked.info.size, progress);
        copied = true;
    }

    report(progress, prepare_stage, 0, 1);
    const std::vector<uint8_t> prepared = prepare_executable(
        checked.executable, [&](uint64_t done, uint64_t total) { report(progress, prepare_stage, done, total); });

    check_final_name(folder / "EBOOT.ELF");
    if (storage == ImageStorage::copy && copied) check_final_name(target);
    unfinished.executable_started();
    {
        PartFile out(executable_part);
        if (!out.is_open() || !out.write(prepared.data(), prepared.size()) || !out.finish())
            throw InstallError("Cannot write " + quoted(executable_part) + ": " + out.why() + ".");
    }

    // Both files are complete. From here until EBOOT.ELF.part becomes EBOOT.ELF the folder
    // holds a .part file, so a setup killed in between is noticed at the next start instead
    // of pairing a new disc.iso with the old executable.
    step_reached("files written");
    UserSettings settings;
    if (storage == ImageStorage::in_place) {
        settings.disc_image = fs::absolute(image);
    } else {
        if (copied) {
            fs::rename(partial, target);
            unfinished.copy_moved();
            unfinished.keep_marker();
            step_reached("disc image moved");
        }
        settings.disc_image = "disc.iso";
    }
    save_settings(folder, settings);
    unfinished.keep_marker();
    step_reached("settings saved");

    fs::rename(executable_part, folder / "EBOOT.ELF");
    unfinished.executable_moved();
    step_reached("executable moved");

    // An earlier copy must not stay behind, but only a file known to be
    // another file than the image is removed: never on doubt.
    if (storage == ImageStorage::in_place && known_different_file(target, image)) remove_quietly(target);
}

void install(const fs::path& image, ImageStorage storage, const fs::path& folder, const ProgressFunction& progress) {
    try {
        install_checked(image, storage, folder, progress);
    } catch (const InstallError&) {
        throw;
    } catch (const InstallCancelled&) {
        // The unfinished files were handled where they were made (a cancel comes only from the
        // progress of the copy or of the preparing, before any final name changed).
        throw;
    } catch (const fs::filesystem_error& error) {
        throw InstallError("Setup could not write to \"" + path_to_utf8(folder) + "\": " + error.code().message() +
                           ".");
    } catch (const std::exception& error) {
        // One full stop: the text may already end in its own.
        std::string text = std::string("Setup failed: ") + error.what();
        if (text.back() != '.') text += '.';
        throw InstallError(text);
    }
}

}  // namespace halvard::install
