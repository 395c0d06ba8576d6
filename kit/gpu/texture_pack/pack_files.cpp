/*
 * Reads pack files through two gates: the path must resolve to a place under the canonical pack
 * folder, and the opened descriptor must be a regular file. The caller gets the folder once from
 * canonical_pack_folder and passes it to the other functions, which compare against it without
 * resolving it again.
 */
#include "kit/gpu/texture_pack/pack_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvard::gpu {

namespace fs = std::filesystem;

// The empty path returned on error makes inside_pack refuse everything.
fs::path canonical_pack_folder(const fs::path& folder) {
    std::error_code error;
    fs::path canonical = fs::canonical(folder, error);
    return error ? fs::path() : canonical;
}

bool inside_pack(const fs::path& canonical_folder, const fs::path& path) {
    if (canonical_folder.empty()) return false;
    std::error_code error;
    const fs::path target = fs::weakly_canonical(path, error);
    if (error) return false;
    // Compares whole path components rather than text, so /packs/a does not take /packs/ab/x.png
    // as its own. The folder itself counts as inside.
    auto folder_part = canonical_folder.begin();
    auto target_part = target.begin();
    for (; folder_part != canonical_folder.end(); ++folder_part, ++target_part) {
        if (folder_part->empty()) continue;  // the trailing "" of a path ending in "/"
        if (target_part == target.end() || *folder_part != *target_part) return false;
    }
    return true;
}

namespace {

// Opens without blocking (a FIFO would wait for a writer) and keeps only regular files.
int open_regular(const fs::path& canonical_folder, const fs::path& path, struct stat& info, PackRead& problem) {
    if (!inside_pack(canonical_folder, path)) {
        problem = PackRead::missing;
        return -1;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        problem = PackRead::missing;
        return -1;
    }
    // Checks the descriptor rather than the path, so the type and size in info belong to the very
    // file that will be read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        problem = PackRead::not_regular;
        return -1;
    }
    return fd;
}

}  // namespace

PackRead read_pack_file(const fs::path& canonical_folder, const fs::path& path, uint64_t limit,
                        std::vector<uint8_t>& bytes) {
    bytes.clear();
    struct stat info {};
    PackRead problem = PackRead::ok;
    const int fd = open_regular(canonical_folder, path, info, problem);
    if (fd < 0) return problem;
    if (static_cast<uint64_t>(info.st_size) > limit) {
        ::close(fd);
        return PackRead::too_large;
    }
    // Sized once from fstat; the loop never reads past this, even if the file has grown since.
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    PackRead result = PackRead::ok;
    // The file may grow or shrink while it is read: stop at the size seen, or at its end.
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            result = PackRead::failed;
            break;
        }
        // The file ended early: the result stays ok and bytes is cut to what was read.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    ::close(fd);
    bytes.resize(done);
    if (result != PackRead::ok) bytes.clear();
    return result;
}

bool regular_pack_file(const fs::path& canonical_folder, const fs::path& path) {
    if (!inside_pack(canonical_folder, path)) return false;
    std::error_code error;
    return fs::is_regular_file(path, error);
}

}  // namespace halvard::gpu
