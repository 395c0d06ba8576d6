/*
 * Makes a temporary folder the first time its path is asked for and deletes it with its contents
 * on remove(). Before making one, it sweeps the temporary folder for those whose process has
 * ended.
 */
#include "game/replay/private_folder.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace skelda::gerec {

namespace fs = std::filesystem;

namespace {

// Folders "<prefix><pid>-XXXXXX" of this user whose process has ended: what a killed run left.
void remove_leftovers(const fs::path& base, const std::string& prefix) {
    std::error_code error;
    for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        const size_t dash = name.find('-', prefix.size());
        // The process id must have 1 to 9 digits, which with the digit check below keeps stol()
        // from throwing and the value in range.
        if (dash == std::string::npos || dash == prefix.size() || dash - prefix.size() > 9) continue;
        const std::string pid = name.substr(prefix.size(), dash - prefix.size());
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const long owner = std::stol(pid);
        // Signal 0 only asks whether the process exists. Only ESRCH proves it gone; EPERM means it
        // runs as another user.
        if (owner == ::getpid() || ::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
        struct stat info {};
        // lstat() does not follow a link, so only a real folder owned by this user is deleted.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

}  // namespace

const std::string& PrivateFolder::path() {
    if (!path_.empty()) return path_;
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    remove_leftovers(base, prefix_);
    // The process id in the name tells a later run whether the folder's run is still going.
    std::string pattern = (base / (prefix_ + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp() writes the final name over the X characters, so it needs a writable, terminated
    // copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    // On failure path_ stays empty, and the next call tries again.
    if (mkdtemp(name.data()) != nullptr) path_ = name.data();  // mode 0700
    return path_;
}

std::string PrivateFolder::file(const std::string& name) {
    const std::string& folder = path();
    return folder.empty() ? std::string() : (fs::path(folder) / name).string();
}

void PrivateFolder::remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
}

}  // namespace skelda::gerec
