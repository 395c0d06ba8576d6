#include "tests/support/temp_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

std::filesystem::path process_folder(const std::string& prefix) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace test_support
