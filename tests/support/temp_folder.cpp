#include "tests/support/temp_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "runtime/error.h"

namespace test_support {

TempFolder::TempFolder() {
    // mkdtemp: a name nobody else holds, made in one step.
    std::string pattern = (std::filesystem::temp_directory_path() / "skelda-test-XXXXXX").string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr)
        throw corvane::Error("Could not make a temporary folder from " + pattern + ": " + std::strerror(errno) +
                                 ".");
    path_ = name.data();
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

// The process folders go when the process that made them ends normally. A forked child that
// exits keeps its hands off them: they are still its parent's.
class ProcessFolders {
public:
    void add(const std::filesystem::path& folder) {
        std::lock_guard<std::mutex> lock(mutex_);
        folders_.insert(folder);
    }
    ~ProcessFolders() {
        if (::getpid() != owner_) return;
        std::error_code ignored;
        for (const auto& folder : folders_) std::filesystem::remove_all(folder, ignored);
    }

private:
    const pid_t owner_ = ::getpid();
    std::mutex mutex_;
    std::set<std::filesystem::path> folders_;
};

ProcessFolders& process_folders() {
    static ProcessFolders folders;
    return folders;
}

}  // namespace

std::filesystem::path process_folder(const std::string& prefix) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    process_folders().add(folder);
    return folder;
}

}  // namespace test_support
