#pragma once
// A folder only this process's user can enter, made under the system's temporary folder
// with a name no other process can predict, and removed with everything in it when the
// owner goes. Captures pass through it so that no shared folder offers a name another
// user could have placed a link under. The name holds the process id, so a folder that a
// killed run left is removed by the next run that makes one with the same prefix.

#include <string>

namespace skelda::gerec {

class PrivateFolder {
public:
    // `prefix` starts the folder's name. The folder is made on the first call of path().
    explicit PrivateFolder(std::string prefix) : prefix_(std::move(prefix)) {}
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder() { remove(); }

    // The folder's path, made when needed; "" when it cannot be made.
    const std::string& path();
    // `name` inside the folder, or "" when there is no folder.
    std::string file(const std::string& name);
    void remove();

private:
    std::string prefix_;
    std::string path_;
};

}  // namespace skelda::gerec
