#include "game/replay/private_folder.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>
#include <vector>

namespace skelda::gerec {

namespace fs = std::filesystem;

const std::string& PrivateFolder::path() {
    if (!path_.empty()) return path_;
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / (prefix_ + "XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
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
