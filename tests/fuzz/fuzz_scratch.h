#pragma once
// The one scratch folder of a fuzz target: <temporary folder>/skelda-fuzz/<target>/<process id>.
// A run ended by a crash, a timeout or a signal removes nothing, so each run first empties its
// target's folder of what earlier runs left, sparing only the folders of runs still going (the
// same target fuzzed by parallel jobs), and removes its own folder when it exits normally.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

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

}  // namespace scratch_detail

// Made on first use; `target` is the target's name without its "fuzz_" prefix.
inline const std::filesystem::path& scratch_folder(const char* target) {
    namespace fs = std::filesystem;
    fs::path& folder = scratch_detail::folder();
    if (!folder.empty()) return folder;
    const fs::path own = fs::temp_directory_path() / "skelda-fuzz" / target;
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
