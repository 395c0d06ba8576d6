#pragma once
// Folders of a test process under the system's temporary folder.

#include <filesystem>
#include <string>

namespace test_support {

// A fresh folder of its own, removed with everything in it afterwards.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// "<prefix>-<process id>" under the temporary folder, made if missing; it stays for the
// process's other tests and is removed when the process ends.
std::filesystem::path process_folder(const std::string& prefix);

}  // namespace test_support
