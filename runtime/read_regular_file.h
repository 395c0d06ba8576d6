#pragma once
// Opening a file the program reads: without blocking (a FIFO with no writer never holds the
// program), checked after opening to be a regular file of at most a limit, and refused with the
// true reason otherwise. A link is followed and its target checked.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane {

class RegularFileReader {
public:
    RegularFileReader() = default;
    ~RegularFileReader();
    RegularFileReader(const RegularFileReader&) = delete;
    RegularFileReader& operator=(const RegularFileReader&) = delete;

    // False with error() set: "cannot read <path>: No such file or directory",
    // "<path> is a folder", "<path> is not a regular file", "<path> is too large (N bytes)".
    bool open(const std::filesystem::path& path, uint64_t limit = UINT64_MAX);
    int fd() const { return fd_; }
    uint64_t size() const { return size_; }
    // Whether the last open failed because nothing is at the path.
    bool missing() const { return missing_; }
    const std::string& error() const { return error_; }
    // The same reason without the path: "No such file or directory", "Permission denied",
    // "a folder", "not a regular file", "too large (N bytes)".
    const std::string& why() const { return why_; }
    // The rest of the file, at most the limit; false with error() set on a read error or a file
    // that grew past the limit.
    bool read_all(std::vector<uint8_t>& bytes);
    void close();

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t limit_ = 0;
    bool missing_ = false;
    std::filesystem::path path_;
    std::string error_;
    std::string why_;
};

// The whole file; false with *error (when given) set as above, and *missing when it is absent.
bool read_regular_file(const std::filesystem::path& path, uint64_t limit, std::vector<uint8_t>& bytes,
                       std::string* error = nullptr, bool* missing = nullptr);

}  // namespace corvane
