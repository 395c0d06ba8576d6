#pragma once
// The one scratch folder of a fuzz target: <temporary folder>/skelda-fuzz/<target>/<process id>.
// A run ended by a crash, a timeout or a signal removes nothing, so each run first empties its
// target's folder of what earlier runs left, sparing only the folders of runs still going (the
// same target fuzzed by parallel jobs), and removes its own folder when it exits normally.
//
// A target whose code under test flushes its files to the disk (settings, saves) asks for its
// folder in memory: on a tmpfs a flush costs nothing, where on a disk it costs milliseconds and
// holds such a target to a hundred inputs a second. The code does the same calls either way.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

namespace fuzz {

namespace scratch_detail {

inline std::filesystem::path& folder() {
    static std::filesystem::path path;
    return path;
}

inline bool running(const std::string& name) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) return false;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

// The system's shared-memory folder where it is a tmpfs, else the temporary folder.
inline std::filesystem::path memory_root() {
#if defined(__linux__)
    struct statfs info {};
    if (::statfs("/dev/shm", &info) == 0 && info.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0)
        return "/dev/shm";
#endif
    return std::filesystem::temp_directory_path();
}

}  // namespace scratch_detail

enum class Storage { disk, memory };

// Made on first use; `target` is the target's name without its "fuzz_" prefix.
inline const std::filesystem::path& scratch_folder(const char* target, Storage storage = Storage::disk) {
    namespace fs = std::filesystem;
    fs::path& folder = scratch_detail::folder();
    if (!folder.empty()) return folder;
    const fs::path root = storage == Storage::memory ? scratch_detail::memory_root() : fs::temp_directory_path();
    const fs::path own = root / "skelda-fuzz" / target;
    std::error_code ec;
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(own, ec))
        if (!scratch_detail::running(entry.path().filename().string())) left.push_back(entry.path());
    for (const fs::path& path : left) fs::remove_all(path, ec);
    folder = own / std::to_string(::getpid());
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) std::abort();
    std::atexit([] {
        std::error_code ignored;
        const fs::path& mine = scratch_detail::folder();
        fs::remove_all(mine, ignored);
        // The target's folder and the one of all targets go too once no other run holds them.
        if (fs::remove(mine.parent_path(), ignored)) fs::remove(mine.parent_path().parent_path(), ignored);
    });
    return folder;
}

}  // namespace fuzz
