/*
 * Copies a flat folder of files and answers two questions about paths. copy_folder_files first
 * lists the regular files by name, then hands them in sorted order to copy_file, which reports an
 * outcome rather than an error text; the loop turns that outcome into the caller's message. A
 * skipped file lets the loop go on, while a failed or too large one ends it, and files already
 * copied stay in the target.
 */
#include "kit/savedata/folder_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "kit/savedata/descriptor.h"
#include "runtime/replace_file.h"

namespace halvard::savedata {

namespace fs = std::filesystem;

namespace {

std::string system_message(int code) { return std::error_code(code, std::generic_category()).message(); }

enum class CopyOutcome { copied, skipped, failed, too_large };

// One file: opened without following a link and taken only when it is regular,
// streamed into the one file writer's temporary in target's folder, then renamed over target.
CopyOutcome copy_file(const fs::path& source, const fs::path& target, uint64_t limit, int& code) {
    // O_NOFOLLOW turns a link into ELOOP, and opening a socket gives ENXIO; both count as skipped,
    // not failed. O_NONBLOCK keeps a FIFO without a writer from blocking the open.
    const Descriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0) {
        code = errno;
        return code == ELOOP || code == ENXIO ? CopyOutcome::skipped : CopyOutcome::failed;
    }
    // Asked of the open descriptor, not the path, so the type, size and times belong to the very
    // file that is read.
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) {
        code = errno;
        return CopyOutcome::failed;
    }
    if (!S_ISREG(info.st_mode))
        return CopyOutcome::skipped;
    if (static_cast<uint64_t>(info.st_size) > limit)
        return CopyOutcome::too_large;
    // The one file writer: a new temporary beside the target, flushed, then renamed over it.
    corvane::FileReplacement out;
    // Takes errno before abandon(), whose own system calls could change it; an errno of 0 becomes
    // EIO, so a failure never carries the message for success.
    const auto fail = [&] {
        code = errno != 0 ? errno : EIO;
        out.abandon();
        return CopyOutcome::failed;
    };
    errno = 0;
    if (!out.open(target, corvane::Durability::durable))
        return fail();
    std::vector<char> buffer(1 << 16);
    uint64_t copied = 0;
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail();
        if (n == 0)
            break;
        copied += static_cast<uint64_t>(n);
        if (copied > limit) {  // it grew while it was copied
            out.abandon();
            return CopyOutcome::too_large;
        }
        if (!out.write(buffer.data(), static_cast<size_t>(n)))
            return fail();
    }
    // Set after the last write, which would otherwise move the modification time on, and before
    // the commit, so the file appears under its name with its old times.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    (void)::futimens(out.fd(), times);  // a time that cannot be set is no failure
    if (!out.commit())
        return fail();
    return CopyOutcome::copied;
}

}  // namespace

fs::path unique_path(const fs::path& folder, const std::string& name) {
    const auto taken = [](const fs::path& path) {
        std::error_code error;
        const fs::file_status status = fs::symlink_status(path, error);
        return !error && fs::exists(status);
    };
    fs::path candidate = folder / name;
    // With "save" and "save-2" taken, the answer is "save-3". symlink_status looks at the link
    // itself, so a dangling link also holds its name.
    for (unsigned n = 2; taken(candidate); ++n)
        candidate = folder / (name + "-" + std::to_string(n));
    return candidate;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code error;
    const bool same = fs::equivalent(a, b, error);
    return !error && same;
}

bool copy_folder_files(const fs::path& source, const fs::path& target, std::string& error,
                       const std::function<uint64_t(const std::string& name)>& limit) {
    std::error_code code;
    fs::create_directories(target, code);
    if (code) {
        error = "cannot create " + target.string() + ": " + code.message();
        return false;
    }
    std::vector<std::string> names;
    fs::directory_iterator it(source, code);
    // A failed increment sets code and ends the loop, so the check after it covers both the
    // opening and the walk.
    for (; !code && it != fs::directory_iterator(); it.increment(code)) {
        std::error_code status_error;
        // The entry's own status: links, folders, FIFOs and devices stay behind.
        if (it->symlink_status(status_error).type() == fs::file_type::regular)
            names.push_back(it->path().filename().string());
    }
    if (code) {
        error = "cannot read " + source.string() + ": " + code.message();
        return false;
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        int failure = 0;
        const CopyOutcome outcome = copy_file(source / name, target / name, limit ? limit(name) : UINT64_MAX, failure);
        if (outcome == CopyOutcome::too_large) {
            error = name + " is too large.";
            return false;
        }
        if (outcome == CopyOutcome::failed) {
            error = "cannot copy " + name + ": " + system_message(failure);
            return false;
        }
    }
    return true;
}

}  // namespace halvard::savedata
